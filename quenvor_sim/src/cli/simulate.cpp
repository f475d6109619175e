/*
 * Runs the simulation for one day or a range and writes the results in the chosen format. run
 * settles the dates, opens the database and builds the price source before creating the engine, so
 * a setup failure ends the command before any day is fetched. simulate_range then takes each day
 * through fetching, clamping, aggregation and the engine, in that order.
 */
#include <cstdio>

#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/cli/shared.hpp"
#include "quenvor_sim/db.hpp"
#include "quenvor_sim/engine.hpp"
#include "quenvor_sim/metrics.hpp"
#include "quenvor_sim/preprocess.hpp"
#include "quenvor_sim/report.hpp"

namespace quenvor_sim::cli::simulate {

namespace {

// The result can be shorter than the list of days, because days without data are left out. Any
// other failure ends the range and discards the days already simulated.
Result<std::vector<DaySimResult>> simulate_range(const engine::SimulationEngine& eng, db::HistoricalDataReader& reader,
                                                 const std::vector<Date>& days) {
  const bool multi = days.size() > 1;
  std::vector<DaySimResult> results;
  results.reserve(days.size());
  for (const Date& d : days) {
    const std::string ds = date_text(d);
    auto snaps = reader.fetch_day(d);
    if (!snaps) return std::unexpected(std::move(snaps.error()).context("fetching snapshots for " + ds));
    if (snaps->empty()) {
      // A lone day without data is an error, while a gap in a range only costs a warning.
      if (!multi) return fail("no historical data available for " + ds);
      std::fprintf(stderr, "warning: no historical data for %s, skipping\n", ds.c_str());
      continue;
    }
    // Clamps the snapshots in place, so it has to come before aggregate_day reads them.
    if (auto units = take_soc_fraction(*snaps, ds); !units) return std::unexpected(std::move(units.error()));
    const auto blocks = preprocess::DataPreprocessor::aggregate_day(d, *snaps);
    auto r = eng.simulate_day(blocks, d);
    if (!r) return std::unexpected(std::move(r.error()).context("simulating " + ds));
    results.push_back(std::move(*r));
  }
  return results;
}

}  // namespace

Result<void> run(const SimulateCmd& cmd) {
  auto days = resolve_dates(cmd.date, cmd.from, cmd.to);
  if (!days) return std::unexpected(std::move(days.error()));
  // Counts the days requested, not those with data: a three-day range with one usable day still
  // gets the multi-day output.
  const bool multi = days->size() > 1;
  auto reader = db::open_reader(cmd.turso_url, cmd.turso_auth_token);
  if (!reader) return std::unexpected(std::move(reader.error()).context("connecting to Turso database"));
  auto prices = build_price_source(cmd.price_source, cmd.csv_price_file, cmd.flat_import_czk, cmd.flat_export_czk);
  if (!prices) return std::unexpected(std::move(prices.error()));
  const StrategyConfig strategy;
  // prices keeps ownership of the source passed here and, being declared earlier, is destroyed
  // after eng.
  const engine::SimulationEngine eng(
      quenvor_core::components::default_pipeline(strategy, quenvor_base::zone::default_zone()), prices->info, strategy,
      cmd.battery_capacity_kwh, cmd.max_charge_kw, cmd.max_discharge_kw, *prices->source);
  auto results = simulate_range(eng, **reader, *days);
  if (!results) return std::unexpected(std::move(results.error()));
  // Reached only for a range in which every day was skipped, since a single empty day has already
  // failed. It also guarantees that front() below has an element.
  if (results->empty()) return fail("no data available for any day in the requested range");

  if (!multi) {
    const auto& day = results->front();
    switch (cmd.output) {
      case SimulateOutput::Json:
        if (auto r = quenvor_sim::report::write_json(day); !r) return r;
        return quenvor_sim::report::put(stdout, "\n");
      case SimulateOutput::Summary: quenvor_sim::report::print_summary(day); return {};
      case SimulateOutput::Csv: return quenvor_sim::report::write_csv(*results);
    }
  }
  // Skipped days are not in results, so the aggregate covers simulated days only.
  const auto aggregate = metrics::aggregate_days(*results, cmd.battery_capacity_kwh);
  switch (cmd.output) {
    case SimulateOutput::Json:
      if (auto r = quenvor_sim::report::write_multi_day_json(*results, aggregate); !r) return r;
      return quenvor_sim::report::put(stdout, "\n");
    case SimulateOutput::Summary: quenvor_sim::report::print_aggregate_summary(aggregate); return {};
    case SimulateOutput::Csv: return quenvor_sim::report::write_csv(*results);
  }
  return {};
}

}  // namespace quenvor_sim::cli::simulate
