// The timing of the gateway's periodic tasks: the due times of a task's ticks and the periods.
// The tasks themselves are in tasks_async.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenvor_crm_gateway::app {

// Due times of a repeating timer created at `start`: the first tick is due at once, later ones
// at whole multiples of `period` after `start`; a tick taken late is followed by the next
// multiple after the time it was taken. Plain value; not thread-safe.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period) : start_(start), period_(period), next_(start) {}

  // When the next tick is due.
  Clock::time_point next_due() const { return next_; }
  // Records that the tick was taken at `now` (at or after next_due()).
  void taken(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

// The periods, 30 s and 10 s, or `override_secs` for both when given (development tests).
struct TaskPeriods {
  std::chrono::milliseconds maintenance{30'000};
  std::chrono::milliseconds delivery{10'000};
  static TaskPeriods from(std::optional<std::int64_t> override_secs);
};

}  // namespace quenvor_crm_gateway::app
