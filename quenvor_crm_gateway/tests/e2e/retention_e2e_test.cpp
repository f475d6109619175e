// The real gateway binary and its retention pass: every second while a monitor sends readings
// and another connection keeps a read transaction open on the file, the passes prune what is old
// and checkpoint (outside the transactions of the requests) without a failure; over readings not
// aggregated yet, the first pass after a start lets requests through between short slices.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "crm_support.hpp"
#include "quenvor_crm_gateway/alerts/retention.hpp"
#include "quenvor_test_support.hpp"

using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

const std::string kRetentionMonitorKey = "qvmon_live__devkit-key-for-retention-0123456789abcdefghij";

// The development gateway on `port` with its database at `path` and the seeded monitor's key.
Env retention_gateway_env(std::uint16_t port, const std::string& path) {
  return Env{{"PATH", "/usr/bin:/bin"},
             {"QUENVOR_CRM_DEV_MODE", "1"},
             {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kRetentionMonitorKey},
             {"CRM_SESSION_KEY", "e2e-session-key-retention-7c6b5a4d3e2f"},
             {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"CRM_DATABASE_URL", path}};
}

// A time `ms` milliseconds after the midnight that begins `day`, as a reading's `observed_at`.
std::string observed_at(const std::string& day, std::int64_t ms) {
  char text[64];
  std::snprintf(text, sizeof text, "T%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(ms / 3600000 % 24),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return day + text;
}

}  // namespace

