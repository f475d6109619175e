// The real gateway binary with its database on a small tmpfs that the test fills up, while
// monitors keep sending readings and heartbeats that cannot be stored: operators' reads share
// group commits with those failing writes and must still be served, with a session cookie and
// with a service key alike. Needs the right to mount (root); skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "crm_support.hpp"
#include "full_disk_support.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "quenvor_test_support.hpp"

namespace store = quenvor_crm_gateway::store;
using crm_e2e::Reply;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

// Monitors sending at once: enough that nearly every group commit holds some of their writes.
constexpr int kMonitors = 6;
constexpr int kReads = 40;

std::string monitor_key(int i) {
  return "qvmon_live__full-disk-reads-" + std::to_string(i) + "-0123456789abcdefghijkl";
}

class FullDiskReadsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<full_disk::TmpfsMount>(dir_ / "disk", 16u << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_->why();
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(),
                                                Env{{"PATH", "/usr/bin:/bin"},
                                                    {"QUENVOR_CRM_DEV_MODE", "1"},
                                                    {"CRM_SESSION_KEY", "e2e-session-key-full-disk-reads-1a2b3c4d"},
                                                    {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                                    {"CRM_DATABASE_URL", db_path()}});
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    db_ = crm_e2e::open_db(db_path());
    ASSERT_TRUE(db_);
    auto customer = db_->query_row("INSERT INTO customers (name) VALUES ('full disk') RETURNING id");
    ASSERT_TRUE(customer && *customer);
    for (int i = 0; i < kMonitors; ++i) {
      auto site = db_->query_row("INSERT INTO sites (customer_id, name) VALUES (?1, ?2) RETURNING id",
                                 store::args((*customer)->try_integer(0).value_or(0), "s" + std::to_string(i)));
      ASSERT_TRUE(site && *site);
      sites_.push_back((*site)->try_integer(0).value_or(0));
      ASSERT_TRUE(
          db_->execute("INSERT INTO monitors (site_id, api_key_hash) VALUES (?1, ?2)",
                       store::args(sites_.back(), quenvor_crm_gateway::monitors::monitor_token_hash(monitor_key(i)))));
    }
    key_ = crm_e2e::add_service_caller(*db_, "full-disk-reads@e2e.test", "viewer");
    ASSERT_FALSE(key_.empty());
    const std::int64_t user =
        crm_e2e::query_integer(*db_, "SELECT id FROM users WHERE email = 'full-disk-reads@e2e.test'");
    ASSERT_TRUE(
        db_->execute("INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) "
                     "VALUES (?1, ?2, ?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour'))",
                     store::args(quenvor_base::digest::sha256_hex(kSession), user)));
  }

  std::string db_path() const { return (dir_ / "disk" / "crm.db").string(); }

  // Empties the write-ahead log (so every later write must grow a file), then fills the disk.
  void fill_disk() {
    auto done = db_->query_row("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(done && *done);
    ASSERT_EQ((*done)->try_integer(0), 0) << "the log was busy";
    ASSERT_TRUE(full_disk::fill(dir_ / "disk" / "filler"));
  }

  // One intake request of monitor `i`: a reading at a time of its own, every tenth a heartbeat.
  Reply intake(int i, int n) {
    const std::string auth = "Authorization: Bearer " + monitor_key(i);
    const std::string site = std::to_string(sites_[static_cast<std::size_t>(i)]);
    if (n % 10 == 9) {
      return crm_e2e::api_call(
          port_, {auth}, "POST", "/heartbeat",
          R"({"site_id":)" + site + R"(,"monitor_version":"1","uptime_seconds":5,"capabilities":[]})");
    }
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-01T%02d:%02d:%02dZ", n / 3600 % 24, n / 60 % 60, n % 60);
    return crm_e2e::api_call(
        port_, {auth}, "POST", "/telemetry",
        R"({"site_id":)" + site + R"(,"observed_at":")" + at + R"(","grid_power_w":)" + std::to_string(n) + "}");
  }

  static constexpr const char* kSession = "qvr_sess_full_disk_reads_e2e";

  quenvor_test::TempDir dir_;
  std::unique_ptr<full_disk::TmpfsMount> disk_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::vector<std::int64_t> sites_;
  std::string key_;
};

}  // namespace

