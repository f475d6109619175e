/*
 * Runs the optimize command: loads recorded days into one table, then ranks the strategy grid over
 * it. Each day is fetched, has its charge readings checked and clamped, and is aggregated into
 * quarter-hour blocks before the search starts. Progress and warnings go to standard error, so
 * standard output holds only the ranking.
 */
#include <cstdio>

#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/cli/shared.hpp"
#include "quenvor_sim/db.hpp"
#include "quenvor_sim/optimizer.hpp"
#include "quenvor_sim/preprocess.hpp"
#include "quenvor_sim/report.hpp"

namespace quenvor_sim::cli::optimize {

Result<void> run(const OptimizeCmd& cmd) {
  auto days = resolve_dates(std::nullopt, cmd.from, cmd.to);
  if (!days) return std::unexpected(std::move(days.error()));
  if (days->empty()) return fail("date range produced no dates");
  std::fprintf(stderr, "Optimizing over %zu days (%s to %s)\n", days->size(), date_text(days->front()).c_str(),
               date_text(days->back()).c_str());
  auto reader = db::open_reader(cmd.turso_url, cmd.turso_auth_token);
  if (!reader) return std::unexpected(std::move(reader.error()).context("connecting to Turso database"));

  // Held by shared pointer because grid_search takes shared, read-only ownership of the table for
  // its workers.
  auto table = std::make_shared<optimizer::DayTable>();
  for (const Date& d : *days) {
    const std::string ds = date_text(d);
    auto snaps = (*reader)->fetch_day(d);
    if (!snaps) return std::unexpected(std::move(snaps.error()).context("fetching snapshots for " + ds));
    // A day without rows is only skipped, so the ranking may cover fewer days than requested; a
    // failed fetch ends the command.
    if (snaps->empty()) {
      std::fprintf(stderr, "warning: no historical data for %s, skipping\n", ds.c_str());
      continue;
    }
    // Must precede aggregation, which would average stray readings into the blocks. A refused day
    // ends the whole run instead of being skipped.
    if (auto units = take_soc_fraction(*snaps, ds); !units) return units;
    auto blocks = preprocess::DataPreprocessor::aggregate_day(d, *snaps);
    if (blocks.size() != 96) {
      std::fprintf(stderr, "warning: %s has only %zu blocks (expected 96), skipping\n", ds.c_str(), blocks.size());
      continue;
    }
    table->emplace(d, std::move(blocks));
  }
  if (table->empty()) return fail("no complete days available for optimization");
  std::fprintf(stderr, "Loaded %zu days with complete data\n", table->size());
  if (cmd.price_source == PriceSourceArg::Csv && !cmd.csv_price_file) {
    return fail("--csv-price-file is required when --price-source=csv");
  }
  std::fprintf(stderr, "Running grid search (seed: %llu)...\n", static_cast<unsigned long long>(cmd.seed));
  auto prices = build_price_source(cmd.price_source, cmd.csv_price_file, cmd.flat_import_czk, cmd.flat_export_czk);
  if (!prices) return std::unexpected(std::move(prices.error()));
  optimizer::tune_allocator();
  const optimizer::Battery battery{cmd.battery_capacity_kwh, cmd.max_charge_kw, cmd.max_discharge_kw};
  auto ranked = optimizer::grid_search(*prices->source, prices->info, table, battery, cmd.top_n);
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  // Reached with a top_n of 0, for example: none of the 540 ranked points is kept, and the command
  // succeeds with nothing on standard output.
  if (ranked->empty()) {
    std::fprintf(stderr, "warning: grid search returned no results\n");
    return {};
  }
  std::fprintf(stderr, "Grid search complete. Found %zu result(s).\n", ranked->size());
  if (cmd.output == OptimizeOutput::Summary) {
    quenvor_sim::report::print_optimize_summary(*ranked);
    return {};
  }
  if (auto r = quenvor_sim::report::write_optimize_json(*ranked); !r) return r;
  // The JSON writer leaves out the final newline, so it is added here, and a failed write still
  // becomes the command's error.
  return quenvor_sim::report::put(stdout, "\n");
}

}  // namespace quenvor_sim::cli::optimize
