/*
 * Builds the table of steps that the worker's loops call. Two local coroutines adapt library calls
 * to the loop context, and the remaining entries come from the forward plan and schedule code.
 */
#include <utility>

#include "quenvor_base/time.hpp"
#include "quenvor_core/forward_planner/review.hpp"
#include "quenvor_core/forward_planner/review_async.hpp"
#include "quenvor_worker/forecast_store_async.hpp"
#include "quenvor_worker/runtime/forecast_schedule.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"
#include "quenvor_worker/runtime/loops.hpp"

namespace quenvor_worker::runtime {

namespace {

// `ctx` is held by reference across the suspension, so the caller must keep it alive until the
// await ends. A failed review is reduced to one message: the front of `context`, or `message` when
// there is no context.
boost::asio::awaitable<quenvor_base::Result<void>> nightly_review(const LoopContext& ctx, UtcTime pass_time) {
  auto review = quenvor_core::forward_planner::review::run_nightly_review_at(*ctx.conn, pass_time);
  auto reviewed = co_await std::move(review);
  if (reviewed) co_return quenvor_base::Result<void>{};
  const auto& error = reviewed.error();
  // Logged by its outermost message only.
  co_return quenvor_base::fail(error.context.empty() ? error.message : error.context.front());
}

boost::asio::awaitable<void> forecast_job(const LoopContext& ctx, jobs::LeasedJob job) {
  // The clock is read when the job's step starts to run, not when the job was leased.
  const std::int64_t now = quenvor_base::time::unix_seconds(ctx.clock());
  auto run = forecast_store::async::process_forecast_job_at(*ctx.conn, std::move(job), now);
  co_await std::move(run);
}

}  // namespace

WorkerSteps default_worker_steps(PlanningServiceCell& planning) {
  WorkerSteps steps;
  steps.run_nightly_review = nightly_review;
  steps.process_forecast_job = forecast_job;
  steps.enqueue_forecast_schedule = enqueue_forecast_schedule;
  steps.process_forward_plan_job = forward_plan_job_step(planning);
  steps.enqueue_forward_plan = forward_plan_enqueue_step();
  steps.new_soc_check = soc_check_factory();
  return steps;
}

}  // namespace quenvor_worker::runtime
