// The real gateway binary on loopback: heartbeats (rate limit, refusals), the liveness sweep,
// telemetry intake (canonical document, export alerts, retries) with a temporary database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../app/raw_http.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

namespace store = quenvor_crm_gateway::store;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

// The gateway gets this key through its environment in SetUp, and the tests send it as the bearer
// of the devkit site's monitor. A test also searches the gateway's output for it, so it has to
// stay a distinctive string.
const std::string kDevkitKey = "qvmon_live__devkit-key-for-e2e-tests-0123456789abcdefghijk";
// Known to the gateway only through the SHA-256 hash that SetUp inserts for the second site's
// monitor. Having its own monitor keeps its requests apart from the rate limit the devkit monitor
// has already used up.
const std::string kOtherKey = "qvmon_live__other-site-key-for-e2e-0123456789abcdefghijklm";

// Each test gets its own fixture object, and with it a fresh directory, port, gateway process and
// database. Tests act over HTTP and then check or rearrange state through db_, a second connection
// to the file the gateway is using.
class MonitorE2e : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use gateway_, db_ and the
  // ids without checking them again.
  void SetUp() override {
    // The one-second task period is what lets the liveness test see several sweeps within a sleep
    // of a few seconds. A longer period would make its checks that nothing changed pass without a
    // sweep having run.
    gateway_ =
        std::make_unique<GatewayProcess>(dir_.path(), Env{{"PATH", "/usr/bin:/bin"},
                                                          {"QUENVOR_CRM_DEV_MODE", "1"},
                                                          {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kDevkitKey},
                                                          {"QUENVOR_CRM_TASK_PERIOD_SECS", "1"},
                                                          {"CRM_SESSION_KEY", "e2e-session-key-monitors-5a4b3c2d1e0f"},
                                                          {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                                          {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}});
    // Has to come before the database is opened: the devkit site and monitor looked up below are
    // not inserted by this fixture, so the gateway must have finished starting.
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err();
    auto sql = store::open_local((dir_ / "crm.db").string());
    ASSERT_TRUE(sql);
    db_ = std::move(*sql);
    // The gateway writes every second here: the test's own writes wait for its lock.
    ASSERT_TRUE(db_->execute_batch("PRAGMA busy_timeout = 5000;"));
    site_ = integer("SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
    monitor_ = integer("SELECT id FROM monitors WHERE site_id = " + std::to_string(site_));
    // integer() gives -1 when it finds nothing, so this stops the test instead of letting it run
    // with an id that matches no row.
    ASSERT_GT(monitor_, 0);
    // A second site with its own monitor and device.
    other_site_ =
        integer("INSERT INTO sites (customer_id, name) SELECT customer_id, 'Other' FROM sites LIMIT 1 RETURNING id");
    // Only the hash is stored, while requests send the plain key. RETURNING makes the insert yield
    // a row, so integer() can run it and read the new id in one step.
    other_monitor_ = integer("INSERT INTO monitors (site_id, api_key_hash) VALUES (" + std::to_string(other_site_) +
                             ", '" + quenvor_base::digest::sha256_hex(kOtherKey) + "') RETURNING id");
    other_device_ = integer("INSERT INTO devices (site_id, name, device_type) VALUES (" + std::to_string(other_site_) +
                            ", 'm', 'meter') RETURNING id");
  }

  // Returns -1 if the query fails, gives no row or the first column cannot be read as an integer.
  // Only the first two mark the test failed here; the third shows up when the caller compares the
  // value. EXPECT is used because ASSERT needs a function returning void.
  std::int64_t integer(const std::string& q) {
    auto row = db_->query_row(q);
    EXPECT_TRUE(row && *row) << q;
    return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
  }
  std::string text(const std::string& q) {
    auto row = db_->query_row(q);
    EXPECT_TRUE(row && *row) << q;
    return row && *row ? (*row)->try_text(0).value_or("<null>") : "<none>";
  }
  // A failing ASSERT leaves only this helper, not the test that called it: the test is marked
  // failed but goes on with its next line.
  void exec(const std::string& q) {
    auto done = db_->execute(q);
    ASSERT_TRUE(done) << q << ": " << done.error().message << " (code " << done.error().code << ")";
  }

  // `auth` is the whole header value, scheme included, so a test can send a malformed scheme;
  // nullopt leaves the header out altogether. If no answer arrives, the test is marked failed and
  // a default Answer is returned, so callers can still read its fields.
  raw_http::Answer post(const std::string& path, const std::string& body, const std::optional<std::string>& auth) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (auth) headers.push_back("Authorization: " + *auth);
    auto a = raw_http::request(port_, "POST", path, headers, body);
    EXPECT_TRUE(a) << path;
    return a ? *a : raw_http::Answer{};
  }
  // `extra` is pasted in just before the closing brace, so it must be empty or begin with a comma.
  // `version` is not escaped and has to be valid inside a JSON string as it stands.
  raw_http::Answer heartbeat(const std::string& key, std::int64_t site, const std::string& extra = "",
                             const std::string& version = "1.2.3") {
    return post("/api/v1/heartbeat",
                R"({"site_id":)" + std::to_string(site) + R"(,"monitor_version":")" + version +
                    R"(","uptime_seconds":5,"capabilities":["telemetry"])" + extra + "}",
                "Bearer " + key);
  }
  // Unlike the `extra` of heartbeat(), `fields` must not be empty or begin with a comma, because
  // one is already written after site_id.
  raw_http::Answer telemetry(const std::string& key, std::int64_t site, const std::string& fields) {
    return post("/api/v1/telemetry", R"({"site_id":)" + std::to_string(site) + "," + fields + "}", "Bearer " + key);
  }
  // Waits (10 s at most) until `q` gives `want`.
  bool eventually(const std::string& q, const std::string& want) {
    // 200 polls with 50 ms between them make the 10 s. A query that fails or gives no row counts
    // as "not yet" and is tried again, without marking the test failed.
    for (int i = 0; i < 200; ++i) {
      auto row = db_->query_row(q);
      if (row && *row && (*row)->try_text(0) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string m(std::int64_t id) { return std::to_string(id); }

  // Declared first so that it is destroyed last: members go in reverse order, so the database
  // connection and the gateway object are gone before the directory they use.
  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::int64_t site_ = 0, monitor_ = 0, other_site_ = 0, other_monitor_ = 0, other_device_ = 0;
};

}  // namespace

// The order matters: the first heartbeat must be the only one stored, so that the later row count
// shows that neither the rate-limited request nor the refused ones wrote anything.
TEST_F(MonitorE2e, HeartbeatIsStoredThenRateLimitedAndRefusalsWriteNothing) {
  // In a raw string \r\n stays as JSON escapes, so the gateway itself decodes them into a carriage
  // return and a line feed. Each becomes one space, hence the two spaces in the stored "bad  Bcc:
  // x@y" expected below.
  auto first =
      heartbeat(kDevkitKey, site_, R"(,"quenvor_version":"9.9","last_error":{"code":"bad\r\nBcc: x@y","message":"m"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("status":"ok")"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"("next_heartbeat_after_seconds":30)"), std::string::npos) << first.body;
  EXPECT_EQ(text("SELECT status FROM monitors WHERE id = " + m(monitor_)), "online");
  // Both comparisons are folded into one SQL value that is 1 only if both hold: the two timestamps
  // are identical, and the monitor points at the newest heartbeat row.
  EXPECT_EQ(integer("SELECT last_seen_at = updated_at AND last_heartbeat_id = (SELECT MAX(id) FROM monitor_heartbeats) "
                    "FROM monitors WHERE id = " +
                    m(monitor_)),
            1);
  EXPECT_EQ(text("SELECT from_status || '>' || to_status || ' ' || reason FROM monitor_status_events"),
            "unknown>online heartbeat received");
  // A monitor-supplied code cannot carry a line break into an alert title or mail header.
  EXPECT_EQ(text("SELECT error_code FROM monitor_heartbeats"), "bad  Bcc: x@y");
  EXPECT_EQ(text("SELECT capabilities_json FROM monitors WHERE id = " + m(monitor_)), R"(["telemetry"])");

  auto again = heartbeat(kDevkitKey, site_);
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_NE(again.body.find(R"("code":"rate_limited")"), std::string::npos);
  auto retry = again.header("retry-after");
  ASSERT_TRUE(retry);
  // The remaining wait depends on how long the test took to get here, so a range is checked. A
  // value of 0 would tell the monitor to retry at once.
  EXPECT_GE(std::stoi(*retry), 1);
  EXPECT_LE(std::stoi(*retry), 15);

  struct Case {
    std::string name;
    std::optional<std::string> auth;
    std::int64_t site;
    std::string version;
    int status;
    std::string fragment;
  } cases[] = {
      {"blank version", "Bearer " + kDevkitKey, site_, "  ", 422, R"("status":"error: invalid_request")"},
      {"wrong site", "Bearer " + kDevkitKey, other_site_, "1", 401, "Invalid monitor credentials"},
      {"unknown key", "Bearer nope", site_, "1", 401, "Invalid monitor credentials"},
      {"no header", std::nullopt, site_, "1", 401, "Authentication required"},
      {"lower-case scheme", "bearer " + kDevkitKey, site_, "1", 401, "Authentication required"},
  };
  // These run right after the 429, with the devkit monitor still limited, so they also show that a
  // blank version or bad credentials are reported as such and not hidden behind a rate-limit
  // answer.
  for (const auto& c : cases) {
    auto a =
        post("/api/v1/heartbeat",
             R"({"site_id":)" + m(c.site) + R"(,"monitor_version":")" + c.version + R"(","uptime_seconds":1})", c.auth);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    EXPECT_NE(a.body.find(c.fragment), std::string::npos) << c.name << " " << a.body;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM monitor_heartbeats"), 1);

  // This monitor has sent no heartbeat yet, and its key and site are correct, so neither the rate
  // limit nor the credential check can account for the refusal.
  exec("UPDATE monitors SET enabled = 0, status = 'disabled' WHERE id = " + m(other_monitor_));
  auto disabled = heartbeat(kOtherKey, other_site_);
  EXPECT_EQ(disabled.status, 403);
  EXPECT_NE(disabled.body.find(R"("code":"monitor_disabled")"), std::string::npos) << disabled.body;
  EXPECT_EQ(gateway_->out().find(kDevkitKey), std::string::npos);
  EXPECT_EQ(gateway_->err().find(kDevkitKey), std::string::npos);
}

// Twelve requests race for a monitor without any heartbeat. If the gateway checked the limit and
// stored the row as separate steps, several could pass the check before the first row was visible.
TEST_F(MonitorE2e, ConcurrentHeartbeatsOfOneMonitorPassTheRateLimitOnce) {
  std::atomic<int> ok = 0, limited = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      const int status = heartbeat(kOtherKey, other_site_).status;
      if (status == 200) ++ok;
      if (status == 429) ++limited;
    });
  }
  // The lambdas hold references to the counters, so all threads must be joined before the counters
  // are read or go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // 1 and 11 add up to the 12 requests, so no other status, such as a 500 from a busy database,
  // can slip through uncounted.
  EXPECT_EQ(limited.load(), 11);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM monitor_heartbeats WHERE monitor_id = " + m(other_monitor_)), 1);
}

