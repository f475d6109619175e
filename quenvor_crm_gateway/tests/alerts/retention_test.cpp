// Retention and aggregation on a real (in-memory) fleet database: incremental passes give the
// aggregates of a full recomputation, prunes run in batches of 10,000.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "../store/store_fixture.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_crm_gateway/alerts/retention.hpp"
#include "quenvor_crm_gateway/store/schema.hpp"

namespace alerts = quenvor_crm_gateway::alerts;
namespace store = quenvor_crm_gateway::store;

namespace {

class Retention : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = store::open_local(":memory:");
    ASSERT_TRUE(opened);
    sql_ = std::move(*opened);
    ASSERT_TRUE(store::apply_baseline_schema(*sql_));
    exec("INSERT INTO customers (id, name) VALUES (1, 'c')");
    exec("INSERT INTO sites (id, customer_id, name) VALUES (1, 1, 'a'), (2, 1, 'b')");
    exec("INSERT INTO devices (id, site_id, name, device_type) VALUES (7, 1, 'inv', 'inverter')");
  }
  void exec(const std::string& s, const store::Args& a = {}) { exec_on(*sql_, s, a); }
  static void exec_on(store::Sql& sql, const std::string& s, const store::Args& a = {}) {
    ASSERT_TRUE(sql.execute(s, a)) << s;
  }

  // `count` readings at random times of the day `day` (or of `span_ms` from `from_ms` into it),
  // with some metrics missing.
  void add_readings(int count, const std::string& day, std::uint32_t seed, int from_ms = 0, int span_ms = 86'400'000) {
    add_readings_on(*sql_, count, day, seed, from_ms, span_ms);
  }
  static void add_readings_on(store::Sql& sql, int count, const std::string& day, std::uint32_t seed, int from_ms = 0,
                              int span_ms = 86'400'000) {
    std::mt19937 rng(seed);
    auto exec = [&](const std::string& s, const store::Args& a = {}) { exec_on(sql, s, a); };
    exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      const int ms = from_ms + static_cast<int>(rng() % static_cast<std::uint32_t>(span_ms));
      char at[40];
      std::snprintf(at, sizeof at, "%sT%02d:%02d:%02d.%03dZ", day.c_str(), ms / 3'600'000, ms / 60'000 % 60,
                    ms / 1000 % 60, ms % 1000);
      const std::int64_t site = 1 + static_cast<std::int64_t>(rng() % 2);
      std::optional<std::int64_t> device;
      if (site == 1 && rng() % 2) device = 7;
      std::optional<double> pv;
      if (rng() % 3) pv = static_cast<double>(rng() % 5000) / 7.0;
      exec(
          "INSERT INTO telemetry_readings (site_id, device_id, observed_at, battery_soc_percent, grid_power_w, "
          "pv_power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          store::args(site, device, std::string(at), static_cast<double>(rng() % 100), -2000.0 + rng() % 4000, pv));
    }
    exec("COMMIT");
  }

  // Both aggregate tables without their ids, reals to 9 significant digits.
  std::string snapshot() { return snapshot_of(*sql_); }
  static std::string snapshot_of(store::Sql& sql) {
    std::string out;
    for (std::string table : {"telemetry_5m_aggregates", "telemetry_daily_aggregates"}) {
      const std::string b = table == "telemetry_5m_aggregates" ? "bucket_start" : "bucket_day";
      auto rows = sql.query("SELECT " + b +
                            ", site_id, IFNULL(device_id, -1), IFNULL(monitor_id, -1), sample_count, "
                            "first_observed_at, last_observed_at, avg_battery_soc_percent, avg_export_limit_w, "
                            "avg_grid_power_w, avg_export_control_margin_w, avg_pv_power_w, avg_house_load_w FROM " +
                            table + " ORDER BY 1, 2, 3, 4");
      EXPECT_TRUE(rows);
      for (const auto& r : *rows) {
        for (std::size_t i = 0; i < r.size(); ++i) {
          if (r.is_null(i)) {
            out += "null";
          } else if (auto t = r.try_text(i)) {
            out += *t;
          } else if (i >= 7) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.9g", r.try_real(i).value_or(NAN));
            out += buf;
          } else {
            out += std::to_string(r.try_integer(i).value_or(-99));
          }
          out += '|';
        }
        out += '\n';
      }
      out += "--\n";
    }
    return out;
  }
  std::int64_t count(const std::string& q) { return count_on(*sql_, q); }
  static std::int64_t count_on(store::Sql& sql, const std::string& q) {
    auto rows = sql.query(q);
    EXPECT_TRUE(rows && !rows->empty()) << q;
    return rows && !rows->empty() ? rows->front().try_integer(0).value_or(-1) : -1;
  }

  std::unique_ptr<store::Sql> sql_;
};

}  // namespace

