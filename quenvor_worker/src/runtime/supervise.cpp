#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <tuple>

#include "log_target.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_worker/runtime/loops.hpp"
#include "quenvor_worker/runtime/process_guards.hpp"
#include "wait.hpp"

namespace quenvor_worker::runtime {

namespace log = quenvor_base::log;
namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxBackoffSecs = 300;

enum class TaskEnd { Returned, Panicked, Cancelled };

// Sorts out how a loop task ended and describes the failure, panic message included.
TaskEnd classify(const std::exception_ptr& ep, std::string& description) {
  if (!ep) return TaskEnd::Returned;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      description = "task was cancelled";
      return TaskEnd::Cancelled;
    }
    description = fmt::format("task panicked with message \"{}\"", e.what());
  } catch (const std::exception& e) {
    description = fmt::format("task panicked with message \"{}\"", e.what());
  } catch (...) { description = "task panicked with a non-standard exception"; }
  return TaskEnd::Panicked;
}

// Turns the first SIGTERM or SIGINT into one shutdown message; `waker` is notified by the
// signal thread. A signal taken before this task started counts. Later signals are taken by the
// signal thread too and have no effect.
awaitable<void> signal_task(ShutdownSender sender, std::shared_ptr<detail::Waker> waker) {
  while (first_stop_signal() == 0) co_await waker->sleep_until(steady_clock::time_point::max());
  log::warn(kTarget, "Received shutdown signal");
  ShutdownSender last = std::move(sender);
  last.send();  // no receiver left: nothing to tell
}

// The deadline `secs` after `from`; the far future when it cannot be represented.
steady_clock::time_point deadline_after(steady_clock::time_point from, std::uint64_t secs) {
  using rep = steady_clock::duration::rep;
  const rep left = std::numeric_limits<rep>::max() - from.time_since_epoch().count();
  const rep per_second = std::chrono::duration_cast<steady_clock::duration>(std::chrono::seconds(1)).count();
  if (secs > static_cast<std::uint64_t>(left / per_second)) return steady_clock::time_point::max();
  return from + std::chrono::duration_cast<steady_clock::duration>(std::chrono::seconds(secs));
}

}  // namespace

std::uint64_t next_backoff_secs(std::uint64_t secs) { return secs >= kMaxBackoffSecs / 2 ? kMaxBackoffSecs : secs * 2; }

awaitable<void> supervise_loop(asio::any_io_executor pool, std::string loop_name, LoopBody body, LoopContext ctx,
                               ShutdownReceiver receiver, std::shared_ptr<std::atomic<std::uint64_t>> restarts,
                               std::chrono::nanoseconds backoff_unit) {
  // `receiver` is the supervisor's own subscription, taken before anything could send. Each
  // start of the loop gets a fresh subscription taken before `receiver` is checked, so every
  // message is seen by one of the two, also one sent while the loop sat in its back-off.
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  receiver.on_ready([weak = std::weak_ptr<detail::Waker>(waker)] {
    if (auto w = weak.lock()) w->notify();
  });
  std::uint64_t backoff_secs = 1;
  for (;;) {
    ShutdownReceiver subscription = receiver.subscribe();
    if (receiver.ready()) {
      log::info(kTarget, fmt::format("{} exited cleanly", loop_name));
      co_return;
    }
    auto loop = body(ctx, std::move(subscription));
    auto task = asio::co_spawn(asio::make_strand(pool), std::move(loop), asio::as_tuple(asio::use_awaitable));
    std::tuple<std::exception_ptr> ended = co_await std::move(task);

    std::string description;
    switch (classify(std::get<0>(ended), description)) {
      case TaskEnd::Returned: log::info(kTarget, fmt::format("{} exited cleanly", loop_name)); co_return;
      case TaskEnd::Cancelled: log::error(kTarget, fmt::format("{} cancelled: {}", loop_name, description)); co_return;
      case TaskEnd::Panicked: break;
    }
    const std::uint64_t count = restarts->fetch_add(1) + 1;
    log::error(kTarget, fmt::format("{} panicked: {}; restarting after backoff", loop_name, description),
               {log::field("restarts", count), log::field("backoff_secs", backoff_secs)});
    // The shutdown message ends the back-off early (the waker is notified on this strand).
    if (!receiver.ready()) {
      const auto backoff =
          std::chrono::duration_cast<steady_clock::duration>(backoff_unit * static_cast<std::int64_t>(backoff_secs));
      co_await waker->sleep_until(steady_clock::now() + backoff);
    }
    backoff_secs = next_backoff_secs(backoff_secs);
  }
}

