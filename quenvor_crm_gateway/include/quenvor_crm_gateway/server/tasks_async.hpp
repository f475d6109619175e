// The gateway's periodic tasks.
//
// Each task repeats one pass on a fixed period for the life of the process: the first pass one
// period after the task starts, missed due times skipped (never made up), a failing pass logged
// and retried at the next tick. Passes of one task never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/server/tasks.hpp"
#include "quenvor_crm_gateway/store/error.hpp"

namespace quenvor_crm_gateway::app {

// One pass of a task.
using TaskPass = std::function<boost::asio::awaitable<store::GwResult<void>>()>;

// Starts a detached task on `executor` that runs `pass` every `period` (first pass one period
// after now). A failed pass is logged at ERROR as `failure_message` with the field `error`.
void spawn_periodic_task(const boost::asio::any_io_executor& executor, std::string failure_message,
                         std::chrono::milliseconds period, TaskPass pass);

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
