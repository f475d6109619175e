// Builders of schedule inputs and component runs for the decision-pipeline tests.
#pragma once

#include <chrono>
#include <vector>

#include "quenvor_core/pipeline/pipeline.hpp"

namespace quenvor_core::testing {

using namespace std::chrono_literals;
using quenvor_types::pipeline::BlockIntent;
using quenvor_types::pipeline::Constraint;
using quenvor_types::pipeline::NoOpinion;
using quenvor_types::pipeline::Preference;
using quenvor_types::schedule::DecisionOwner;
using quenvor_types::schedule::OperationMode;
using quenvor_types::schedule::ScheduleInputs;
using quenvor_types::schedule::SpotPrice;
using quenvor_types::schedule::UtcTime;
using Kind = OperationMode::Kind;

// 2025-03-01T00:00:00Z.
inline UtcTime day0() { return UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch()); }

// Prices of consecutive quarter hours from `start`.
inline std::vector<SpotPrice> prices_of(const std::vector<float>& values, UtcTime start = day0()) {
  std::vector<SpotPrice> out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back(SpotPrice{start + 15min * static_cast<long>(i), values[i], {}, {}});
  return out;
}

// 96 equal prices.
inline std::vector<SpotPrice> flat_day(float price) { return prices_of(std::vector<float>(96, price)); }

// Inputs of a day with the given prices, battery at `soc` %, 10 kWh, 5 kW both ways.
inline ScheduleInputs inputs_with(std::vector<SpotPrice> prices, float soc = 50.0f) {
  ScheduleInputs in;
  in.prices = std::move(prices);
  in.pv_forecast_kwh.assign(24, 0.0f);
  in.battery = {soc, 10.0f, 5.0f, 5.0f, {}};
  in.avg_load_kw = 0.5f;
  in.discharge_power_kw = 5.0f;
  return in;
}

// A run whose only intent is `intent` at block 0 (the others NoOpinion).
inline pipeline::ComponentRun run_with(std::string_view id, std::uint16_t priority, DecisionOwner owner,
                                       BlockIntent intent) {
  auto out = pipeline::ComponentOutput::make();
  out.intents[0] = std::move(intent);
  return pipeline::ComponentRun{std::move(out), id, priority, owner};
}

}  // namespace quenvor_core::testing
