// A forward plan of 144 slots with per-device dispatch, for the persistence tests and the benchmark.
#pragma once

#include <string>

#include "quenvor_base/time.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"

namespace quenvor_core::testing {

namespace fp = quenvor_core::forward_planner::plan_store;

// Builds the dispatch that sample_plan puts under both device ids of a block, so the two devices
// of one slot carry equal values. The slot shifts the command, the predicted power and the expiry:
// slot 5 gives 1505 W and an expiry 4,500 s after the base. The plan revision has to stay
// non-zero, because persisting rejects zero.
inline quenvor_types::device_dispatch::PlannedDeviceDispatch dispatch_for(std::uint8_t slot) {
  quenvor_types::device_dispatch::PlannedDeviceDispatch d;
  d.command = quenvor_types::device::LoadCommand::power_watts(1500u + slot);
  d.predicted_power_watts = 1500.0f + slot;
  d.confidence = 0.9f;
  d.component_priority = 10;
  d.source = "mpc";
  d.rationale = "cheapest slot";
  d.profile_revision = std::string(64, 'a');
  d.plan_revision = 7;
  d.expires_at = quenvor_base::time::from_unix_seconds(1'741'600'000 + 900 * slot);
  return d;
}

// Returns a plan of `slots` blocks: charging in the night, with two devices per block.
inline fp::GeneratedForwardPlan sample_plan(std::string id, std::size_t slots = 144) {
  fp::GeneratedForwardPlan plan;
  plan.id = std::move(id);
  plan.trigger = fp::ForwardPlanTrigger::midnight();
  plan.plan_date = std::chrono::year{2025} / 3 / 9;
  plan.solar_kwh_forecast = 20.0f;
  plan.is_cloudy_day = true;
  for (std::size_t i = 0; i < slots; ++i) {
    fp::ForwardPlanBlock b;
    // The slot is held in 8 bits, so more than 256 blocks would wrap and repeat slot numbers; the
    // default 144 fits.
    b.slot = static_cast<std::uint8_t>(i);
    b.block_type = i < 16 ? fp::PlanBlockType::Charge : fp::PlanBlockType::Idle;
    b.confidence = i < 16 ? fp::BlockConfidence::High : fp::BlockConfidence::Low;
    b.source = i < 16 ? fp::PlanSource::Price : fp::PlanSource::Forecast;
    // Odd slots keep no target, which gives the tests a NULL column to check. Slot 2 gets 20 + 2 *
    // 0.5 = 21.0.
    if (i % 2 == 0) b.soc_target = 20.0f + static_cast<float>(i) * 0.5f;
    b.device_dispatch.emplace(quenvor_types::device::DeviceId("water_heater"), dispatch_for(b.slot));
    b.device_dispatch.emplace(quenvor_types::device::DeviceId("heat_pump"), dispatch_for(b.slot));
    plan.blocks.push_back(std::move(b));
  }
  return plan;
}

}  // namespace quenvor_core::testing
