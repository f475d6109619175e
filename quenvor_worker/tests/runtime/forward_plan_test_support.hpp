// Fixtures of the forward-plan job tests: a migrated node database with the tables the node's
// main service owns, an installation configuration, a small battery and the day's prices.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"
#include "runtime_fixture.hpp"

namespace forward_plan_test {

using quenvor_base::time::UtcTime;
using std::chrono::year_month_day;

// Adds the time parts to the day as durations, so hh may run past 23: utc(2025, 1, 1, 25) is 01:00
// on 2 January.
inline UtcTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return UtcTime(sys_days{year{y} / month{m} / day{d}}) + hours(hh) + minutes(mm) + seconds(ss);
}

inline constexpr const char* kInstallation =
    R"({"site_id":"site-fp","latitude":50.08,"longitude":14.42,)"
    R"("pv_arrays":[{"name":"roof","declination_deg":35.0,"azimuth_deg":180.0,"kwp":4.0}]})";

// Battery planning on, a 5 kWh battery with 2.5 kW limits.
inline constexpr const char* kRuntimeConfig =
    R"({"strategy":{"battery_planning_enabled":true},)"
    R"("control":{"battery_capacity_kwh":5.0,"max_battery_charge_rate_kw":2.5}})";

class ForwardPlanDb : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use conn_ without
  // checking it.
  void SetUp() override {
    auto c = quenvor_persistence::migrations::init_db_at_path(dir_.path() / "chat.db");
    ASSERT_TRUE(c) << c.error().to_string();
    conn_ = *c;
    // The timestamp is the primary key, which lets set_day_prices replace a day that is already
    // stored.
    exec("CREATE TABLE ote_prices (timestamp INTEGER PRIMARY KEY, price_czk_kwh REAL NOT NULL)");
    exec("CREATE TABLE telemetry (timestamp INTEGER PRIMARY KEY, battery_soc REAL)");
    exec(
        fmt::format("INSERT INTO installation_config (singleton, config_json, created_at, updated_at) "
                    "VALUES (1, '{}', '2025-01-01', '2025-01-01')",
                    kInstallation));
  }
  void TearDown() override { conn_.reset(); }

  // ASSERT_TRUE returns from this helper only; the caller's next statement still runs. Text placed
  // in the SQL must not contain a single quote, as the JSON goes between quotes.
  void exec(const std::string& sql) {
    auto r = conn_->call_sync([&](SQLite::Database& db) { db.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  template <class T>
  T scalar(const std::string& sql) {
    auto r = conn_->call_sync([&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      // A query without rows must not reach getColumn, which needs a current row.
      if (!q.executeStep()) throw std::runtime_error("no row: " + sql);
      if constexpr (std::is_same_v<T, std::string>) {
        return q.getColumn(0).getString();
      } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(q.getColumn(0).getDouble());
      } else {
        return static_cast<T>(q.getColumn(0).getInt64());
      }
    });
    // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    // After a failure the caller goes on with T{}.
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r ? *r : T{};
  }

  void set_runtime_config(const std::string& json) {
    exec(fmt::format("INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES ('runtime_config', '{}', 'now')",
                     json));
  }
  // 24 hourly prices of the local day `date`: cheap at night, dear in the evening.
  void set_day_prices(year_month_day date) {
    // Rows are spaced by elapsed hours, not by the wall clock. On a 23-hour day the last row falls
    // in the next day; on a 25-hour day the last hour has no price.
    const auto start = quenvor_base::time::unix_seconds(zone_.local_midnight_earliest(date));
    for (int h = 0; h < 24; ++h) {
      // For example hour 5 costs 1.2, hour 10 costs 3.5, hours 17 to 20 cost 6.5 and hour 21 costs
      // 4.05.
      const double price = (h < 6) ? 1.2 : (h >= 17 && h < 21) ? 6.5 : 3.0 + 0.05 * h;
      exec(fmt::format("INSERT OR REPLACE INTO ote_prices VALUES ({}, {})", start + 3600LL * h, price));
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine ends; get() rethrows an exception that left it.
    return pool_.spawn(std::move(task)).get();
  }
  void run_void(boost::asio::awaitable<void> task) { pool_.spawn(std::move(task)).get(); }

  quenvor_base::zone::Zone zone_ = quenvor_base::zone::default_zone();
  // Declared before pool_ and conn_, so destroyed after them: the pool has joined its threads by
  // the time the directory object goes.
  runtime_test::TempDir dir_;
  runtime_test::Pool pool_{2};
  std::shared_ptr<quenvor_base::db::Connection> conn_;
};

}  // namespace forward_plan_test