awaitable<ShutdownOutcome> run_phase(asio::any_io_executor pool, LoopContext ctx, ShutdownSender sender,
                                     ShutdownReceiver first, LoopBody scheduler_loop, LoopBody job_loop,
                                     RunSettings settings) {
  auto scheduler_restarts = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto job_loop_restarts = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  auto scheduler_done = std::make_shared<std::atomic<bool>>(false);
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  const auto on_end = [waker](std::shared_ptr<std::atomic<bool>> flag) {
    return [waker, flag](std::exception_ptr) {
      flag->store(true);
      waker->notify();
    };
  };

  // Every subscription is taken before anything can send.
  ShutdownReceiver mine = sender.subscribe();
  ShutdownReceiver job_loop_receiver = sender.subscribe();
  // Taken before the loops start, so that no signal is missed; stopped before this task ends,
  // so that the signal thread never wakes a runtime that is gone.
  std::shared_ptr<detail::Waker> signal_waker;
  if (settings.install_signal_handlers) {
    signal_waker = std::make_shared<detail::Waker>(asio::make_strand(pool));
    const bool listening = on_stop_signal([weak = std::weak_ptr<detail::Waker>(signal_waker)] {
      if (auto w = weak.lock()) w->notify();
    });
    if (!listening) {
      std::fputs("Error: failed to install SIGTERM handler\n", stderr);
      signal_waker.reset();
    }
  }
  struct StopListening {
    bool active;
    ~StopListening() {
      if (active) (void)on_stop_signal(nullptr);
    }
  } stop_listening{signal_waker != nullptr};

  auto scheduler = supervise_loop(pool, "Forward plan scheduler loop", std::move(scheduler_loop), ctx, std::move(first),
                                  scheduler_restarts, settings.backoff_unit);
  asio::co_spawn(asio::make_strand(pool), std::move(scheduler), on_end(scheduler_done));
  log::info(kTarget, fmt::format("Forward plan scheduler loop started (time_zone={})", ctx.zone.name()));

  auto jobs = supervise_loop(pool, "Worker job loop", std::move(job_loop), ctx, std::move(job_loop_receiver),
                             job_loop_restarts, settings.backoff_unit);
  asio::co_spawn(asio::make_strand(pool), std::move(jobs), on_end(job_done));
  log::info(kTarget, "Worker job loop started");

  mine.on_ready([weak = std::weak_ptr<detail::Waker>(waker)] {
    if (auto w = weak.lock()) w->notify();
  });
  if (signal_waker) {
    auto task = signal_task(sender, signal_waker);
    asio::co_spawn(signal_waker->strand(), std::move(task), asio::detached);
  }

  const auto both_done = [&] { return scheduler_done->load() && job_done->load(); };
  bool shutdown_seen = false;
  while (!both_done()) {
    if (mine.ready()) {
      shutdown_seen = true;
      break;
    }
    co_await waker->sleep_until(steady_clock::time_point::max());
  }

  bool timed_out = false;
  if (shutdown_seen) {
    const auto deadline = deadline_after(steady_clock::now(), settings.shutdown_timeout_secs);
    // Supervisors that have ended win over a deadline that has just passed.
    while (!both_done()) {
      if (steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      co_await waker->sleep_until(deadline);
    }
  }

  if (timed_out) {
    log::warn(kTarget, "QuenVOR worker shutdown timed out; forcing termination",
              {log::field("timeout_secs", settings.shutdown_timeout_secs),
               log::field("scheduler_restarts", scheduler_restarts->load()),
               log::field("job_loop_restarts", job_loop_restarts->load())});
    co_return ShutdownOutcome::TimedOut;
  }
  log::info(kTarget, "QuenVOR worker shutdown complete",
            {log::field("scheduler_restarts", scheduler_restarts->load()),
             log::field("job_loop_restarts", job_loop_restarts->load())});
  co_return ShutdownOutcome::Complete;
}

}  // namespace quenvor_worker::runtime
