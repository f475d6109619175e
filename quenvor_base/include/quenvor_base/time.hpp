// UTC instants with nanosecond resolution, RFC 3339 text and Unix-second conversions.
//
// All functions are pure (except now_utc) and thread-safe. An instant covers roughly the years
// 1677 to 2262 (64-bit nanoseconds); parsing reports anything outside that as out of range.
// Time zones other than UTC live in quenvor_base/zone.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"

namespace quenvor_base::time {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the UTC offset is written: "Z" or "+00:00".
enum class Offset { Z, PlusZero };

// How many fraction digits are written. Auto: none when the nanoseconds are zero, otherwise
// 3, 6 or 9, the fewest that hold the value exactly. The others always write 0, 3, 6 or 9
// digits, truncating (not rounding) the value.
enum class Fraction { Auto, None, Millis, Micros, Nanos };

// Returns the current time from the system clock.
UtcTime now_utc();

// Returns `t` as "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" or "+00:00".
std::string format_rfc3339(UtcTime t, Offset style, Fraction fraction = Fraction::Auto);

// Returns the instant named by RFC 3339 text converted to UTC. Accepts 'T', 't' or ' ' between
// date and time, a fraction of one or more digits (digits past the ninth are dropped), and an
// offset "Z", "z", "+hh:mm" or "-hh:mm"; a leap second ":60" counts as the next second.
// On failure returns one of: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view text);

// Returns `t` as "YYYY-MM-DDTHH:MM:SS.mmmZ" (always three fraction digits, truncated), the form
// SQLite's strftime('%Y-%m-%dT%H:%M:%fZ') produces, so stored text compares and sorts alike.
std::string format_db_utc_millis(UtcTime t);

// Returns whole seconds since 1970-01-01T00:00:00Z, rounded toward negative infinity.
std::int64_t unix_seconds(UtcTime t);

// Returns the instant `seconds` after 1970-01-01T00:00:00Z (saturated to the representable range).
UtcTime from_unix_seconds(std::int64_t seconds);

// Returns whole milliseconds since 1970-01-01T00:00:00Z, rounded toward negative infinity.
std::int64_t unix_millis(UtcTime t);

// Returns `t` (in UTC, seconds truncated to whole seconds) formatted with strftime-style
// conversions such as %Y %m %d %H %M %S %F %T %j %a %b; %z gives "+0000" and %Z gives "UTC".
std::string format_utc(UtcTime t, std::string_view strftime_like);

}  // namespace quenvor_base::time