TEST_F(Retention, IncrementalPassesGiveTheAggregatesOfAFullRecomputation) {
  const alerts::RetentionDays keep{100000, 100000, 100000};
  alerts::RetentionProgress progress;
  add_readings(3000, "2026-03-01", 1);
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));
  // New readings in new buckets, in buckets already aggregated, and late ones for an old day.
  add_readings(500, "2026-03-02", 2);
  add_readings(400, "2026-03-01", 3);
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));  // nothing new
  add_readings(50, "2026-03-01", 4);
  exec("INSERT INTO telemetry_readings (site_id, observed_at) VALUES (1, 'not a time')");
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));
  const std::string incremental = snapshot();
  ASSERT_TRUE(alerts::materialize_all_aggregates(*sql_));
  EXPECT_EQ(incremental, snapshot());
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), 3950);
}

TEST_F(Retention, BucketsDaysAndWeightedMeans) {
  const alerts::RetentionDays keep{100000, 100000, 100000};
  alerts::RetentionProgress progress;
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));  // first pass: empty tables
  exec(
      "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
      "(1, '2026-03-01T10:04:59.999Z', 10), (1, '2026-03-01T10:00:00.000Z', 10), "
      "(1, '2026-03-01T10:05:00.000Z', 20), (1, '2026-03-01T10:06:00.000Z', 20), (1, '2026-03-01T10:07:00.000Z', 20), "
      "(1, '2026-03-01T10:08:00.000Z', 20), (1, '2026-03-01T10:09:00.000Z', 20), (1, '2026-03-01T10:09:30.000Z', 20), "
      "(1, '2026-03-01T10:09:40.000Z', NULL), (1, '2026-03-01T23:59:59.000Z', NULL)");
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));
  auto rows = sql_->query("SELECT bucket_start, sample_count, avg_pv_power_w FROM telemetry_5m_aggregates ORDER BY 1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].try_text(0), "2026-03-01T10:00:00Z");
  EXPECT_EQ((*rows)[0].try_integer(1), 2);
  EXPECT_EQ((*rows)[1].try_text(0), "2026-03-01T10:05:00Z");
  EXPECT_EQ((*rows)[1].try_integer(1), 7);
  EXPECT_EQ((*rows)[1].try_real(2), 20.0);
  EXPECT_EQ((*rows)[2].try_text(0), "2026-03-01T23:55:00Z");
  EXPECT_TRUE((*rows)[2].is_null(2));
  auto day = sql_->query("SELECT bucket_day, sample_count, avg_pv_power_w FROM telemetry_daily_aggregates");
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].try_text(0), "2026-03-01T00:00:00Z");
  EXPECT_EQ((*day)[0].try_integer(1), 10);
  // (2 x 10 + 7 x 20) / 9: the NULL-mean bucket has no weight, the reading without a value
  // counts in its bucket's sample count.
  EXPECT_NEAR((*day)[0].try_real(2).value_or(0), 160.0 / 9.0, 1e-9);
}

