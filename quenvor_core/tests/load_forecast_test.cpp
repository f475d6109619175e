/*
 * These tests pin down how past house-load samples become a forecast of 96 quarter-hour values for
 * one UTC date. The first test feeds literal rows to the averaging step; the fixture tests insert
 * timestamped samples and go through the database query, both as an awaitable call and
 * synchronously on the connection. A slot without samples takes 500 W, and thin history also
 * produces a log line, which the fixture's log capture checks. Dates are placed relative to kDay,
 * so the window edges can be worked out by hand.
 */
#include "quenvor_core/forward_planner/load_forecast.hpp"
#include "quenvor_core/forward_planner/load_forecast_async.hpp"

#include <fmt/format.h>

#include "node_db_fixture.hpp"

namespace {

namespace lf = quenvor_core::forward_planner::load_forecast;
using namespace std::chrono;

class LoadForecastTest : public quenvor_core::testing::NodeDbTest {
 protected:
  // Unix seconds of `date` (UTC) plus hh:mm.
  static std::int64_t at(year_month_day date, int hh, int mm) {
    // Slot numbers in the expectations follow from these arguments: the slot is hh * 4 + mm / 15,
    // so 10:05 lands in slot 40.
    return duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + hh * 3600 + mm * 60;
  }
  void sample(std::int64_t ts, double load) {
    exec(
        fmt::format("INSERT INTO historical_plant_data (timestamp, battery_soc, pv_power_w, battery_power_w, "
                    "grid_power_w, house_load_w) VALUES ({}, 50, 0, 0, 0, {})",
                    ts, load));
  }
};

constexpr year_month_day kDay = 2025y / March / 10;

TEST(LoadForecastRows, SlotsAveragesAndDefaults) {
  // The quarter is rounded down: 10:00 and 10:14 share slot 40 with mean 200, while 10:15 opens
  // slot 41. Hour 24 would give slot 96, one past the end, so that row must be dropped.
  const std::vector<lf::LoadRow> rows = {{10, 0, 100.0f}, {10, 14, 300.0f}, {10, 15, 700.0f}, {3, 0, 400.0f},
                                         {3, 5, 600.0f},  {4, 0, 0.0f},     {24, 0, 9.0f},    {23, 59, 42.0f}};
  const auto out = lf::compute_load_forecast_from_rows(rows);
  ASSERT_EQ(out.size(), 96u);
  EXPECT_EQ(out[40], 200.0f);
  EXPECT_EQ(out[41], 700.0f);
  EXPECT_EQ(out[12], 500.0f);
  // A measured load of zero is data and must not be replaced by the 500 W default.
  EXPECT_EQ(out[16], 0.0f);
  EXPECT_EQ(out[95], 42.0f);
  EXPECT_EQ(out[0], 500.0f);
  EXPECT_EQ(lf::compute_load_fallback(), std::vector<float>(96, 500.0f));
}

TEST_F(LoadForecastTest, EmptyHistoryGivesTheDefaultWithAWarning) {
  auto r = quenvor_core::testing::run(lf::compute_load_forecast(*conn_, kDay));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, std::vector<float>(96, 500.0f));
  EXPECT_TRUE(
      logged_once("Insufficient historical load data for 2025-03-10 (found 0 days); using default 500W load estimate"));
}

TEST_F(LoadForecastTest, TwoDatesAreUsedWithDefaultsElsewhere) {
  // d1 is 7 March and d2 is 28 February, so d2 lies outside the seven-day window and is reached
  // only by the wider 14-day one.
  const year_month_day d1{sys_days(kDay) - days{3}};
  const year_month_day d2{sys_days(kDay) - days{10}};
  sample(at(d1, 10, 0), 400);
  sample(at(d2, 10, 5), 600);
  sample(at(d1, 4, 0), 0);
  auto r = quenvor_core::testing::run(lf::compute_load_forecast(*conn_, kDay));
  ASSERT_TRUE(r) << r.error().to_string();
  // Mean of 400 and 600, taken across the two dates.
  EXPECT_EQ((*r)[40], 500.0f);
  EXPECT_EQ((*r)[16], 0.0f);
  EXPECT_EQ((*r)[41], 500.0f);
  EXPECT_TRUE(
      logged_once("Limited historical load data for 2025-03-10 (found 2 days); using available real rows "
                  "and defaulting missing 15-minute slots to 500W"));
}

