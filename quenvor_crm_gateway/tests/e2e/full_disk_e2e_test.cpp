// The real gateway binary with its database on a small tmpfs that the test fills up: reads are
// still served when only the credential's last-use time cannot be written, and the refused
// heartbeats and readings are logged with their monitor and the database's own words, a few
// lines per kind of failure and window and then their count, so that the log stays small and
// every failure is counted. Needs the right to mount (root); skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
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
using gateway_e2e::lines_with;

namespace {

const std::string kFullDiskMonitorKey = "qvmon_live__devkit-key-for-full-disk-0123456789abcdefghij";

// The events a set of lines stands for: one per line written in full, N per suppressed=N.
std::int64_t events_of(const std::vector<std::string>& lines) {
  static const std::regex kSuppressed(R"( suppressed=(\d+)$)");
  std::int64_t n = 0;
  for (const auto& line : lines) {
    std::smatch m;
    n += std::regex_search(line, m, kSuppressed) ? std::stoll(m[1]) : 1;
  }
  return n;
}

class FullDiskE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<TmpfsMount>(dir_ / "disk", 16u << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_->why();
    gateway_ =
        std::make_unique<GatewayProcess>(dir_.path(), Env{{"PATH", "/usr/bin:/bin"},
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
    ASSERT_TRUE(
        db_->execute("INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) "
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

TEST_F(FullDiskE2e, RefusedWritesAreLoggedWithTheirMonitorAndCauseAFewTimesPerWindow) {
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
  struct Kind {
    std::string_view message;
    std::size_t lines;  // written in full within the window
  };
  for (const Kind& k : {Kind{kStore, 3}, Kind{kHeartbeat, 1}}) {
    const auto lines = lines_with(gateway_->out(), k.message);
    ASSERT_EQ(lines.size(), k.lines) << k.message << "\n" << gateway_->out();
    for (const auto& line : lines) {
      EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
      EXPECT_NE(line.find(" monitor_id=" + std::to_string(monitor_) + " "), std::string::npos) << line;
      // The database's own words, not the answer's.
      static const std::regex kCause(R"( error="[^"]*full[^"]*")");
      EXPECT_TRUE(std::regex_search(line, kCause)) << line;
    }
  }

  // When the window ends the count of the lines held back comes out, with no later request.
  ASSERT_TRUE(gateway_->wait_out("failed to store telemetry suppressed=17")) << gateway_->out();
  const auto after = lines_with(gateway_->out(), kStore);
  EXPECT_EQ(events_of(after), kReadings) << gateway_->out();
  EXPECT_EQ(after.size(), 4u) << gateway_->out();
}

// The operators' writes that a full disk refuses, on every kind of route: each is answered 503
// and logged at WARN with its method, its path and the database's own words, a few lines per
// window whatever the route and then their count; never the caller's credentials or the body.
TEST_F(FullDiskE2e, RefusedOperatorWritesAreLoggedWithTheirRouteAndCauseAFewTimesPerWindow) {
  const std::string admin = crm_e2e::add_service_caller(*db_, "full-disk-admin@e2e.test", "admin");
  ASSERT_FALSE(admin.empty());
  auto create = [&](const std::string& body) {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + admin}, "POST", "/customers", body);
  };
  ASSERT_EQ(create(R"({"name":"Before"})").status, 201);
  const std::string customer = std::to_string(integer("SELECT MAX(id) FROM customers"));
  const std::string secret_body = "full-disk-body@example.test";
  fill_disk();

  // The first three, logged in full, from three kinds of handler.
  struct Case {
    std::string method, target, body, header;
  };
  const std::string key = "Authorization: Bearer " + admin;
  const std::vector<Case> cases = {
      {"POST", "/customers", R"({"name":"Full","email":")" + secret_body + R"("})", key},
      {"POST", "/sites/" + std::to_string(site_) + "/devices", R"({"name":"D","type":"meter"})", key},
      {"POST", "/auth/logout", "", "Cookie: quenvor_crm_session=" + session_},
      {"PUT", "/customers/" + customer, R"({"name":"Full"})", key},
      {"DELETE", "/customers/" + customer, "", key},
      {"POST", "/sites", R"({"name":"Full","customer_id":)" + customer + "}", key},
  };
  for (const Case& c : cases) {
    auto r = crm_e2e::api_call(port_, {c.header}, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target << ": " << r.text;
  }
  constexpr int kCreates = 20;
  for (int i = 0; i < kCreates; ++i) {
    EXPECT_EQ(create(R"({"name":"Full )" + std::to_string(i) + R"("})").status, 503);
  }

  constexpr std::string_view kRefused = "write refused: the database failed";
  ASSERT_TRUE(gateway_->wait_out(std::string(kRefused) + " suppressed=")) << gateway_->out();
  const auto lines = lines_with(gateway_->out(), kRefused);
  EXPECT_EQ(events_of(lines), static_cast<std::int64_t>(cases.size()) + kCreates) << gateway_->out();
  ASSERT_EQ(lines.size(), 4u) << gateway_->out();
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i];
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(
        line.find(" method=" + cases[i].method + " path=/api/v1" + cases[i].target + " answer=database_unavailable "),
        std::string::npos)
        << line;
    static const std::regex kCause(R"( error="[^"]*full[^"]*"$)");
    EXPECT_TRUE(std::regex_search(line, kCause)) << line;
  }
  for (const std::string& secret : {admin, session_, secret_body}) {
    EXPECT_EQ(gateway_->out().find(secret), std::string::npos) << secret;
  }
}

// Many monitors, each line of its own fields: the log of a full disk stays within 100 kB a
// minute (checked per second here), and the lines and counts account for every refused request.
TEST_F(FullDiskE2e, UnderIntakeLoadTheLogStaysSmallAndCountsEveryFailure) {
  constexpr int kMonitors = 200;
  std::vector<std::pair<std::int64_t, std::string>> monitors;  // site, key
  ASSERT_TRUE(db_->execute_batch("BEGIN"));
  for (int i = 0; i < kMonitors; ++i) {
    const std::string key = "qvmon_live__full-disk-load-" + std::to_string(i) + "-0123456789abcdefghij";
    const std::int64_t site =
        integer("INSERT INTO sites (customer_id, name) SELECT customer_id, 'load " + std::to_string(i) +
                "' FROM sites WHERE id = " + std::to_string(site_) + " RETURNING id");
    ASSERT_TRUE(db_->execute("INSERT INTO monitors (site_id, api_key_hash) VALUES (?1, ?2)",
                             store::args(site, quenvor_base::digest::sha256_hex(key))));
    monitors.emplace_back(site, key);
  }
  ASSERT_TRUE(db_->execute_batch("COMMIT"));
  fill_disk();
  const auto log_before = std::filesystem::file_size(dir_ / "gateway.out");

  constexpr auto kLoad = std::chrono::seconds(6);  // past the end of the first 5 s window
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> readings{0}, beats{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int n = 0; std::chrono::steady_clock::now() - start < kLoad; ++n) {
        const auto& [site, key] = monitors[static_cast<std::size_t>((n * 6 + t) % kMonitors)];
        const std::vector<std::string> auth = {"Authorization: Bearer " + key};
        const std::string s = std::to_string(site);
        Reply r = n % 4 == 0 ? crm_e2e::api_call(
                                   port_, auth, "POST", "/heartbeat",
                                   R"({"site_id":)" + s +
                                       R"(,"monitor_version":"1","uptime_seconds":5,"capabilities":["telemetry"]})")
                             : crm_e2e::api_call(port_, auth, "POST", "/telemetry",
                                                 R"({"site_id":)" + s + R"(,"observed_at":"2026-03-01T00:00:)" +
                                                     std::to_string(10 + n % 40) + R"(Z"})");
        if (r.status == 503 && r.error_message() == "failed to store telemetry") {
          ++readings;
        } else if (r.status == 503 && r.error_message() == "failed to store heartbeat") {
          ++beats;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(other.load(), 0);
  ASSERT_GT(readings.load(), 1000);
  ASSERT_GT(beats.load(), 300);

  constexpr std::string_view kStore = "telemetry request rejected: failed to store telemetry";
  constexpr std::string_view kHeartbeat = "monitor heartbeat request rejected: failed to persist heartbeat";
  // The open windows end within 5 s of the last request, each with its count.
  for (int i = 0; i < 400; ++i) {
    const std::string out = gateway_->out();
    if (events_of(lines_with(out, kStore)) >= readings && events_of(lines_with(out, kHeartbeat)) >= beats) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string out = gateway_->out();
  EXPECT_EQ(events_of(lines_with(out, kStore)), readings.load());
  EXPECT_EQ(events_of(lines_with(out, kHeartbeat)), beats.load());
  const auto bytes = std::filesystem::file_size(dir_ / "gateway.out") - log_before;
  EXPECT_LT(static_cast<double>(bytes) / seconds, 100000.0 / 60) << bytes << " bytes in " << seconds << " s\n"
                                                                 << out.substr(0, 20000);
}
