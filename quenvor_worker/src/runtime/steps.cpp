#include <utility>

#include "quenvor_core/forward_planner/review.hpp"
#include "quenvor_worker/runtime/loops.hpp"

namespace quenvor_worker::runtime {

namespace {

boost::asio::awaitable<std::expected<void, std::string>> nightly_review(const LoopContext& ctx, UtcTime pass_time) {
  auto review = quenvor_core::forward_planner::review::run_nightly_review_at(*ctx.conn, pass_time);
  auto reviewed = co_await std::move(review);
  if (reviewed) co_return std::expected<void, std::string>{};
  const auto& error = reviewed.error();
  // Logged by its outermost message only.
  co_return std::unexpected(error.context.empty() ? error.message : error.context.front());
}

}  // namespace

WorkerSteps default_worker_steps() {
  WorkerSteps steps;
  steps.run_nightly_review = nightly_review;
  // Still to be wired as their modules arrive: process_forward_plan_job, process_forecast_job,
  // enqueue_forward_plan (enqueue_forward_plan_job + log_enqueue_result),
  // enqueue_forecast_schedule and new_soc_check (check_soc_deviation with its debounce state).
  return steps;
}

}  // namespace quenvor_worker::runtime
