// Awaiting work that another thread answers, from Asio coroutines, and the one-shot reply
// that carries the answer.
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
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenvor_base/executor.hpp"

namespace quenvor_base::executor {

// The sending end of a one-shot reply: `reply(value)` answers once (later calls do nothing),
// on any thread. Destroyed or assigned over unanswered, it delivers nothing (std::nullopt)
// instead, so `deliver` always runs once, on the answering (or releasing) thread. Movable, not
// copyable; one owner at a time, not to be used by two threads at once.
template <class R>
class ReplySender {
 public:
  using Deliver = std::move_only_function<void(std::optional<R>)>;

  ReplySender() = default;
  explicit ReplySender(Deliver deliver) : deliver_(std::move(deliver)) {}
  ReplySender(ReplySender&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  ~ReplySender() { finish(std::nullopt); }

  void operator()(R value) { finish(std::move(value)); }

 private:
  void finish(std::optional<R> value) {
    auto deliver = std::exchange(deliver_, nullptr);
    if (deliver) deliver(std::move(value));
  }

  Deliver deliver_;
};

// The one-shot answer of awaited work; may be called on any thread.
template <class R>
using Reply = ReplySender<R>;

namespace detail {

template <class R>
struct ReplySlot {
  std::mutex m;
  std::optional<R> value;
  bool sender_gone = false;
  std::move_only_function<void(std::optional<R>)> waiter;
};

template <class R>
boost::asio::awaitable<std::optional<R>> receive_reply(std::shared_ptr<ReplySlot<R>> slot) {
  namespace asio = boost::asio;
  auto initiate = [&slot](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lk(slot->m);
    if (slot->sender_gone) {
      auto v = std::exchange(slot->value, std::nullopt);
      lk.unlock();
      asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
      return;
    }
    slot->waiter = [h = std::move(handler), ex](std::optional<R> v) mutable {
      asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
    };
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(initiate,
                                                                                                 asio::use_awaitable);
}

}  // namespace detail

// The receiving end of a `ReplyChannel`, for a sender handed out before anyone awaits it.
template <class R>
class ReplyReceiver {
 public:
  // Awaits the answer, once: the value sent, or std::nullopt when the sender was dropped
  // unanswered. An answer sent before the await is kept for it. Resumes on the awaiting
  // executor (posted, not at once), and keeps no work on it while waiting.
  [[nodiscard]] boost::asio::awaitable<std::optional<R>> receive() && {
    return detail::receive_reply<R>(std::move(slot_));
  }

 private:
  template <class T>
  friend struct ReplyChannel;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<R>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::ReplySlot<R>> slot_;
};

// A one-shot reply channel: its sender and its receiver, which may be used on different
// threads. `open()` never fails.
template <class R>
struct ReplyChannel {
  ReplySender<R> sender;
  ReplyReceiver<R> receiver;

  static ReplyChannel open() {
    auto slot = std::make_shared<detail::ReplySlot<R>>();
    ReplySender<R> sender([slot](std::optional<R> v) {
      std::move_only_function<void(std::optional<R>)> waiter;
      {
        std::lock_guard lk(slot->m);
        slot->sender_gone = true;
        if (slot->waiter) {
          waiter = std::move(slot->waiter);
        } else {
          slot->value = std::move(v);
          return;
        }
      }
      waiter(std::move(v));
    });
    return ReplyChannel{std::move(sender), ReplyReceiver<R>(std::move(slot))};
  }
};

namespace detail {

// Posts `resume` to `target`, which this call takes. The answering thread's copy of the executor
// must be gone before the coroutine can resume: a strand's last copy released after its
// io_context is destroyed is a use-after-free. The resumption waits (a few instructions at most)
// for that release.
template <class Resume>
void post_released(boost::asio::any_io_executor target, Resume resume) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    auto ex = std::move(target);
    boost::asio::post(ex, [resume = std::move(resume), released]() mutable {
      released->wait(false);
      resume();
    });
  }
  released->store(true);
  released->notify_one();
}

// The resumptions gathered while a GatheredAnswers is alive, a list per awaiting executor in the
// order they were given; each list is posted as one handler when it ends.
class GatheredResumptions final : public GatheredAnswers::Sink {
 public:
  using Resume = std::move_only_function<void()>;

  void add(boost::asio::any_io_executor target, Resume resume) {
    for (auto& [ex, resumes] : lists_) {
      if (ex == target) {
        resumes.push_back(std::move(resume));
        return;
      }
    }
    lists_.emplace_back(std::move(target), std::vector<Resume>{}).second.push_back(std::move(resume));
  }

  // A resumption does not throw (the coroutine keeps its own exceptions), so each list runs
  // through in order.
  ~GatheredResumptions() override {
    for (auto& [ex, resumes] : lists_) {
      post_released(std::move(ex), [resumes = std::move(resumes)]() mutable {
        for (Resume& resume : resumes) resume();
      });
    }
  }

 private:
  std::vector<std::pair<boost::asio::any_io_executor, std::vector<Resume>>> lists_;
};

// Posts `resume` to `target`, or gathers it while a GatheredAnswers is alive on this thread.
template <class Resume>
void hand_over(boost::asio::any_io_executor target, Resume resume) {
  if (GatheredAnswers* gathering = GatheredAnswers::current()) {
    gathering->sink<GatheredResumptions>().add(std::move(target), std::move(resume));
    return;
  }
  post_released(std::move(target), std::move(resume));
}

}  // namespace detail

// Calls `start(reply)` (or `start(reply, executor)` with the awaiting executor, for a start
// that queues quietly, see `wake_after_ready`) at once and resumes the awaiting coroutine on
// its own executor with the value passed to `reply` (which any thread may call, once).
// Returns that value. The awaiting executor is kept busy (not idle) until the coroutine has
// resumed; its work guard and the coroutine's handler are released on that executor, never on
// the answering thread, so the awaiting io_context may be destroyed as soon as it runs out of
// work. A reply dropped unanswered never resumes the coroutine: its frame is released with the
// reply, on the thread that drops it.
template <class R, class Start>
[[nodiscard]] boost::asio::awaitable<R> await_reply(Start start) {
  namespace asio = boost::asio;
  auto initiate = [](auto handler, Start begin) {
    asio::any_io_executor caller = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(caller);
    Reply<R> reply([handler = std::move(handler), work = std::move(work)](std::optional<R> result) mutable {
      if (!result) return;
      auto target = work.get_executor();
      detail::hand_over(std::move(target),
                        [handler = std::move(handler), work = std::move(work), result = std::move(*result)]() mutable {
                          std::move(handler)(std::move(result));
                        });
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
