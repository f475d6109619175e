#include <cstdio>

#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::cli::validate {

Result<void> run(const ValidateCmd& cmd) {
  auto days = resolve_dates(cmd.date, cmd.from, cmd.to);
  if (!days) return std::unexpected(std::move(days.error()));
  auto reader = db::open_reader(cmd.turso_url, cmd.turso_auth_token);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::printf("Validating historical data for %zu days...\n", days->size());
  std::fflush(stdout);
  std::uint64_t total = 0;
  std::vector<Date> missing;
  for (const Date& d : *days) {
    auto snaps = (*reader)->fetch_day(d);
    if (!snaps) return std::unexpected(std::move(snaps.error()));
    if (snaps->empty()) missing.push_back(d);
    else total += snaps->size();
  }
  std::printf("✓ Found %llu snapshots across %zu days\n", static_cast<unsigned long long>(total),
              days->size() - missing.size());
  std::fflush(stdout);
  if (!missing.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + date_text(missing[i]);
    list += "]";
    std::fprintf(stderr, "⚠ Missing data for %zu days: %s\n", missing.size(), list.c_str());
    if (cmd.strict) return fail("Validation failed: missing data");
  }
  std::printf("Validation complete.\n");
  std::fflush(stdout);
  return {};
}

}  // namespace quenvor_sim::cli::validate