TEST_F(Retention, OldRowsArePrunedInBatchesAndStraddlingBucketsFollowTheRemainingRows) {
  std::vector<std::string> logged;
  ASSERT_TRUE(quenvor_base::log::set_filter("info"));
  quenvor_base::log::set_sink_for_tests([&](std::string_view line) { logged.emplace_back(line); });
  exec("INSERT INTO monitors (id, site_id, name, api_key_hash) VALUES (3, 1, 'm', 'h')");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO monitor_heartbeats (monitor_id, site_id, monitor_version, uptime_seconds, received_at) "
      "SELECT 3, 1, '0.1', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days') FROM n");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
      "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) "
      "SELECT 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-91 days', '-' || (i % 600) || ' seconds'), i FROM n");
  // Around the telemetry cutoff: one reading just older, one just younger.
  exec(
      "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
      "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-90 days', '-1 seconds'), 1), "
      "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-90 days', '+20 seconds'), 3), "
      "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days'), 5)");
  const alerts::RetentionDays days{30, 90, 365};
  alerts::RetentionProgress progress;
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, days, progress));
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_heartbeats"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings"), 2);
  // Their aggregates stay as last computed.
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_5m_aggregates WHERE site_id = 1"), 25000);
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, days, progress));
  const std::string incremental = snapshot();
  ASSERT_TRUE(alerts::materialize_all_aggregates(*sql_));
  EXPECT_EQ(incremental, snapshot());
  quenvor_base::log::set_sink_for_tests(nullptr);
  auto has = [&](std::string_view message, std::string_view deleted) {
    for (const auto& l : logged) {
      if (l.find(message) != std::string::npos && l.find(deleted) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Pruned old monitor heartbeats", "10000"));
  EXPECT_TRUE(has("Pruned old raw telemetry", "25001"));
  EXPECT_FALSE(has("Pruned old 5-minute aggregates", ""));
  // Daily aggregates are never pruned.
  EXPECT_GE(count("SELECT COUNT(*) FROM telemetry_daily_aggregates WHERE site_id = 1"), 1);
}

namespace {

std::string text_of(store::Sql& sql, const std::string& q) {
  auto rows = sql.query(q);
  EXPECT_TRUE(rows && !rows->empty()) << q;
  return rows && !rows->empty() ? rows->front().try_text(0).value_or("") : "";
}

constexpr int kTenOClock = 36'000'000;
constexpr int kFiveMinutes = 300'000;

}  // namespace

// After each pass's aggregation the tables equal a full recomputation over the readings stored
// at that moment (done on a copy), although the passes add to rows: a slot that fills up over
// several passes, late readings for an older day, late readings a little inside the telemetry
// retention and ones already past it (aggregated, then pruned by the same pass).
TEST_F(Retention, ABucketFilledOverSeveralPassesWithLateAndPrunedReadingsMatchesAFullRecomputation) {
  const alerts::RetentionDays days{30, 30, 365};
  alerts::RetentionProgress progress;
  quenvor_test::TempDir dir;
  auto full_on_copy = [&] {
    const std::string copy = (dir / "copy.db").string();
    std::filesystem::remove(copy);
    exec("VACUUM INTO ?1", store::args(copy));
    auto opened = store::open_local(copy);
    EXPECT_TRUE(opened && alerts::materialize_all_aggregates(**opened));
    return opened ? snapshot_of(**opened) : std::string();
  };
  auto pass = [&] {
    for (int step = 0; step < alerts::kRetentionSteps; ++step) {
      ASSERT_TRUE(alerts::run_retention_step(*sql_, step, days, progress)) << step;
      if (step == 1) { EXPECT_EQ(snapshot(), full_on_copy()); }
    }
  };
  const std::string recent = text_of(*sql_, "SELECT date('now', '-2 days')");
  const std::string older = text_of(*sql_, "SELECT date('now', '-5 days')");
  // Whole hours, so that each pass's late readings fall into the same slot.
  const std::string inside = text_of(*sql_, "SELECT strftime('%Y-%m-%dT%H:00:20Z', 'now', '-29 days', '-20 hours')");
  const std::string past = text_of(*sql_, "SELECT strftime('%Y-%m-%dT%H:00:20Z', 'now', '-30 days', '-1 hours')");
  add_readings(300, recent, 1, kTenOClock, kFiveMinutes);
  pass();
  for (int n = 0; n < 6; ++n) {
    add_readings(200, recent, 10 + n, kTenOClock, kFiveMinutes);  // the same slot fills up
    add_readings(3, older, 20 + n, kTenOClock, 3 * kFiveMinutes);
    exec(
        "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
        "(1, strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+' || ?3 || ' seconds'), ?3), "
        "(2, strftime('%Y-%m-%dT%H:%M:%fZ', ?2, '+' || ?3 || ' seconds'), ?3)",
        store::args(inside, past, n * 7));
    pass();
  }
  EXPECT_EQ(
      count("SELECT SUM(sample_count) FROM telemetry_5m_aggregates WHERE bucket_start = '" + recent + "T10:00:00Z'"),
      1500);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM telemetry_readings WHERE site_id = 2 AND observed_at < date('now', '-29 days')"), 0);
  EXPECT_EQ(count("SELECT sample_count FROM telemetry_5m_aggregates WHERE site_id = 2 AND bucket_start = '" +
                  past.substr(0, 16) + ":00Z'"),
            1);
}

// A row that an older gateway wrote (no merge columns) is recomputed from its readings when new
// ones arrive; a row with them has the new readings added without its bucket being read again.
// The raw reading deleted behind the pass's back (only the prune deletes readings in service)
// tells the two apart.
TEST_F(Retention, NewReadingsAreAddedToRowsThatCanTakeThemOthersAreRecomputed) {
  const alerts::RetentionDays keep{100000, 100000, 100000};
  struct Case {
    bool older_writer;
    std::int64_t sample_count;
  };
  for (const Case c : {Case{false, 5}, Case{true, 4}}) {
    SCOPED_TRACE(c.older_writer);
    exec("DELETE FROM telemetry_readings");
    exec("DELETE FROM telemetry_5m_aggregates");
    alerts::RetentionProgress progress;
    exec(
        "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES (1, '2026-03-01T10:00:01Z', 1), "
        "(1, '2026-03-01T10:01:00Z', 2), (1, '2026-03-01T10:02:00Z', NULL), (1, '2026-03-01T10:03:00Z', 4)");
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));
    if (c.older_writer) {
      exec(
          "UPDATE telemetry_5m_aggregates SET last_reading_id = NULL, count_battery_soc_percent = NULL, "
          "count_export_limit_w = NULL, count_grid_power_w = NULL, count_export_control_margin_w = NULL, "
          "count_pv_power_w = NULL, count_house_load_w = NULL");
    }
    exec("DELETE FROM telemetry_readings WHERE observed_at = '2026-03-01T10:01:00Z'");
    exec("INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES (1, '2026-03-01T10:04:00Z', 9)");
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, progress));
    auto row = sql_->query_row(
        "SELECT sample_count, avg_pv_power_w, last_observed_at, count_pv_power_w, "
        "last_reading_id = (SELECT MAX(id) FROM telemetry_readings) FROM telemetry_5m_aggregates");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->try_integer(0), c.sample_count);
    EXPECT_NEAR((*row)->try_real(1).value_or(0), c.older_writer ? 14.0 / 3.0 : 16.0 / 4.0, 1e-12);
    EXPECT_EQ((*row)->try_text(2), "2026-03-01T10:04:00Z");
    EXPECT_EQ((*row)->try_integer(3), c.older_writer ? 3 : 4);
    EXPECT_EQ((*row)->try_integer(4), 1);
  }
}

