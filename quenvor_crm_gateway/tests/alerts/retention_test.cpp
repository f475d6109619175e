// Retention and aggregation on a real (in-memory) fleet database: incremental passes give the
// aggregates of a full recomputation, prunes run in batches of 10,000.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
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

constexpr int kTenOClock = 36'000'000;
constexpr int kFiveMinutes = 300'000;

// SQLite's 'now' held at a chosen instant for the connections opened while a `FixedNow` lives
// (through a default file system that is the real one with another clock), so that a test whose
// rows lie relative to 'now' runs alike at every time of day; once it is gone they have the real
// clock again. Not thread-safe: one at a time.
class FixedNow {
 public:
  // `unix_ms`: milliseconds since 1970 in UTC.
  explicit FixedNow(std::int64_t unix_ms) {
    static sqlite3_vfs fixed = [] {
      sqlite3_vfs v = *real();
      v.zName = "quenvor-fixed-now";
      v.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* now) {
        const std::int64_t ms = fixed_ms_.load();
        if (ms == kReal) return real()->xCurrentTimeInt64(real(), now);
        *now = kJulianDayOfUnixEpochMs + ms;
        return SQLITE_OK;
      };
      return v;
    }();
    fixed_ms_ = unix_ms;
    sqlite3_vfs_register(&fixed, 1);
  }
  ~FixedNow() {
    fixed_ms_ = kReal;
    sqlite3_vfs_register(real(), 1);
  }
  FixedNow(const FixedNow&) = delete;
  FixedNow& operator=(const FixedNow&) = delete;

 private:
  static sqlite3_vfs* real() {
    static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
  }
  static constexpr sqlite3_int64 kJulianDayOfUnixEpochMs = 210'866'760'000'000;
  static constexpr std::int64_t kReal = INT64_MIN;
  static inline std::atomic<std::int64_t> fixed_ms_{kReal};
};

// 2026-12-19 (a Saturday) at `h`:`m`:`s` UTC, in unix milliseconds.
constexpr std::int64_t on_the_day(int h, int m, int s = 0) {
  return (20'806LL * 86'400 + h * 3'600LL + m * 60LL + s) * 1000;
}

std::string text_of(store::Sql& sql, const std::string& q) {
  auto rows = sql.query(q);
  EXPECT_TRUE(rows && !rows->empty()) << q;
  return rows && !rows->empty() ? rows->front().try_text(0).value_or("") : "";
}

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
    // Every reading ever stored, for the whole recomputation the passes are checked against.
    exec("CREATE TABLE all_readings AS SELECT * FROM telemetry_readings WHERE 0");
    exec(
        "CREATE TRIGGER keep_all_readings AFTER INSERT ON telemetry_readings BEGIN "
        "INSERT INTO all_readings SELECT * FROM telemetry_readings WHERE id = NEW.id; END");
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

  // Both aggregate tables without their ids, reals to 9 significant digits and within 1e-9 of zero as zero.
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
            // A mean that cancels to about zero is rounding noise whichever way it was summed.
            const double v = r.try_real(i).value_or(NAN);
            std::snprintf(buf, sizeof buf, "%.9g", std::abs(v) < 1e-9 ? 0.0 : v);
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
  std::string whole_on_copy(const std::filesystem::path& dir);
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
  add_readings(3000, "2026-03-01", 1);
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
  // New readings in new buckets, in buckets already aggregated, and late ones for an old day.
  add_readings(500, "2026-03-02", 2);
  add_readings(400, "2026-03-01", 3);
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));  // nothing new
  add_readings(50, "2026-03-01", 4);
  exec("INSERT INTO telemetry_readings (site_id, observed_at) VALUES (1, 'not a time')");
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
  const std::string incremental = snapshot();
  ASSERT_TRUE(alerts::materialize_all_aggregates(*sql_));
  EXPECT_EQ(incremental, snapshot());
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), 3950);
}

