// Structured logging: one human-readable line per event on standard output.
//
//   2026-03-01T12:00:00.123456Z  INFO quenvor_worker::jobs: job claimed job_id=42 kind="forward plan"
//
// The filter comes from QUENVOR_LOG (or, when that is unset or blank, from RUST_LOG, which
// nodes deployed earlier set): comma-separated directives "level" (the default for all
// targets) or "target=level" (targets starting with `target`; the longest match wins; a bare
// "target" means trace). Levels: trace, debug, info, warn, error, off (any case). Targets that
// match no directive and no default are not logged.
//
// All functions are thread-safe; lines from different threads never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quenvor_base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// One key=value pair of an event. Build it with field().
struct Field {
  std::string_view key;
  std::string value;
};

namespace detail {
std::string float_text(double v);
}

inline Field field(std::string_view key, std::string_view value) { return {key, std::string(value)}; }
inline Field field(std::string_view key, const char* value) { return {key, std::string(value)}; }
inline Field field(std::string_view key, std::string value) { return {key, std::move(value)}; }
inline Field field(std::string_view key, char value) { return {key, std::string(1, value)}; }
inline Field field(std::string_view key, bool value) { return {key, value ? "true" : "false"}; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field field(std::string_view key, T value) {
  return {key, std::to_string(value)};
}
template <std::floating_point T>
Field field(std::string_view key, T value) {
  return {key, detail::float_text(static_cast<double>(value))};
}

// The environment variable of the filter, and the one read when it is unset or blank.
inline constexpr const char* kFilterVariable = "QUENVOR_LOG";
inline constexpr const char* kLegacyFilterVariable = "RUST_LOG";

// Where the active filter came from.
enum class FilterSource {
  Environment,     // the variable was set and parsed
  DefaultUnset,    // both variables were unset or blank
  DefaultInvalid,  // the variable did not parse; it was ignored as a whole
};

// Installs the filter from the environment (kFilterVariable, else kLegacyFilterVariable), or
// `default_filter` when neither is set (or blank) or the one read is invalid.
// An invalid `default_filter` leaves only errors enabled. Returns where the filter came from.
FilterSource init_checked(std::string_view default_filter);

// As init_checked, ignoring the result.
void init(std::string_view default_filter);

// Replaces the filter with `directives` (the variable's syntax). Returns an error sentence naming the
// first bad directive and keeps the old filter when they do not parse. Until init or set_filter
// runs, only errors are enabled.
[[nodiscard]] std::expected<void, std::string> set_filter(std::string_view directives);

// Returns true when events at `level` for `target` pass the filter.
bool enabled(Level level, std::string_view target);

// Writes one line for the event when enabled(level, target). Control characters in `message`
// are escaped; values that are empty or hold spaces, quotes or control characters are quoted.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

// Throttle: while the window is longer than zero, WARN and ERROR lines are limited per event,
// that is per level, target and message (the fields do not count): in a window, which begins
// with an event's first line, the first `lines` events (at least one) are written in full and
// the others only counted. When the window ends, a thread of the logger writes one line of the
// event with the one field suppressed=N (the events not written), whether or not the event
// comes again; so do exit and the next call. Zero (the default) writes every event.
void set_repeat_window(std::chrono::milliseconds window, std::size_t lines = 3);

// Sends each finished line (without the newline) to `sink` instead of standard output; an empty
// function restores standard output. For tests.
void set_sink_for_tests(std::function<void(std::string_view)> sink);

}  // namespace quenvor_base::log
