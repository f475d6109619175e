// Retention and aggregation on a real (in-memory) fleet database: incremental passes give the
// aggregates of a full recomputation, prunes run in batches of 10,000.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quenvor_base/log.hpp"
#include "quenvor_crm_gateway/alerts/retention.hpp"
#include "quenvor_crm_gateway/store/schema.hpp"

namespace alerts = quenvor_crm_gateway::alerts;
namespace store = quenvor_crm_gateway::store;

namespace {

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_local(":memory:");
    ASSERT_TRUE(opened);
    sql_ = std::move(*opened);
    ASSERT_TRUE(store::apply_baseline_schema(*sql_));
    exec("INSERT INTO customers (id, name) VALUES (1, 'c')");
    exec("INSERT INTO sites (id, customer_id, name) VALUES (1, 1, 'a'), (2, 1, 'b')");
    exec("INSERT INTO devices (id, site_id, name, device_type) VALUES (7, 1, 'inv', 'inverter')");
  }
  void exec(const std::string& s, const store::Args& a = {}) { ASSERT_TRUE(sql_->execute(s, a)) << s; }

  // `count` readings at random times of the day `day`, with some metrics missing.
  void add_readings(int count, const std::string& day, std::uint32_t seed) {
    std::mt19937 rng(seed);
    exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      const int ms = static_cast<int>(rng() % 86'400'000);
      char at[40];
      std::snprintf(at, sizeof at, "%sT%02d:%02d:%02d.%03dZ", day.c_str(), ms / 3'600'000, ms / 60'000 % 60,
                    ms / 1000 % 60, ms % 1000);
      const std::int64_t site = 1 + static_cast<std::int64_t>(rng() % 2);
      std::optional<std::int64_t> device;
      if (site == 1 && rng() % 2) device = 7;
      std::optional<double> pv;
      if (rng() % 3) pv = static_cast<double>(rng() % 5000) / 7.0;
      exec("INSERT INTO telemetry_readings (site_id, device_id, observed_at, battery_soc_percent, grid_power_w, "
           "pv_power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
           store::args(site, device, std::string(at), static_cast<double>(rng() % 100), -2000.0 + rng() % 4000, pv));
    }
    exec("COMMIT");
  }

  // Both aggregate tables without their ids, reals to 9 significant digits.
  std::string snapshot() {
    std::string out;
    for (std::string table : {"telemetry_5m_aggregates", "telemetry_daily_aggregates"}) {
      const std::string b = table == "telemetry_5m_aggregates" ? "bucket_start" : "bucket_day";
      auto rows = sql_->query("SELECT " + b + ", site_id, IFNULL(device_id, -1), IFNULL(monitor_id, -1), sample_count, "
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
  std::int64_t count(const std::string& q) {
    auto rows = sql_->query(q);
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
  exec("INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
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
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO monitor_heartbeats (monitor_id, site_id, monitor_version, uptime_seconds, received_at) "
       "SELECT 3, 1, '0.1', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days') FROM n");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
       "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) "
       "SELECT 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-91 days', '-' || (i % 600) || ' seconds'), i FROM n");
  // Around the telemetry cutoff: one reading just older, one just younger.
  exec("INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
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
