// The worker's two supervised loops and the run phase around them.
//
//  - worker_job_loop: every work period recovers stale leases and then claims and runs queued
//    jobs one after another until none is left; every heartbeat period logs a heartbeat.
//  - forward_plan_scheduler_loop: every daily-work period runs the nightly review and enqueues
//    the day's plan in the local midnight window (00:00-00:01), enqueues the next day's plan in
//    the UTC window 13:30-13:34, and schedules forecast jobs; every SOC period runs the SOC check.
//  - supervise_loop restarts a loop that threw (a panic) after a back-off of 1, 2, 4 ... 300 units.
//  - run_phase starts both supervisors and the signal task and waits for the loops, at most the
//    shutdown time-out after the shutdown message.
//
// The steps a loop performs beyond the queue itself (running a job, the review, the enqueues,
// the SOC check) are function objects in WorkerSteps, so the loops can be run in-process with
// stand-ins; the clock and every period are parameters for the same reason.
//
// Includes Asio's awaitable (the loops are coroutines): include this header only where loops are
// built or run (the runtime's .cpp files and its tests). Every coroutine here must run on a
// strand (or a one-thread executor); the loops take their own strand from run_phase.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_core/forward_planner/review_async.hpp"
#include "quenvor_worker/jobs/kinds.hpp"
#include "quenvor_worker/runtime/shutdown.hpp"

