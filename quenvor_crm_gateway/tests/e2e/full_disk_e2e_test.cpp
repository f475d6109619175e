// The real gateway binary with its database on a small tmpfs that the test fills up: reads are
// still served when only the credential's last-use time cannot be written, and the refused
// heartbeats and readings are logged with their monitor and the database's own words, one line
// per kind of failure and window. Needs the right to mount (root); skipped otherwise.
#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <thread>

#include "crm_support.hpp"
#include "full_disk_support.hpp"
#include "quenvor_test_support.hpp"

namespace store = quenvor_crm_gateway::store;
using crm_e2e::Reply;
using full_disk::fill;
using full_disk::TmpfsMount;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

const std::string kFullDiskMonitorKey = "qvmon_live__devkit-key-for-full-disk-0123456789abcdefghij";

// The lines of `out` that hold `text`.
std::vector<std::string> lines_with(const std::string& out, std::string_view text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    start = end + 1;
  }
  return found;
}

// The events a set of lines stands for: one per line, or its repeated=N.
std::int64_t events_of(const std::vector<std::string>& lines) {
  static const std::regex kRepeated(R"( repeated=(\d+)$)");
  std::int64_t n = 0;
  for (const auto& line : lines) {
    std::smatch m;
    n += std::regex_search(line, m, kRepeated) ? std::stoll(m[1]) : 1;
  }
  return n;
}

class FullDiskE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<TmpfsMount>(dir_ / "disk", 16u << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_->why();
    gateway_ = std::make_unique<GatewayProcess>(
        dir_.path(), Env{{"PATH", "/usr/bin:/bin"},
                         {"QUENVOR_CRM_DEV_MODE", "1"},
                         {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kFullDiskMonitorKey},
                         {"CRM_SESSION_KEY", "e2e-session-key-full-disk-9f8e7d6c5b4a"},
                         {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                         {"CRM_DATABASE_URL", (dir_ / "disk" / "crm.db").string()}});
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    db_ = crm_e2e::open_db((dir_ / "disk" / "crm.db").string());
    ASSERT_TRUE(db_);
    site_ = integer("SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
    monitor_ = integer("SELECT id FROM monitors WHERE site_id = " + std::to_string(site_));
    key_ = crm_e2e::add_service_caller(*db_, "full-disk@e2e.test", "viewer");
    ASSERT_FALSE(key_.empty());
    const std::int64_t user = integer("SELECT id FROM users WHERE email = 'full-disk@e2e.test'");
    session_ = "qvr_sess_full_disk_e2e";
    ASSERT_TRUE(db_->execute(
        "INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) "
        "VALUES (?1, ?2, ?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour'))",
        store::args(quenvor_base::digest::sha256_hex(session_), user)));
  }

  // Empties the write-ahead log (so every later write must grow a file), then fills the disk.
  void fill_disk() {
    auto done = db_->query_row("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(done && *done);
    ASSERT_EQ((*done)->try_integer(0), 0) << "the log was busy";
    ASSERT_TRUE(fill(dir_ / "disk" / "filler"));
  }

  std::int64_t integer(const std::string& q) { return crm_e2e::query_integer(*db_, q); }
  std::string text(const std::string& q) { return crm_e2e::query_text(*db_, q); }
  Reply get(const std::string& header, const std::string& target) {
    return crm_e2e::api_call(port_, {header}, "GET", target);
  }
  Reply telemetry(const std::string& observed_at) {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + kFullDiskMonitorKey}, "POST", "/telemetry",
                             R"({"site_id":)" + std::to_string(site_) + R"(,"observed_at":")" + observed_at + R"("})");
  }
  Reply heartbeat() {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + kFullDiskMonitorKey}, "POST", "/heartbeat",
                             R"({"site_id":)" + std::to_string(site_) +
                                 R"(,"monitor_version":"1","uptime_seconds":5,"capabilities":["telemetry"]})");
  }

  quenvor_test::TempDir dir_;
  std::unique_ptr<TmpfsMount> disk_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::int64_t site_ = 0, monitor_ = 0;
  std::string key_, session_;
};

}  // namespace