TEST_F(LoadForecastTest, SevenDayWindowEndsWithTheTargetDate) {
  // Inside: the target date itself and six days before it; outside: the next day, the day before
  // the window (which the 14-day window would see) and anything older.
  sample(at(kDay, 10, 0), 100);  // target date
  sample(at(year_month_day{sys_days(kDay) - days{2}}, 10, 0), 200);
  sample(at(year_month_day{sys_days(kDay) - days{6}}, 0, 0), 300);  // first second of the window
  sample(at(year_month_day{sys_days(kDay) - days{6}}, 10, 0), 600);
  sample(at(year_month_day{sys_days(kDay) + days{1}}, 10, 0), 9000);
  sample(at(year_month_day{sys_days(kDay) - days{7}}, 10, 0), 9000);
  // This sample would fall into slot 95 if the lower bound were off by one second, which is why
  // slot 95 is expected to hold the default below.
  sample(at(year_month_day{sys_days(kDay) - days{6}}, 0, 0) - 1, 9000);  // 23:59:59 before the window
  auto r = conn_->call_sync([](SQLite::Database& db) { return lf::compute_load_forecast_conn(db, kDay); });
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& f = *r;
  // (100 + 200 + 600) / 3; one leaked 9000 W sample would raise it far above 300.
  EXPECT_EQ(f[40], 300.0f);
  EXPECT_EQ(f[0], 300.0f);
  EXPECT_EQ(f[95], 500.0f);
  // The samples inside the window cover three dates, 4, 8 and 10 March, which is enough for no
  // warning to be logged.
  EXPECT_TRUE(lines().empty());
}

TEST_F(LoadForecastTest, ReadFailuresAreErrorsButAMissingArchiveIsNot) {
  sample(at(kDay, 10, 0), 100);
  // SQLite keeps non-numeric text as text even in a numeric column, so the typed read of the load
  // fails.
  exec("UPDATE historical_plant_data SET house_load_w = 'lots'");
  auto r = quenvor_core::testing::run(lf::compute_load_forecast(*conn_, kDay));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid column type Text at index: 2, name: house_load_w");

  exec("DROP TABLE historical_plant_data");
  r = quenvor_core::testing::run(lf::compute_load_forecast(*conn_, kDay));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, std::vector<float>(96, 500.0f));
  // The low-level query still reports the missing table; it is the forecast function above that
  // turns this case into the default.
  auto rows = conn_->call_sync(
      [](SQLite::Database& db) { return lf::query_load_rows_conn(db, std::nullopt, "2025-03-10", 7); });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "no such table: historical_plant_data");
}

TEST_F(LoadForecastTest, WeekdayFilterAndDistinctDates) {
  // 2025-03-10 is a Monday.
  sample(at(kDay, 1, 0), 10);
  // A second sample on the same date adds a row but no date, which separates the row count from
  // distinct_dates.
  sample(at(kDay, 2, 0), 20);
  sample(at(year_month_day{sys_days(kDay) - days{1}}, 1, 0), 30);
  auto all = conn_->call_sync(
      [](SQLite::Database& db) { return lf::query_load_rows_conn(db, std::nullopt, "2025-03-10", 7); });
  auto mondays =
      conn_->call_sync([](SQLite::Database& db) { return lf::query_load_rows_conn(db, "1", "2025-03-10", 7); });
  ASSERT_TRUE(all && mondays);
  EXPECT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->distinct_dates, 2u);
  EXPECT_EQ(mondays->rows.size(), 2u);
  EXPECT_EQ(mondays->distinct_dates, 1u);
  EXPECT_EQ(all->rows[0].hour, 1u);
  // The Sunday sample comes first although it was inserted last, so row order does not follow
  // insertion.
  EXPECT_EQ(all->rows[0].load_w, 30.0f);
}

}  // namespace
