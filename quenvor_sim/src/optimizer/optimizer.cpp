/*
 * Searches a fixed grid of strategy settings for those with the highest total savings. grid_search
 * fetches the prices of all days once, lets a pool of threads simulate each grid point over those
 * days, then joins the threads, ranks the points and keeps the best top_n. The workers share the
 * day table and prices for reading and write only to the slot of their own grid point, so the
 * ranking does not depend on thread timing.
 */
#include "quenvor_sim/optimizer.hpp"

#include <malloc.h>
#include <algorithm>

#include <atomic>
#include <cmath>
#include <thread>

#include "quenvor_base/log.hpp"
#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_sim/engine.hpp"

namespace quenvor_sim::optimizer {

namespace json = quenvor_base::json;

// The order counts: points with equal savings keep it in the final ranking. The target charge
// varies fastest, so the first two points differ only in 80 against 90.
std::vector<ParamSet> generate_param_grid() {
  std::vector<ParamSet> grid;
  // 5 * 4 * 3 * 3 * 3 = 540 combinations; adjust it when a list below changes.
  grid.reserve(540);
  for (std::uint8_t n : {2, 3, 4, 5, 6})
    for (float ct : {0.4f, 0.6f, 0.8f, 1.0f})
      for (float dt : {1.2f, 1.5f, 1.8f})
        for (float sp : {0.3f, 0.5f, 0.7f})
          for (float soc : {80.0f, 90.0f, 95.0f}) grid.push_back(ParamSet{n, ct, dt, sp, soc});
  return grid;
}

StrategyConfig config_for(const ParamSet& p) {
  StrategyConfig c;
  c.num_charge_blocks = p.num_charge_blocks;
  c.charge_threshold_czk = p.charge_threshold_czk;
  c.discharge_threshold_czk = p.discharge_threshold_czk;
  c.min_spread_czk = p.min_spread_czk;
  c.target_soc = p.target_soc;
  return c;
}

// Results keep the order of days but may be fewer, so they can't be matched to days by index. A
// failed day is logged and, if a list was passed, also recorded there.
std::vector<DaySimResult> grid_point_task(const ParamSet&, const StrategyConfig& config, const PriceSourceInfo& source,
                                          const prices::PriceHistory& prices, const DayTable& table,
                                          const std::vector<Date>& days, const Battery& battery,
                                          std::vector<DayFailure>* failures) {
  const engine::SimulationEngine eng(
      quenvor_core::components::default_pipeline(config, quenvor_base::zone::default_zone()), source, config,
      battery.capacity_kwh, battery.max_charge_kw, battery.max_discharge_kw, prices);
  std::vector<DaySimResult> out;
  out.reserve(days.size());
  for (const Date& d : days) {
    auto it = table.find(d);
    // A day that is absent or lacks exactly 96 blocks is skipped without counting as a failure.
    if (it == table.end() || it->second.size() != 96) continue;
    auto r = eng.simulate_day(it->second, d);
    if (!r) {
      quenvor_base::log::warn("quenvor_sim::optimizer",
                              "optimizer: simulate_day failed for " + date_text(d) + ": " + r.error().message());
      if (failures) failures->push_back(DayFailure{d, std::move(r.error())});
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::map<Date, DayPrices>> prefetch_prices(const prices::PriceHistory& source, const std::vector<Date>& days) {
  std::map<Date, DayPrices> out;
  for (const Date& d : days) {
    auto p = source.prices_for_day(d);
    // One day without prices ends the whole fetch, so a search never starts on partial prices.
    if (!p) return std::unexpected(std::move(p.error()));
    out.emplace(d, std::move(*p));
  }
  return out;
}

Result<std::vector<OptimizeResult>> grid_search(const prices::PriceHistory& source, const PriceSourceInfo& info,
                                                std::shared_ptr<const DayTable> table, const Battery& battery,
                                                std::size_t top_n, unsigned threads) {
  std::vector<Date> days;
  for (const auto& [d, _] : *table) days.push_back(d);  // the map keeps them ascending
  auto fetched = prefetch_prices(source, days);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const prices::CachedPrices cached(std::make_shared<const std::map<Date, DayPrices>>(std::move(*fetched)));
  const auto grid = generate_param_grid();

  // A fixed pool draws grid points in order; each slot of `found` belongs to one point.
  struct Found {
    bool any = false;
    metrics::AggregateSummary summary;
    std::vector<DayFailure> failures;
  };
  // Sized before the threads start and not resized while they run, so the workers can write to
  // different slots without a lock.
  std::vector<Found> found(grid.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each index to one worker only. Every worker takes one index past the end
    // before it stops, so the counter finishes above the grid size.
    for (std::size_t i; (i = next.fetch_add(1)) < grid.size();) {
      const auto config = config_for(grid[i]);
      std::vector<DayFailure> failures;
      auto results = grid_point_task(grid[i], config, info, cached, *table, days, battery, &failures);
      found[i].failures = std::move(failures);
      // A point without a single simulated day keeps any at false and is left out of the ranking.
      if (results.empty()) continue;
      found[i].any = true;
      found[i].summary = metrics::aggregate_days(results, battery.capacity_kwh);
    }
  };
  // Zero asks for one thread per hardware thread; hardware_concurrency may itself return 0, hence
  // the minimum of 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, grid.size()));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too: a count of 4 creates three threads.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  // The workers use locals of this function by reference, so they must all have ended before found
  // is read or the function returns.
  for (auto& t : pool) t.join();

  // A single failed day at any grid point fails the search. The slots are read in grid order, so
  // the same failure is reported whichever thread finished first.
  for (auto& f : found) {
    if (!f.failures.empty()) {
      auto& first = f.failures.front();
      return std::unexpected(std::move(first.error).context("simulating " + date_text(first.day)));
    }
  }
  std::vector<OptimizeResult> ranked;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (found[i].any) ranked.push_back(OptimizeResult{grid[i], config_for(grid[i]), found[i].summary, 0});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const OptimizeResult& a, const OptimizeResult& b) {
    const double x = a.summary.total_savings_czk, y = b.summary.total_savings_czk;
    // A NaN goes last in this descending order too, so it can't take the top rank.
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x > y;
  });
  if (ranked.size() > top_n) ranked.resize(top_n);
  // Ranks start at 1 and are set after the cut, so they run without gaps.
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i].rank = i + 1;
  return ranked;
}

void tune_allocator() {
  // These settings hold for the whole process. Freed memory at the top of the heap is kept for
  // reuse up to 512 MiB, and a growing heap asks for 64 MiB extra, which saves system calls.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
}

const json::RecordSpec<ParamSet>& json_spec(json::Tag<ParamSet>) {
  static const auto spec =
      json::record<ParamSet>("ParamSet", {json::field<&ParamSet::num_charge_blocks>("num_charge_blocks"),
                                          json::field<&ParamSet::charge_threshold_czk>("charge_threshold_czk"),
                                          json::field<&ParamSet::discharge_threshold_czk>("discharge_threshold_czk"),
                                          json::field<&ParamSet::min_spread_czk>("min_spread_czk"),
                                          json::field<&ParamSet::target_soc>("target_soc")});
  return spec;
}

const json::RecordSpec<OptimizeResult>& json_spec(json::Tag<OptimizeResult>) {
  static const auto spec = json::record<OptimizeResult>(
      "OptimizeResult",
      {json::field<&OptimizeResult::params>("params"), json::field<&OptimizeResult::strategy_config>("strategy_config"),
       json::field<&OptimizeResult::summary>("summary"), json::field<&OptimizeResult::rank>("rank")});
  return spec;
}

}  // namespace quenvor_sim::optimizer
