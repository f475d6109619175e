/*
 * Finds runs of deeply negative prices and the higher-priced blocks that come before them.
 * severe_negative_windows() walks the prices once and returns windows in order, without overlap
 * and each within one local day. phase1_lead_in_blocks() then walks backwards from one window.
 * Windows hold indexes, so both functions must be given the same price vector.
 */
#include "quenvor_core/pipeline/severe_negative.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quenvor_types/pipeline/records.hpp"
#include "quenvor_types/pipeline/text.hpp"

namespace quenvor_core::severe_negative {

namespace {
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
}  // namespace

// The one-time threshold counts only on the day it names; dates are compared in their text form.
std::optional<float> one_time_threshold_for_date(const ScheduleInputs& inputs, std::chrono::year_month_day date) {
  if (!inputs.one_time_severe_threshold) return std::nullopt;
  if (inputs.one_time_severe_threshold->date != quenvor_types::pipeline::date_text(date)) return std::nullopt;
  return inputs.one_time_severe_threshold->threshold_czk;
}

std::vector<SevereNegativeWindow> severe_negative_windows(const std::vector<SpotPrice>& prices,
                                                          const StrategyConfig& strategy, const ScheduleInputs& inputs,
                                                          const quenvor_base::zone::Zone& zone, float price_adder_czk) {
  std::vector<SevereNegativeWindow> windows;
  // Without any threshold nothing can start a window; skip the zone lookups.
  if (!strategy.opportunistic_charge_threshold_czk && !inputs.one_time_severe_threshold) return windows;
  const std::size_t n = prices.size();
  auto qualifies = [&](std::size_t i, float threshold) {
    // Both prices must pass. With a raw price of -1.0, a price of -0.5 and an adder of 0.7, the
    // all-in price is 0.2 and the block fails.
    return prices[i].raw_price() <= threshold && prices[i].price_czk_kwh + price_adder_czk <= 0.0f;
  };
  std::size_t i = 0;
  while (i < n) {
    const auto date = zone.local_date(prices[i].timestamp);
    std::optional<float> threshold = strategy.opportunistic_charge_threshold_czk;
    // The one-time threshold is only a fallback; a strategy threshold hides it even on its own
    // day.
    if (!threshold) threshold = one_time_threshold_for_date(inputs, date);
    if (!threshold || !qualifies(i, *threshold)) {
      ++i;
      continue;
    }
    SevereNegativeWindow w;
    w.start_block = i;
    w.date = date;
    w.threshold_czk = *threshold;
    float min_raw = std::numeric_limits<float>::max();
    float min_all_in = std::numeric_limits<float>::max();
    std::size_t end = i;
    // Block i has already qualified, so it is taken before any test. The run keeps its first
    // block's threshold and ends at local midnight, which splits a longer run into two windows.
    while (true) {
      const float raw = prices[end].raw_price();
      const float all_in = prices[end].price_czk_kwh + price_adder_czk;
      if (raw < min_raw) min_raw = raw;
      if (all_in < min_all_in) min_all_in = all_in;
      ++end;
      if (end >= n || zone.local_date(prices[end].timestamp) != date || !qualifies(end, *threshold)) break;
    }
    w.end_block = end;
    w.min_raw_czk = min_raw;
    w.min_all_in_czk = min_all_in;
    for (std::size_t b = i; b < end; ++b) {
      // Ties all count: raw prices -2.0, -3.5, -3.5 give the last two blocks.
      if (std::fabs(prices[b].raw_price() - min_raw) < kEpsilon) w.trough_blocks.push_back(b);
    }
    windows.push_back(std::move(w));
    // The block that ended the run is examined again, as it may open the next day's window.
    i = end;
  }
  return windows;
}

std::vector<std::size_t> phase1_lead_in_blocks(const std::vector<SpotPrice>& prices, const StrategyConfig& strategy,
                                               const SevereNegativeWindow& window) {
  std::vector<std::size_t> blocks;
  if (window.start_block == 0) return blocks;
  // Decrementing inside the condition visits start_block - 1 down to 0 without wrapping the
  // unsigned index.
  for (std::size_t b = window.start_block; b-- > 0;) {
    if (b >= prices.size()) continue;
    // Stops at an earlier block at or below the threshold, so the lead-in doesn't reach past it.
    if (prices[b].raw_price() <= window.threshold_czk) break;
    // Cheaper blocks are passed over without ending the walk, so the result can have gaps.
    if (prices[b].price_czk_kwh > strategy.discharge_threshold_czk) blocks.push_back(b);
  }
  std::reverse(blocks.begin(), blocks.end());
  return blocks;
}

}  // namespace quenvor_core::severe_negative
