// The monitor service on a migrated in-memory database: alert de-duplication windows, the
// liveness thresholds, the heartbeat advice and bounds of monitor-supplied texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../store/plain_cipher.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"

namespace store = quenvor_crm_gateway::store;
namespace monitors = quenvor_crm_gateway::monitors;
namespace qtime = quenvor_base::time;

namespace {

using store_test::PlainCipher;

class MonitorService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sql = store::open_local(":memory:");
    ASSERT_TRUE(sql);
    db_ = store::Database::start(std::move(*sql));
    ASSERT_TRUE(store::init_db(*db_, cipher_, std::nullopt));
    // monitor_ holds the customer's id for a moment, just to build the site insert, and is
    // overwritten with the monitor's id two statements later.
    monitor_ = integer("INSERT INTO customers (name) VALUES ('c') RETURNING id");
    site_ =
        integer("INSERT INTO sites (customer_id, name) VALUES (" + std::to_string(monitor_) + ", 's') RETURNING id");
    monitor_ = integer("INSERT INTO monitors (site_id, api_key_hash) VALUES (" + std::to_string(site_) +
                       ", 'h') RETURNING id");
  }
  // Serves both SELECT and INSERT ... RETURNING. No row, a NULL or a value that is not an integer
  // gives -1, which cannot be mistaken for a count; an error or a missing row also fails the test.
  std::int64_t integer(const std::string& q) {
    auto r = db_->call_sync([&](store::Sql& sql) { return sql.query_row(q); });
    EXPECT_TRUE(r && *r) << q;
    return r && *r ? (*r)->try_integer(0).value_or(-1) : -1;
  }
  // Time and window are passed in, so the tests choose the age of an alert to the second. Leaving
  // out the monitor means the fixture's own.
  store::GwResult<void> queue(std::string_view type, qtime::UtcTime at, std::int64_t window = 900,
                              std::optional<std::int64_t> monitor = std::nullopt) {
    return db_->call_sync([&](store::Sql& sql) {
      return monitors::queue_alert(sql, type, "t", "m", monitor.value_or(monitor_), window, at);
    });
  }

  PlainCipher cipher_;
  std::shared_ptr<store::Database> db_;
  std::int64_t site_ = 0, monitor_ = 0;
  // The extra 250 ms keep the base time off a whole second, so fractional timestamps are stored
  // and compared in these tests.
  const qtime::UtcTime t0_ = qtime::from_unix_seconds(1'750'000'000) + std::chrono::milliseconds(250);
};

}  // namespace

TEST_F(MonitorService, AlertsAreSuppressedWithinTheWindowByWholeSeconds) {
  ASSERT_TRUE(queue("monitor_offline", t0_));
  EXPECT_EQ(
      integer("SELECT COUNT(*) FROM alerts WHERE created_at = updated_at AND severity = 'warning' "
              "AND status = 'pending' AND retry_count = 0 AND mattermost_retry_count = 0 AND email_status = 'pending'"),
      1);
  // The cases build on one another and on the alert at t0_. The window includes its end: 900
  // seconds later is still suppressed with a window of 900. A window of 0 suppresses a repeat in
  // the same second, while one second later a row is added.
  struct Case {
    std::int64_t after_seconds;
    std::int64_t window;
    std::int64_t rows_added;
  } cases[] = {{899, 900, 0}, {900, 900, 0}, {0, 0, 0}, {1, 0, 1}};
  for (const auto& c : cases) {
    // Rows remain from case to case, so the difference is checked and not the total.
    const auto before = integer("SELECT COUNT(*) FROM alerts");
    ASSERT_TRUE(queue("monitor_offline", t0_ + std::chrono::seconds(c.after_seconds), c.window));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM alerts") - before, c.rows_added) << c.after_seconds << "/" << c.window;
  }
  // Sent or failed alerts still count; another type, or a missing monitor, does not.
  ASSERT_TRUE(db_->call_sync([](store::Sql& sql) { return sql.execute("UPDATE alerts SET status = 'sent'"); }));
  // Two calls follow but one row is added. The offline alert is held back by the rows now marked
  // as sent, and the other type has no earlier alert to suppress it.
  const auto before = integer("SELECT COUNT(*) FROM alerts");
  ASSERT_TRUE(queue("monitor_offline", t0_ + std::chrono::seconds(10)));
  ASSERT_TRUE(queue("export_power_violation", t0_ + std::chrono::seconds(10)));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM alerts") - before, 1);
  EXPECT_EQ(
      integer("SELECT COUNT(*) FROM alerts WHERE alert_type = 'export_power_violation' AND severity = 'critical'"), 1);
  // An unknown monitor is reported as kNotFound and is not treated as a suppressed alert, which
  // would have returned success.
  auto missing = queue("monitor_offline", t0_, 900, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), store::GatewayError::Kind::kNotFound);
}

