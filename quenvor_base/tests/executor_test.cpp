#include "quenvor_base/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_base/executor_async.hpp"
#include "quenvor_test_support.hpp"

namespace asio = boost::asio;
using quenvor_base::executor::SerialExecutor;

namespace {

// State that records where it was destroyed.
struct Tracked {
  std::vector<int> seen;
  std::shared_ptr<std::promise<std::thread::id>> destroyed_on;
  Tracked() = default;
  Tracked(Tracked&& other) noexcept = default;
  ~Tracked() {
    if (destroyed_on) destroyed_on->set_value(std::this_thread::get_id());
  }
};

TEST(SerialExecutor, DrainsQueuedClosuresAndDestroysTheStateOnItsThread) {
  auto destroyed = std::make_shared<std::promise<std::thread::id>>();
  auto gone = destroyed->get_future();
  std::thread::id worker;
  std::atomic<int> ran{0};
  {
    Tracked state;
    state.destroyed_on = destroyed;
    auto ex = SerialExecutor<Tracked>::start(std::move(state), "quenvor-test");
    ASSERT_TRUE(ex.has_value()) << ex.error();
    worker = ex->call_sync([](Tracked&) { return std::this_thread::get_id(); });
    for (int i = 0; i < 100; ++i) {
      ex->submit([&ran, i](Tracked& s) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        s.seen.push_back(i);
        ++ran;
      });
    }
  }  // the handle goes: everything queued runs first
  EXPECT_EQ(ran.load(), 100);
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(gone.get(), worker);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialExecutor, CallSyncReturnsValuesRethrowsAndRunsAtOnceOnItsOwnThread) {
  auto ex = SerialExecutor<int>::start(41);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(ex->call_sync([](int& n) { return ++n; }), 42);
  EXPECT_THROW(ex->call_sync([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // A nested call on the thread itself would deadlock if it queued.
  const int nested = ex->call_sync([&](int&) { return ex->call_sync([](int& n) { return n * 2; }); });
  EXPECT_EQ(nested, 84);
  // An exception escaping a bare submit does not end the thread.
  ex->submit([](int&) { throw std::runtime_error("ignored"); });
  EXPECT_EQ(ex->call_sync([](int& n) { return n; }), 42);
}

TEST(SerialExecutor, BatchRunnerReceivesEveryWaitingClosureInOrder) {
  std::vector<std::size_t> batch_sizes;  // touched on the executor thread only
  auto run_batch = [&](std::vector<int>& state, std::span<SerialExecutor<std::vector<int>>::Job> batch) {
    batch_sizes.push_back(batch.size());
    state.push_back(-1);  // marks where a batch starts
    for (auto& job : batch) job(state);
  };
  auto ex = SerialExecutor<std::vector<int>>::start({}, "quenvor-batch", std::move(run_batch));
  ASSERT_TRUE(ex.has_value());

  std::promise<void> running, release;
  auto release_future = release.get_future().share();
  ex->submit([&](std::vector<int>& s) {
    s.push_back(0);
    running.set_value();
    release_future.wait();
  });
  running.get_future().wait();
  std::promise<void> fifth;
  for (int i = 1; i <= 5; ++i) {
    ex->submit([i, &fifth](std::vector<int>& s) {
      s.push_back(i);
      if (i == 5) fifth.set_value();
    });
  }
  release.set_value();
  fifth.get_future().wait();

  auto seen = ex->call_sync([](std::vector<int>& s) { return s; });
  EXPECT_EQ(seen, (std::vector<int>{-1, 0, -1, 1, 2, 3, 4, 5, -1}));
  auto sizes = ex->call_sync([&](std::vector<int>&) { return batch_sizes; });
  // The blocked first closure, the five that waited behind it, then the call_sync above.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 5, 1, 1}));
}

TEST(SerialExecutor, LastHandleDroppedOnItsOwnThreadDetachesAndStillDrains) {
  auto owner = std::make_shared<std::optional<SerialExecutor<int>>>();
  auto started = SerialExecutor<int>::start(0);
  ASSERT_TRUE(started.has_value());
  owner->emplace(std::move(*started));
  std::promise<int> last;
  auto answer = last.get_future();
  SerialExecutor<int>& ex = **owner;
  // The first closure owns the last handle and drops it on the thread; the second still runs.
  ex.submit([owner = std::move(owner)](int& n) mutable {
    n = 7;
    owner.reset();
  });
  ex.submit([&last](int& n) { last.set_value(n); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 7);
}

TEST(SerialExecutor, AwaitedCallsResumeOnTheCallersThreadAndSurviveTheContextsEnd) {
  auto ex = SerialExecutor<int>::start(0);
  ASSERT_TRUE(ex.has_value());
  // The awaiting io_context is destroyed as soon as it runs out of work; its work guard must
  // already be released by then (a sanitizer build reports a late release).
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    std::thread::id resumed_on;
    int value = 0;
    auto task = [&]() -> asio::awaitable<void> {
      auto add = [](int& n) { return ++n; };
      value = co_await quenvor_base::executor::call(*ex, std::move(add));
      resumed_on = std::this_thread::get_id();
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    ASSERT_EQ(value, round + 1);
    ASSERT_EQ(resumed_on, std::this_thread::get_id());
  }
}

TEST(SerialExecutor, AwaitedCallsOfOneBurstOfHandlersRunAsOneBatch) {
  std::vector<std::size_t> batch_sizes;  // touched on the executor thread only
  auto run_batch = [&](int& state, std::span<SerialExecutor<int>::Job> batch) {
    batch_sizes.push_back(batch.size());
    for (auto& job : batch) job(state);
  };
  auto ex = SerialExecutor<int>::start(0, "quenvor-burst", std::move(run_batch));
  ASSERT_TRUE(ex.has_value());
  asio::io_context io(1);
  std::vector<int> answers;
  auto task = [&]() -> asio::awaitable<void> {
    auto add = [](int& n) { return ++n; };
    answers.push_back(co_await quenvor_base::executor::call(*ex, std::move(add)));
  };
  // The thread takes whatever is queued whenever it looks, woken or not: let it finish starting
  // and go back to waiting before the burst.
  (void)ex->call_sync([](int&) { return 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Twenty handlers ready at once, then three more once those were answered.
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, task(), asio::detached);
  io.run();
  ASSERT_EQ(answers.size(), 20u);
  io.restart();
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, task(), asio::detached);
  io.run();
  std::sort(answers.begin(), answers.end());
  std::vector<int> expected(23);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(answers, expected);
  auto sizes = ex->call_sync([&](int&) { return batch_sizes; });
  // First and last: the two call_syncs.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 20, 3, 1}));
}

TEST(SerialExecutor, AQuietlyQueuedClosureRunsWhenItsWakeUpIsDroppedUnrun) {
  auto ex = SerialExecutor<int>::start(0);
  ASSERT_TRUE(ex.has_value());
  std::promise<int> ran;
  {
    asio::io_context io(1);
    ex->submit_quietly([&](int& n) { ran.set_value(++n); });
    quenvor_base::executor::wake_after_ready(io.get_executor(), ex->identity(), [&] { return ex->waker(); });
    // Destroyed without running the wake-up it holds.
  }
  EXPECT_EQ(ran.get_future().get(), 1);
  // The dropped wake-up is not still counted as owed: the next call from this thread is woken.
  asio::io_context io(1);
  int value = 0;
  auto task = [&]() -> asio::awaitable<void> {
    auto add = [](int& n) { return ++n; };
    value = co_await quenvor_base::executor::call(*ex, std::move(add));
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  EXPECT_EQ(value, 2);
}

// Each way a sender ends: answered before or after the receiver waits, released unanswered,
// assigned over, answered twice; the receiver hears exactly once, on the awaiting thread.
TEST(ReplyChannel, TheReceiverHearsOnceWhateverTheSenderDoes) {
  using quenvor_base::executor::ReplyChannel;
  using quenvor_base::executor::ReplySender;
  struct Case {
    const char* name;
    bool answer_before_await;
    std::function<void(ReplySender<int>&)> end;
    std::optional<int> heard;
  };
  const std::vector<Case> cases = {
      {"answered first", true, [](ReplySender<int>& s) { s(7); }, 7},
      {"answered while awaited", false, [](ReplySender<int>& s) { s(8); }, 8},
      {"answered twice", false,
       [](ReplySender<int>& s) {
         s(1);
         s(2);
       },
       1},
      {"released first", true, [](ReplySender<int>& s) { ReplySender<int> gone = std::move(s); }, std::nullopt},
      {"released while awaited", false, [](ReplySender<int>& s) { ReplySender<int> gone = std::move(s); },
       std::nullopt},
      {"assigned over", false, [](ReplySender<int>& s) { s = ReplySender<int>(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto channel = ReplyChannel<int>::open();
    std::optional<std::optional<int>> heard;
    std::thread::id resumed_on;
    if (c.answer_before_await) c.end(channel.sender);
    auto task = [&]() -> asio::awaitable<void> {
      heard = co_await std::move(channel.receiver).receive();
      resumed_on = std::this_thread::get_id();
    };
    asio::co_spawn(io, task(), asio::detached);
    io.poll();
    EXPECT_EQ(heard.has_value(), c.answer_before_await);
    std::thread other([&] {
      if (!c.answer_before_await) c.end(channel.sender);
    });
    other.join();
    io.restart();
    io.run();
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(*heard, c.heard);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
  }
}

// A reply released unanswered never resumes the awaiting coroutine; its frame goes with it.
TEST(ReplyChannel, AnAwaitedReplyReleasedUnansweredReleasesTheCoroutine) {
  asio::io_context io;
  quenvor_base::executor::Reply<int> kept;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool resumed = false;
  // The token is a parameter, so it lives in the coroutine's frame.
  auto task = [&](std::shared_ptr<int> token) -> asio::awaitable<void> {
    auto start = [&](quenvor_base::executor::Reply<int> reply) { kept = std::move(reply); };
    (void)co_await quenvor_base::executor::await_reply<int>(std::move(start));
    resumed = token != nullptr;
  };
  asio::co_spawn(io, task(std::move(alive)), asio::detached);
  io.poll();
  EXPECT_FALSE(watch.expired());
  kept = quenvor_base::executor::Reply<int>();
  io.restart();
  io.run();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
