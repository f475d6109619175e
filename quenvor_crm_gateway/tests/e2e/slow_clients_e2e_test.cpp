// The real gateway binary under slow clients: connections that send a whole request head and
// then stall or trickle the body, more of them than its connection cap, do not lock fresh clients
// out and are closed within a few seconds instead of at the request's read time-out; clients that
// pipeline requests for large pages and never read cost the gateway one answer each and are reset
// within a few seconds; clients that read a page at a few KB/s get it whole; a download that keeps
// moving is not closed to make room for newcomers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "../../../quenvor_base/tests/http/served.hpp"
#include "../app/raw_http.hpp"
#include "crm_support.hpp"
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

// What the kernel holds for the peer of each of this machine's IPv4 TCP sockets whose local port
// is `port` (sent but not acknowledged, or not sent yet), by the peer's port.
std::map<std::uint16_t, std::size_t> send_queues(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  std::map<std::uint16_t, std::size_t> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || remote.size() < 5 || queues.find(':') == std::string::npos) continue;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    const auto peer = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    out[peer] = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return out;
}

std::uint16_t local_port(const RawConnection& c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The TCP state of the client's end: TCP_CLOSE once the gateway reset the connection.
int tcp_state(const RawConnection& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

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
  // Adds 200 customers with notes of about 3 KB (a page of 200 is about 630 KB, one of N about
  // N x 3.15 KB) and an admin's service key for `auth_`; false when that failed.
  bool seed_customers() {
    auto db = crm_e2e::open_db((dir_ / "crm.db").string());
    if (!db) return false;
    auth_ = "Authorization: Bearer " + crm_e2e::add_service_caller(*db, "reader@e2e.test", "admin");
    std::string notes;
    while (notes.size() < 3000) notes += "Battery and heat pump checked on site, all fine. ";
    return db
        ->execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO customers (name, email, company, notes) SELECT 'Customer ' || i, 'c' || i || '@e2e.test', "
            "'Company ' || i, '" +
            notes + "' FROM n;")
        .has_value();
  }
  // The body size of the customer page `target`, read at once; 0 when it was not answered 200.
  std::size_t page_size(const std::string& target) {
    auto page = raw_http::request(port_, "GET", target, {auth_});
    return page && page->status == 200 ? page->body.size() : 0;
  }
  // The request for `target` as the readers send it.
  std::string get(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_ + "\r\n\r\n";
  }
  std::string auth_;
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

TEST_F(SlowClientsE2e, ClientsThatPipelineAndNeverReadCostOneAnswerEachAndAreResetWithinSeconds) {
  // Pages of 200 customers, about 630 KB: four of them fit the kernel's buffers of one loopback
  // connection at once.
  ASSERT_TRUE(seed_customers());
  const std::string target = "/api/v1/customers?limit=200";
  const std::size_t page = page_size(target);
  ASSERT_GT(page, 600'000u);

  // Clients that send four requests in one go and read nothing.
  constexpr std::size_t kReaders = 16;
  std::string four;
  for (int i = 0; i < 4; ++i) four += get(target);
  const auto opened = Clock::now();
  for (std::size_t i = 0; i < kReaders; ++i) {
    slow_.push_back(std::make_unique<RawConnection>(port_, 0ms));
    slow_.back()->send(four);
  }

  // Once the first answers are out, the gateway holds at most one answer for each in the kernel's
  // queue: the next request is not answered ahead of one nobody read.
  std::this_thread::sleep_for(2s);
  const auto queues = send_queues(port_);
  std::size_t most = 0, seen = 0;
  for (const auto& c : slow_) {
    auto q = queues.find(local_port(*c));
    if (q == queues.end()) continue;
    ++seen;
    most = std::max(most, q->second);
  }
  EXPECT_EQ(seen, kReaders) << "readers closed before their answer stalled";
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, page + 1024) << "more than one answer waits for a client that reads nothing";

  // Fresh clients are served meanwhile.
  auto health = raw_http::request(port_, "GET", "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Nothing moves: each is reset 5 s after its answer stalled (they sent their next requests),
  // long before the read time-out,
  // and the kernel drops what it held for them.
  std::size_t open = kReaders;
  while (open > 0 && Clock::now() - opened < kReadTimeout / 2) {
    open = static_cast<std::size_t>(
        std::count_if(slow_.begin(), slow_.end(), [](const auto& c) { return tcp_state(*c) != TCP_CLOSE; }));
    std::this_thread::sleep_for(50ms);
  }
  const auto closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
  EXPECT_EQ(open, 0u) << open << " of " << kReaders << " readers not reset after " << closed_after.count() << " ms";
  const auto after = send_queues(port_);
  const auto holding = std::count_if(slow_.begin(), slow_.end(), [&](const auto& c) {
    auto q = after.find(local_port(*c));
    return q != after.end() && q->second > 0;
  });
  EXPECT_EQ(holding, 0) << "the gateway still holds answers for closed readers";
  std::printf(
      "%zu readers of four %zu-byte pages each: at most %zu bytes queued for one, %zu of them reset after %lld ms\n",
      kReaders, page, most, kReaders - open, static_cast<long long>(closed_after.count()));
}

TEST_F(SlowClientsE2e, ReadersThatTakeTheirPagesSteadilyButSlowlyGetThemWhole) {
  ASSERT_TRUE(seed_customers());
  // Each asks for one page and reads it at its own pace. The kernel of a reader takes the next
  // bytes only once much of its receive buffer is free: the first 128 KB at once, then nothing
  // for 128 KB / pace and more (17-33 s at 4 KB/s, 8-16 s at 8 KB/s, 4-8 s at 16 KB/s).
  struct Reader {
    int limit;
    std::size_t pace;  // bytes per second
    std::size_t page_size = 0;
    std::unique_ptr<RawConnection> conn;
    std::unique_ptr<quenvor_test::SteadyReader> reader;
    double whole_after = 0;  // seconds
  };
  Reader readers[] = {{44, 4'000, 0, {}, {}, 0}, {60, 8'000, 0, {}, {}, 0}, {125, 16'000, 0, {}, {}, 0}};
  for (auto& r : readers) {
    const std::string target = "/api/v1/customers?limit=" + std::to_string(r.limit);
    r.page_size = page_size(target);
    ASSERT_GT(r.page_size, 136'000u) << "the page fits what the reader's kernel takes at once";
    r.conn = std::make_unique<RawConnection>(port_, 0ms);
    r.conn->send(get(target));
    r.reader = std::make_unique<quenvor_test::SteadyReader>(*r.conn, r.pace);
  }
  auto busy = [&](const Reader& r) { return r.reader->whole_answers() == 0 && !r.reader->gone(); };
  for (const auto start = Clock::now();
       std::any_of(std::begin(readers), std::end(readers), busy) && Clock::now() - start < 45s;) {
    for (auto& r : readers) {
      if (!busy(r)) continue;
      r.reader->step();
      r.whole_after = std::chrono::duration<double>(r.reader->elapsed()).count();
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& r : readers) {
    const double seconds = r.whole_after;
    EXPECT_EQ(r.reader->whole_answers(), 1u)
        << r.page_size << "-byte page at " << r.pace << " bytes/s: " << r.reader->got().size() << " bytes in "
        << seconds << " s, then " << (r.reader->gone() ? "closed" : "nothing more");
    EXPECT_GE(r.reader->got().size(), r.page_size);
    std::printf("a %zu-byte page read at %zu bytes/s: %zu bytes after %.1f s\n", r.page_size, r.pace,
                r.reader->got().size(), seconds);
  }
}

TEST_F(SlowClientsE2e, ADownloadThatKeepsMovingIsNotClosedForNewcomersThatSendHalfAHead) {
  ASSERT_TRUE(seed_customers());
  const std::string target = "/api/v1/customers?limit=200";
  const std::size_t page = page_size(target);
  ASSERT_GT(page, 600'000u);

  // A client takes the 630 KB page at 100 KB/s; meanwhile more newcomers than the cap arrive,
  // each sending half a request head and waiting. They make room for each other, not for it.
  RawConnection download_conn(port_, 0ms);
  download_conn.send(get(target));
  quenvor_test::SteadyReader download(download_conn, 100'000);
  constexpr std::size_t kNewcomers = kCap + 76;
  while (download.got().empty() && download.step() && download.elapsed() < 5s) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(download.got().empty()) << "the page did not start";
  for (std::size_t i = 0; i < kNewcomers; ++i) {
    slow_.push_back(std::make_unique<RawConnection>(port_, 0ms));  // reads only look
    slow_.back()->send("GET /api/v1/health HTTP/1.1\r\nHo");
    if (i % 100 == 0) download.step();
  }
  EXPECT_TRUE(download.read_answers(1, 20s)) << download.got().size() << " of " << page << " bytes after "
                                             << std::chrono::duration<double>(download.elapsed()).count() << " s, then "
                                             << (download.gone() ? "closed" : "nothing more");
  const auto closed = std::count_if(slow_.begin(), slow_.end(), [](const auto& c) { return c->closed_by_peer(); });
  EXPECT_GE(closed, static_cast<long>(kNewcomers - kCap + 1)) << "the newcomers did not make room for each other";
  std::printf(
      "a %zu-byte page read at 100 KB/s beside %zu newcomers with half a head: %zu bytes after %.1f s, %ld "
      "newcomers closed\n",
      page, kNewcomers, download.got().size(), std::chrono::duration<double>(download.elapsed()).count(),
      static_cast<long>(closed));
}

}  // namespace slow_clients_e2e_test