TEST_F(FullDiskE2e, ReadsAreServedWhenOnlyTheLastUseCannotBeWritten) {
  struct Case {
    const char* name;
    std::string header;
    std::string stamp;  // the credential's last-use time
  };
  const std::vector<Case> cases = {
      {"service key", "Authorization: Bearer " + key_, "SELECT IFNULL(last_used_at, '-') FROM service_api_keys"},
      {"session", "Cookie: quenvor_crm_session=" + session_, "SELECT IFNULL(last_seen_at, '-') FROM user_sessions"},
  };
  std::vector<std::string> before;
  for (const auto& c : cases) {
    auto r = get(c.header, "/customers");
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.text;
    before.push_back(text(c.stamp));
    EXPECT_NE(before.back(), "-") << c.name;
  }
  fill_disk();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    for (const char* target : {"/customers", "/me", "/sites"}) {
      auto r = get(c.header, target);
      EXPECT_EQ(r.status, 200) << c.name << " " << target << ": " << r.text;
    }
    EXPECT_EQ(text(c.stamp), before[i]) << c.name << ": the stamp cannot have been written";
  }
  // Unknown credentials are still refused.
  EXPECT_EQ(get("Authorization: Bearer nobody", "/customers").status, 401);
  ASSERT_TRUE(gateway_->wait_out("credential last-use time not recorded")) << gateway_->out();
  const auto warned = lines_with(gateway_->out(), "credential last-use time not recorded");
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("full"), std::string::npos) << warned[0];
}

TEST_F(FullDiskE2e, RefusedWritesAreLoggedWithTheirMonitorAndCauseOncePerWindow) {
  fill_disk();
  constexpr int kReadings = 20;
  for (int i = 0; i < kReadings; ++i) {
    auto r = telemetry("2026-03-01T00:00:" + std::to_string(10 + i) + "Z");
    ASSERT_EQ(r.status, 503) << r.text;
    EXPECT_EQ(r.error_message(), "failed to store telemetry");
  }
  auto hb = heartbeat();
  EXPECT_EQ(hb.status, 503) << hb.text;
  EXPECT_EQ(hb.error_message(), "failed to store heartbeat");

  constexpr std::string_view kStore = "telemetry request rejected: failed to store telemetry";
  constexpr std::string_view kHeartbeat = "monitor heartbeat request rejected: failed to persist heartbeat";
  ASSERT_TRUE(gateway_->wait_out(kHeartbeat)) << gateway_->out();
  const auto stored = lines_with(gateway_->out(), kStore);
  ASSERT_EQ(stored.size(), 1u) << gateway_->out();
  EXPECT_NE(stored[0].find("ERROR"), std::string::npos) << stored[0];
  EXPECT_NE(stored[0].find(" monitor_id=" + std::to_string(monitor_) + " "), std::string::npos) << stored[0];
  // The database's own words, not the answer's.
  EXPECT_NE(stored[0].find("full"), std::string::npos) << stored[0];
  EXPECT_EQ(stored[0].find("error=\"database unavailable\""), std::string::npos) << stored[0];
  const auto beat = lines_with(gateway_->out(), kHeartbeat);
  ASSERT_EQ(beat.size(), 1u);
  EXPECT_NE(beat[0].find(" monitor_id=" + std::to_string(monitor_)), std::string::npos) << beat[0];

  // After the window the count of the held-back lines comes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(5300));
  ASSERT_EQ(telemetry("2026-03-01T00:01:00Z").status, 503);
  for (int i = 0; i < 200 && events_of(lines_with(gateway_->out(), kStore)) < kReadings + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto after = lines_with(gateway_->out(), kStore);
  EXPECT_EQ(events_of(after), kReadings + 1) << gateway_->out();
  EXPECT_LE(after.size(), 3u) << gateway_->out();
}
