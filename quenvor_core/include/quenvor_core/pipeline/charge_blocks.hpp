// Choice of the blocks in which to charge the battery from the grid: the cheapest blocks of the
// day, only when PV and the battery's usable energy will not cover the house load, and fewer of
// them as the PV forecast grows. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "quenvor_types/pipeline/schedule_records.hpp"

namespace quenvor_core::planning {

using quenvor_types::config::strategy::StrategyConfig;
using quenvor_types::schedule::BatteryState;
using quenvor_types::schedule::SpotPrice;

// Returns the charge blocks, cheapest first (empty when charging is not needed or not allowed).
std::vector<std::size_t> select_charge_blocks(const std::vector<SpotPrice>& prices, const StrategyConfig& strategy,
                                              const BatteryState& battery, const std::vector<float>& pv_forecast_kwh,
                                              float avg_load_kw, bool charging_allowed);

// Returns the outcome of the state-of-charge tests of select_charge_blocks as two bits (bit 0:
// at or above the target; bit 1: PV and usable battery energy cover the load). Two calls that
// differ only in `battery.soc_pct` select the same blocks when these bits are equal.
unsigned charge_soc_class(const StrategyConfig& strategy, const BatteryState& battery,
                          const std::vector<float>& pv_forecast_kwh, float avg_load_kw);

}  // namespace quenvor_core::planning
