/*
 * Checks the planner's inputs: the UTC bounds of a local calendar day, the prices inside those
 * bounds and the latest battery state of charge. The bounds are tested alone against real time
 * zone changes, then indirectly through the price query, which computes them before it reads the
 * database. The database tests put rows in with SQL and run the asynchronous reads to completion.
 * Throughout, missing data is a success with an empty value, while an unusable date, a failed
 * query or a wrong column type is an error.
 */
#include "quenvor_core/forward_planner/scheduler.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"

#include <fmt/format.h>

#include "node_db_fixture.hpp"

namespace {

namespace sch = quenvor_core::forward_planner::scheduler;
using namespace std::chrono;
using quenvor_base::zone::Zone;

// Unix seconds of a whole hour on a UTC date. Expected local midnights are written this way:
// midnight of June 1 in Prague is 22:00 UTC on May 31.
std::int64_t utc(year_month_day d, int hh) {
  return duration_cast<seconds>(sys_days(d).time_since_epoch()).count() + hh * 3600;
}

TEST(DayBounds, LocalDaysAcrossChangesAndMissingOrRepeatedMidnights) {
  struct Case {
    const char* zone;
    year_month_day date;
    // Start and length are not looked at when an error is expected, so those rows hold zeros.
    std::int64_t start;  // expected, when no error
    std::int64_t length;
    const char* error;
  };
  // Day length follows the clock changes: March 30 in Prague has 23 hours, or 82,800 s, and
  // October 26 has 25 hours, or 90,000 s. Adding a fixed 86,400 to the start would miss both. A
  // day needs a unique midnight at each end, so an error can name the date after the one asked
  // for.
  const Case cases[] = {
      {"Europe/Prague", 2025y / March / 30, utc(2025y / March / 29, 23), 82'800, nullptr},
      {"Europe/Prague", 2025y / October / 26, utc(2025y / October / 25, 22), 90'000, nullptr},
      {"Europe/Prague", 2025y / June / 1, utc(2025y / May / 31, 22), 86'400, nullptr},
      {"Europe/Prague", 2025y / December / 31, utc(2025y / December / 30, 23), 86'400, nullptr},
      {"UTC", 2024y / February / 29, utc(2024y / February / 29, 0), 86'400, nullptr},
      // Clocks jumped from 00:00 to 01:00: midnight never happened.
      {"America/Sao_Paulo", 2018y / November / 4, 0, 0, "ambiguous local midnight for 2018-11-04 in America/Sao_Paulo"},
      // The day before is fine to start but its end is the missing midnight.
      {"America/Sao_Paulo", 2018y / November / 3, 0, 0, "ambiguous local midnight for 2018-11-04 in America/Sao_Paulo"},
      // Clocks went back from 01:00 to 00:00: midnight happened twice.
      {"America/Havana", 2024y / November / 3, 0, 0, "ambiguous local midnight for 2024-11-03 in America/Havana"},
      {"America/Havana", 2024y / November / 4, utc(2024y / November / 4, 5), 86'400, nullptr},
  };
  for (const auto& c : cases) {
    auto zone = Zone::load(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    auto bounds = sch::day_bounds_for_date(c.date, *zone);
    // Adds the zone and day of the month to any failure below, since the cases share the same
    // assertions.
    SCOPED_TRACE(fmt::format("{} {}", c.zone, static_cast<unsigned>(c.date.day())));
    if (c.error) {
      ASSERT_FALSE(bounds);
      EXPECT_EQ(bounds.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(bounds) << bounds.error();
      EXPECT_EQ(bounds->first, c.start);
      EXPECT_EQ(bounds->second - bounds->first, c.length);
    }
  }
  // December 31 ends at local midnight of January 1.
  auto prague = *Zone::load("Europe/Prague");
  // The end of one day is exactly the start of the next, without gap or overlap, also where the
  // following date falls in a new year.
  EXPECT_EQ(sch::day_bounds_for_date(2025y / December / 31, prague)->second,
            sch::day_bounds_for_date(2026y / January / 1, prague)->first);
}

class SchedulerDbTest : public quenvor_core::testing::NodeDbTest {};

TEST_F(SchedulerDbTest, PricesOfTheLocalDayInTimeOrder) {
  exec("CREATE TABLE ote_prices (timestamp INTEGER PRIMARY KEY, price_czk_kwh REAL NOT NULL)");
  const std::int64_t start = utc(2025y / June / 1, 0) - 2 * 3600;  // Prague midnight in summer
  // The start is included and the end is not. The two 9.0 prices sit one quarter hour before the
  // start and exactly on the end, so either would show up if a bound were off. The 1.5 at the
  // start and the 3.5 in the last quarter hour must be kept.
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 9.0), ({}, 2.5), ({}, 1.5), ({}, 3.5), ({}, 9.0)", start - 900,
                   start + 900, start, start + 86'400 - 900, start + 86'400));
  const Zone prague = *Zone::load("Europe/Prague");
  auto prices = quenvor_core::testing::run(sch::fetch_ote_prices(*conn_, 2025y / June / 1, prague));
  ASSERT_TRUE(prices) << prices.error().to_string();
  EXPECT_EQ(*prices, (std::vector<float>{1.5f, 2.5f, 3.5f}));

  // A day without stored prices is a success with an empty list, which callers can tell apart from
  // a failed read.
  auto none = quenvor_core::testing::run(sch::fetch_ote_prices(*conn_, 2025y / July / 1, prague));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SchedulerDbTest, PriceReadFailuresAreErrorsNotEmptyLists) {
  // No ote_prices table at all.
  const Zone prague = *Zone::load("Europe/Prague");
  auto failed = quenvor_core::testing::run(sch::fetch_ote_prices(*conn_, 2025y / June / 1, prague));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no such table: ote_prices");
  // A database failure is handed back without a log line, unlike the bounds failure below, which
  // is both logged and returned.
  EXPECT_TRUE(lines().empty());

  const Zone sao_paulo = *Zone::load("America/Sao_Paulo");
  // The price table is still absent, yet the error is about midnight: the bounds are worked out
  // first and no query follows when they fail.
  auto no_bounds = quenvor_core::testing::run(sch::fetch_ote_prices(*conn_, 2018y / November / 4, sao_paulo));
  ASSERT_FALSE(no_bounds);
  EXPECT_EQ(no_bounds.error().to_string(), "ambiguous local midnight for 2018-11-04 in America/Sao_Paulo");
  EXPECT_TRUE(logged_once("Could not compute local-day bounds for OTE price date 2018-11-04"));
}

TEST_F(SchedulerDbTest, LatestStateOfCharge) {
  // Runs the query afresh on every call, so one lambda serves each state of the table below.
  auto soc = [&] { return quenvor_core::testing::run(sch::latest_battery_soc(*conn_)); };
  auto empty = soc();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::nullopt);

  // The row with the greater timestamp wins: 62 at 200, not 40.5 at 100.
  exec("INSERT INTO historical_plant_data VALUES (100, 40.5, 0, 0, 0, 0), (200, 62, 0, 0, 0, 0)");
  auto latest = soc();
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(*latest, std::optional<float>(62.0f));

  // Text in the newest row is an error; the read does not fall back to the valid 62 in the row
  // before it.
  exec("INSERT INTO historical_plant_data VALUES (300, 'full', 0, 0, 0, 0)");
  auto text = soc();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "Invalid column type Text at index: 0, name: battery_soc");

  exec("DROP TABLE historical_plant_data");
  auto missing = soc();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no such table: historical_plant_data");
}

}  // namespace