// A pass of many small slices, with something happening between two of its slices, leaves the
// aggregates of a whole recomputation over the readings then stored (readings that came during the
// pass are taken up by the next one). The readings: random ones over a recent day, times with
// another UTC offset, with a blank for the T and unreadable ones, readings near the telemetry
// cutoff and past it, and a site that may go.
TEST_F(Retention, SlicedPassesMatchAWholeRecomputationWhateverHappensBetweenSlices) {
  enum class Between { kNothing, kReadingsArrive, kSiteDeleted, kAnotherGatewaysPass, kRestart };
  struct Case {
    const char* name;
    Between between;
  };
  const Case cases[] = {{"nothing", Between::kNothing},
                        {"readings arrive", Between::kReadingsArrive},
                        {"site deleted", Between::kSiteDeleted},
                        {"another gateway's pass", Between::kAnotherGatewaysPass},
                        {"restart", Between::kRestart}};
  const alerts::RetentionDays days{30, 30, 365};
  const alerts::RetentionSlices small{23, 9, 3, 4};
  quenvor_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("INSERT INTO sites (id, customer_id, name) VALUES (3, 1, 'gone')");
    const std::string recent = text_of(*sql_, "SELECT date('now', '-2 days')");
    add_readings(300, recent, 1);
    exec(
        "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
        "(1, strftime('%Y-%m-%dT%H:%M:%S+02:00', ?1, '+12 hours'), 1), "
        "(1, strftime('%Y-%m-%dT%H:%M:%S.123+00:00', ?1, '+10 hours', '+20 seconds'), 2), "
        "(2, strftime('%Y-%m-%d %H:%M:%S', ?1, '+10 hours', '+40 seconds'), 3), (2, 'not a time', 4), "
        "(3, strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+10 hours'), 5), (3, strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '+11 hours'), 6), "
        "(1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days'), 7), "
        "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days', '-1 seconds'), 8), "
        "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days', '+20 seconds'), 9), "
        "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days', '-12 hours'), 10)",
        store::args(recent));
    add_readings(200, recent, 2);
    auto pass = std::make_unique<alerts::RetentionPass>(days, small);
    int slices = 0;
    for (bool more = true; more && slices < 10000; ++slices) {
      if (slices == 8) {
        switch (c.between) {
          case Between::kNothing: break;
          case Between::kReadingsArrive:
            add_readings(120, recent, 3);
            add_readings(40, text_of(*sql_, "SELECT date('now', '-1 days')"), 4);
            break;
          case Between::kSiteDeleted: exec("DELETE FROM sites WHERE id = 3"); break;
          case Between::kAnotherGatewaysPass: ASSERT_TRUE(alerts::refresh_db_retention(*sql_, days, small)); break;
          case Between::kRestart: pass = std::make_unique<alerts::RetentionPass>(days, small); break;
        }
      }
      auto r = pass->run_slice(*sql_);
      ASSERT_TRUE(r);
      more = *r;
    }
    EXPECT_GT(slices, 9);  // it happened mid-pass
    alerts::RetentionPass next(days, small);
    for (int i = 0; i < 10000 && !next.aggregated(); ++i) ASSERT_TRUE(next.run_slice(*sql_));
    EXPECT_EQ(snapshot(), whole_on_copy(dir.path()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings WHERE observed_at < date('now', '-30 days')"), 0);
  }
}

// A database whose 5-minute rows a gateway wrote that kept its progress in memory: the first pass
// goes on from the newest reading the rows hold (read a few rows a slice), so rows of buckets
// without new readings are left alone. Rows from before the merge columns give nothing to go on
// from: every bucket is aggregated again.
TEST_F(Retention, AStartOnRowsWithoutStoredProgressGoesOnFromTheNewestReadingTheyHold) {
  const alerts::RetentionDays keep{100000, 100000, 100000};
  for (const bool older_writer : {false, true}) {
    SCOPED_TRACE(older_writer);
    SetUp();
    add_readings(400, "2026-03-01", 1);
    ASSERT_TRUE(alerts::materialize_all_aggregates(*sql_));  // what the first pass used to be
    if (older_writer) exec("UPDATE telemetry_5m_aggregates SET last_reading_id = NULL");
    // The rows the pass writes, whether in place or as new ones.
    exec("CREATE TEMP TABLE written (id INTEGER)");
    exec(
        "CREATE TEMP TRIGGER written_new AFTER INSERT ON telemetry_5m_aggregates BEGIN INSERT INTO written "
        "VALUES (new.id); END");
    exec(
        "CREATE TEMP TRIGGER written_again AFTER UPDATE ON telemetry_5m_aggregates BEGIN INSERT INTO written "
        "VALUES (new.id); END");
    add_readings(30, "2026-03-01", 2, kTenOClock, kFiveMinutes);
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep, {50, 50, 10, 7}));
    EXPECT_EQ(count("SELECT last_id FROM telemetry_aggregation_progress WHERE source = 'telemetry_readings'"),
              count("SELECT MAX(id) FROM telemetry_readings"));
    const std::int64_t untouched =
        count("SELECT COUNT(*) FROM telemetry_5m_aggregates WHERE id NOT IN (SELECT id FROM temp.written)");
    if (older_writer) {
      EXPECT_EQ(untouched, 0);
    } else {
      EXPECT_EQ(untouched, count("SELECT COUNT(*) FROM telemetry_5m_aggregates WHERE bucket_start <> "
                                 "'2026-03-01T10:00:00Z'"));
    }
    const std::string sliced = snapshot();
    ASSERT_TRUE(alerts::materialize_all_aggregates(*sql_));
    EXPECT_EQ(sliced, snapshot());
  }
}

