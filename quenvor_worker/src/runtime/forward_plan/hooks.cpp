#include <memory>
#include <utility>

#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

JobStep forward_plan_job_step() {
  return [](const LoopContext& ctx, jobs::LeasedJob job) -> boost::asio::awaitable<void> {
    auto run = process_forward_plan_job(*ctx.conn, std::move(job), ctx.zone, ctx.clock);
    co_await std::move(run);
  };
}

EnqueuePlanStep forward_plan_enqueue_step() {
  return [](const LoopContext& ctx, std::chrono::year_month_day plan_date, ForwardPlanTrigger trigger,
            std::string date_label) -> boost::asio::awaitable<void> {
    auto enqueue = enqueue_forward_plan_job(*ctx.conn, plan_date, ctx.zone, trigger, std::string(kSchedulerRequester),
                                            ctx.clock());
    auto result = co_await std::move(enqueue);
    log_enqueue_result(result, date_label);
  };
}

std::function<SocCheck()> soc_check_factory() {
  return []() -> SocCheck {
    auto state = std::make_shared<SocDebounceState>();
    return [state](const LoopContext& ctx) -> boost::asio::awaitable<void> {
      auto check = check_soc_deviation(*ctx.conn, state, ctx.zone, ctx.clock());
      co_await std::move(check);
    };
  };
}

}  // namespace quenvor_worker::runtime
