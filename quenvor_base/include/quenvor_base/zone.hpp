// IANA time zones from the system's tzdata (/usr/share/zoneinfo).
//
// Zone is a small value: copying it is cheap, and all of its const functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"
#include "quenvor_base/time.hpp"

namespace date {
class time_zone;
}

namespace quenvor_base::zone {

using time::UtcTime;

// A local wall-clock reading, not tied to any zone.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// How a local reading maps to instants in a zone.
enum class LocalKind {
  Unique,       // exactly one instant
  Ambiguous,    // two instants (the repeated hour when clocks go back)
  Nonexistent,  // none (skipped when clocks go forward)
};

// The instants a local reading stands for.
// Unique: earliest == latest. Ambiguous: earliest is the reading under the offset in force
// before the change, latest under the offset after it. Nonexistent: both are the instant the
// gap ends at (the transition), which is the first valid local time after the gap.
struct LocalResolution {
  LocalKind kind;
  UtcTime earliest;
  UtcTime latest;
};

// One IANA zone, such as "Europe/Prague".
class Zone {
 public:
  // Returns the zone named `name`, or an error naming it when the tzdata has no such zone.
  [[nodiscard]] static Result<Zone> load(std::string_view name);

  // Returns the name the zone was loaded with.
  std::string_view name() const;

  // Returns the local wall-clock reading at `t`.
  LocalTime to_local(UtcTime t) const;

  // Returns the local calendar date at `t`.
  std::chrono::year_month_day local_date(UtcTime t) const;

  // Returns the offset from UTC in force at `t`, in seconds (east positive).
  std::int64_t utc_offset_seconds(UtcTime t) const;

  // Returns the instants of the local reading `local` (see LocalResolution).
  LocalResolution resolve_local(LocalTime local) const;

  // Returns resolve_local(date + time_of_day).
  LocalResolution resolve_local(std::chrono::year_month_day date, std::chrono::nanoseconds time_of_day) const;

  // Returns the first instant of the local day `date`: its midnight, the earlier one when
  // midnight repeats, or the end of the gap when midnight is skipped.
  UtcTime local_midnight_earliest(std::chrono::year_month_day date) const;

  // Returns the later instant of local midnight when it repeats, else as local_midnight_earliest.
  UtcTime local_midnight_latest(std::chrono::year_month_day date) const;

 private:
  Zone(const date::time_zone* tz, std::shared_ptr<const std::string> name) : tz_(tz), name_(std::move(name)) {}

  const date::time_zone* tz_;  // owned by the process-wide tz database, never freed
  std::shared_ptr<const std::string> name_;
};

// Returns the zone "Europe/Prague". Aborts with a message when the system tzdata lacks it.
Zone default_zone();

}  // namespace quenvor_base::zone