TEST_F(Retention, BucketsDaysAndWeightedMeans) {
  const alerts::RetentionDays keep{100000, 100000, 100000};
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));  // first pass: empty tables
  exec(
      "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
      "(1, '2026-03-01T10:04:59.999Z', 10), (1, '2026-03-01T10:00:00.000Z', 10), "
      "(1, '2026-03-01T10:05:00.000Z', 20), (1, '2026-03-01T10:06:00.000Z', 20), (1, '2026-03-01T10:07:00.000Z', 20), "
      "(1, '2026-03-01T10:08:00.000Z', 20), (1, '2026-03-01T10:09:00.000Z', 20), (1, '2026-03-01T10:09:30.000Z', 20), "
      "(1, '2026-03-01T10:09:40.000Z', NULL), (1, '2026-03-01T23:59:59.000Z', NULL)");
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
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

TEST_F(Retention, OldRowsArePrunedInBatchesAndTheirAggregatesStayAsComputedFromAllOfThem) {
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
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, days));
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_heartbeats"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings"), 2);
  // Their aggregates stay as computed from all of them, the bucket across the cutoff too.
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_5m_aggregates WHERE site_id = 1"), 25000);
  ASSERT_TRUE(alerts::refresh_db_retention(*sql_, days));
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_5m_aggregates WHERE site_id = 2"), 3);
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), 25003);
  quenvor_test::TempDir dir;
  EXPECT_EQ(snapshot(), whole_on_copy(dir.path()));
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

