// The strategy-parameter grid search: the fixed 540-point grid, one task per grid point run on a
// worker pool sized to the machine, and the ranking of the grid points by total savings.
//
// Tasks share the loaded days and the prefetched prices read-only; results are collected in
// grid order, so a search gives the same output whatever the thread count.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "quenvor_sim/error.hpp"
#include "quenvor_sim/metrics.hpp"
#include "quenvor_sim/prices.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::optimizer {

// One grid point.
struct ParamSet {
  std::uint8_t num_charge_blocks = 0;
  float charge_threshold_czk = 0.0f;
  float discharge_threshold_czk = 0.0f;
  float min_spread_czk = 0.0f;
  float target_soc = 0.0f;

  bool operator==(const ParamSet&) const = default;
};

// One ranked grid point.
struct OptimizeResult {
  ParamSet params;
  StrategyConfig strategy_config;
  metrics::AggregateSummary summary;
  std::uint64_t rank = 0;
};

struct Battery {
  float capacity_kwh = 10.0f;
  float max_charge_kw = 5.0f;
  float max_discharge_kw = 5.0f;
};

using DayTable = std::map<Date, std::vector<SimBlock>>;

// Returns the 540 grid points, the last field varying fastest.
std::vector<ParamSet> generate_param_grid();

// Returns the default strategy configuration with the grid point's five values.
StrategyConfig config_for(const ParamSet& p);

// A day a grid point could not simulate.
struct DayFailure {
  Date day{};
  Error error;
};

// Simulates every day of `days` found with 96 blocks in `table` with an own engine; a failed day
// is logged as a warning, appended to `failures` when given, and left out. Never fails.
std::vector<DaySimResult> grid_point_task(const ParamSet& params, const StrategyConfig& config,
                                          const PriceSourceInfo& source, const prices::PriceHistory& prices,
                                          const DayTable& table, const std::vector<Date>& days, const Battery& battery,
                                          std::vector<DayFailure>* failures = nullptr);

// Returns the prices of every day in order, or the first price-source error unchanged.
[[nodiscard]] Result<std::map<Date, DayPrices>> prefetch_prices(const prices::PriceHistory& source,
                                                                const std::vector<Date>& days);

// Runs the grid search over `table` with prices prefetched from `source` on `threads` workers
// (0: one per processor), ranks by total savings (largest first, stable, NaN last) and keeps
// the first `top_n`. Fails with the prefetch's error, or with "simulating {day}" over the first
// day (in grid order) that a grid point could not simulate: a ranking that silently left days
// out would answer another question than the one asked.
[[nodiscard]] Result<std::vector<OptimizeResult>> grid_search(const prices::PriceHistory& source,
                                                              const PriceSourceInfo& info,
                                                              std::shared_ptr<const DayTable> table,
                                                              const Battery& battery, std::size_t top_n,
                                                              unsigned threads = 0);

// Keeps freed memory in the process instead of returning it to the system after every day: the
// search allocates and frees the same block lists millions of times. Call once at start-up.
void tune_allocator();

const quenvor_base::json::RecordSpec<ParamSet>& json_spec(quenvor_base::json::Tag<ParamSet>);
const quenvor_base::json::RecordSpec<OptimizeResult>& json_spec(quenvor_base::json::Tag<OptimizeResult>);

}  // namespace quenvor_sim::optimizer
