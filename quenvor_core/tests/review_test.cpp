/*
 * Checks the nightly review, which compares yesterday's plan with the measured plant data and
 * stores actuals, block costs and insights. The database tests store plans through the plan store,
 * add samples and prices with SQL, run the review for a fixed start time and read the filled
 * columns and log lines back. Insight rules and the small helpers for dates, prices and samples
 * are also called directly. The start time, the sample timestamps and the plan date of sample_plan
 * have to describe the same day, or the review finds nothing to do.
 */
#include "quenvor_core/forward_planner/review.hpp"
#include "quenvor_core/forward_planner/review_async.hpp"

#include <fmt/format.h>

#include "node_db_fixture.hpp"
#include "plan_fixture.hpp"

namespace {

namespace rv = quenvor_core::forward_planner::review;
namespace fp = quenvor_core::forward_planner::plan_store;
using quenvor_core::testing::run;
using quenvor_core::testing::sample_plan;

// 2025-03-09 00:00:00 UTC.
constexpr std::int64_t kReviewDay = 1'741'478'400;
// Thirty seconds into the next UTC day, so the day under review is 2025-03-09, the plan date that
// sample_plan sets.
const auto kStarted = quenvor_base::time::from_unix_seconds(kReviewDay + 86'400 + 30);  // 2025-03-10 00:00:30

class NightlyReviewTest : public quenvor_core::testing::NodeDbTest {
 protected:
  // The base class has to set up first, because exec needs its open database. The price table is
  // created here since the node database does not bring one.
  void SetUp() override {
    NodeDbTest::SetUp();
    exec("CREATE TABLE ote_prices (timestamp INTEGER PRIMARY KEY, price_czk_kwh REAL NOT NULL)");
  }
  // An ASSERT inside a helper returns from the helper alone; the calling test goes on, with the
  // failure recorded.
  void store(const fp::GeneratedForwardPlan& plan) {
    auto r = conn_->call_sync(
        [&plan](SQLite::Database& db) { return fp::persist_generated_advisory_forward_plan(db, plan); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The state of charge is the last argument but the second column, so the order in the format
  // call matters. A negative grid value means import and a positive one export.
  void plant(std::int64_t ts, double pv, double grid, double soc) {
    exec(fmt::format("INSERT INTO historical_plant_data VALUES ({}, {}, {}, 0, {}, 800)", ts, soc, pv, grid));
  }
  // A decoy plan and the real one, both created at the same second; then the fixture day.
  void fixture_day() {
    store(sample_plan("decoy", 0));
    store(sample_plan("plan-b"));
    // Equal creation times leave created_at unable to pick a plan. The tests expect plan-b, which
    // was stored later and also has the greater id.
    exec("UPDATE forward_plans SET created_at = 1741400000");
    // Slot 0 gets no sample, so this value must survive the review.
    exec("UPDATE forward_plan_blocks SET actual_soc_start = 11 WHERE plan_id = 'plan-b' AND slot = 0");
    // Slot 39: one importing sample before the first price (priced 0).
    plant(kReviewDay + 39 * 900, 0, -2000, 49);
    // Slot 40: four samples importing 2 kW at 2 CZK/kWh; 4 kWh of PV.
    for (int i = 0; i < 4; ++i) plant(kReviewDay + 40 * 900 + i * 180, 4000, -2000, 50 + i);
    // Slots 41-46: one sample each, slot 41 exporting 2 kW; 6 kWh of PV.
    for (int s = 41; s <= 46; ++s) plant(kReviewDay + s * 900, 4000, s == 41 ? 2000 : 0, 60);
    // The next UTC day: not part of the review.
    plant(kReviewDay + 86'400 + 300, 9000, -9000, 10);
    // Slots 40 to 46 are priced at 2.0, the latest price at or before them. The daily mean takes
    // in the price at the following midnight as well: (2 + 4) / 2 = 3. The 100.0 two days after
    // that would distort the mean if the date range were too wide.
    exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 2.0), ({}, 4.0), ({}, 100.0)", kReviewDay + 40 * 900,
                     kReviewDay + 86'400, kReviewDay + 3 * 86'400));
  }
};

TEST_F(NightlyReviewTest, FillsPlanBlocksAndInsightOfTheNewestPlan) {
  fixture_day();
  const auto before = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  auto r = run(rv::run_nightly_review_at(*conn_, kStarted));
  ASSERT_TRUE(r) << r.error().to_string();

  // Solar: 10 samples of 4 kW, a quarter hour each, whatever the real spacing.
  EXPECT_DOUBLE_EQ(real("SELECT actual_solar_kwh FROM forward_plans WHERE id = 'plan-b'"), 10.0);
  // Import 2.5 kWh and export 0.5 kWh at the mean price of both dates, 3 CZK/kWh.
  EXPECT_DOUBLE_EQ(real("SELECT actual_import_cost_czk FROM forward_plans WHERE id = 'plan-b'"), 7.5);
  EXPECT_DOUBLE_EQ(real("SELECT actual_export_rev_czk FROM forward_plans WHERE id = 'plan-b'"), 1.5);
  // The fixture planned 20 kWh and 10 were measured, which gives 50 percent.
  EXPECT_DOUBLE_EQ(real("SELECT plan_accuracy_pct FROM forward_plans WHERE id = 'plan-b'"), 50.0);
  const auto reviewed_at = std::stoll(scalar("SELECT reviewed_at FROM forward_plans WHERE id = 'plan-b'"));
  EXPECT_GE(reviewed_at, before);
  EXPECT_EQ(scalar("SELECT reviewed_at FROM forward_plans WHERE id = 'decoy'"), "NULL");

  // The block takes its state of charge from its first and last sample, 50 and 53. Its cost uses
  // the mean power over the quarter hour: 2 kW * 0.25 h * 2 CZK = 1.0. Adding up the four samples,
  // as the daily totals do, would give 4.0.
  EXPECT_EQ(scalar("SELECT actual_soc_start || '|' || actual_soc_end || '|' || actual_net_cost_czk "
                   "FROM forward_plan_blocks WHERE plan_id = 'plan-b' AND slot = 40"),
            "50.0|53.0|1.0");
  // Exporting 2 kW for a quarter hour at 2 CZK/kWh earns 1.0, stored as a negative cost.
  EXPECT_EQ(scalar("SELECT actual_net_cost_czk FROM forward_plan_blocks WHERE plan_id = 'plan-b' AND slot = 41"),
            "-1.0");
  EXPECT_EQ(scalar("SELECT actual_net_cost_czk FROM forward_plan_blocks WHERE plan_id = 'plan-b' AND slot = 39"),
            "0.0");
  EXPECT_EQ(scalar("SELECT actual_soc_start || '|' || (actual_soc_end IS NULL) FROM forward_plan_blocks "
                   "WHERE plan_id = 'plan-b' AND slot = 0"),
            "11.0|1");
  // The eight blocks are slots 39 to 46, the ones with samples. Slot 39 counts because a cost of
  // 0.0 is a value and not NULL.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM forward_plan_blocks WHERE plan_id = 'plan-b' AND actual_net_cost_czk IS NOT NULL"),
      "8");
  EXPECT_EQ(scalar("SELECT actual_soc_start FROM forward_plan_blocks WHERE plan_id = 'plan-b' AND slot = 100"), "NULL");

  // The insight's creation time must equal the plan's reviewed_at, so both come from one reading
  // of the clock.
  EXPECT_EQ(
      scalar("SELECT plan_id || '|' || insight_type || '|' || severity || '|' || message || '|' || "
             "(created_at = " +
             std::to_string(reviewed_at) + ") FROM forward_plan_insights"),
      "plan-b|solar_overestimate|warning|Solar forecast overestimated by 50%: planned 20.0 kWh, actual 10.0 kWh|1");
  EXPECT_TRUE(logged_once("Nightly review: processing plan plan-b for 2025-03-09"));
  EXPECT_TRUE(logged_once("Nightly review: generated 1 insights for 2025-03-09"));

  // Later passes of the same night (or a restarted worker) leave the reviewed plan alone: its
  // insight is stored once.
  ASSERT_TRUE(run(rv::run_nightly_review_at(*conn_, kStarted)));
  ASSERT_TRUE(run(rv::run_nightly_review_at(*conn_, kStarted + std::chrono::seconds(30))));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM forward_plan_insights"), "1");
  EXPECT_EQ(std::stoll(scalar("SELECT reviewed_at FROM forward_plans WHERE id = 'plan-b'")), reviewed_at);
  EXPECT_DOUBLE_EQ(real("SELECT actual_solar_kwh FROM forward_plans WHERE id = 'plan-b'"), 10.0);
  // One skip line for each of the two later passes; the processing line below still stands once,
  // from the first.
  EXPECT_EQ(logs_->count("Nightly review: plan plan-b for 2025-03-09 already reviewed; skipping"), 2u);
  EXPECT_TRUE(logged_once("Nightly review: processing plan plan-b for 2025-03-09"));
}

// The three stages share one database and each gets one step further: no plan, then a plan without
// samples, then samples but no price table. The first two end as successes with a log line. After
// the second and third, reviewed_at is still NULL, so the plan is not taken for reviewed on a
// later pass.
TEST_F(NightlyReviewTest, QuietOutcomesAndFailures) {
  auto none = run(rv::run_nightly_review_at(*conn_, kStarted));
  ASSERT_TRUE(none);
  EXPECT_TRUE(logged_once("Nightly review: no plan found for 2025-03-09; skipping"));

  store(sample_plan("plan-a", 4));
  auto no_data = run(rv::run_nightly_review_at(*conn_, kStarted));
  ASSERT_TRUE(no_data);
  EXPECT_TRUE(logged_once("Nightly review: no historical_plant_data for 2025-03-09; cannot fill actuals"));
  EXPECT_EQ(scalar("SELECT reviewed_at FROM forward_plans"), "NULL");

  // A failed price query is the review's error, not a day without prices.
  plant(kReviewDay + 3600, 1000, 0, 50);
  exec("DROP TABLE ote_prices");
  auto failed = run(rv::run_nightly_review_at(*conn_, kStarted));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no such table: ote_prices");
  EXPECT_EQ(scalar("SELECT reviewed_at FROM forward_plans"), "NULL");
}

TEST_F(NightlyReviewTest, InsightsFromTheSolarForecast) {
  struct Case {
    // The forecast is a piece of SQL and not a number, so that a case can store NULL.
    const char* forecast;
    float actual;
    const char* expected;  // "" for none
  };
  // The percentage is relative to the plan: 10 planned and 13 measured is 30% under. A gap of
  // exactly 20% in either direction stays silent. With a NULL or zero forecast there is no base
  // for a percentage, and no insight results.
  const Case cases[] = {
      {"20.0", 10.0f,
       "solar_overestimate|warning|Solar forecast overestimated by 50%: planned 20.0 kWh, actual 10.0 kWh"},
      {"10.0", 13.0f,
       "solar_underestimate|info|Solar forecast underestimated by 30%: planned 10.0 kWh, actual 13.0 kWh"},
      {"10.0", 12.0f, ""},
      {"10.0", 8.0f, ""},
      {"NULL", 5.0f, ""},
      {"0", 5.0f, ""},
  };
  store(sample_plan("p", 0));
  for (const auto& c : cases) {
    exec(std::string("UPDATE forward_plans SET solar_kwh_forecast = ") + c.forecast);
    auto r = conn_->call_sync([&c](SQLite::Database& db) { return rv::generate_insights(db, "p", c.actual); });
    ASSERT_TRUE(r) << r.error().to_string();
    std::string got;
    // Insights are joined without a separator, so an unexpected second one changes the text and
    // fails the comparison, and no insight gives the empty string.
    for (const auto& i : *r) got += i.insight_type + "|" + std::string(rv::to_text(i.severity)) + "|" + i.message;
    EXPECT_EQ(got, c.expected) << c.forecast << " " << c.actual;
  }
}

TEST(ReviewHelpers, DatesSamplesAndPrices) {
  EXPECT_EQ(rv::reviewed_date_for(kStarted), "2025-03-09");
  // A price holds from its timestamp until the next one, and the last has no end: 250 still gets
  // 2.0. Before the first price, or with an empty list, the answer is 0 and not an error.
  const std::vector<rv::PricePoint> prices = {{100, 1.0f}, {200, 2.0f}};
  EXPECT_EQ(rv::ote_price_at(99, prices), 0.0f);
  EXPECT_EQ(rv::ote_price_at(100, prices), 1.0f);
  EXPECT_EQ(rv::ote_price_at(250, prices), 2.0f);
  EXPECT_EQ(rv::ote_price_at(250, {}), 0.0f);
  // The last field is the signed grid power. It is split into two values that are not negative:
  // -300 becomes 300 W of import and no export, 200 the reverse.
  const std::vector<rv::PlantRow> rows = {{1, 10.0f, 0, 40.0f, -300.0f}, {2, 0, 0, 41.0f, 200.0f}};
  const auto samples = rv::to_samples(rows);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].import_w, 300.0f);
  EXPECT_EQ(samples[0].export_w, 0.0f);
  EXPECT_EQ(samples[1].import_w, 0.0f);
  EXPECT_EQ(samples[1].export_w, 200.0f);
}

}  // namespace