namespace quenvor_worker::runtime {

using quenvor_base::time::UtcTime;
using quenvor_core::forward_planner::plan_store::ForwardPlanTrigger;

// The wall clock the loops read (claim times, pass times, lease cut-offs). Must be thread-safe.
using Clock = std::function<UtcTime()>;

// Returns the system clock.
Clock system_clock();

// What every loop instance and step receives: a clone of the connection handle, a copy of the
// time zone and the clock. A plain value; copies share the connection.
struct LoopContext {
  std::shared_ptr<quenvor_base::db::Connection> conn;
  quenvor_base::zone::Zone zone = quenvor_base::zone::default_zone();
  Clock clock = system_clock();
};

// Runs one claimed job to its end; records and logs its own outcome.
using JobStep = std::function<boost::asio::awaitable<void>(const LoopContext&, jobs::LeasedJob)>;
// The nightly review for a pass at `pass_time`; returns nothing or the error's outermost message.
using ReviewStep = std::function<boost::asio::awaitable<quenvor_base::Result<void>>(const LoopContext&, UtcTime)>;
// Enqueues the forward plan of `plan_date` for `trigger` with the requester "worker_scheduler"
// and logs the result under `date_label` ("%Y-%m-%d").
using EnqueuePlanStep = std::function<boost::asio::awaitable<void>(
    const LoopContext&, std::chrono::year_month_day plan_date, ForwardPlanTrigger trigger, std::string date_label)>;
// Enqueues the forecast jobs due at `pass_time`; logs its own failures.
using ForecastScheduleStep = std::function<boost::asio::awaitable<void>(const LoopContext&, UtcTime)>;
// One SOC-deviation check; the object owns the debounce state of one scheduler-loop instance.
using SocCheck = std::function<boost::asio::awaitable<void>(const LoopContext&)>;

// The steps the loops call. An empty member is a step this build does not have: the scheduler
// skips it; the job loop fails a claimed job of that kind under its lease with
// "no executor for worker job type {kind} in this worker".
struct WorkerSteps {
  JobStep process_forward_plan_job;                // kind forward_plan
  JobStep process_forecast_job;                    // kinds forecast_fit, forecast_predict, forecast_tune
  ReviewStep run_nightly_review;                   // midnight window, before the enqueue
  EnqueuePlanStep enqueue_forward_plan;            // midnight and next-day windows
  ForecastScheduleStep enqueue_forecast_schedule;  // every daily-work pass, after the windows
  // Called at every (re)start of the scheduler loop; the check it returns starts with an empty
  // debounce state.
  std::function<SocCheck()> new_soc_check;
};

class PlanningServiceCell;

// Returns the steps of this build: the real nightly review, and every other step that exists;
// forward-plan jobs plan with `planning`, which must outlive the steps.
WorkerSteps default_worker_steps(PlanningServiceCell& planning);

// Returns the names of the members of `steps` that are empty, in declaration order.
std::vector<std::string_view> unwired_steps(const WorkerSteps& steps);

// The periods of the loops' timers. Each timer ticks at once when its loop starts and does not
// skip missed ticks (after an overrun it ticks once per elapsed period, back to back).
struct LoopTiming {
  std::chrono::nanoseconds job_work = std::chrono::seconds(10);
  std::chrono::nanoseconds job_heartbeat = std::chrono::seconds(60);
  std::chrono::nanoseconds daily_work = std::chrono::seconds(60);
  std::chrono::nanoseconds soc_check = std::chrono::seconds(900);
  std::chrono::nanoseconds scheduler_heartbeat = std::chrono::seconds(60);
};

// The requester of the scheduler's forward plans.
inline constexpr std::string_view kSchedulerRequester = "worker_scheduler";

// The job loop. Returns when `shutdown` becomes ready (seen only between steps: a drain runs
// every claimable job first). Never returns for an error; an exception from a step escapes.
[[nodiscard]] boost::asio::awaitable<void> worker_job_loop(LoopContext ctx, ShutdownReceiver shutdown,
                                                           WorkerSteps steps, LoopTiming timing = {});

// One work tick of the job loop: a stale-lease recovery pass (cut-off 1800 s before the clock),
// then claims and runs jobs, oldest first, until none is claimable. A claim error whose row was
// set aside (failed) is logged and the drain goes on; any other claim error (the database
// itself) is logged and ends the drain until the next tick.
[[nodiscard]] boost::asio::awaitable<void> drain_job_queue(const LoopContext& ctx, const WorkerSteps& steps);

// The scheduler loop. Returns when `shutdown` becomes ready (seen only between steps).
[[nodiscard]] boost::asio::awaitable<void> forward_plan_scheduler_loop(LoopContext ctx, ShutdownReceiver shutdown,
                                                                       WorkerSteps steps, LoopTiming timing = {});

// One daily-work pass: reads ctx.clock once and acts on the windows it falls in, then runs the
// forecast schedule.
[[nodiscard]] boost::asio::awaitable<void> daily_work_pass(const LoopContext& ctx, const WorkerSteps& steps);

// A loop body as the supervisors start it.
using LoopBody = std::function<boost::asio::awaitable<void>(LoopContext, ShutdownReceiver)>;

// The back-off after `secs`: twice as long, at most 300.
std::uint64_t next_backoff_secs(std::uint64_t secs);

// Supervises one loop named `loop_name` ("Worker job loop"): starts `body` on a strand of
// `pool` with a fresh subscription of `receiver`; a body that returned ends the supervisor
// ("{name} exited cleanly"); one that threw is counted in `restarts`, logged ("{name} panicked:
// {description}; restarting after backoff" with `restarts` and `backoff_secs`) and started
// again after back-off × `backoff_unit`; a cancelled one ends it ("{name} cancelled: {}").
[[nodiscard]] boost::asio::awaitable<void> supervise_loop(
    boost::asio::any_io_executor pool, std::string loop_name, LoopBody body, LoopContext ctx, ShutdownReceiver receiver,
    std::shared_ptr<std::atomic<std::uint64_t>> restarts,
    std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1));

// How the run phase ended.
enum class ShutdownOutcome {
  Complete,  // both loops returned
  TimedOut,  // the bound elapsed first; the loops were abandoned mid-step
};

struct RunSettings {
  std::uint64_t shutdown_timeout_secs = 30;
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
  // Start the signal task (SIGTERM, SIGINT). In-process tests send through their own sender.
  bool install_signal_handlers = true;
};

// The run phase: starts the scheduler supervisor (with `first`), the job-loop supervisor (with
// a new subscription) and, when asked, the signal task, then waits for both supervisors, at most
// `shutdown_timeout_secs` after the shutdown message (a bound the clock cannot represent means
// no bound). Logs "QuenVOR worker shutdown complete" or the timed-out warning with both restart
// counters. Returns how it ended.
[[nodiscard]] boost::asio::awaitable<ShutdownOutcome> run_phase(boost::asio::any_io_executor pool, LoopContext ctx,
                                                                ShutdownSender sender, ShutdownReceiver first,
                                                                LoopBody scheduler_loop, LoopBody job_loop,
                                                                RunSettings settings);

}  // namespace quenvor_worker::runtime
