#include <cstdio>

#include "quenvor_base/float_text.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::cli::validate {

namespace {

std::string day_list(const std::vector<Date>& days) {
  std::string list = "[";
  for (std::size_t i = 0; i < days.size(); ++i) list += (i ? ", " : "") + date_text(days[i]);
  return list + "]";
}

// The strays validate lists; the rest it only counts, or a history whose battery reads 1.004
// every full afternoon would print thousands.
constexpr std::size_t kListedStrays = 10;

std::string stray_list(const std::vector<db::SocStray>& listed, std::size_t count) {
  namespace t = quenvor_base::time;
  std::string list = "[";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    list += (i ? ", " : "") + quenvor_base::float_text::debug_f32(listed[i].recorded) + " at " +
            t::format_rfc3339(t::from_unix_seconds(listed[i].timestamp), t::Offset::Z);
  }
  if (count > listed.size()) list += ", and " + std::to_string(count - listed.size()) + " more";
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
  std::vector<Date> missing, unreadable, unusable;
  std::vector<db::SocStray> listed_strays;
  std::size_t strays = 0;
  // The first day simulate would refuse, with what validation's error says of it.
  std::optional<Error> first_refused;
  for (const Date& d : *days) {
    auto snaps = (*reader)->fetch_day(d);
    if (!snaps) {
      // A row that cannot be read is a finding about its day, like a day in percent; the rest
      // of the range is still checked.
      if (!db::is_row_error(snaps.error())) return std::unexpected(std::move(snaps.error()));
      unreadable.push_back(d);
      if (!first_refused) {
        first_refused = std::move(snaps.error())
                            .context("fetching snapshots for " + date_text(d))
                            .context("Validation failed: a row cannot be read");
      }
      continue;
    }
    if (snaps->empty()) {
      missing.push_back(d);
      continue;
    }
    total += snaps->size();
    auto units = db::clamp_soc_fraction(*snaps);
    if (units) {
      strays += units->size();
      for (const auto& s : *units) {
        if (listed_strays.size() < kListedStrays) listed_strays.push_back(s);
      }
    } else {
      unusable.push_back(d);
      if (!first_refused) {
        first_refused = std::move(units.error())
                            .context("checking snapshots for " + date_text(d))
                            .context("Validation failed: battery_soc is not a fraction");
      }
    }
  }
  std::printf("✓ Found %llu snapshots across %zu days\n", static_cast<unsigned long long>(total),
              days->size() - missing.size() - unreadable.size());
  std::fflush(stdout);
  if (!missing.empty())
    std::fprintf(stderr, "⚠ Missing data for %zu days: %s\n", missing.size(), day_list(missing).c_str());
  if (!unreadable.empty())
    std::fprintf(stderr, "⚠ Rows that cannot be read on %zu days: %s\n", unreadable.size(),
                 day_list(unreadable).c_str());
  if (strays > 0) {
    std::fprintf(stderr, "⚠ battery_soc outside 0 to 1 in %zu readings, clamped: %s\n", strays,
                 stray_list(listed_strays, strays).c_str());
  }
  if (!unusable.empty())
    std::fprintf(stderr, "⚠ battery_soc is not a fraction on %zu days: %s\n", unusable.size(),
                 day_list(unusable).c_str());
  // A day simulate would refuse fails validation whatever --strict says; a missing day it only
  // skips, a stray reading it clamps.
  if (first_refused) return std::unexpected(std::move(*first_refused));
  if (!missing.empty() && cmd.strict) return fail("Validation failed: missing data");
  std::printf("Validation complete.\n");
  std::fflush(stdout);
  return {};
}

}  // namespace quenvor_sim::cli::validate
