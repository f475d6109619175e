#include <cstdio>

#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::cli::validate {

namespace {

std::string day_list(const std::vector<Date>& days) {
  std::string list = "[";
  for (std::size_t i = 0; i < days.size(); ++i) list += (i ? ", " : "") + date_text(days[i]);
  return list + "]";
}

}  // namespace

Result<void> run(const ValidateCmd& cmd) {
  auto days = resolve_dates(cmd.date, cmd.from, cmd.to);
  if (!days) return std::unexpected(std::move(days.error()));
  auto reader = db::open_reader(cmd.turso_url, cmd.turso_auth_token);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::printf("Validating historical data for %zu days...\n", days->size());
  std::fflush(stdout);
  std::uint64_t total = 0;
  std::vector<Date> missing, unusable;
  std::optional<Error> first_unusable;
  for (const Date& d : *days) {
    auto snaps = (*reader)->fetch_day(d);
    if (!snaps) return std::unexpected(std::move(snaps.error()));
    if (snaps->empty()) {
      missing.push_back(d);
      continue;
    }
    total += snaps->size();
    if (auto units = db::check_soc_fraction(*snaps); !units) {
      unusable.push_back(d);
      if (!first_unusable) first_unusable = std::move(units.error()).context("checking snapshots for " + date_text(d));
    }
  }
  std::printf("✓ Found %llu snapshots across %zu days\n", static_cast<unsigned long long>(total),
              days->size() - missing.size());
  std::fflush(stdout);
  if (!missing.empty())
    std::fprintf(stderr, "⚠ Missing data for %zu days: %s\n", missing.size(), day_list(missing).c_str());
  // A day simulate would refuse fails validation whatever --strict says; a missing day it only skips.
  if (first_unusable) {
    std::fprintf(stderr, "⚠ battery_soc outside 0 to 1 on %zu days: %s\n", unusable.size(), day_list(unusable).c_str());
    return std::unexpected(std::move(*first_unusable).context("Validation failed: battery_soc is not a fraction"));
  }
  if (!missing.empty() && cmd.strict) return fail("Validation failed: missing data");
  std::printf("Validation complete.\n");
  std::fflush(stdout);
  return {};
}

}  // namespace quenvor_sim::cli::validate