// The whole recomputation over every reading stored so far, pruned or not (of the sites that are
// left), done on a copy: the aggregates outlive their sources. Its 5-minute rows are cut down to
// those the passes kept (the 5-minute prune is no recomputation).
std::string Retention::whole_on_copy(const std::filesystem::path& dir) {
  const std::string copy = (dir / "copy.db").string();
  std::filesystem::remove(copy);
  exec("VACUUM INTO ?1", store::args(copy));
  auto opened = store::open_local(copy);
  EXPECT_TRUE(opened);
  if (!opened) return {};
  store::Sql& c = **opened;
  EXPECT_TRUE(c.execute_batch(
      "DROP TRIGGER keep_all_readings; CREATE TABLE kept AS SELECT bucket_start, site_id, IFNULL(device_id, -1) AS d, "
      "IFNULL(monitor_id, -1) AS m FROM telemetry_5m_aggregates; CREATE INDEX kept_key ON kept(bucket_start, site_id);"
      "DELETE FROM telemetry_5m_aggregates; DELETE FROM telemetry_daily_aggregates; DELETE FROM telemetry_readings;"));
  exec_on(c, "INSERT INTO telemetry_readings SELECT * FROM all_readings WHERE site_id IN (SELECT id FROM sites)");
  EXPECT_TRUE(alerts::materialize_all_aggregates(c));
  exec_on(c,
          "DELETE FROM telemetry_5m_aggregates WHERE NOT EXISTS (SELECT 1 FROM kept k WHERE k.bucket_start = "
          "telemetry_5m_aggregates.bucket_start AND k.site_id = telemetry_5m_aggregates.site_id AND k.d = "
          "IFNULL(telemetry_5m_aggregates.device_id, -1) AND k.m = IFNULL(telemetry_5m_aggregates.monitor_id, -1))");
  return snapshot_of(c);
}

// After each pass's aggregation the tables equal a whole recomputation over every reading stored so
// far, pruned or not, although the passes add to rows: a slot that fills up over several passes,
// late readings for an older day, late readings a little inside the telemetry retention and ones
// already past it (aggregated, then pruned by the same pass).
TEST_F(Retention, ABucketFilledOverSeveralPassesWithLateAndPrunedReadingsMatchesAFullRecomputation) {
  const alerts::RetentionDays days{30, 30, 365};
  quenvor_test::TempDir dir;
  auto pass = [&] {
    alerts::RetentionPass p(days, {3, 4, 2, 100000});
    bool checked = false;
    for (int i = 0; i < 10000; ++i) {
      auto more = p.run_slice(*sql_);
      ASSERT_TRUE(more);
      if (p.aggregated() && !checked) {
        EXPECT_EQ(snapshot(), whole_on_copy(dir.path()));
        checked = true;
      }
      if (!*more) break;
    }
    EXPECT_TRUE(checked);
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
  // The slot past the cutoff keeps every reading it ever had, though each pass pruned its own.
  EXPECT_EQ(count("SELECT sample_count FROM telemetry_5m_aggregates WHERE site_id = 2 AND bucket_start = '" +
                  past.substr(0, 16) + ":00Z'"),
            6);
}

namespace {

// Slices of 1,000 readings whatever their time inside the closure.
alerts::RetentionSlices by_number() {
  alerts::RetentionSlices s;
  s.hold = std::chrono::hours(1);
  s.first = 1000;
  return s;
}

}  // namespace

// A fleet writes its readings interleaved across sites (ids follow time, not site): 300 sites,
// one reading each every 5 minutes for 6 hours and 40 minutes. The first pass takes slices by
// the number of readings, not by the site-days they touch, and so does a pass over one new
// reading per site; both leave the aggregates of a whole recomputation. So do slices that each
// ran longer than their time: the next ones take the fewest readings, 50.
TEST_F(Retention, InterleavedReadingsOfManySitesCostSlicesByTheirNumber) {
  const alerts::RetentionDays keep{100000, 100000, 100000};
  constexpr int kSites = 300, kEach = 80;
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO sites (id, customer_id, name) SELECT i, 1, 's' || i FROM n",
      store::args(kSites));
  auto interleaved = [&](int from, int count) {
    exec(
        "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
        "INSERT INTO telemetry_readings (site_id, device_id, observed_at, pv_power_w, grid_power_w) "
        "SELECT 1 + i % ?3, CASE WHEN i % ?3 = 0 AND i % 2 = 0 THEN 7 END, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-01T20:00:00Z', '+' || (i / ?3 * 300 + i % ?3) || ' seconds'), "
        "i % 700, CASE WHEN i % 3 <> 0 THEN (i * 7) % 900 - 450 END FROM n",
        store::args(from, from + count - 1, kSites));
  };
  auto pass_slices = [&](const alerts::RetentionSlices& slices) {
    alerts::RetentionPass pass(keep, slices);
    for (int i = 0; i < 100000; ++i) {
      auto more = pass.run_slice(*sql_);
      EXPECT_TRUE(more);
      if (!more || !*more) break;
    }
    return pass.slices();
  };
  quenvor_test::TempDir dir;
  auto matches_whole = [&] { EXPECT_EQ(snapshot(), whole_on_copy(dir.path())); };
  interleaved(0, kSites * kEach);
  // 1,000 readings a slice, plus the steps that find nothing to do, the prunes, the checkpoint
  // and one between slices (which finds no log in memory).
  EXPECT_LE(pass_slices(by_number()), kSites * kEach / 1000 + 9);
  matches_whole();
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), kSites * kEach);
  for (int round = 0; round < 2; ++round) {
    interleaved(kSites * (kEach + round), kSites);
    EXPECT_LE(pass_slices(by_number()), 7) << round;
    matches_whole();
  }
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), kSites * (kEach + 2));
  alerts::RetentionSlices always_long = by_number();
  always_long.hold = std::chrono::microseconds(0);
  interleaved(kSites * (kEach + 2), 3000);
  const int slices = pass_slices(always_long);
  EXPECT_GE(slices, 1 + 2000 / 50);
  EXPECT_LE(slices, 1 + 2000 / 50 + 9);
  matches_whole();
}

