// The real gateway binary under more slow clients than its connection cap: connections that send
// a whole request head and then stall or trickle the body do not lock fresh clients out, and are
// closed within a few seconds instead of at the request's read time-out.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "../../../quenvor_base/tests/http/served.hpp"
#include "../app/raw_http.hpp"
#include "gateway_process.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace slow_clients_e2e_test {

using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;
using quenvor_test::RawConnection;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// The gateway's connection cap and its read time-out per request.
constexpr std::size_t kCap = 1024;
constexpr auto kReadTimeout = 30s;

class SlowClientsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of every slow connection live on this machine: the test's and the gateway's
    // descriptors (the gateway inherits the limit).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = 4 * kCap;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
      GTEST_SKIP() << "needs " << wanted << " open files, the hard limit is " << files.rlim_max;
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      files.rlim_cur = wanted;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(),
                                                Env{{"PATH", "/usr/bin:/bin"},
                                                    {"QUENVOR_CRM_DEV_MODE", "1"},
                                                    {"CRM_SESSION_KEY", "e2e-session-key-slow-clients-5d4c3b2a1908"},
                                                    {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                                    {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}});
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
  }
  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::vector<std::unique_ptr<RawConnection>> slow_;
};

TEST_F(SlowClientsE2e, BodiesThatStallOrTrickleNeitherLockFreshClientsOutNorLiveToTheReadTimeOut) {
  // More slow clients than places: each sends a whole head and the first byte of its body; the
  // even ones then stall, the odd ones trickle a byte every half second.
  constexpr std::size_t kSlow = kCap + 76;
  const std::string head =
      "POST /api/v1/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 4096\r\n\r\n{";
  const auto opened = Clock::now();
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow_.push_back(std::make_unique<RawConnection>(port_, 0ms));  // reads only look
    slow_.back()->send(head);
  }
  std::this_thread::sleep_for(300ms);  // every head read: the slow clients wait in their bodies

  // Fresh clients are served at once, each making room by closing a slow one.
  constexpr int kFresh = 40;
  int served = 0;
  std::chrono::milliseconds slowest{0}, fastest{std::chrono::hours(1)};
  for (int i = 0; i < kFresh; ++i) {
    const auto start = Clock::now();
    auto health = raw_http::request(port_, "GET", "/api/v1/health");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (health && health->status == 200) {
      ++served;
      slowest = std::max(slowest, took);
      fastest = std::min(fastest, took);
    }
  }
  if (served == 0) fastest = slowest;
  const auto fresh_done = Clock::now() - opened;
  EXPECT_EQ(served, kFresh) << "fresh clients served while " << kSlow << " slow bodies are open";
  EXPECT_LT(fresh_done, 4s) << "the fresh clients waited for the slow bodies to time out";

  // The rest are closed long before the read time-out, the trickling ones too.
  std::vector<Clock::duration> closed_after(kSlow, Clock::duration::max());
  std::size_t open = kSlow;
  for (auto next_byte = Clock::now(); open > 0 && Clock::now() - opened < kReadTimeout / 2;) {
    const bool trickle = Clock::now() >= next_byte;
    if (trickle) next_byte += 500ms;
    for (std::size_t i = 0; i < kSlow; ++i) {
      if (closed_after[i] != Clock::duration::max()) continue;
      if (trickle && i % 2 == 1) slow_[i]->send(" ");
      if (slow_[i]->closed_by_peer()) {
        closed_after[i] = Clock::now() - opened;
        --open;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open, 0u) << "slow bodies still open after "
                      << std::chrono::duration_cast<std::chrono::seconds>(kReadTimeout / 2).count() << " s";
  Clock::duration last_stalled{}, last_trickling{};
  for (std::size_t i = 0; i < kSlow; ++i) {
    auto& last = i % 2 == 0 ? last_stalled : last_trickling;
    if (closed_after[i] != Clock::duration::max()) last = std::max(last, closed_after[i]);
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(last_stalled, 12s);
  EXPECT_LT(last_trickling, 12s);
  std::printf(
      "%d of %d fresh clients served in %lld-%lld ms beside %zu slow bodies; the last stalled body "
      "closed after %lld ms, the last trickling one after %lld ms\n",
      served, kFresh, static_cast<long long>(fastest.count()), static_cast<long long>(slowest.count()), kSlow,
      static_cast<long long>(ms(last_stalled)), static_cast<long long>(ms(last_trickling)));

  // And the gateway serves as before.
  auto health = raw_http::request(port_, "GET", "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace slow_clients_e2e_test
