// Simulator figures, run by hand: a year of quarter-hour history through the closed-loop day
// simulation on one core (history loaded, prices prefetched), the 540-point grid search over the
// same year on two workers, and the cost of one full schedule computation.
//
//   quenvor_sim_bench [threads-for-grid-search, default 2]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_core/pipeline/schedule.hpp"
#include "quenvor_sim/engine.hpp"
#include "quenvor_sim/optimizer.hpp"
#include "quenvor_sim/preprocess.hpp"
#include "quenvor_tools/command_line.hpp"

namespace {

using namespace quenvor_sim;
using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the system time, so a difference of two readings is
// a true elapsed time.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One year from 2024-01-01: 5-minute samples with seasonal PV and a daily load shape; prices with
// cheap nights, dear evenings and negative summer middays.
struct Year {
  // Held by shared pointer because the grid search takes the table itself, while the one-core loop
  // reads it through the same pointer.
  std::shared_ptr<optimizer::DayTable> days = std::make_shared<optimizer::DayTable>();
  std::map<Date, DayPrices> prices;
};

// Every value follows from the day index and the time of day alone, with no random source, so runs
// work on the same input and their figures compare. 2024 is a leap year, so 365 days end on 30
// December.
Year make_year() {
  Year y;
  const auto first = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  for (int d = 0; d < 365; ++d) {
    const Date day(first + std::chrono::days(d));
    // Day 10 gives cos 0 = 1 and so season 0; about day 192 the cosine is -1 and season 1.
    const double season = 0.5 - 0.5 * std::cos(2 * M_PI * (d - 10) / 365.0);  // 0 in winter, 1 in summer
    std::vector<HistoricalSnapshot> snaps;
    // Days since the epoch times 86400 is midnight UTC in Unix seconds: 2024-01-01 is day 19723,
    // so 1704067200.
    const std::int64_t t0 = std::chrono::sys_days(day).time_since_epoch().count() * 86400;
    for (int s = 0; s < 86400; s += 300) {
      const double h = s / 3600.0;
      // A half sine from 6 h to 20 h, highest at 13 h: 200 at season 0, 6000 at season 1.
      const double pv = h > 6 && h < 20 ? (200 + 5800 * season) * std::max(0.0, std::sin((h - 6) / 14 * M_PI)) : 0.0;
      const double load = 400 + 300 * std::exp(-std::pow(h - 19, 2) / 4) + 200 * std::exp(-std::pow(h - 7, 2));
      // The fifth value is load less PV, negative when PV exceeds the load: about 400 - 6000 =
      // -5600 at 13 h in midsummer.
      snaps.push_back({t0 + s, static_cast<float>(0.2 + 0.6 * season), static_cast<float>(pv), 0.0f,
                       static_cast<float>(load - pv), static_cast<float>(load)});
    }
    (*y.days)[day] = preprocess::DataPreprocessor::aggregate_day(day, snaps);
    float hourly[24];
    for (int hr = 0; hr < 24; ++hr) {
      // The base price for the hour; the cases below overwrite it, so it must come first. Their
      // hours do not overlap, so their own order is free.
      double p = 2.5 + 0.3 * std::sin(d * 0.7 + hr);
      // Nights run from 0.3 to 1.5: day 1 at hour 0 gives 0.3 + 0.2 * 2 = 0.7.
      if (hr < 5) p = 0.3 + 0.1 * hr + 0.2 * ((d * 7) % 5);
      if (hr >= 17 && hr < 21) p = 4.5 + 0.5 * ((d * 3) % 4);
      if (season > 0.7 && hr >= 11 && hr < 15) p = -0.8 + 0.2 * (hr - 11);
      hourly[hr] = static_cast<float>(p);
    }
    y.prices[day] = prices::quarter_hours(day, hourly);
  }
  return y;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_sim_bench [THREADS]\n"
      "  a year of day simulations on one core, one schedule computation, and the grid search\n"
      "  on THREADS workers (default 2)\n");
  const auto threads = static_cast<unsigned>(cli.positional_number("THREADS", 2, 1, 1024));
  cli.finish();
  optimizer::tune_allocator();
  auto t = Clock::now();
  const Year year = make_year();
  std::printf("built 365 days of 5-minute history and prices in %.3f s\n", seconds_since(t));

  // The price map is copied here, outside the timed stretches; year.prices stays usable for the
  // single schedule below.
  const prices::CachedPrices cached(std::make_shared<const std::map<Date, DayPrices>>(year.prices));
  const StrategyConfig strategy;
  const auto zone = quenvor_base::zone::default_zone();
  // The figures 10, 5 and 5 are repeated in the block_inputs call below; change them together, or
  // the two measurements describe different setups.
  const engine::SimulationEngine eng(quenvor_core::components::default_pipeline(strategy, zone), PriceSourceInfo{},
                                     strategy, 10.0f, 5.0f, 5.0f, cached);
  double best = 1e9;
  double savings = 0;
  for (int rep = 0; rep < 5; ++rep) {
    t = Clock::now();
    // Reset for each repetition, so the printed savings cover one year and not five.
    savings = 0;
    for (const auto& [day, blocks] : *year.days)
      savings += eng.simulate_day(blocks, day)->metrics.savings_vs_baseline_czk;
    // The shortest run is kept, as the one least disturbed by other work on the machine.
    best = std::min(best, seconds_since(t));
  }
  std::printf("simulate 365 days, one core: %.3f s (best of 5; %.1f us per day; savings %.2f CZK)\n", best,
              best / 365 * 1e6, savings);

  // One full schedule computation (seven components over 96 blocks and their resolution).
  const auto& [day0, blocks0] = *year.days->begin();
  const auto in = engine::block_inputs(engine::build_spot_prices(year.prices.at(day0)),
                                       engine::build_solar_forecast(blocks0), 50.0f, strategy, 10.0f, 5.0f, 5.0f);
  const int n = 20000;
  t = Clock::now();
  // Summing the block counts and printing them keeps the results in use, so the timed calls cannot
  // be optimised away; sink / n is the blocks per schedule.
  std::size_t sink = 0;
  for (int i = 0; i < n; ++i)
    sink += quenvor_core::schedule::compute_schedule(in, eng.pipeline(), blocks0[0].block_start).blocks.size();
  std::printf("compute_schedule: %.2f us each (%zu)\n", seconds_since(t) / n * 1e6, sink / n);

  t = Clock::now();
  auto ranked = optimizer::grid_search(cached, PriceSourceInfo{}, year.days, {}, 10, threads);
  const double grid = seconds_since(t);
  // The 540 and the "rank 10" are fixed text: a change to the grid or to the 10 passed above needs
  // a change here too.
  std::printf("grid search, 540 points x 365 days, %u workers: %.3f s (best %.2f CZK, rank 10 %.2f CZK)\n", threads,
              grid, ranked->front().summary.total_savings_czk, ranked->back().summary.total_savings_czk);
  return 0;
}
