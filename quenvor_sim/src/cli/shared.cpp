/*
 * Takes the program from its arguments to an exit status and holds steps that commands share.
 * main_entry calls parse, ends at once if that yields a status, and otherwise passes the command
 * to run, which picks the implementation by the type held in the variant. The helpers turn options
 * into a list of days, checked readings or a price source, and report failure through Result, so
 * that an error travels back to main_entry to be printed.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quenvor_base/log.hpp"
#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/cli/shared.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::cli {

// Both ends of a range are included: 2024-02-28 to 2024-03-01 gives three days, with the leap day
// between them. A successful result is never empty.
Result<std::vector<Date>> resolve_dates(std::optional<Date> date, std::optional<Date> from, std::optional<Date> to) {
  if (date) {
    if (from || to) return fail("provide either --date or both --from and --to");
    return std::vector<Date>{*date};
  }
  if (!from) return fail(to ? "--to requires --from" : "provide either --date or both --from and --to");
  if (!to) return fail("--from requires --to");
  if (*from > *to) return fail("--from (" + date_text(*from) + ") must not be after --to (" + date_text(*to) + ")");
  std::vector<Date> days;
  for (auto d = std::chrono::sys_days(*from); d <= std::chrono::sys_days(*to); d += std::chrono::days(1)) {
    days.emplace_back(d);
    // The day after each day must be representable too, or the whole range fails.
    if (!Date(d + std::chrono::days(1)).ok()) return fail("date overflow at end of range");
  }
  return days;
}

// Changes the readings in place and warns on stderr, leaving stdout to the command's output.
Result<void> take_soc_fraction(std::vector<HistoricalSnapshot>& snaps, const std::string& day) {
  auto strays = db::clamp_soc_fraction(snaps);
  if (!strays) return std::unexpected(std::move(strays.error()).context("checking snapshots for " + day));
  if (!strays->empty()) {
    std::fprintf(stderr, "warning: %s has %zu battery_soc readings outside 0 to 1, clamped\n", day.c_str(),
                 strays->size());
  }
  return {};
}

Result<PriceSetup> build_price_source(PriceSourceArg kind, const std::optional<std::string>& csv_file,
                                      float flat_import, float flat_export) {
  PriceSetup s;
  switch (kind) {
    case PriceSourceArg::Csv:
      if (!csv_file) return fail("--csv-price-file is required when --price-source=csv");
      s.info = PriceSourceInfo{PriceSourceInfo::Kind::CsvFile, 0.0f, 0.0f, *csv_file};
      s.source = std::make_unique<prices::CsvPrices>(prices::CsvPrices::from_file(*csv_file));
      break;
    case PriceSourceArg::Flat:
      s.info = PriceSourceInfo{PriceSourceInfo::Kind::FlatTariff, flat_import, flat_export, {}};
      s.source = std::make_unique<prices::FlatRatePrices>(flat_import, flat_export);
      break;
    case PriceSourceArg::Ote: {
      s.info = PriceSourceInfo{};
      // An empty OTE_BASE_URL counts as unset, unlike an empty Turso variable, which is used as it
      // is.
      const char* base = std::getenv("OTE_BASE_URL");
      s.source = std::make_unique<prices::OteHistoricalPrices>(
          base && *base ? std::string(base) : std::string(prices::kOteDefaultBaseUrl), prices::http_get());
      break;
    }
  }
  return s;
}

Result<void> run(Cli cli) {
  return std::visit(
      [](auto& cmd) -> Result<void> {
        using T = std::decay_t<decltype(cmd)>;
        // A new command type needs its own branch before the final else, which sends whatever
        // remains to optimize::run.
        if constexpr (std::is_same_v<T, SimulateCmd>) return simulate::run(cmd);
        else if constexpr (std::is_same_v<T, ValidateCmd>) return validate::run(cmd);
        else if constexpr (std::is_same_v<T, ReportCmd>) return report::run(cmd);
        else return optimize::run(cmd);
      },
      cli.command);
}

int main_entry(int argc, char** argv) {
  // A closed pipe is an output error of the command, not a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  quenvor_base::log::init("error");
  auto parsed = parse(argc, argv);
  // parse has already printed its message, so only the status is passed on.
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto result = run(std::move(std::get<Cli>(parsed)));
  if (!result) {
    // Pushes out buffered output first, so that the error text follows what the command had
    // already printed.
    std::fflush(stdout);
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace quenvor_sim::cli