TEST(RetentionUpgrade, AnOlderFiveMinuteTableGainsTheMergeColumnsAndKeepsItsRows) {
  auto opened = store::open_local(":memory:");
  ASSERT_TRUE(opened);
  store::Sql& sql = **opened;
  ASSERT_TRUE(sql.execute_batch(
      "CREATE TABLE telemetry_5m_aggregates (id INTEGER PRIMARY KEY AUTOINCREMENT, bucket_start TEXT NOT NULL, "
      "site_id INTEGER NOT NULL, device_id INTEGER, monitor_id INTEGER, sample_count INTEGER NOT NULL, "
      "first_observed_at TEXT NOT NULL, last_observed_at TEXT NOT NULL, avg_battery_soc_percent REAL, "
      "avg_export_limit_w REAL, avg_grid_power_w REAL, avg_export_control_margin_w REAL, avg_pv_power_w REAL, "
      "avg_house_load_w REAL);"
      "INSERT INTO telemetry_5m_aggregates (bucket_start, site_id, sample_count, first_observed_at, last_observed_at, "
      "avg_pv_power_w) VALUES ('2026-03-01T10:00:00Z', 1, 2, '2026-03-01T10:00:01Z', '2026-03-01T10:03:00Z', 2.5);"));
  ASSERT_TRUE(store::apply_baseline_schema(sql));
  ASSERT_TRUE(store::apply_baseline_schema(sql));  // repeatable
  auto row = sql.query_row(
      "SELECT sample_count, avg_pv_power_w, last_observed_at, last_reading_id IS NULL, "
      "count_pv_power_w IS NULL, count_house_load_w IS NULL FROM telemetry_5m_aggregates");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->try_integer(0), 2);
  EXPECT_EQ((*row)->try_real(1), 2.5);
  EXPECT_EQ((*row)->try_text(2), "2026-03-01T10:03:00Z");
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ((*row)->try_integer(i), 1) << i;
}