// Silence is simulated by moving last_seen_at into the past, so the test takes seconds instead of
// minutes. The steps build on each other, and the event list checked midway depends on their
// order.
TEST_F(MonitorE2e, LivenessSweepMovesSilentMonitorsToStaleThenOfflineAndBack) {
  ASSERT_EQ(heartbeat(kDevkitKey, site_).status, 200);
  const std::string mon = "SELECT status FROM monitors WHERE id = " + m(monitor_);
  // Less than 120 s of silence is still online; beyond it the sweep (every second here) marks it stale.
  exec("UPDATE monitors SET last_seen_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-110 seconds') WHERE id = " +
       m(monitor_));
  // Long enough for at least two sweeps, yet the silence only grows from 110 to about 112.5 s,
  // still under the 120 s limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(text(mon), "online");
  exec("UPDATE monitors SET last_seen_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-130 seconds') WHERE id = " +
       m(monitor_));
  ASSERT_TRUE(eventually(mon, "stale"));
  // Going stale is recorded as a status event only; the alert belongs to the step to offline.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM alerts"), 0);

  exec("UPDATE monitors SET last_seen_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-310 seconds') WHERE id = " +
       m(monitor_));
  ASSERT_TRUE(eventually(mon, "offline"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // more passes: one alert per window
  // Still 1 after several sweeps of an offline monitor: the counter goes up on the change of
  // status, not on every pass.
  EXPECT_EQ(integer("SELECT consecutive_failures FROM monitors WHERE id = " + m(monitor_)), 1);
  // The ordered subquery makes the events join in id order. IFNULL is needed because text joined
  // to NULL is NULL, which group_concat skips, so such an event would vanish from the list.
  EXPECT_EQ(text("SELECT group_concat(IFNULL(from_status, '-') || '>' || to_status, ' ') FROM "
                 "(SELECT * FROM monitor_status_events ORDER BY id)"),
            "unknown>online online>stale stale>offline");
  EXPECT_EQ(text("SELECT alert_type || ' ' || severity || ' ' || dedupe_key || ' ' || status || ' ' || email_status "
                 "FROM alerts"),
            "monitor_offline warning monitor_offline:monitor:" + m(monitor_) + " pending pending");
  // text() reads only the first row, so the check above would not notice a second alert; this
  // count does.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM alerts"), 1);

  // Back: the heartbeat after offline records the recovery and its alert.
  exec("UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-310 seconds')");
  // The stored heartbeat was moved back above as well as last_seen_at, because the first one was
  // sent only seconds ago and this one would otherwise be refused with 429.
  ASSERT_EQ(heartbeat(kDevkitKey, site_).status, 200);
  EXPECT_EQ(text(mon), "online");
  EXPECT_EQ(integer("SELECT consecutive_failures FROM monitors WHERE id = " + m(monitor_)), 0);
  EXPECT_EQ(text("SELECT alert_type || ' ' || severity FROM alerts ORDER BY id DESC LIMIT 1"),
            "monitor_recovered info");
  EXPECT_EQ(text("SELECT from_status || '>' || to_status FROM monitor_status_events ORDER BY id DESC LIMIT 1"),
            "offline>online");
  // A disabled monitor or one that never sent a heartbeat is never touched.
  exec("UPDATE monitors SET enabled = 0, status = 'disabled', last_seen_at = '2020-01-01T00:00:00.000Z' WHERE id = " +
       m(other_monitor_));
  // At least one sweep passes in this time. With a last_seen_at in 2020 the monitor would be
  // marked offline if the sweep looked at silence alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(text("SELECT status FROM monitors WHERE id = " + m(other_monitor_)), "disabled");
}

TEST_F(MonitorE2e, TelemetryIsStoredCanonicallyAlertsOncePerWindowAndRetriesStoreOnce) {
  // With a limit of 4000 W the reading breaks it twice: export_limit_w 5000 is above it, and
  // grid_power_w -4500.4, where negative means export, is reported as 4500 W. Each raises its own
  // alert.
  exec("UPDATE sites SET max_export_limit_w = 4000 WHERE id = " + m(site_));
  const std::string reading =
      R"("observed_at":"2026-01-01T10:00:00+01:00","export_limit_w":5000,"grid_power_w":-4500.4,"capabilities":["b","a"],)"
      R"("raw_json":{"z":{"y":0.1,"b":[1,2.50]},"a":1e2})";
  auto a = telemetry(kDevkitKey, site_, reading);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::int64_t id = integer("SELECT MAX(id) FROM telemetry_readings");
  // The reading names no device, so the answer is expected to carry the id of the site's own
  // device, which the gateway fills in.
  const std::int64_t controller = integer("SELECT id FROM devices WHERE site_id = " + m(site_));
  EXPECT_EQ(a.body, R"({"status":"ok","telemetry_id":)" + m(id) + R"(,"site_id":)" + m(site_) + R"(,"device_id":)" +
                        m(controller) + R"(,"observed_at":"2026-01-01T10:00:00+01:00"})");
  // Object members are sorted at each level and numbers rewritten, 1e2 as 100.0 and 2.50 as 2.5,
  // while arrays keep their order: ["b","a"] is not sorted. An absent last_error is stored as
  // null.
  EXPECT_EQ(text("SELECT raw_json FROM telemetry_readings WHERE id = " + m(id)),
            R"({"capabilities":["b","a"],"last_error":null,"payload":{"a":100.0,"z":{"b":[1,2.5],"y":0.1}}})");
  // The time is kept as the text that was sent, offset included, and not converted to UTC.
  EXPECT_EQ(text("SELECT observed_at FROM telemetry_readings WHERE id = " + m(id)), "2026-01-01T10:00:00+01:00");
  EXPECT_EQ(
      text("SELECT group_concat(alert_type || ' ' || severity || ' ' || message, ' | ') FROM (SELECT * FROM alerts "
           "ORDER BY id)"),
      "export_limit_exceeded warning QuenVOR node reported 5000 W export limit above CRM maximum 4000 W. Verify "
      "the site export allowance. | export_power_violation critical Site is currently exporting 4500 W to grid, "
      "which exceeds the CRM configured maximum of 4000 W. Verify site configuration or increase the export limit.");

  // The agent resends the same reading after an outage: one row, the same id, no new alert.
  auto retried = telemetry(kDevkitKey, site_, reading);
  EXPECT_EQ(retried.status, 201);
  EXPECT_EQ(retried.body, a.body);
  // A new reading inside the window is stored but its alerts are suppressed.
  auto later = telemetry(kDevkitKey, site_,
                         R"("observed_at":"t2","export_limit_w":5000,"grid_power_w":-4500,)"
                         R"("last_error":{"code":"quenvor_node_unavailable","message":"down"})");
  EXPECT_EQ(later.status, 201) << later.body;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings"), 2);
  // The window applies per alert type: the two export alerts are not repeated, but monitor_error
  // had not been raised yet and is added.
  EXPECT_EQ(text("SELECT group_concat(alert_type, ',') FROM (SELECT * FROM alerts ORDER BY id)"),
            "export_limit_exceeded,export_power_violation,monitor_error");
  EXPECT_EQ(text("SELECT title || ' ' || severity FROM alerts WHERE alert_type = 'monitor_error'"),
            "quenvor_node_unavailable critical");

  struct Case {
    std::string name;
    std::optional<std::string> auth;
    std::int64_t site;
    std::string fields;
    int status;
    std::string fragment;
  } cases[] = {
      {"no observed_at", std::nullopt, site_, R"("device_id":1)", 400, "invalid_request_body"},
      {"no header", std::nullopt, site_, R"("observed_at":"x")", 401, "Authentication required"},
      {"no space", "Bearer" + kDevkitKey, site_, R"("observed_at":"x")", 401, "Authentication required"},
      {"other site", "Bearer " + kDevkitKey, other_site_, R"("observed_at":"x")", 403, "monitor not enrolled for site"},
      {"foreign device", "Bearer " + kDevkitKey, site_, R"("observed_at":"x","device_id":)" + m(other_device_), 404,
       "device not found"},
  };
  // The first case has neither observed_at nor credentials and still gets 400, so the body is
  // checked before the caller. A valid key for the wrong site gets 403 here, where the heartbeat
  // route answers 401.
  for (const auto& c : cases) {
    auto r = post("/api/v1/telemetry", R"({"site_id":)" + m(c.site) + "," + c.fields + "}", c.auth);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_NE(r.body.find(c.fragment), std::string::npos) << c.name << " " << r.body;
  }
  // Only `enabled` is cleared and the status text left alone, so the refusal must come from that
  // flag.
  exec("UPDATE monitors SET enabled = 0 WHERE id = " + m(other_monitor_));
  auto disabled = telemetry(kOtherKey, other_site_, R"("observed_at":"x")");
  EXPECT_EQ(disabled.status, 403);
  EXPECT_NE(disabled.body.find("monitor_disabled"), std::string::npos);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings"), 2);
}

// A reading is identified by monitor, device and observed_at. A repeat of that key is answered
// like the first if all its values match, and refused with 409 if any differs.
TEST_F(MonitorE2e, ResentReadingIsTheSameWhenItsValuesAreAndAConflictWhenTheyDiffer) {
  const std::string at = R"("observed_at":"2026-02-01T10:00:00Z",)";
  const std::string first = at + R"("grid_power_w":0,"export_limit_w":3000,"pv_power_w":0.1,"inverter_mode":"auto",)"
                                 R"("capabilities":["a","b"],"raw_json":{"z":{"y":0.1,"b":[1,2.50]},"a":1e2})";
  auto a = telemetry(kDevkitKey, site_, first);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::int64_t id = integer("SELECT MAX(id) FROM telemetry_readings");
  const std::int64_t controller = integer("SELECT id FROM devices WHERE site_id = " + m(site_));
  const std::int64_t alerts = integer("SELECT COUNT(*) FROM alerts");

  struct Case {
    const char* name;
    std::string fields;
    bool same;
  };
  // Each conflicting entry changes one thing against `first`, so a failure names the field that
  // was not compared. In the matching one, 3.0e3 equals 3000, -0.0 equals 0, and 0.100000001
  // rounds to the same 32-bit float as 0.1.
  const std::vector<Case> cases = {
      {"byte for byte", first, true},
      // Numbers by value, object members in any order, the float as its 32-bit value.
      {"written differently",
       at + R"("raw_json":{"a":100,"z":{"b":[1.0,2.5],"y":0.1}},"capabilities":["a","b"],"inverter_mode":"auto",)"
            R"("pv_power_w":0.100000001,"export_limit_w":3.0e3,"grid_power_w":-0.0)",
       true},
      {"grid power",
       at + R"("grid_power_w":-9000,"export_limit_w":3000,"pv_power_w":0.1,"inverter_mode":"auto",)"
            R"("capabilities":["a","b"],"raw_json":{"z":{"y":0.1,"b":[1,2.50]},"a":1e2})",
       false},
      {"missing value",
       at + R"("grid_power_w":0,"pv_power_w":0.1,"inverter_mode":"auto",)"
            R"("capabilities":["a","b"],"raw_json":{"z":{"y":0.1,"b":[1,2.50]},"a":1e2})",
       false},
      {"capability order",
       at + R"("grid_power_w":0,"export_limit_w":3000,"pv_power_w":0.1,"inverter_mode":"auto",)"
            R"("capabilities":["b","a"],"raw_json":{"z":{"y":0.1,"b":[1,2.50]},"a":1e2})",
       false},
      {"payload",
       at + R"("grid_power_w":0,"export_limit_w":3000,"pv_power_w":0.1,"inverter_mode":"auto",)"
            R"("capabilities":["a","b"],"raw_json":{"z":{"y":0.2,"b":[1,2.50]},"a":1e2})",
       false},
      {"diagnostic",
       at + R"("grid_power_w":0,"export_limit_w":3000,"pv_power_w":0.1,"inverter_mode":"auto",)"
            R"("capabilities":["a","b"],"raw_json":{"z":{"y":0.1,"b":[1,2.50]},"a":1e2},)"
            R"("last_error":{"code":"c","message":"m"})",
       false},
  };
  for (const auto& c : cases) {
    auto r = telemetry(kDevkitKey, site_, c.fields);
    if (c.same) {
      EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
      EXPECT_EQ(r.body, a.body) << c.name;
    } else {
      EXPECT_EQ(r.status, 409) << c.name << ": " << r.body;
      EXPECT_NE(r.body.find(R"("code":"conflict")"), std::string::npos) << c.name << ": " << r.body;
      // The requests name no device, yet the message gives the controller's id: the default device
      // is filled in before the key is compared.
      EXPECT_NE(r.body.find("monitor_id " + m(monitor_) + ", device_id " + m(controller) +
                            " and observed_at 2026-02-01T10:00:00Z"),
                std::string::npos)
          << c.name << ": " << r.body;
    }
  }
  // Nothing of the refused readings was kept: no row, no alert (a grid power of -9000 W over a
  // 0 W limit would raise one).
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings"), 1);
  // Together with the count of 1, the unchanged id shows that the first row is still there and was
  // not replaced by a refused reading.
  EXPECT_EQ(integer("SELECT MAX(id) FROM telemetry_readings"), id);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM alerts"), alerts);
  // The log line may reach the captured output after the HTTP answer, so it is waited for; the
  // check of its level below can then read the output directly.
  EXPECT_TRUE(gateway_->wait_out("telemetry request rejected: conflicting reading site_id=" + m(site_) +
                                 " monitor_id=" + m(monitor_) + " observed_at=2026-02-01T10:00:00Z"))
      << gateway_->out();
  EXPECT_NE(
      gateway_->out().find(" WARN quenvor_crm_gateway::routes::telemetry: telemetry request rejected: conflicting"),
      std::string::npos);

  // Another device of the site is another key: stored.
  const std::int64_t meter =
      integer("INSERT INTO devices (site_id, name, device_type) VALUES (" + m(site_) + ", 'm2', 'meter') RETURNING id");
  // Uses the same observed_at as the readings above, so the device is the only part of the key
  // that differs.
  auto other = telemetry(kDevkitKey, site_, at + R"("device_id":)" + m(meter) + R"(,"grid_power_w":5)");
  EXPECT_EQ(other.status, 201) << other.body;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings"), 2);
}

TEST_F(MonitorE2e, EnrollmentClaimIsRedeemedExactlyOnceAndItsKeyWorks) {
  const std::int64_t user = integer("SELECT MIN(id) FROM users");
  // `expires` is pasted in as an SQL expression, so the database works out the time itself. Only
  // the hash of the code is stored, and the name has blanks around it to show that redeeming trims
  // it.
  auto add_claim = [&](const std::string& code, const std::string& expires) {
    exec(
        "INSERT INTO monitor_enrollment_claims "
        "(site_id, claim_code_hash, monitor_name, created_by_user_id, expires_at) "
        "VALUES (" +
        m(other_site_) + ", '" + quenvor_base::digest::sha256_hex(code) + "', ' Roof ', " + m(user) + ", " + expires +
        ")");
  };
  add_claim("CLAIM-ONE", "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour')");
  add_claim("CLAIM-OLD", "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 second')");

  // The code is sent with leading blanks and a JSON-escaped line break. Its hash matches the
  // stored one only if the gateway trims it before hashing.
  auto redeemed =
      post("/api/v1/enrollment/claim", R"({"claim_code":"  CLAIM-ONE\n","monitor_version":"2.0"})", std::nullopt);
  ASSERT_EQ(redeemed.status, 201) << redeemed.body;
  // The answer carries the new monitor's key in plain text, so it must not be kept by any cache on
  // the way.
  EXPECT_EQ(redeemed.header("cache-control"), "no-store");
  const std::int64_t monitor = integer("SELECT MAX(id) FROM monitors");
  const std::string node = text("SELECT node_id FROM monitors WHERE id = " + m(monitor));
  // Must be an ASSERT: the lines below index characters 14 and 19, which a shorter string would
  // not have. In the 36-character UUID form these hold the version, 7, and the variant, one of 8,
  // 9, a or b.
  ASSERT_EQ(node.size(), 36u);
  EXPECT_EQ(node[14], '7');
  EXPECT_NE(std::string("89ab").find(node[19]), std::string::npos);
  EXPECT_EQ(node.find_first_not_of("0123456789abcdef-"), std::string::npos);
  const auto key_at = redeemed.body.find(R"("api_key":")");
  ASSERT_NE(key_at, std::string::npos);
  // 11 is the length of the text searched for, "api_key":" with its quotes, so the key starts
  // right after it. The comparison of the whole body below confirms the 55, since the closing
  // quote and brace must follow directly.
  const std::string key = redeemed.body.substr(key_at + 11, 55);
  EXPECT_EQ(redeemed.body, R"({"site_id":)" + m(other_site_) + R"(,"monitor_id":)" + m(monitor) + R"(,"node_id":")" +
                               node + R"(","api_key":")" + key + R"("})");
  EXPECT_EQ(
      text("SELECT name || ' ' || status || ' ' || enabled || ' ' || capabilities_json FROM monitors WHERE id = " +
           m(monitor)),
      "Roof unknown 1 []");
  // CLAIM-OLD is still unconsumed, so the condition selects only the claim just redeemed, which
  // must point at the monitor it created.
  EXPECT_EQ(integer("SELECT consumed_monitor_id FROM monitor_enrollment_claims WHERE consumed_at IS NOT NULL"),
            monitor);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_logs WHERE resource_id = '" + m(monitor) + "'"), 1);
  EXPECT_EQ(heartbeat(key, other_site_).status, 200);

  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"claim_code":"CLAIM-ONE"})", 404, "not_found"},  // already consumed
      {R"({"claim_code":"CLAIM-OLD"})", 404, "not_found"},  // expired
      {R"({"claim_code":"nothing"})", 404, "not_found"},
      {R"({"claim_code":"  "})", 400, "invalid_claim_code"},
      {R"({"monitor_version":"1"})", 400, "invalid_request_body"},
  };
  // Consumed, expired and unknown codes get the same 404, so the answer does not reveal which
  // codes once existed. A blank code or a missing field is a 400 instead.
  for (const auto& c : cases) {
    auto a = post("/api/v1/enrollment/claim", c.body, std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_NE(a.body.find(c.code), std::string::npos) << a.body;
  }

  // Redeemed together, one claim still makes one monitor.
  add_claim("CLAIM-RACE", "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour')");
  const std::int64_t before = integer("SELECT COUNT(*) FROM monitors");
  std::atomic<int> created = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (post("/api/v1/enrollment/claim", R"({"claim_code":"CLAIM-RACE"})", std::nullopt).status == 201) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // Also catches a losing request that was refused but left behind a monitor it had already
  // inserted.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM monitors"), before + 1);
  // Done last so that the output covers all the requests above. The prefix matches every code
  // added through add_claim, and `key` is the one handed out by the first redemption.
  for (const auto& out : {gateway_->out(), gateway_->err()}) {
    EXPECT_EQ(out.find("CLAIM-"), std::string::npos);
    EXPECT_EQ(out.find(key), std::string::npos);
  }
}