// A fleet of 5,000 sites, each with a reading past the 90 days and one within them: the prune of
// readings looks the sites up a bounded number a slice (a slice for each 2,000 site ids), and
// takes every old reading, at the first and the last site of each slice's ids too; the aggregates
// keep them.
TEST_F(Retention, APruneBySiteLooksUpABoundedNumberOfSitesASliceAndTakesEveryOldReading) {
  constexpr int kSites = 5000;
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO sites (id, customer_id, name) SELECT i, 1, 's' || i FROM n",
      store::args(kSites));
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 * 2) "
      "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) "
      "SELECT 1 + i % ?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', CASE WHEN i <= ?1 THEN '-100 days' ELSE '-1 days' "
      "END), i % 700 FROM n",
      store::args(kSites));
  const std::string old_readings =
      "SELECT COUNT(*) FROM telemetry_readings WHERE observed_at < "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-90 days')";
  ASSERT_EQ(count(old_readings), kSites);
  alerts::RetentionPass pass({30, 90, 365}, by_number());
  int pruning = 0;
  for (std::int64_t left = count(old_readings); left > 0 && pass.slices() < 1000;) {
    auto more = pass.run_slice(*sql_);
    ASSERT_TRUE(more);
    const std::int64_t now_left = count(old_readings);
    if (now_left < left) ++pruning;
    left = now_left;
    if (!*more) break;
  }
  EXPECT_EQ(pruning, (kSites + 1999) / 2000);
  EXPECT_EQ(count(old_readings), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings"), kSites);
  for (int site : {1, 2000, 2001, 4000, 4001, kSites}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings WHERE site_id = " + std::to_string(site)), 1) << site;
  }
  EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), 2 * kSites);
}