// A checkpoint asked for inside a transaction that has read (SQLite refuses it: "database
// table is locked") is left to the next pass; the pass does not fail.
TEST(RetentionCheckpoint, ACheckpointThatCannotRunNowIsNoFailure) {
  quenvor_test::TempDir dir;
  auto opened = store::open_local((dir / "fleet.db").string());
  ASSERT_TRUE(opened);
  store::Sql& sql = **opened;
  ASSERT_TRUE(store::apply_baseline_schema(sql));
  alerts::RetentionProgress progress;
  ASSERT_TRUE(sql.execute_batch("BEGIN; SELECT COUNT(*) FROM sites;"));
  EXPECT_TRUE(alerts::run_retention_step(sql, alerts::kCheckpointStep, {}, progress));
  ASSERT_TRUE(sql.execute_batch("COMMIT"));
  EXPECT_TRUE(alerts::run_retention_step(sql, alerts::kCheckpointStep, {}, progress));
}

// Two gateways on one database, each with its own pass progress: readings written through
// either are counted once, whichever gateway's pass meets them first, also after a restart. The
// second gateway reaches the file through the remote protocol (a separate process) or through a
// connection of its own.
class RetentionShared : public testing::TestWithParam<store_test::Where> {};

TEST_P(RetentionShared, TwoGatewaysOnOneDatabaseCountEachReadingOnce) {
  store_test::Place place(GetParam());
  auto opened = store::open_local(place.file());
  ASSERT_TRUE(opened);
  store::Sql& a = **opened;
  ASSERT_TRUE(store::apply_baseline_schema(a));
  ASSERT_TRUE(
      a.execute_batch("INSERT INTO customers (id, name) VALUES (1, 'c');"
                      "INSERT INTO sites (id, customer_id, name) VALUES (1, 1, 'a'), (2, 1, 'b');"
                      "INSERT INTO devices (id, site_id, name, device_type) VALUES (7, 1, 'inv', 'inverter');"));
  auto b_conn = place.open();
  store::Sql& b = *b_conn;
  const alerts::RetentionDays keep{100000, 100000, 100000};
  alerts::RetentionProgress pa, pb;
  int written = 0;
  auto add = [&](store::Sql& via, int n, std::uint32_t seed) {
    // Three slots of one hour, so that most passes add to rows that exist.
    Retention::add_readings_on(via, n, "2026-03-01", seed, kTenOClock, 3 * kFiveMinutes);
    written += n;
  };
  add(a, 400, 1);
  ASSERT_TRUE(alerts::refresh_db_retention(a, keep, pa));
  add(b, 300, 2);
  ASSERT_TRUE(alerts::refresh_db_retention(b, keep, pb));  // its first pass: everything
  add(a, 200, 3);
  ASSERT_TRUE(alerts::refresh_db_retention(b, keep, pb));
  ASSERT_TRUE(alerts::refresh_db_retention(a, keep, pa));  // meets 500 readings, 200 of them already in
  add(b, 100, 4);
  ASSERT_TRUE(alerts::refresh_db_retention(a, keep, pa));
  add(a, 50, 5);
  ASSERT_TRUE(alerts::refresh_db_retention(b, keep, pb));
  ASSERT_TRUE(alerts::refresh_db_retention(a, keep, pa));
  alerts::RetentionProgress restarted;  // gateway A starts again
  add(b, 30, 6);
  ASSERT_TRUE(alerts::refresh_db_retention(a, keep, restarted));
  add(a, 20, 7);
  ASSERT_TRUE(alerts::refresh_db_retention(b, keep, pb));
  ASSERT_TRUE(alerts::refresh_db_retention(a, keep, restarted));
  EXPECT_EQ(Retention::count_on(a, "SELECT SUM(sample_count) FROM telemetry_5m_aggregates"), written);
  EXPECT_EQ(Retention::count_on(a, "SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), written);
  const std::string incremental = Retention::snapshot_of(a);
  ASSERT_TRUE(alerts::materialize_all_aggregates(a));
  EXPECT_EQ(incremental, Retention::snapshot_of(a));
}

INSTANTIATE_TEST_SUITE_P(Backends, RetentionShared,
                         testing::Values(store_test::Where::kFile, store_test::Where::kRemote), store_test::where_name);
