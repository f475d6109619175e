// Awaiting work that another thread answers, from Asio coroutines.
//
// Includes Asio: include this only in the few files that run coroutines.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "quenvor_base/executor.hpp"

namespace quenvor_base::executor {

// The one-shot answer of awaited work; may be called on any thread.
template <class R>
using Reply = std::move_only_function<void(R)>;

// Calls `start(reply)` (or `start(reply, executor)` with the awaiting executor, for a start
// that queues quietly, see `wake_after_ready`) at once and resumes the awaiting coroutine on
// its own executor with the value passed to `reply` (which any thread may call, once).
// Returns that value. The awaiting executor is kept busy (not idle) until the coroutine has
// resumed; its work guard and the coroutine's handler are released on that executor, never on
// the answering thread, so the awaiting io_context may be destroyed as soon as it runs out of
// work.
template <class R, class Start>
[[nodiscard]] boost::asio::awaitable<R> await_reply(Start start) {
  namespace asio = boost::asio;
  auto initiate = [](auto handler, Start begin) {
    asio::any_io_executor caller = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(caller);
    Reply<R> reply([handler = std::move(handler), work = std::move(work)](R result) mutable {
      // The answering thread's copy of the executor must be gone before the coroutine can
      // resume: a strand's last copy released after its io_context is destroyed is a
      // use-after-free. The resumption waits (a few instructions at most) for that release.
      auto released = std::make_shared<std::atomic<bool>>(false);
      {
        auto target = work.get_executor();
        asio::post(target, [handler = std::move(handler), work = std::move(work), result = std::move(result),
                            released]() mutable {
          released->wait(false);
          std::move(handler)(std::move(result));
        });
      }
      released->store(true);
      released->notify_one();
    });
    if constexpr (std::is_invocable_v<Start&, Reply<R>, const asio::any_io_executor&>) {
      begin(std::move(reply), caller);
    } else {
      begin(std::move(reply));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate), asio::use_awaitable,
                                                                     std::move(start));
}

namespace detail {

// A wake-up owed to a worker thread; it wakes the thread when destroyed, whether or not the
// handler holding it ran (an io_context destroyed with it queued still wakes the thread).
struct OwedWake {
  OwedWake(const void* q, boost::asio::any_io_executor ex, std::move_only_function<void()> w)
      : queue(q), executor(std::move(ex)), wake(std::move(w)) {}
  OwedWake(const OwedWake&) = delete;
  OwedWake& operator=(const OwedWake&) = delete;
  ~OwedWake() { wake(); }

  const void* queue;
  boost::asio::any_io_executor executor;
  std::move_only_function<void()> wake;
};

// The wake-up the calling thread owes last, while it is owed.
inline thread_local std::weak_ptr<OwedWake> owed_wake;

}  // namespace detail

// For closures queued quietly from a thread that runs `executor`: wakes the worker thread
// whose queue is `queue` once, after the handlers ready on `executor` now have run, for every
// closure this thread queues for it until then. A burst of requests thus reaches the worker as
// one batch, and on a shared core the worker does not preempt the requests still to be read.
// `make_waker()` returns the worker's waker; it is only called when a new wake-up is owed.
template <class MakeWaker>
void wake_after_ready(const boost::asio::any_io_executor& executor, const void* queue, MakeWaker make_waker) {
  if (auto owed = detail::owed_wake.lock(); owed && owed->queue == queue && owed->executor == executor) return;
  auto owed = std::make_shared<detail::OwedWake>(queue, executor, make_waker());
  detail::owed_wake = owed;
  boost::asio::post(executor, [owed = std::move(owed)]() mutable { owed.reset(); });
}

// Runs `f(state)` on the executor's thread, after every closure submitted before it, and
// resumes the awaiting coroutine on its own executor. Returns what f returns; f must not
// throw. `ex` must outlive the call.
//
// Pass a named closure, never a temporary with captures: g++ 12 destroys a temporary that
// owns memory twice when it is built inside the caller's co_await expression.
template <class State, class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&, State&>> call(SerialExecutor<State>& ex, F f) {
  using R = std::invoke_result_t<F&, State&>;
  auto start = [&ex, fn = std::move(f)](Reply<R> reply, const boost::asio::any_io_executor& caller) mutable {
    ex.submit_quietly([fn = std::move(fn), reply = std::move(reply)](State& state) mutable { reply(fn(state)); });
    wake_after_ready(caller, ex.identity(), [&ex] { return ex.waker(); });
  };
  co_return co_await await_reply<R>(std::move(start));
}

}  // namespace quenvor_base::executor
