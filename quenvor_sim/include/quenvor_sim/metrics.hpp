// Condenses simulated days into one summary: count, total savings, mean self-sufficiency, the
// distribution of the daily net cost and the share of each decided mode.
//
// Plain values and pure functions; thread-safe on distinct objects.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quenvor_sim/types.hpp"
#include "quenvor_types/pipeline/schedule_records.hpp"

namespace quenvor_sim::metrics {

struct AggregateSummary {
  std::uint64_t day_count = 0;
  double total_savings_czk = 0.0;
  double mean_self_sufficiency_pct = 0.0;
  double median_net_cost_czk = 0.0;
  double p10_net_cost_czk = 0.0;
  double p90_net_cost_czk = 0.0;
  double best_day_net_cost_czk = 0.0;
  double worst_day_net_cost_czk = 0.0;
  double pct_force_charge = 0.0;
  double pct_force_discharge = 0.0;
  double pct_self_use = 0.0;
  double pct_backup = 0.0;
  double pct_grid_powered = 0.0;
  double pct_feed_in_priority = 0.0;
};

// One day's values of the aggregation.
struct DayValues {
  double self_sufficiency = 0.0;
  double import_kwh = 0.0;
  double export_kwh = 0.0;
  double import_cost = 0.0;
  double export_earnings = 0.0;
  double net_cost = 0.0;
  double baseline_net_cost = 0.0;
  double savings = 0.0;
  double battery_cycles = 0.0;
};

using DayWithPrices = std::pair<const DaySimResult*, std::vector<quenvor_types::schedule::SpotPrice>>;

class MetricsCalculator {
 public:
  MetricsCalculator(double export_price_factor, double battery_capacity_kwh)
      : export_price_factor_(export_price_factor), battery_capacity_kwh_(battery_capacity_kwh) {}

  // Returns the summary of the days, in input order (all zero for no day).
  AggregateSummary aggregate_metrics(const std::vector<DayWithPrices>& days) const;
  // Returns one day's values; a spot price for a block's start replaces the block's own price.
  DayValues compute(const DaySimResult& day, const std::vector<quenvor_types::schedule::SpotPrice>& prices) const;

 private:
  double export_price_factor_;
  double battery_capacity_kwh_;  // held; not read by these operations
};

// Returns the summary of `days`, each with an empty spot-price list, with the commands' factor 0.7.
AggregateSummary aggregate_days(const std::vector<DaySimResult>& days, float battery_capacity_kwh);

const quenvor_base::json::RecordSpec<AggregateSummary>& json_spec(quenvor_base::json::Tag<AggregateSummary>);

}  // namespace quenvor_sim::metrics