// Readings over three days, every 30 s, aggregated by a pass that keeps them all; then passes
// whose cutoffs (readings and 5-minute rows alike) move a day at a time through them, as three
// days passing would, with a late reading 10 s inside each cutoff: the first three into buckets
// with a row the cutoff cuts, the last half a day past the readings, so into a bucket that never
// had a row, of a day that has one when the clock is past noon. The daily rows keep the samples
// and means of every reading, the 5-minute rows left the counts and means of all their readings;
// at every time of day, so the passes run at fixed instants around the clock, near midnight,
// noon and the edges of 5-minute buckets. A late reading in a bucket whose row the prune took,
// within its day's readings, is left out: the day stays as computed from its whole history.
TEST_F(Retention, AggregatesKeepTheirWholeHistoryAsThePrunesPassThem) {
  quenvor_test::TempDir dir;
  for (const std::int64_t at : {on_the_day(0, 0), on_the_day(5, 59, 55), on_the_day(12, 0), on_the_day(12, 17, 38),
                                on_the_day(18, 4, 55), on_the_day(23, 59, 55)}) {
    SCOPED_TRACE(text_of(*sql_, "SELECT strftime('%H:%M:%S', " + std::to_string(at / 1000) + ", 'unixepoch')"));
    FixedNow now(at);
    SetUp();
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8639) "
        "INSERT INTO telemetry_readings (site_id, device_id, observed_at, pv_power_w, grid_power_w) "
        "SELECT 1 + i % 2, CASE WHEN i % 4 = 0 THEN 7 END, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-41 days', '-12 hours', '+' || (i * 30) || ' seconds'), i % 500, "
        "CASE WHEN i % 3 <> 0 THEN (i * 7) % 900 - 450 END FROM n");
    int late = 0;
    for (const std::int64_t d : {42, 41, 40, 39, 38}) {
      SCOPED_TRACE(d);
      if (d < 42) {
        exec(
            "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
            "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1, '+10 seconds'), 1000)",
            store::args("-" + std::to_string(d) + " days"));
        ++late;
      }
      ASSERT_TRUE(alerts::refresh_db_retention(*sql_, {30, d, d}));
      EXPECT_EQ(count("SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), 8640 + late);
      EXPECT_EQ(snapshot(), whole_on_copy(dir.path()));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings"), 1);
    const std::string kept = snapshot();
    exec(
        "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES "
        "(2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 days', '-1 hours'), 1000)");
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, {30, 38, 38}));
    EXPECT_EQ(snapshot(), kept);
  }
}

