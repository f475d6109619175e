/*
 * Drives two long-running coroutines, one that drains the job queue and one that does timed
 * scheduling and SOC checks. Each owns its tickers and a waker and repeatedly asks next_event
 * which source to handle, where the index after the last ticker means shutdown. Work is awaited in
 * place, so steps within one loop do not overlap and shutdown is acted on only between events. The
 * work itself comes in as callables in WorkerSteps: an empty timed step is skipped, while an empty
 * job step makes the claimed job fail.
 */
#include "quenvor_worker/runtime/loops.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <span>

#include "log_target.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_core/forward_planner/review_async.hpp"
#include "quenvor_worker/jobs/queue.hpp"
#include "quenvor_worker/jobs/queue_async.hpp"
#include "wait.hpp"

namespace quenvor_worker::runtime {

namespace log = quenvor_base::log;
namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::steady_clock;

namespace {

// Waits for the first ready source: one of `tickers` (its index) or the shutdown subscription
// (index tickers.size()). The sources are checked in a fresh random order on every wake-up.
awaitable<std::size_t> next_event(detail::Waker& waker, const ShutdownReceiver& shutdown,
                                  std::span<detail::Ticker> tickers) {
  // The extra source is the shutdown subscription. `order` has eight places, so at most seven
  // tickers fit; the two loops pass two and three.
  const std::size_t n = tickers.size() + 1;
  std::array<std::size_t, 8> order{};
  for (;;) {
    std::iota(order.begin(), order.begin() + n, std::size_t{0});
    // A Fisher-Yates shuffle of the first n places. With two tickers n is 3: place 2 swaps with
    // one of 0 to 2, then place 1 with 0 or 1. The random order keeps a ticker that is often due
    // from starving the others or the shutdown.
    for (std::size_t i = n - 1; i > 0; --i) {
      std::swap(order[i], order[quenvor_base::random::random_u64() % (i + 1)]);
    }
    // One reading serves the whole round, so all tickers are judged against the same moment.
    const auto now = steady_clock::now();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t source = order[k];
      if (source == tickers.size()) {
        if (shutdown.ready()) co_return source;
      } else if (tickers[source].due(now)) {
        // Only the source being returned is consumed. Another ticker that is due as well stays due
        // and is found by a later call.
        tickers[source].consume();
        co_return source;
      }
    }
    // At least one ticker is required, since the iterator is dereferenced without a test for the
    // end. The sleep lasts until the nearest deadline or a notify, and the loop then checks every
    // source again, so waking early does no harm.
    auto earliest =
        std::min_element(tickers.begin(), tickers.end(), [](const auto& a, const auto& b) { return a.next < b.next; });
    co_await waker.sleep_until(earliest->next);
  }
}

// Arranges for `waker` to be notified when the subscription becomes ready.
void wake_on_shutdown(ShutdownReceiver& shutdown, const std::shared_ptr<detail::Waker>& waker) {
  // The callback holds only a weak pointer, so the subscription does not keep the waker alive, and
  // a shutdown after the loop has ended finds nothing to notify.
  shutdown.on_ready([weak = std::weak_ptr<detail::Waker>(waker)] {
    if (auto w = weak.lock()) w->notify();
  });
}

// Year, month and day are zero-padded, so 9 March 2025 becomes "2025-03-09".
std::string date_label(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Fails a claimed job that this build has no executor for, so it does not sit in "running".
awaitable<void> fail_without_executor(const LoopContext& ctx, const jobs::LeasedJob& job) {
  const std::string text = fmt::format("no executor for worker job type {} in this worker", jobs::to_text(job.kind));
  log::warn(kTarget, "Worker job failed",
            {log::field("job_id", job.id), log::field("job_kind", jobs::to_text(job.kind)), log::field("error", text)});
  const std::int64_t now = quenvor_base::time::unix_seconds(ctx.clock());
  auto failed = co_await jobs::async::fail_job_lease(*ctx.conn, job.id, text, job.started_at, now);
  if (!failed) {
    log::error(kTarget, fmt::format("Failed to record worker job failure: {}", failed.error().to_string()),
               {log::field("job_id", job.id)});
  }
}

awaitable<void> run_job(const LoopContext& ctx, const WorkerSteps& steps, jobs::LeasedJob job) {
  // Every kind other than ForwardPlan goes to the forecast step, so a new job kind needs its own
  // branch here. The reference points into `steps`, which has to outlive the run.
  const JobStep& step =
      job.kind == jobs::JobKind::ForwardPlan ? steps.process_forward_plan_job : steps.process_forecast_job;
  if (!step) {
    co_await fail_without_executor(ctx, job);
    co_return;
  }
  auto run = step(ctx, std::move(job));
  co_await std::move(run);
}

}  // namespace

// Returns a callable and not a time, so each call reads the present moment.
Clock system_clock() {
  return [] { return quenvor_base::time::now_utc(); };
}

// Runs jobs one after another until a claim finds nothing or the database fails. The calling loop
// waits meanwhile, so its heartbeat and shutdown are handled only after the drain.
awaitable<void> drain_job_queue(const LoopContext& ctx, const WorkerSteps& steps) {
  using quenvor_base::time::unix_seconds;
  const std::int64_t now = unix_seconds(ctx.clock());
  // The second argument is the cutoff: were the lease limit 600 seconds and now 10000, it would be
  // 9400. Recovery comes before the first claim, so a job it puts back in the queue can be picked
  // up in this same drain. Its outcome is only logged, and claiming goes on either way.
  auto recovered = co_await jobs::async::recover_stale_jobs(*ctx.conn, now - jobs::kStaleLeaseSeconds, now);
  jobs::log_recovery_outcome(recovered);

  for (;;) {
    // The clock is read again for each claim, because the job before it may have run for a long
    // time.
    const std::int64_t claim_time = unix_seconds(ctx.clock());
    auto claimed = co_await jobs::async::claim_next_job(*ctx.conn, claim_time);
    if (!claimed) {
      log::warn(kTarget, fmt::format("Failed to claim typed worker job: {}", claimed.error().to_string()));
      // A row that was set aside lets the next claim move on; a failure of the database itself
      // would fail the same way again, so the drain waits for the next work tick.
      if (claimed.error().row_set_aside) continue;
      co_return;
    }
    if (!claimed->has_value()) co_return;
    jobs::LeasedJob job = std::move(**claimed);
    co_await run_job(ctx, steps, std::move(job));
  }
}

awaitable<void> worker_job_loop(LoopContext ctx, ShutdownReceiver shutdown, WorkerSteps steps, LoopTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  // Registered before the first wait, so a shutdown can cut short a sleep that would otherwise
  // last until the next ticker.
  wake_on_shutdown(shutdown, waker);
  const auto start = steady_clock::now();
  // A ticker's position is its event number in the switch below, so the two have to be changed
  // together. Index 2, one past the end, is the shutdown and falls to the default case.
  std::array<detail::Ticker, 2> tickers{{{timing.job_work, start}, {timing.job_heartbeat, start}}};
  for (;;) {
    const std::size_t event = co_await next_event(*waker, shutdown, tickers);
    switch (event) {
      case 0: co_await drain_job_queue(ctx, steps); break;
      case 1: log::info(kTarget, "Worker job loop: heartbeat"); break;
      default: log::info(kTarget, "Worker job loop: shutdown received"); co_return;
    }
  }
}

// All windows are judged from one `pass_time`. The function keeps no record of earlier passes, so
// a second pass inside the same window calls the same steps again.
awaitable<void> daily_work_pass(const LoopContext& ctx, const WorkerSteps& steps) {
  using namespace std::chrono;
  const UtcTime pass_time = ctx.clock();

  const auto local = ctx.zone.to_local(pass_time);
  const auto local_day = floor<days>(local);
  const hh_mm_ss local_tod(floor<seconds>(local - local_day));
  const year_month_day today{local_day};
  // The local date 24 hours ahead. It is used only in the 13:30 UTC window: in a zone two hours
  // ahead of UTC that is 15:30, and a day later falls on the next date even across a one-hour
  // clock change.
  const year_month_day next_plan_date = ctx.zone.local_date(pass_time + hours(24));
  const auto utc_day = floor<days>(pass_time);
  const hh_mm_ss utc_tod(floor<seconds>(pass_time - utc_day));

  // Seconds are not looked at, so the window runs from 00:00:00 to 00:01:59 local time.
  if (local_tod.hours() == hours(0) && local_tod.minutes() <= minutes(1)) {
    if (steps.run_nightly_review) {
      auto review = steps.run_nightly_review(ctx, pass_time);
      auto reviewed = co_await std::move(review);
      // A failed review is only logged, and the midnight plan below is still enqueued.
      if (!reviewed) log::error(kTarget, fmt::format("Nightly review failed: {}", reviewed.error().to_string()));
    }
    if (steps.enqueue_forward_plan) {
      auto enqueue = steps.enqueue_forward_plan(ctx, today, ForwardPlanTrigger::midnight(), date_label(today));
      co_await std::move(enqueue);
    }
  }

  // This window is in UTC, from 13:30:00 to 13:34:59, so its local time shifts with daylight
  // saving. It plans the next day, while the midnight window plans the current one.
  if (utc_tod.hours() == hours(13) && utc_tod.minutes() >= minutes(30) && utc_tod.minutes() <= minutes(34)) {
    if (steps.enqueue_forward_plan) {
      auto enqueue =
          steps.enqueue_forward_plan(ctx, next_plan_date, ForwardPlanTrigger::ote_update(), date_label(next_plan_date));
      co_await std::move(enqueue);
    }
  }

  // Outside both windows, so it runs on every pass; the step gets `pass_time` to decide by.
  if (steps.enqueue_forecast_schedule) {
    auto schedule = steps.enqueue_forecast_schedule(ctx, pass_time);
    co_await std::move(schedule);
  }
}

awaitable<void> forward_plan_scheduler_loop(LoopContext ctx, ShutdownReceiver shutdown, WorkerSteps steps,
                                            LoopTiming timing) {
  // The debounce state lives exactly as long as this loop instance.
  SocCheck soc_check = steps.new_soc_check ? steps.new_soc_check() : SocCheck{};
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  wake_on_shutdown(shutdown, waker);
  const auto start = steady_clock::now();
  // The order again fixes the event numbers, here 0 to 2, which leaves 3 for the shutdown.
  std::array<detail::Ticker, 3> tickers{
      {{timing.daily_work, start}, {timing.soc_check, start}, {timing.scheduler_heartbeat, start}}};
  for (;;) {
    const std::size_t event = co_await next_event(*waker, shutdown, tickers);
    switch (event) {
      case 0: co_await daily_work_pass(ctx, steps); break;
      case 1:
        // With no SOC check supplied the ticker still fires and is consumed, but nothing is run.
        if (soc_check) {
          auto check = soc_check(ctx);
          co_await std::move(check);
        }
        break;
      case 2: log::info(kTarget, "Forward plan scheduler loop: heartbeat"); break;
      default: log::info(kTarget, "Forward plan scheduler loop: shutdown received"); co_return;
    }
  }
}

// Names the callables that were left empty; an empty result means that all six tested here are
// set. The views point at string literals, so they stay valid for the whole program. A step added
// to WorkerSteps has to be added here by hand.
std::vector<std::string_view> unwired_steps(const WorkerSteps& steps) {
  std::vector<std::string_view> out;
  if (!steps.process_forward_plan_job) out.push_back("process_forward_plan_job");
  if (!steps.process_forecast_job) out.push_back("process_forecast_job");
  if (!steps.run_nightly_review) out.push_back("run_nightly_review");
  if (!steps.enqueue_forward_plan) out.push_back("enqueue_forward_plan");
  if (!steps.enqueue_forecast_schedule) out.push_back("enqueue_forecast_schedule");
  if (!steps.new_soc_check) out.push_back("new_soc_check");
  return out;
}

}  // namespace quenvor_worker::runtime