TEST_F(MonitorService, SweepThresholdsAreExclusiveAndAnInvalidConfigurationChangesNothing) {
  // Pairs on both sides of each limit: 120 seconds of silence is still online and 121 is stale,
  // 300 is still stale and 301 is offline. A monitor must exceed a limit to change status.
  struct Case {
    std::int64_t silent_seconds;
    std::string status;
  } cases[] = {{120, "online"}, {121, "stale"}, {300, "stale"}, {301, "offline"}};
  for (const auto& c : cases) {
    // Written in milliseconds so that the 250 ms of t0_ are kept and the silence is a whole number
    // of seconds. The update also sets the status back to online, which makes the cases
    // independent of each other.
    const std::string seen = qtime::format_db_utc_millis(t0_ - std::chrono::seconds(c.silent_seconds));
    ASSERT_TRUE(db_->call_sync([&](store::Sql& sql) {
      return sql.execute("UPDATE monitors SET status = 'online', last_seen_at = ?1", store::args(seen));
    }));
    ASSERT_TRUE(
        db_->call_sync([&](store::Sql& sql) { return monitors::sweep_liveness(sql, monitors::kLifecycle, t0_); }));
    auto status = db_->call_sync([](store::Sql& sql) { return sql.query_row("SELECT status FROM monitors"); });
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->try_text(0), c.status) << c.silent_seconds;
  }
  // The first two values are equal, 300 and 300, and the sweep refuses this with an error instead
  // of choosing a status.
  auto bad = db_->call_sync([&](store::Sql& sql) {
    return monitors::sweep_liveness(sql, monitors::MonitorLifecycleConfig{300, 300, 900}, t0_);
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid monitor lifecycle configuration");
}

TEST_F(MonitorService, HeartbeatStoresTheLargestUptimeAsTheColumnMaximum) {
  // The database holds the hash of the key, so the heartbeat below can present the plain "k" and
  // be matched to this monitor.
  ASSERT_TRUE(db_->call_sync([&](store::Sql& sql) {
    return sql.execute("UPDATE monitors SET api_key_hash = ?1", store::args(monitors::monitor_token_hash("k")));
  }));
  monitors::monitoring::HeartbeatRequest hb;
  hb.site_id = site_;
  hb.monitor_version = "1";
  // This is 2^64 - 1. SQLite integers are signed 64-bit, so the value is stored as 2^63 - 1; a
  // plain cast would have made it -1.
  hb.uptime_seconds = 18446744073709551615ull;
  auto r = db_->call_sync(
      [&](store::Sql& sql) { return monitors::process_heartbeat(sql, "k", hb, monitors::kLifecycle, t0_); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refusal, monitors::Refusal::kNone);
  EXPECT_EQ(integer("SELECT uptime_seconds FROM monitor_heartbeats"), 9223372036854775807);
  // The key with a trailing space is another key.
  auto other = db_->call_sync(
      [&](store::Sql& sql) { return monitors::process_heartbeat(sql, "k ", hb, monitors::kLifecycle, t0_); });
  // Bad credentials are not an error of the call. The result holds a value, and its refusal field
  // says why the heartbeat was turned down, so callers have to check both.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->refusal, monitors::Refusal::kInvalidCredentials);
}

TEST(MonitorTexts, HeartbeatAdviceKeysAndDiagnosticBounds) {
  // Numbers below 15 are raised to 15, and a leading plus is accepted. An unset, empty,
  // non-numeric or negative value gives the default of 30, as does 2^64, which no longer fits in
  // 64 bits.
  struct Case {
    const char* value;
    std::uint64_t advice;
  } cases[] = {{nullptr, 30}, {"10", 15},  {"15", 15},
               {"45", 45},    {"+45", 45}, {"", 30},
               {"abc", 30},   {"-5", 30},  {"18446744073709551616", 30}};
  for (const auto& c : cases) {
    if (c.value) setenv("HEARTBEAT_INTERVAL_SECS", c.value, 1);
    else unsetenv("HEARTBEAT_INTERVAL_SECS");
    EXPECT_EQ(monitors::heartbeat_interval_advice(), c.advice) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run in it.
  unsetenv("HEARTBEAT_INTERVAL_SECS");

  const auto a = monitors::generate_monitor_api_key();
  // A prefix of 12 characters is followed by 43 from the URL-safe base64 alphabet, without
  // padding. The check below skips the prefix and looks at the rest.
  EXPECT_EQ(a.size(), 55u);
  EXPECT_NE(a, monitors::generate_monitor_api_key());
  EXPECT_EQ(a.substr(12).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // A message of multi-byte characters is cut on a character boundary; the code keeps one line.
  std::string message;
  // 1500 characters of two bytes each make 3000 bytes, enough to exceed the maximum length.
  for (int i = 0; i < 1500; ++i) message += "\xC3\xA9";
  const auto d = monitors::bounded_diagnostic({"a\r\nb\tc", message});
  // Carriage return, line feed and tab each become one space, hence two spaces between a and b.
  EXPECT_EQ(d.code, "a  b c");
  EXPECT_EQ(d.message.size(), monitors::kDiagnosticMessageMax);
  EXPECT_EQ(d.message, message.substr(0, monitors::kDiagnosticMessageMax));
  // The leading "x" moves the two-byte characters to odd offsets, so a cut at the maximum would
  // split one. The whole character is dropped instead, leaving the text one byte short of the
  // maximum.
  const auto odd = monitors::bounded_diagnostic({"c", "x" + message});
  EXPECT_EQ(odd.message.size(), monitors::kDiagnosticMessageMax - 1);
}