// +inf and -inf (what 1e39 and -1e39 become as 32-bit values) in one pass and other readings in
// later ones: buckets and days have the means of a whole recomputation, none where +inf meets
// -inf; a day whose +inf bucket meets a -inf goes back to the mean of its other buckets.
TEST_F(Retention, InfiniteReadingsMergedOverPassesGiveTheMeansOfAWholeRecomputation) {
  quenvor_test::TempDir dir;
  const alerts::RetentionDays keep{100000, 100000, 100000};
  const char* passes[] = {
      "(1, '2026-03-01T10:00:01Z', 1e999), (1, '2026-03-01T10:00:02Z', -1e999), (1, '2026-03-01T10:05:00Z', 1e999), "
      "(1, '2026-03-01T10:10:00Z', 7), (2, '2026-03-01T10:00:00Z', 1e999)",
      "(1, '2026-03-01T10:00:03Z', 100), (1, '2026-03-01T10:05:01Z', 5), (1, '2026-03-01T10:10:01Z', 9), "
      "(2, '2026-03-01T10:05:00Z', 3)",
      "(1, '2026-03-01T10:05:02Z', -1e999), (2, '2026-03-01T10:00:01Z', -1e999)"};
  for (const char* readings : passes) {
    exec(std::string("INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES ") + readings);
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
    EXPECT_EQ(snapshot(), whole_on_copy(dir.path())) << readings;
  }
  auto mean = [&](const std::string& q) {
    auto row = sql_->query_row(q);
    EXPECT_TRUE(row && *row) << q;
    return row && *row && !(*row)->is_null(0) ? std::optional<double>((*row)->try_real(0).value_or(NAN)) : std::nullopt;
  };
  EXPECT_EQ(mean("SELECT avg_pv_power_w FROM telemetry_5m_aggregates WHERE site_id = 1 AND bucket_start = "
                 "'2026-03-01T10:00:00Z'"),
            std::nullopt);
  EXPECT_EQ(mean("SELECT avg_pv_power_w FROM telemetry_daily_aggregates WHERE site_id = 1"), 8.0);
  EXPECT_EQ(mean("SELECT avg_pv_power_w FROM telemetry_daily_aggregates WHERE site_id = 2"), 3.0);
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
    exec("DELETE FROM telemetry_daily_aggregates");
    exec("DELETE FROM telemetry_aggregation_progress");
    exec(
        "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES (1, '2026-03-01T10:00:01Z', 1), "
        "(1, '2026-03-01T10:01:00Z', 2), (1, '2026-03-01T10:02:00Z', NULL), (1, '2026-03-01T10:03:00Z', 4)");
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
    if (c.older_writer) {
      exec(
          "UPDATE telemetry_5m_aggregates SET last_reading_id = NULL, count_battery_soc_percent = NULL, "
          "count_export_limit_w = NULL, count_grid_power_w = NULL, count_export_control_margin_w = NULL, "
          "count_pv_power_w = NULL, count_house_load_w = NULL");
      // Its daily row too: the contributions come from its mean and sample count.
      std::string columns;
      for (const char* m : {"battery_soc_percent", "export_limit_w", "grid_power_w", "export_control_margin_w",
                            "pv_power_w", "house_load_w"}) {
        for (const char* part : {"sum_", "weight_", "pos_inf_", "neg_inf_"}) {
          columns += (columns.empty() ? "" : ", ") + std::string(part) + m + " = NULL";
        }
      }
      exec("UPDATE telemetry_daily_aggregates SET " + columns);
    }
    exec("DELETE FROM telemetry_readings WHERE observed_at = '2026-03-01T10:01:00Z'");
    exec("INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w) VALUES (1, '2026-03-01T10:04:00Z', 9)");
    ASSERT_TRUE(alerts::refresh_db_retention(*sql_, keep));
    auto row = sql_->query_row(
        "SELECT sample_count, avg_pv_power_w, last_observed_at, count_pv_power_w, "
        "last_reading_id = (SELECT MAX(id) FROM telemetry_readings) FROM telemetry_5m_aggregates");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->try_integer(0), c.sample_count);
    EXPECT_NEAR((*row)->try_real(1).value_or(0), c.older_writer ? 14.0 / 3.0 : 16.0 / 4.0, 1e-12);
    EXPECT_EQ((*row)->try_text(2), "2026-03-01T10:04:00Z");
    EXPECT_EQ((*row)->try_integer(3), c.older_writer ? 3 : 4);
    EXPECT_EQ((*row)->try_integer(4), 1);
    auto day = sql_->query_row(
        "SELECT d.sample_count = a.sample_count, abs(d.avg_pv_power_w - a.avg_pv_power_w) < 1e-9 "
        "FROM telemetry_daily_aggregates d, telemetry_5m_aggregates a");
    ASSERT_TRUE(day && *day);
    EXPECT_EQ((*day)->try_integer(0), 1);
    EXPECT_EQ((*day)->try_integer(1), 1);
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
  ASSERT_TRUE(sql.execute_batch("BEGIN; SELECT COUNT(*) FROM sites;"));
  EXPECT_TRUE(alerts::refresh_db_retention(sql, {}));
  ASSERT_TRUE(sql.execute_batch("COMMIT"));
  EXPECT_TRUE(alerts::refresh_db_retention(sql, {}));
}

