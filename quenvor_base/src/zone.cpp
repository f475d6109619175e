/*
 * Converts between UTC and the local time of a named zone, using the date library's time zone
 * database. The UTC to local direction has one answer, found by adding the offset in force. The
 * reverse may have two or none around clock changes, so it returns a kind with an earliest and a
 * latest instant, and the midnight helpers each pick one of these.
 */
#include "quenvor_base/zone.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quenvor_base::zone {
namespace {

namespace chr = std::chrono;

// The std and date calendars share the system clock but not local_t; convert via counts.
date::local_seconds to_date_local(chr::local_seconds t) { return date::local_seconds(t.time_since_epoch()); }

chr::sys_seconds floor_seconds(UtcTime t) { return chr::floor<chr::seconds>(t); }

}  // namespace

Result<Zone> Zone::load(std::string_view name) {
  try {
    // locate_zone throws for an unknown name, and the handler below turns that into an error
    // result.
    const date::time_zone* tz = date::locate_zone(std::string(name));
    return Zone(tz, std::make_shared<const std::string>(name));
  } catch (const std::exception&) { return fail(fmt::format("unknown time zone \"{}\"", name)); }
}

std::string_view Zone::name() const { return *name_; }

LocalTime Zone::to_local(UtcTime t) const {
  const auto info = tz_->get_info(floor_seconds(t));
  // The offset is added to the unrounded time, so fractions of a second survive.
  return LocalTime((t + info.offset).time_since_epoch());
}

chr::year_month_day Zone::local_date(UtcTime t) const {
  return chr::year_month_day(chr::floor<chr::days>(to_local(t)));
}

std::int64_t Zone::utc_offset_seconds(UtcTime t) const { return tz_->get_info(floor_seconds(t)).offset.count(); }

LocalResolution Zone::resolve_local(LocalTime local) const {
  const date::local_info li = tz_->get_info(to_date_local(chr::floor<chr::seconds>(local)));
  const auto instant = [&](chr::seconds offset) { return UtcTime(local.time_since_epoch() - offset); };
  switch (li.result) {
    case date::local_info::ambiguous:
      // When clocks go back, the offset before the change gives the earlier instant. In Prague a
      // repeated 02:30 is 00:30 UTC at +2 and 01:30 UTC at +1.
      return {LocalKind::Ambiguous, instant(li.first.offset), instant(li.second.offset)};
    case date::local_info::nonexistent: {
      // A time skipped when clocks go forward maps to the moment of the change: 02:30 in Prague
      // becomes 01:00 UTC, when local clocks jump to 03:00.
      const UtcTime gap_end = li.second.begin;
      return {LocalKind::Nonexistent, gap_end, gap_end};
    }
    default: {
      const UtcTime t = instant(li.first.offset);
      return {LocalKind::Unique, t, t};
    }
  }
}

LocalResolution Zone::resolve_local(chr::year_month_day date, chr::nanoseconds time_of_day) const {
  return resolve_local(chr::local_days(date) + time_of_day);
}

// Differs from local_midnight_latest just when midnight occurs twice. If midnight is skipped, both
// give the instant the gap ends.
UtcTime Zone::local_midnight_earliest(chr::year_month_day date) const {
  return resolve_local(date, chr::nanoseconds(0)).earliest;
}

UtcTime Zone::local_midnight_latest(chr::year_month_day date) const {
  return resolve_local(date, chr::nanoseconds(0)).latest;
}

Zone default_zone() {
  auto zone = Zone::load("Europe/Prague");
  // Without this zone in the database there is no zone to return, so the process stops.
  if (!zone) {
    std::fprintf(stderr, "fatal: %s\n", zone.error().to_string().c_str());
    std::abort();
  }
  return *zone;
}

}  // namespace quenvor_base::zone
