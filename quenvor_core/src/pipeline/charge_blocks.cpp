/*
 * Picks the quarter-hour blocks in which to charge from the grid, weighing the day's PV forecast,
 * the expected load, the battery level and the prices. It also condenses the battery level's
 * influence on that choice into a small class number. Both entry points share the same energy
 * helpers, so their tests agree.
 */
#include "quenvor_core/pipeline/charge_blocks.hpp"

#include <cmath>

#include "quenvor_types/pipeline/records.hpp"

namespace quenvor_core::planning {

namespace {

using quenvor_types::pipeline::fmax_nan;
using quenvor_types::pipeline::fmin_nan;

struct Energy {
  float daily_pv = 0.0f;
  float daily_load = 0.0f;
  float coverage = 0.0f;
};

Energy day_energy(const std::vector<float>& pv_forecast_kwh, float avg_load_kw) {
  Energy e;
  for (float v : pv_forecast_kwh) e.daily_pv += v;
  e.daily_load = avg_load_kw * 24.0f;
  // Without a positive load the ratio is set to zero, which avoids a division by zero.
  e.coverage = e.daily_load > 0.0f ? e.daily_pv / e.daily_load : 0.0f;
  return e;
}

// Counts only the charge above the reserve: at 50 % with a 20 % reserve and 10 kWh capacity, 3 kWh
// are added to the PV total.
bool covered(const Energy& e, const StrategyConfig& strategy, const BatteryState& battery) {
  const float usable =
      fmax_nan(battery.soc_pct - strategy.constraints.min_reserve_soc, 0.0f) / 100.0f * battery.capacity_kwh;
  return e.daily_pv + usable >= e.daily_load;
}

}  // namespace

// Bit 0 means the target is reached, bit 1 that PV and battery cover the load. The selection below
// uses the battery level only in these two tests, so equal classes with other inputs equal give
// equal blocks; a new dependence on the level must be added here too.
unsigned charge_soc_class(const StrategyConfig& strategy, const BatteryState& battery,
                          const std::vector<float>& pv_forecast_kwh, float avg_load_kw) {
  const Energy e = day_energy(pv_forecast_kwh, avg_load_kw);
  return (battery.soc_pct >= strategy.target_soc ? 1u : 0u) | (covered(e, strategy, battery) ? 2u : 0u);
}

std::vector<std::size_t> select_charge_blocks(const std::vector<SpotPrice>& prices, const StrategyConfig& strategy,
                                              const BatteryState& battery, const std::vector<float>& pv_forecast_kwh,
                                              float avg_load_kw, bool charging_allowed) {
  std::vector<std::size_t> taken;
  if (prices.empty() || battery.soc_pct >= strategy.target_soc || !charging_allowed) return taken;
  const Energy e = day_energy(pv_forecast_kwh, avg_load_kw);
  if (e.coverage >= 0.7f) return taken;
  if (covered(e, strategy, battery)) return taken;
  std::size_t n = strategy.num_charge_blocks;
  const bool sunny = e.coverage > 0.6f;
  if (sunny) {
    // Scales the block count down as coverage rises from 0.6 towards 0.7. At 0.65 t is about 0.5,
    // so 8 configured blocks become ceil(0.65 * 8) = 6.
    const float t = fmin_nan((e.coverage - 0.6f) / 0.099999964f, 1.0f);
    float blocks = std::ceil((1.0f - 0.7f * t) * static_cast<float>(strategy.num_charge_blocks));
    blocks = fmin_nan(fmax_nan(blocks, 0.0f), 255.0f);
    n = static_cast<std::size_t>(blocks);
    if (n == 0) n = 1;
  }
  // Skipped blocks do not use up the quota, so the search moves on to later candidates. The result
  // keeps this visiting order and is not sorted by block index.
  for (std::size_t b : quenvor_types::pipeline::blocks_by_price(prices)) {
    if (taken.size() >= n) break;
    if (prices[b].price_czk_kwh > strategy.charge_threshold_czk) continue;
    // With four blocks per hour, 40 to 63 are the hours from 10:00 up to 16:00, left out on sunny
    // days.
    if (sunny && b >= 40 && b < 64) continue;
    const std::size_t hour = b / 4;
    const float pv = hour < pv_forecast_kwh.size() ? pv_forecast_kwh[hour] : 0.0f;
    if (pv > 0.8f * battery.max_charge_kw) continue;
    taken.push_back(b);
  }
  return taken;
}

}  // namespace quenvor_core::planning
