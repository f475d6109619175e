/*
 * Turns simulated days into money and energy figures per day, then folds them into one summary of
 * totals, percentiles and mode shares. aggregate_metrics calls compute on each day with the prices
 * paired to it. aggregate_days passes empty price lists instead, so that the prices stored in the
 * blocks apply. The sums run in double, although the blocks come from the engine's float
 * arithmetic.
 */
#include "quenvor_sim/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace quenvor_sim::metrics {

namespace json = quenvor_base::json;

DayValues MetricsCalculator::compute(const DaySimResult& day,
                                     const std::vector<quenvor_types::schedule::SpotPrice>& prices) const {
  std::map<UtcTime, double> lookup;
  // If a timestamp occurs twice, the later entry in the list wins.
  for (const auto& p : prices) lookup[p.timestamp] = static_cast<double>(p.price_czk_kwh);
  DayValues v;
  double soc_path = 0.0;
  for (std::size_t i = 0; i < day.blocks.size(); ++i) {
    const auto& b = day.blocks[i];
    double price = b.price_czk_kwh;
    // A block whose start has no exact match in the list keeps the price stored with it, so a
    // partial list replaces only some prices.
    if (!lookup.empty()) {
      if (auto it = lookup.find(b.block_start); it != lookup.end()) price = it->second;
    }
    const double g = b.simulated_grid_kwh;
    if (g > 0.0) {
      v.import_kwh += g;
      v.import_cost += g * price;
    } else if (g < 0.0) {
      v.export_kwh += -g;
      // The baseline below was valued by the engine with a factor of 0.7. A different factor here
      // would make the savings compare two tariffs.
      v.export_earnings += -g * price * export_price_factor_;
    }
    // The first block has no predecessor and is compared with itself, which adds nothing to the
    // path.
    const double prev = i == 0 ? b.simulated_soc : day.blocks[i - 1].simulated_soc;
    soc_path += std::fabs(static_cast<double>(b.simulated_soc) - prev);
  }
  v.net_cost = v.import_cost - v.export_earnings;
  v.baseline_net_cost = day.metrics.baseline_net_cost_czk;
  v.savings = v.baseline_net_cost - v.net_cost;
  // The path is in percentage points, so 50 to 100 to 0 to 50 makes 200 points and one cycle.
  v.battery_cycles = soc_path / 200.0;
  v.self_sufficiency = day.metrics.self_sufficiency_pct;
  return v;
}

AggregateSummary MetricsCalculator::aggregate_metrics(const std::vector<DayWithPrices>& days) const {
  AggregateSummary s;
  const std::size_t n = days.size();
  // An empty list returns the default summary; the code below divides by n and reads the first and
  // last element.
  if (n == 0) return s;
  std::vector<double> net;
  net.reserve(n);
  double self_sum = 0.0;
  // Indexed by the numeric value of the mode kind, so a new kind needs a larger array as well as
  // its own percentage below.
  std::uint64_t counts[6] = {0, 0, 0, 0, 0, 0};
  std::uint64_t total = 0;
  for (const auto& [day, prices] : days) {
    const DayValues v = compute(*day, prices);
    s.total_savings_czk += v.savings;
    self_sum += v.self_sufficiency;
    net.push_back(v.net_cost);
    for (const auto& b : day->blocks) {
      ++counts[static_cast<std::size_t>(b.decided_mode.kind)];
      ++total;
    }
  }
  s.day_count = n;
  s.mean_self_sufficiency_pct = self_sum / static_cast<double>(n);
  // A strict weak order: numbers ascending, NaN after every number.
  std::stable_sort(net.begin(), net.end(), [](double a, double b) {
    // A plain less-than would make a NaN equivalent to every number, which breaks the ordering
    // that std::stable_sort requires.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  auto at = [&](double q) {
    // Picks an actual day without interpolation. For 10 days the quantiles 0.1, 0.5 and 0.9 read
    // indexes 1, 5 and 9, so the median of an even count is the upper of the two middle values.
    const double pos = std::floor(q * static_cast<double>(n));
    return net[std::min(n - 1, static_cast<std::size_t>(pos))];
  };
  s.median_net_cost_czk = at(0.5);
  s.p10_net_cost_czk = at(0.1);
  s.p90_net_cost_czk = at(0.9);
  s.best_day_net_cost_czk = net.front();
  // Costs ascend, so the last is the worst; a NaN day, sorted behind the numbers, would show up
  // here.
  s.worst_day_net_cost_czk = net.back();
  // Days without blocks leave the shares at their defaults instead of dividing zero by zero.
  if (total > 0) {
    auto pct = [&](OperationMode::Kind k) {
      return static_cast<double>(counts[static_cast<std::size_t>(k)]) / static_cast<double>(total) * 100.0;
    };
    using K = OperationMode::Kind;
    s.pct_force_charge = pct(K::ForceCharge);
    s.pct_force_discharge = pct(K::ForceDischarge);
    s.pct_self_use = pct(K::SelfUse);
    s.pct_backup = pct(K::BackupMode);
    s.pct_grid_powered = pct(K::GridPowered);
    s.pct_feed_in_priority = pct(K::FeedInPriority);
  }
  return s;
}

AggregateSummary aggregate_days(const std::vector<DaySimResult>& days, float battery_capacity_kwh) {
  std::vector<DayWithPrices> pairs;
  pairs.reserve(days.size());
  // The pairs hold pointers into days, which must stay unchanged until the aggregation returns.
  for (const auto& d : days) pairs.emplace_back(&d, std::vector<quenvor_types::schedule::SpotPrice>{});
  return MetricsCalculator(0.7, static_cast<double>(battery_capacity_kwh)).aggregate_metrics(pairs);
}

const json::RecordSpec<AggregateSummary>& json_spec(json::Tag<AggregateSummary>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto spec = json::record<AggregateSummary>(
      "AggregateSummary", {json::field<&AggregateSummary::day_count>("day_count"),
                           json::field<&AggregateSummary::total_savings_czk>("total_savings_czk"),
                           json::field<&AggregateSummary::mean_self_sufficiency_pct>("mean_self_sufficiency_pct"),
                           json::field<&AggregateSummary::median_net_cost_czk>("median_net_cost_czk"),
                           json::field<&AggregateSummary::p10_net_cost_czk>("p10_net_cost_czk"),
                           json::field<&AggregateSummary::p90_net_cost_czk>("p90_net_cost_czk"),
                           json::field<&AggregateSummary::best_day_net_cost_czk>("best_day_net_cost_czk"),
                           json::field<&AggregateSummary::worst_day_net_cost_czk>("worst_day_net_cost_czk"),
                           json::field<&AggregateSummary::pct_force_charge>("pct_force_charge"),
                           json::field<&AggregateSummary::pct_force_discharge>("pct_force_discharge"),
                           json::field<&AggregateSummary::pct_self_use>("pct_self_use"),
                           json::field<&AggregateSummary::pct_backup>("pct_backup"),
                           json::field<&AggregateSummary::pct_grid_powered>("pct_grid_powered"),
                           json::field<&AggregateSummary::pct_feed_in_priority>("pct_feed_in_priority")});
  return spec;
}

}  // namespace quenvor_sim::metrics
