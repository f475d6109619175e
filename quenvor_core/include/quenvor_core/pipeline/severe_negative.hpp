// Runs of severely negative prices within one local calendar date, the blocks before such a run
// in which to empty the battery, and the one-time severe threshold of a single date.
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "quenvor_base/zone.hpp"
#include "quenvor_types/pipeline/schedule_records.hpp"

namespace quenvor_core::severe_negative {

using quenvor_types::config::strategy::StrategyConfig;
using quenvor_types::schedule::ScheduleInputs;
using quenvor_types::schedule::SpotPrice;

// One run of blocks [start_block, end_block) of one local date.
struct SevereNegativeWindow {
  std::vector<std::size_t> trough_blocks;  // ascending; the blocks at the minimum raw price
  std::size_t start_block = 0;
  std::size_t end_block = 0;
  std::chrono::year_month_day date{};
  float threshold_czk = 0.0f;
  float min_raw_czk = 0.0f;
  float min_all_in_czk = 0.0f;
};

// Returns the windows of the day in block order.
std::vector<SevereNegativeWindow> severe_negative_windows(const std::vector<SpotPrice>& prices,
                                                          const StrategyConfig& strategy, const ScheduleInputs& inputs,
                                                          const quenvor_base::zone::Zone& zone, float price_adder_czk);

// Returns the blocks before `window` in which to discharge, ascending.
std::vector<std::size_t> phase1_lead_in_blocks(const std::vector<SpotPrice>& prices, const StrategyConfig& strategy,
                                               const SevereNegativeWindow& window);

// Returns the one-time threshold when it is set for `date`, else nothing.
std::optional<float> one_time_threshold_for_date(const ScheduleInputs& inputs, std::chrono::year_month_day date);

}  // namespace quenvor_core::severe_negative
