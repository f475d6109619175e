/*
 * Wraps the forward-plan operations as callables for the worker loop, passing the loop context's
 * connection, zone and clock to the functions that do the work. The steps themselves keep little:
 * one refers to the planning cell, and each deviation check holds its own debounce state.
 */
#include <memory>
#include <utility>

#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

namespace {

// A coroutine of its own, so the awaited work owns copies of everything it uses rather than
// referring into the closure that started it.
boost::asio::awaitable<void> enqueue_and_log(Connection& conn, std::chrono::year_month_day plan_date, Zone zone,
                                             ForwardPlanTrigger trigger, UtcTime now, std::string date_label) {
  auto enqueue = enqueue_forward_plan_job(conn, plan_date, zone, trigger, std::string(kSchedulerRequester), now);
  auto result = co_await std::move(enqueue);
  log_enqueue_result(result, date_label);
}

}  // namespace

JobStep forward_plan_job_step(PlanningServiceCell& planning) {
  // The cell is captured by reference, so it must outlive the returned step and every job started
  // through it.
  return [&planning](const LoopContext& ctx, jobs::LeasedJob job) {
    return process_forward_plan_job(*ctx.conn, planning, std::move(job), ctx.zone, ctx.clock);
  };
}

EnqueuePlanStep forward_plan_enqueue_step() {
  return [](const LoopContext& ctx, std::chrono::year_month_day plan_date, ForwardPlanTrigger trigger,
            std::string date_label) {
    return enqueue_and_log(*ctx.conn, plan_date, ctx.zone, trigger, ctx.clock(), std::move(date_label));
  };
}

std::function<SocCheck()> soc_check_factory() {
  return []() -> SocCheck {
    // Created once per check and shared by copies of that check, so debouncing carries over
    // between calls. Calling the factory again starts with a new state.
    auto state = std::make_shared<SocDebounceState>();
    return [state](const LoopContext& ctx) { return check_soc_deviation(*ctx.conn, state, ctx.zone, ctx.clock()); };
  };
}

}  // namespace quenvor_worker::runtime
