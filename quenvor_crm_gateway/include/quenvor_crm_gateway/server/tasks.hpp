// The gateway's periodic tasks.
//
// Each task repeats one pass on a fixed period for the life of the process: the first pass one
// period after the task starts, missed due times skipped (never made up), a failing pass logged
// and retried at the next tick. Passes of one task never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/store/error.hpp"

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

using TaskPass = std::function<boost::asio::awaitable<store::GwResult<void>>()>;

// Starts a detached task on `executor` that runs `pass` every `period` (first pass one period
// after now). A failed pass is logged at ERROR as `failure_message` with the field `error`.
void spawn_periodic_task(const boost::asio::any_io_executor& executor, std::string failure_message,
                         std::chrono::milliseconds period, TaskPass pass);

// The periods, 30 s and 10 s, or `override_secs` for both when given (development tests).
struct TaskPeriods {
  std::chrono::milliseconds maintenance{30'000};
  std::chrono::milliseconds delivery{10'000};
  static TaskPeriods from(std::optional<std::int64_t> override_secs);
};

// Starts the liveness, expiry, retention and webhook tasks, and the e-mail task when
// `email_pass` is given, in that order. The passes of the liveness, retention, webhook and
// e-mail tasks belong to their subsystems (see tasks.cpp).
struct TaskInputs {
  SharedState state;
  std::int64_t retention_heartbeat_days = 30;
  std::int64_t retention_telemetry_days = 90;
  std::int64_t retention_aggregates_days = 365;
  std::string mattermost_webhook_url;
  std::optional<TaskPass> email_pass;
  TaskPeriods periods;
};
void start_periodic_tasks(const boost::asio::any_io_executor& executor, TaskInputs inputs);

}  // namespace quenvor_crm_gateway::app