TEST_F(FullDiskReadsE2e, ReadsAreServedWhileOtherRequestsWritesFailInTheSameCommits) {
  const std::string site = std::to_string(sites_[0]);
  const std::vector<std::string> credentials = {"Cookie: quenvor_crm_session=" + std::string(kSession),
                                                "Authorization: Bearer " + key_};
  const std::vector<std::string> targets = {"/sites",    "/customers", "/sites/" + site,
                                            "/monitors", "/me",        "/sites/" + site + "/telemetry",
                                            "/alerts",   "/audit-logs"};
  for (const auto& c : credentials) ASSERT_EQ(crm_e2e::api_call(port_, {c}, "GET", "/sites").status, 200) << c;
  fill_disk();

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::mutex m;
  std::map<int, int> intake_statuses;
  std::vector<std::thread> monitors;
  for (int i = 0; i < kMonitors; ++i) {
    monitors.emplace_back([&, i] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int n = 0; !stop && std::chrono::steady_clock::now() < until; ++n) {
        const int status = intake(i, n).status;
        if (status == 503) ++refused;
        std::lock_guard lock(m);
        ++intake_statuses[status];
      }
    });
  }
  // Reads start once the writes fail steadily.
  for (int i = 0; i < 500 && refused < 4 * kMonitors; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int refused_before = refused;

  int served = 0;
  std::string failures;
  for (int i = 0; i < kReads; ++i) {
    const auto& credential = credentials[static_cast<std::size_t>(i) % credentials.size()];
    const auto& target = targets[static_cast<std::size_t>(i / 2) % targets.size()];
    auto r = crm_e2e::api_call(port_, {credential}, "GET", target);
    if (r.status == 200) {
      ++served;
    } else {
      failures += credential.substr(0, 6) + " " + target + ": " + std::to_string(r.status) + " " + r.text + "\n";
    }
  }
  const int refused_during = refused - refused_before;
  stop = true;
  for (auto& t : monitors) t.join();

  EXPECT_EQ(served, kReads) << failures;
  // The load was there while the reads ran, and none of its writes was taken.
  EXPECT_GE(refused_during, kReads) << "too little intake load to share commits with the reads";
  std::string statuses;
  for (const auto& [status, n] : intake_statuses) statuses += std::to_string(status) + ":" + std::to_string(n) + " ";
  EXPECT_EQ(intake_statuses.size(), 1u) << statuses;
  EXPECT_EQ(intake_statuses.count(503), 1u) << statuses;
  std::printf("reads served: %d of %d; intake refused with 503 meanwhile: %d (%s)\n", served, kReads, refused_during,
              statuses.c_str());
}

// A customer whose POST is refused for the full disk is never listed by a GET sent with it: the
// read and the write may share a batch, and the read must not answer the uncommitted row.
TEST_F(FullDiskReadsE2e, AListSentWithARefusedCreateNeverShowsTheRefusedRow) {
  const std::string writer = "Authorization: Bearer " + crm_e2e::add_service_caller(*db_, "w@e2e.test", "admin");
  const std::string reader = "Authorization: Bearer " + key_;
  fill_disk();
  constexpr int kReaders = 3;
  int refused = 0, rounds = 0;
  std::string shown;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; refused < 200 && std::chrono::steady_clock::now() < until; ++rounds) {
    const std::string name = "refused-" + std::to_string(rounds);
    int created = 0;
    std::vector<std::string> lists(kReaders);
    std::vector<std::thread> at_once;
    at_once.emplace_back([&] {
      created = crm_e2e::api_call(port_, {writer}, "POST", "/customers", R"({"name":")" + name + "\"}").status;
    });
    for (int i = 0; i < kReaders; ++i) {
      at_once.emplace_back([&, i] { lists[i] = crm_e2e::api_call(port_, {reader}, "GET", "/customers").text; });
    }
    for (auto& t : at_once) t.join();
    if (created != 503) continue;
    ++refused;
    for (const auto& l : lists) {
      if (l.find('"' + name + '"') != std::string::npos) shown += name + " ";
    }
  }
  EXPECT_GE(refused, 50) << "too few refused creates in " << rounds << " rounds";
  EXPECT_EQ(shown, "") << "refused customers listed";
  std::printf("refused creates: %d of %d; listed anyway: %s\n", refused, rounds,
              shown.empty() ? "none" : shown.c_str());
}