TEST(RetentionE2e, PassesUnderIntakeLoadAndAnOpenReaderPruneWithoutFailing) {
  quenvor_test::TempDir dir;
  const std::uint16_t port = gateway_e2e::free_port();
  const std::string path = (dir / "crm.db").string();
  Env env = retention_gateway_env(port, path);
  std::int64_t site = 0;
  std::string day;  // of readings older than the 90 days kept
  {
    GatewayProcess created(dir.path(), env, "create");
    ASSERT_TRUE(created.wait_listening(port)) << created.err();
    created.stop();
    // Heartbeats older than the 30 days kept, written while nobody else writes (a writer beside
    // the gateway would fail its transactions that read first).
    auto db = crm_e2e::open_db(path);
    ASSERT_TRUE(db);
    site = crm_e2e::query_integer(*db, "SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
    ASSERT_TRUE(db->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO monitor_heartbeats (monitor_id, site_id, received_at, monitor_version, uptime_seconds) "
        "SELECT m.id, m.site_id, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 days'), '1', i FROM n, monitors m "
        "WHERE m.site_id = " +
        std::to_string(site)));
    day = crm_e2e::query_text(*db, "SELECT date('now', '-100 days')");
  }
  env["QUENVOR_CRM_TASK_PERIOD_SECS"] = "1";
  env["QUENVOR_LOG"] = "debug";  // a checkpoint put off to a later pass shows
  GatewayProcess gateway(dir.path(), env);
  ASSERT_TRUE(gateway.wait_listening(port)) << gateway.err();
  auto db = crm_e2e::open_db(path);
  auto reader = crm_e2e::open_db(path);
  ASSERT_TRUE(db && reader);
  // A reader holding its snapshot of the tables through the whole load.
  ASSERT_TRUE(reader->execute_batch("BEGIN"));
  EXPECT_GE(crm_e2e::query_integer(*reader, "SELECT COUNT(*) FROM telemetry_readings"), 0);

  // Readings of 100 days ago: every pass has some to prune.
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0}, refused{0};
  constexpr int kClients = 32;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (std::int64_t n = 0; !stop; ++n) {
        auto r = crm_e2e::api_call(port, {"Authorization: Bearer " + kRetentionMonitorKey}, "POST", "/telemetry",
                                   R"({"site_id":)" + std::to_string(site) + R"(,"observed_at":")" +
                                       observed_at(day, n * kClients + t) + R"(","pv_power_w":)" +
                                       std::to_string(n % 500) + "}");
        ++(r.status == 201 || r.status == 200 ? stored : refused);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(reader->execute_batch("COMMIT"));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(stored.load(), 100);

  // The pass after the last reading prunes it.
  const std::string old_rows =
      "SELECT (SELECT COUNT(*) FROM monitor_heartbeats WHERE received_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
      "'-30 days')) + (SELECT COUNT(*) FROM telemetry_readings)";
  for (int i = 0; i < 100 && crm_e2e::query_integer(*db, old_rows) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(crm_e2e::query_integer(*db, old_rows), 0);
  const std::string out = gateway.out();
  EXPECT_NE(out.find("Pruned old monitor heartbeats deleted=300"), std::string::npos) << out;
  EXPECT_NE(out.find("Pruned old raw telemetry"), std::string::npos) << out;
  EXPECT_EQ(out.find("CRM WAL checkpoint failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("CRM DB retention maintenance failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("CRM WAL checkpoint deferred"), std::string::npos) << out;
  EXPECT_EQ(out.find(" ERROR "), std::string::npos) << out;
}

namespace {

// Both aggregate tables without their ids, reals to 9 significant digits.
std::string aggregates_of(quenvor_crm_gateway::store::Sql& db) {
  std::string out;
  for (std::string table : {"telemetry_5m_aggregates", "telemetry_daily_aggregates"}) {
    const std::string b = table == "telemetry_5m_aggregates" ? "bucket_start" : "bucket_day";
    auto rows = db.query("SELECT " + b +
                         ", site_id, IFNULL(device_id, -1), sample_count, first_observed_at, last_observed_at, "
                         "printf('%.9g', avg_pv_power_w), printf('%.9g', avg_grid_power_w) FROM " +
                         table + " ORDER BY 1, 2, 3");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) {
      for (std::size_t i = 0; i < r.size(); ++i) {
        out += r.try_text(i).value_or(std::to_string(r.try_integer(i).value_or(-99)));
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// Sends GET /health (a database closure) every 10 ms until `done()` or `deadline`; returns the
// longest answer time in milliseconds (a request without an answer fails the test).
double longest_probe(std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& done) {
  double longest = 0;
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline && !done(); ++i) {
    const auto sent = std::chrono::steady_clock::now();
    auto r = crm_e2e::api_call(port, {}, "GET", "/health");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(r.status, 200);
    longest = std::max(longest, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return longest;
}

}  // namespace

// 120,000 readings whose aggregates are not stored yet: the first pass after the start holds the
// database thread in slices of at most 1,000 readings while requests are served between them, the
// first after a restart (with the aggregates stored) goes on from where it stopped instead of
// starting over, and the passes leave the aggregates of a whole recomputation (made on a copy in
// this test, right before).
TEST(RetentionE2e, FirstPassesAfterAStartAndARestartHoldTheDatabaseInShortSlices) {
  quenvor_test::TempDir dir;
  const std::uint16_t port = gateway_e2e::free_port();
  const std::string path = (dir / "crm.db").string();
  Env env = retention_gateway_env(port, path);
  constexpr int kReadings = 120000;
  std::string expected;
  double whole_ms = 0;
  {
    GatewayProcess created(dir.path(), env, "create");
    ASSERT_TRUE(created.wait_listening(port)) << created.err();
    created.stop();
    auto db = crm_e2e::open_db(path);
    ASSERT_TRUE(db);
    const std::int64_t site = crm_e2e::query_integer(*db, "SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
    // One reading every 3 s from a week ago on, a few of them without a value.
    ASSERT_TRUE(db->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kReadings) +
        ") INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w, grid_power_w) SELECT " +
        std::to_string(site) +
        ", strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-7 days', '+' || (i * 3) || ' seconds'), "
        "CASE WHEN i % 7 <> 0 THEN i % 5000 END, (i * 13) % 4000 - 2000 FROM n"));
    const std::string copy = (dir / "whole.db").string();
    ASSERT_TRUE(db->execute("VACUUM INTO ?1", quenvor_crm_gateway::store::args(copy)));
    auto whole = crm_e2e::open_db(copy);
    ASSERT_TRUE(whole);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(quenvor_crm_gateway::alerts::materialize_all_aggregates(*whole));
    whole_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    expected = aggregates_of(*whole);
    ASSERT_EQ(crm_e2e::query_integer(*whole, "SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), kReadings);
  }
  env["QUENVOR_CRM_TASK_PERIOD_SECS"] = "1";
  env["QUENVOR_LOG"] = "debug";
  // The first pass comes a second after the start; each phase ends once the gateway says a pass
  // finished, or at a deadline well past a whole recomputation (while requests come, the pass
  // leaves the thread to them after each slice for twice the slice's time, and on a slow build a
  // slice takes fewer readings to keep its time: many times the recomputation's own time).
  for (const char* phase : {"first start", "restart"}) {
    SCOPED_TRACE(phase);
    GatewayProcess gateway(dir.path(), env, phase[0] == 'f' ? "first" : "second");
    ASSERT_TRUE(gateway.wait_listening(port)) << gateway.err();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(10000 + static_cast<int>(30 * whole_ms));
    const double longest = longest_probe(
        port, deadline, [&] { return gateway.out().find("CRM retention pass done") != std::string::npos; });
    auto db = crm_e2e::open_db(path);
    ASSERT_TRUE(db);
    // How long a request waited is the benchmark's to measure (a loaded machine stretches any
    // wait); the test checks what bounds it: the pass ran in slices of bounded size, and a
    // restart did not start over.
    const auto done = gateway_e2e::lines_with(gateway.out(), "CRM retention pass done");
    ASSERT_FALSE(done.empty()) << "no pass finished before the deadline";
    std::smatch slices;
    ASSERT_TRUE(std::regex_search(done[0], slices, std::regex(R"( slices=(\d+) )"))) << done[0];
    const long count = std::stol(slices[1]);
    if (phase[0] == 'f') {
      EXPECT_GE(count, kReadings / 2500) << done[0];
    } else {
      EXPECT_LE(count, 12) << done[0];
    }
    ::testing::Test::RecordProperty(phase[0] == 'f' ? "first_start_longest_wait_ms" : "restart_longest_wait_ms",
                                    std::to_string(longest));
    EXPECT_EQ(aggregates_of(*db), expected);
    gateway.stop();
    EXPECT_EQ(gateway.out().find(" ERROR "), std::string::npos) << gateway.out();
  }
}
