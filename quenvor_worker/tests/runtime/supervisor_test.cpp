/*
 * Tests how loops are supervised and shut down, using small loop bodies that obey the shutdown
 * message, throw, or ignore it. A typical test spawns the supervisor or the whole run phase on a
 * pool, waits for a counter or log line that proves the wanted state, and only then sends the
 * message. That order matters, since a message sent before the first start means that no loop
 * instance runs at all. The back-off sequence and the shutdown channel are also tested directly,
 * without a pool.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

#include "quenvor_worker/runtime/loops.hpp"
#include "runtime_fixture.hpp"

namespace rt = quenvor_worker::runtime;
namespace asio = boost::asio;
using asio::awaitable;
using runtime_test::wait_for;
using namespace std::chrono_literals;

namespace {

// A loop that returns once its subscription is ready.
awaitable<void> wait_for_shutdown(const rt::ShutdownReceiver& shutdown) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Polls once a millisecond. Waiting on the timer suspends the coroutine and leaves the pool
  // thread free for other work.
  while (!shutdown.ready()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

rt::LoopBody obedient_loop(std::atomic<int>* instances = nullptr) {
  // The receiver is taken by value, so it lives in this coroutine's frame while wait_for_shutdown
  // holds a reference to it.
  return [instances](rt::LoopContext, rt::ShutdownReceiver shutdown) -> awaitable<void> {
    // Callers that do not need the number of starts pass no counter.
    if (instances) ++*instances;
    co_await wait_for_shutdown(shutdown);
  };
}

// Doubling 256 would give 512, so the cap makes it 300, and 300 then stays. Around the cap, 149
// gives 298 and 150 reaches 300 exactly.
TEST(Backoff, DoublesUpToThreeHundredSeconds) {
  std::vector<std::uint64_t> seen{1};
  while (seen.size() < 12) seen.push_back(rt::next_backoff_secs(seen.back()));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  EXPECT_EQ(rt::next_backoff_secs(150), 300u);
  EXPECT_EQ(rt::next_backoff_secs(149), 298u);
}

TEST(Supervisor, RestartsAPanickingLoopWithGrowingBackoff) {
  runtime_test::LogCapture logs;
  runtime_test::Pool pool;
  // Eleven panics are enough to use the capped back-off twice, as the tenth and the eleventh
  // value.
  constexpr int kPanics = 11;
  std::atomic<int> instances{0};
  rt::LoopBody flaky = [&instances](rt::LoopContext, rt::ShutdownReceiver shutdown) -> awaitable<void> {
    // Starts 1 to 11 throw; the twelfth stays up until the shutdown.
    if (++instances <= kPanics) throw std::runtime_error("boom");
    co_await wait_for_shutdown(shutdown);
  };
  auto restarts = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [sender, first] = rt::shutdown_channel();
  // One unit stands for a second of back-off.
  auto done = pool.spawn(rt::supervise_loop(pool.executor(), "Worker job loop", flaky, rt::LoopContext{},
                                            std::move(first), restarts, 20us));
  // The back-offs add up to 1111 units, about 22 ms at 20 microseconds each, well inside the 20
  // seconds of wait_for.
  ASSERT_TRUE(wait_for([&] { return instances == kPanics + 1; }));
  sender.send();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();

  // The clean exit after the shutdown does not count as a restart.
  EXPECT_EQ(restarts->load(), static_cast<std::uint64_t>(kPanics));
  const auto panics = logs.matching("Worker job loop panicked: ");
  ASSERT_EQ(panics.size(), static_cast<std::size_t>(kPanics));
  const std::vector<int> backoffs{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int i = 0; i < kPanics; ++i) {
    EXPECT_NE(panics[i].find("ERROR"), std::string::npos);
    EXPECT_NE(panics[i].find("boom"), std::string::npos);
    EXPECT_NE(panics[i].find("; restarting after backoff"), std::string::npos);
    // The line carries the restart number, counted from one, and the back-off about to be waited:
    // the first panic gives restarts=1 backoff_secs=1.
    EXPECT_NE(panics[i].find(fmt::format("restarts={} backoff_secs={}", i + 1, backoffs[i])), std::string::npos)
        << panics[i];
  }
  EXPECT_EQ(logs.count("Worker job loop exited cleanly"), 1u);
}

TEST(Supervisor, ShutdownDuringTheBackoffStopsTheSupervision) {
  runtime_test::LogCapture logs;
  runtime_test::Pool pool;
  std::atomic<int> instances{0};
  // Panics at its first start, obeys the shutdown after a restart.
  rt::LoopBody flaky = [&instances](rt::LoopContext, rt::ShutdownReceiver shutdown) -> awaitable<void> {
    if (++instances == 1) throw std::runtime_error("boom");
    co_await wait_for_shutdown(shutdown);
  };
  auto restarts = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [sender, first] = rt::shutdown_channel();
  // A back-off far longer than the wait below.
  auto done = pool.spawn(rt::supervise_loop(pool.executor(), "Worker job loop", flaky, rt::LoopContext{},
                                            std::move(first), restarts, 30s));
  // The panic line shows that the first instance has failed, so the message meets the supervisor
  // in its back-off or just before it.
  ASSERT_TRUE(wait_for([&] { return logs.count("Worker job loop panicked: ") == 1; }));
  sender.send();
  // The 20-second limit is shorter than the 30-second back-off, so a supervisor that slept through
  // the message would fail here.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(instances.load(), 1);
  EXPECT_EQ(logs.count("Worker job loop exited cleanly"), 1u);
}

TEST(Supervisor, ShutdownBeforeTheFirstStartIsNotMissed) {
  runtime_test::Pool pool;
  std::atomic<int> instances{0};
  auto [sender, first] = rt::shutdown_channel();
  // The receiver exists already, so the message is waiting in it when the supervisor starts; the
  // loop body must not be started even once.
  sender.send();
  auto done =
      pool.spawn(rt::supervise_loop(pool.executor(), "Worker job loop", obedient_loop(&instances), rt::LoopContext{},
                                    std::move(first), std::make_shared<std::atomic<std::uint64_t>>(0), 1ms));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(instances.load(), 0);
}

TEST(RunPhase, ShutdownMessageStopsBothLoopsCleanly) {
  runtime_test::LogCapture logs;
  runtime_test::Pool pool;
  std::atomic<int> instances{0};
  auto [sender, first] = rt::shutdown_channel();
  // A copy kept by the test, because the original sender is moved into run_phase.
  rt::ShutdownSender trigger = sender;
  rt::RunSettings settings;
  // Signal handlers are process-wide and would affect the other tests in this program.
  settings.install_signal_handlers = false;
  auto done = pool.spawn(rt::run_phase(pool.executor(), rt::LoopContext{}, std::move(sender), std::move(first),
                                       obedient_loop(&instances), obedient_loop(&instances), settings));
  // Both loops have to be running first; otherwise a shutdown before their start could pass as a
  // clean stop.
  ASSERT_TRUE(wait_for([&] { return instances == 2; }));
  EXPECT_TRUE(trigger.send());
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), rt::ShutdownOutcome::Complete);
  EXPECT_EQ(logs.count("Forward plan scheduler loop started (time_zone=Europe/Prague)"), 1u);
  EXPECT_EQ(logs.count("Worker job loop started"), 1u);
  EXPECT_EQ(logs.count("Forward plan scheduler loop exited cleanly"), 1u);
  EXPECT_EQ(logs.count("Worker job loop exited cleanly"), 1u);
  EXPECT_EQ(logs.count("QuenVOR worker shutdown complete scheduler_restarts=0 job_loop_restarts=0"), 1u);
}

// A loop that does not react must not hold up the end of the phase: the outcome is TimedOut and
// the completion line is not logged.
TEST(RunPhase, LoopStillBusyAtTheBoundIsReportedAsTimedOut) {
  runtime_test::LogCapture logs;
  runtime_test::Pool pool;
  std::atomic<bool> release{false};
  std::atomic<bool> busy{false};
  // A loop in the middle of a long step: it ignores the message until released.
  rt::LoopBody stuck = [&](rt::LoopContext, rt::ShutdownReceiver) -> awaitable<void> {
    busy = true;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!release) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto [sender, first] = rt::shutdown_channel();
  rt::ShutdownSender trigger = sender;
  rt::RunSettings settings;
  settings.install_signal_handlers = false;
  // With a bound of zero the phase gives up without a grace period, which keeps the test short.
  settings.shutdown_timeout_secs = 0;
  auto done = pool.spawn(rt::run_phase(pool.executor(), rt::LoopContext{}, std::move(sender), std::move(first),
                                       obedient_loop(), stuck, settings));
  // Makes sure that the loop is inside its long step when the message is sent.
  ASSERT_TRUE(wait_for([&] { return busy.load(); }));
  trigger.send();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), rt::ShutdownOutcome::TimedOut);
  const auto warned = logs.matching("QuenVOR worker shutdown timed out; forcing termination");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("timeout_secs=0 scheduler_restarts=0 job_loop_restarts=0"), std::string::npos);
  EXPECT_EQ(logs.count("QuenVOR worker shutdown complete"), 0u);
  release = true;
  // The timeout has not ended the loop, which still uses release and busy by reference. The test
  // must see it exit before these locals go out of scope.
  ASSERT_TRUE(wait_for([&] { return logs.count("Worker job loop exited cleanly") == 1; }));
}

TEST(ShutdownChannel, SubscriptionsSeeOnlyLaterMessagesAndTheClose) {
  auto [sender, first] = rt::shutdown_channel();
  EXPECT_FALSE(first.ready());
  std::atomic<int> woken{0};
  // The callback runs before send() returns, as the check of woken right after it requires.
  first.on_ready([&] { ++woken; });
  EXPECT_TRUE(sender.send());
  EXPECT_TRUE(first.ready());
  EXPECT_EQ(woken, 1);
  // Taken after the message: does not see it.
  rt::ShutdownReceiver late = first.subscribe();
  EXPECT_FALSE(late.ready());
  late.on_ready([&] { ++woken; });
  { auto last = std::move(sender); }  // every sender gone: the channel closes
  EXPECT_TRUE(late.ready());
  // Only the later subscription is woken by the close; the first one had its single call with the
  // message.
  EXPECT_EQ(woken, 2);
}

TEST(ShutdownChannel, SendWithoutSubscriptionsReportsFalse) {
  auto channel = rt::shutdown_channel();
  // This sender keeps the channel open, so the false result comes from the dropped receiver and
  // not from a closed channel.
  rt::ShutdownSender sender = channel.first;
  { auto drop = std::move(channel.second); }
  EXPECT_FALSE(sender.send());
}

}  // namespace
