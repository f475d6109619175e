// Shared fixtures of the forecasting tests: a migrated node database in a temporary directory,
// weekday-shaped plant history and claimed forecast jobs.
#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "quenvor_base/db.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"
#include "quenvor_worker/forecast.hpp"
#include "quenvor_worker/jobs/queue.hpp"

namespace forecast_test {

using quenvor_base::time::UtcTime;
using std::chrono::seconds;

// Only the date goes through the calendar; hh, mm and ss are added as durations, so hh = 24 gives
// midnight of the next day.
inline UtcTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return UtcTime(sys_days{year{y} / month{m} / day{d}}) + hours(hh) + minutes(mm) + std::chrono::seconds(ss);
}

inline std::int64_t unix_s(UtcTime t) { return quenvor_base::time::unix_seconds(t); }

// Load in watts with a strong weekday shape: weekends are much higher than weekdays.
inline double weekday_load(UtcTime t) {
  const unsigned wd = quenvor_worker::forecast::utc_weekday(t);
  const unsigned slot = quenvor_worker::forecast::slot_of_day(t, 900);
  // A day has 86400 / 900 = 96 slots, so the sine runs through one full period per day: slot 24
  // (06:00 UTC) gives 650, slot 72 (18:00) gives 150.
  const double daily = 400.0 + 250.0 * std::sin(slot * 6.283185307179586 / 96.0);
  const double weekday_offset = wd >= 5 ? 600.0 : wd * 40.0;
  // The noise depends only on slot and day number, so the same instant always yields the same
  // load. Day 20149, slot 0: 261937 % 11 = 5, giving 0; slot 1 gives -4.
  const double noise = static_cast<double>((slot * 7 + unix_s(t) / 86400 * 13) % 11) - 5.0;
  return daily + weekday_offset + noise;
}

// PV in watts: a daytime bell, zero at night, slightly different per weekday.
inline double daytime_pv(UtcTime t) {
  const unsigned slot = quenvor_worker::forecast::slot_of_day(t, 900);
  const double x = (static_cast<double>(slot) - 48.0) / 20.0;
  const double v = (3000.0 + 100.0 * quenvor_worker::forecast::utc_weekday(t)) * std::exp(-x * x);
  // The bell peaks at slot 48, noon UTC, and never reaches zero by itself, so the cutoff makes the
  // night. With weekday value 0, slot 8 gives about 55 and stays, while slot 7 gives about 45 and
  // becomes 0.
  return v < 50.0 ? 0.0 : v;
}

class ForecastDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = quenvor_persistence::migrations::init_db_at_path(dir_ / "chat.db");
    // A fatal failure here makes gtest skip the test body, so no test runs with a null conn_.
    ASSERT_TRUE(c) << c.error().to_string();
    conn_ = *c;
  }
  void TearDown() override { conn_.reset(); }

  quenvor_base::db::Connection& conn() { return *conn_; }

  template <class F>
  auto with_db(F f) {
    auto r = conn_->call_sync(std::move(f));
    EXPECT_TRUE(r) << r.error().to_string();
    // The compile-time branch lets one helper serve callbacks with and without a result: for void
    // the return is discarded and the deduced type is void.
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
  }

  void exec(const std::string& sql) {
    with_db([&](SQLite::Database& db) { db.exec(sql); });
  }

  std::int64_t count(const std::string& sql) {
    return with_db([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
  }

  std::string text(const std::string& sql) {
    return with_db([&](SQLite::Database& db) { return db.execAndGet(sql).getString(); });
  }

  // Writes `days` days of 15-minute history from `first_day` 00:00 UTC.
  void write_history(UtcTime first_day, int days, double (*load)(UtcTime) = weekday_load,
                     double (*pv)(UtcTime) = daytime_pv) {
    // One transaction spans all days * 96 inserts, which spares a commit per row.
    with_db([&](SQLite::Database& db) {
      db.exec("BEGIN");
      SQLite::Statement q(db,
                          "INSERT OR REPLACE INTO historical_plant_data (timestamp, battery_soc, pv_power_w, "
                          "battery_power_w, grid_power_w, house_load_w) VALUES (?1, 50, ?2, 0, 0, ?3)");
      for (int i = 0; i < days * 96; ++i) {
        const UtcTime t = first_day + seconds(900LL * i);
        // SQLite refuses new bindings on a statement that has been stepped, so the reset must come
        // before the binds.
        q.reset();
        q.bind(1, static_cast<int64_t>(unix_s(t)));
        q.bind(2, pv(t));
        q.bind(3, load(t));
        q.exec();
      }
      db.exec("COMMIT");
    });
  }

  // Enqueues `payload` and claims it at `claim_time`.
  quenvor_worker::jobs::LeasedJob claim(const quenvor_worker::jobs::JobPayload& payload, std::int64_t claim_time) {
    auto e = quenvor_worker::jobs::enqueue_scheduled_job(conn(), payload, claim_time);
    EXPECT_TRUE(e) << e.error().to_string();
    // The claim names no job, so a test that needs this very payload back must leave no other
    // claimable job in the queue.
    auto c = quenvor_worker::jobs::claim_next_job(conn(), claim_time);
    EXPECT_TRUE(c && c->has_value());
    return std::move(**c);
  }

  // Declared before conn_ so that it is destroyed after it; the directory outlives the fixture's
  // hold on the database.
  quenvor_test::TempDir dir_;
  std::shared_ptr<quenvor_base::db::Connection> conn_;
};

}  // namespace forecast_test
