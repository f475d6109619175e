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

// Calls `start(reply)` at once and resumes the awaiting coroutine on its own executor with the
// value passed to `reply` (which any thread may call, once). Returns that value. The awaiting
// executor is kept busy (not idle) until the coroutine has resumed; its work guard and the
// coroutine's handler are released on that executor, never on the answering thread, so the
// awaiting io_context may be destroyed as soon as it runs out of work.
template <class R, class Start>
[[nodiscard]] boost::asio::awaitable<R> await_reply(Start start) {
  namespace asio = boost::asio;
  auto initiate = [](auto handler, Start begin) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    begin(Reply<R>([handler = std::move(handler), work = std::move(work)](R result) mutable {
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
    }));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate), asio::use_awaitable,
                                                                     std::move(start));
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
  auto start = [&ex, fn = std::move(f)](Reply<R> reply) mutable {
    ex.submit([fn = std::move(fn), reply = std::move(reply)](State& state) mutable { reply(fn(state)); });
  };
  co_return co_await await_reply<R>(std::move(start));
}

}  // namespace quenvor_base::executor
