/*
 * Queues forecast jobs for the next local day. The pass time becomes tomorrow's date in the loop's
 * zone, the start of that day becomes the horizon, and forecast_store decides from it which
 * payloads to queue. A failure before that point is logged and ends the pass with nothing queued;
 * the caller gets no result to inspect.
 */
#include "quenvor_worker/runtime/forecast_schedule.hpp"

#include <chrono>
#include <string>

#include "log_target.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_core/forward_planner/scheduler.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/forecast_store.hpp"
#include "quenvor_worker/jobs/queue_async.hpp"

namespace quenvor_worker::runtime {

namespace qlog = quenvor_base::log;
namespace {
constexpr std::uint32_t kSlotSeconds = 900;
}  // namespace

boost::asio::awaitable<void> enqueue_forecast_schedule(const LoopContext& ctx, UtcTime pass_time) {
  auto identity = co_await forecast_provider::load_forecast_identity(*ctx.conn);
  if (!identity) {
    qlog::warn(kTarget, "Failed to load forecast scheduling identity: " + identity.error().to_string());
    co_return;
  }
  const std::chrono::year_month_day today = ctx.zone.local_date(pass_time);
  // Going through sys_days lets the calendar roll over: January 31 plus one day gives February 1,
  // where raising the day field alone would give an invalid date.
  const std::chrono::year_month_day next{std::chrono::sys_days(today) + std::chrono::days(1)};
  if (!next.ok()) {
    qlog::warn(kTarget, "Failed to compute next local forecast date");
    co_return;
  }
  auto bounds = quenvor_core::forward_planner::scheduler::day_bounds_for_date(next, ctx.zone);
  if (!bounds) {
    qlog::warn(kTarget, "Failed to compute local forecast horizon: " + bounds.error().to_string());
    co_return;
  }
  const UtcTime horizon_start = quenvor_base::time::from_unix_seconds(bounds->first);
  auto payloads = forecast_store::forecast_schedule_decision_for_horizon(
      pass_time, identity->site_id, identity->profile_sha256, kSlotSeconds, horizon_start);
  const std::int64_t requested_at = quenvor_base::time::unix_seconds(pass_time);
  for (auto& payload : payloads) {
    // Read before the payload is moved away, because the warning below still needs it.
    const auto kind = payload.kind;
    auto enqueued = co_await jobs::async::enqueue_scheduled_job(*ctx.conn, std::move(payload), requested_at);
    // One failed job does not stop the loop; the remaining payloads are still tried.
    if (!enqueued) {
      qlog::warn(kTarget, "Failed to enqueue forecast lifecycle job: " + enqueued.error().to_string(),
                 {qlog::field("job_kind", jobs::to_text(kind))});
    }
  }
}

}  // namespace quenvor_worker::runtime