// On a file, the connection checkpoints its log inside the commit that fills it to 1,000
// frames, which makes that slice's hold several times longer: the pass checkpoints the log by
// itself between slices that wrote, so the log never reaches that size over 30,000 readings
// of 300 sites (from 90 to 320 frames a slice as the tables grow, 6,000 in all, so at least six
// checkpoints).
TEST(RetentionCheckpoint, TheLogIsCheckpointedBetweenSlicesNotInTheirCommits) {
  quenvor_test::TempDir dir;
  const std::string file = (dir / "fleet.db").string();
  auto opened = store::open_local(file);
  ASSERT_TRUE(opened);
  store::Sql& sql = **opened;
  ASSERT_TRUE(sql.execute_batch("PRAGMA journal_mode=WAL;"));
  ASSERT_TRUE(store::apply_baseline_schema(sql));
  ASSERT_TRUE(sql.execute_batch(
      "INSERT INTO customers (id, name) VALUES (1, 'c');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO sites (id, customer_id, name) SELECT i, 1, 's' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999) "
      "INSERT INTO telemetry_readings (site_id, observed_at, pv_power_w, grid_power_w) "
      "SELECT 1 + i % 300, strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-01T00:00:00Z', '+' || (i / 300 * 300 + i % 300) "
      "|| ' seconds'), i % 700, (i * 7) % 900 - 450 FROM n;"
      "PRAGMA wal_checkpoint(TRUNCATE);"));
  ASSERT_EQ(std::filesystem::file_size(file + "-wal"), 0u);
  alerts::RetentionPass pass({100000, 100000, 100000}, by_number());
  // The log as the fill's commit left it stands until the pass's first commit.
  const std::optional<store::Sql::WalState> filled = sql.wal_state();
  ASSERT_TRUE(filled);
  std::int64_t most_frames = 0;
  bool committed = false;
  for (int i = 0; i < 1000; ++i) {
    auto more = pass.run_slice(sql);
    ASSERT_TRUE(more);
    if (auto log = sql.wal_state()) {
      EXPECT_EQ(log->checkpoint_at, 1000);
      committed = committed || log->commits != filled->commits;
      if (committed) most_frames = std::max(most_frames, log->frames);
    }
    if (!*more) break;
  }
  EXPECT_GE(pass.checkpoints(), 6);
  EXPECT_GT(most_frames, 0);
  EXPECT_LT(most_frames, 1000);
  EXPECT_EQ(sql.wal_state()->checkpointed, filled->checkpointed);  // none inside a commit
  const std::int64_t page = Retention::count_on(sql, "PRAGMA page_size");
  EXPECT_LT(std::filesystem::file_size(file + "-wal"), static_cast<std::uintmax_t>(1000 * (page + 24)));
  EXPECT_EQ(Retention::count_on(sql, "SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), 30000);
}

// Two gateways on one database, the slices of their passes interleaved, readings written
// through either between the slices: each reading is counted once, whichever gateway's slice
// meets it first, also after a restart. The second gateway reaches the file through the remote
// protocol (a separate process) or through a connection of its own.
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
  const alerts::RetentionSlices small{40, 6, 2, 5};
  int written = 0;
  std::uint32_t seed = 0;
  auto add = [&](store::Sql& via, int n) {
    // Three slots of one hour, so that most slices add to rows that exist.
    Retention::add_readings_on(via, n, "2026-03-01", ++seed, kTenOClock, 3 * kFiveMinutes);
    written += n;
  };
  // Passes of both gateways side by side; `readings` new ones through either after every slice.
  auto side_by_side = [&](int readings) {
    alerts::RetentionPass pa(keep, small), pb(keep, small);
    bool more_a = true, more_b = true;
    for (int i = 0; i < 1000 && (more_a || more_b); ++i) {
      if (more_a) {
        auto r = pa.run_slice(a);
        ASSERT_TRUE(r);
        more_a = *r;
      }
      if (readings > 0) add(i % 2 ? a : b, readings);
      if (more_b) {
        auto r = pb.run_slice(b);
        ASSERT_TRUE(r);
        more_b = *r;
      }
    }
    EXPECT_FALSE(more_a || more_b);
  };
  add(a, 400);
  side_by_side(0);
  add(b, 300);
  side_by_side(7);
  add(a, 200);
  side_by_side(3);
  side_by_side(0);
  EXPECT_EQ(Retention::count_on(a, "SELECT SUM(sample_count) FROM telemetry_5m_aggregates"), written);
  EXPECT_EQ(Retention::count_on(a, "SELECT SUM(sample_count) FROM telemetry_daily_aggregates"), written);
  const std::string incremental = Retention::snapshot_of(a);
  ASSERT_TRUE(alerts::materialize_all_aggregates(a));
  EXPECT_EQ(incremental, Retention::snapshot_of(a));
}

INSTANTIATE_TEST_SUITE_P(Backends, RetentionShared,
                         testing::Values(store_test::Where::kFile, store_test::Where::kRemote), store_test::where_name);
