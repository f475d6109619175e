// The SOC-deviation pass on a real node database with plans written as the plan store writes
// them, at instants the test chooses.
#include "forward_plan_test_support.hpp"

#include <optional>
#include <vector>

namespace {

using namespace forward_plan_test;
namespace rt = quenvor_worker::runtime;

// 2025-06-10 in Prague (UTC+2): the local day starts at 2025-06-09T22:00:00Z.
const year_month_day kToday{std::chrono::year(2025), std::chrono::month(6), std::chrono::day(10)};
const UtcTime kDayStart = utc(2025, 6, 9, 22);
// 16:00 local, slot 64 of today's plan, after the next-day plan was stored.
const UtcTime kAfternoon = utc(2025, 6, 10, 14);

class SocMonitor : public ForwardPlanDb {
 protected:
  void SetUp() override {
    ForwardPlanDb::SetUp();
    set_runtime_config("{}");
    telemetry(kDayStart, 50.0f);
  }

  void telemetry(UtcTime at, float soc) {
    exec(fmt::format("INSERT OR REPLACE INTO telemetry VALUES ({}, {})", quenvor_base::time::unix_seconds(at), soc));
  }
  // A plan row with `target` (or none) at every slot listed.
  void plan(const std::string& id, const std::string& date, UtcTime created_at, std::vector<int> slots,
            std::optional<float> target, bool draft = false) {
    exec(
        fmt::format("INSERT INTO forward_plans (id, triggered_by, plan_date, horizon_hours, is_draft, is_cloudy_day, "
                    "solar_kwh_forecast, created_at, activation_eligible) VALUES ('{}', 'midnight', '{}', 36, {}, 0, "
                    "1.0, {}, 0)",
                    id, date, draft ? 1 : 0, quenvor_base::time::unix_seconds(created_at)));
    for (int slot : slots) {
      exec(
          fmt::format("INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source, soc_target) "
                      "VALUES ('{}', {}, 'idle', 'low', 'forecast', {})",
                      id, slot, target ? fmt::format("{}", *target) : std::string("NULL")));
    }
  }
  std::vector<int> all_slots() {
    std::vector<int> s(144);
    for (int i = 0; i < 144; ++i) s[i] = i;
    return s;
  }
  void check(UtcTime now) { run_void(rt::check_soc_deviation(*conn_, state_, zone_, now)); }
  int jobs() { return scalar<int>("SELECT COUNT(*) FROM worker_jobs"); }

  std::shared_ptr<rt::SocDebounceState> state_ = std::make_shared<rt::SocDebounceState>();
  runtime_test::LogCapture logs_;
};

TEST_F(SocMonitor, ComparesWithTodaysPlanNotTomorrowsAfterTheAfternoonUpdate) {
  plan("today", "2025-06-10", kDayStart + std::chrono::seconds(30), all_slots(), 50.0f);
  // Stored at 13:31 UTC, newer than today's plan; its targets describe tomorrow.
  plan("tomorrow", "2025-06-11", utc(2025, 6, 10, 13, 31), all_slots(), 90.0f);
  telemetry(kAfternoon - std::chrono::minutes(1), 52.0f);
  check(kAfternoon);
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(logs_.count("SOC deviation exceeds threshold"), 0u);

  // A real drift from today's plan replans today, not tomorrow.
  telemetry(kAfternoon - std::chrono::seconds(30), 70.0f);
  check(kAfternoon);
  ASSERT_EQ(jobs(), 1);
  const std::string payload = scalar<std::string>("SELECT payload FROM worker_jobs");
  EXPECT_NE(payload.find("\"date\":\"2025-06-10\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"trigger\":\"soc_delta\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"requested_by\":\"soc_deviation_monitor\""), std::string::npos) << payload;
  EXPECT_EQ(logs_.count("expected_soc=50 deviation_pct=20"), 1u);
  EXPECT_EQ(logs_.count("Forward-plan worker job scheduled for 2025-06-10"), 1u);
}

TEST_F(SocMonitor, OnlyTomorrowsPlanEndsThePassSilently) {
  plan("tomorrow", "2025-06-11", utc(2025, 6, 10, 13, 31), all_slots(), 90.0f);
  telemetry(kAfternoon - std::chrono::minutes(1), 20.0f);
  check(kAfternoon);
  EXPECT_EQ(jobs(), 0);
  EXPECT_TRUE(logs_.matching("quenvor_worker").empty());
}

TEST_F(SocMonitor, TriggersOnlyAboveTheThreshold) {
  // Targets at slots 4 and 10 only.
  plan("today", "2025-06-10", kDayStart, {0, 4, 10}, std::nullopt);
  exec("UPDATE forward_plan_blocks SET soc_target = 55 WHERE slot = 4");
  exec("UPDATE forward_plan_blocks SET soc_target = 80 WHERE slot = 10");
  struct Case {
    UtcTime now;
    float actual;
    bool triggers;
  } cases[] = {
      {kDayStart + std::chrono::minutes(30), 64.0f, false},  // slot 2: initial 50, deviation 14
      {kDayStart + std::chrono::hours(2), 70.0f, false},     // slot 8: target 55, deviation 15 is not above
      {kDayStart + std::chrono::hours(3), 95.0f, false},     // slot 12: target 80, deviation 15
      {kDayStart + std::chrono::hours(2), 70.5f, true},      // deviation 15.5
  };
  for (const auto& c : cases) {
    telemetry(c.now - std::chrono::seconds(1), c.actual);
    check(c.now);
    EXPECT_EQ(jobs(), c.triggers ? 1 : 0) << c.actual;
    exec(fmt::format("DELETE FROM telemetry WHERE timestamp = {}", quenvor_base::time::unix_seconds(c.now) - 1));
  }
  EXPECT_EQ(logs_.count("actual_soc=70.5 expected_soc=55 deviation_pct=15.5 threshold_pct=15"), 1u);
}

TEST_F(SocMonitor, DebounceHoldsReplansForTheConfiguredInterval) {
  plan("today", "2025-06-10", kDayStart, all_slots(), 50.0f);
  telemetry(kAfternoon - std::chrono::hours(3), 90.0f);
  check(kAfternoon);
  ASSERT_EQ(jobs(), 1);
  // A longer interval stored now is not taken: the debounce keeps its first interval.
  set_runtime_config(R"({"control":{"forward_plan_soc_replan_debounce_secs":86400}})");
  check(kAfternoon + std::chrono::seconds(7199));
  EXPECT_EQ(jobs(), 1);
  check(kAfternoon + std::chrono::seconds(7200));
  EXPECT_EQ(jobs(), 2);
  EXPECT_EQ(logs_.count("SOC deviation exceeds threshold"), 2u);

  // A new loop starts empty and takes the stored interval.
  state_ = std::make_shared<rt::SocDebounceState>();
  check(kAfternoon + std::chrono::hours(3));
  EXPECT_EQ(jobs(), 3);
  check(kAfternoon + std::chrono::hours(8));
  EXPECT_EQ(jobs(), 3);
}

TEST_F(SocMonitor, MissingInputsEndThePassWithAWarning) {
  plan("today", "2025-06-10", kDayStart + std::chrono::seconds(30), all_slots(), 50.0f);
  exec("DELETE FROM app_state");
  check(kAfternoon);
  EXPECT_EQ(logs_.count("No runtime config found for SOC deviation check"), 1u);

  set_runtime_config("{}");
  exec("DELETE FROM telemetry");
  check(kAfternoon);
  EXPECT_EQ(logs_.count("No telemetry data available for SOC deviation check"), 1u);

  // Only readings newer than the plan's creation.
  telemetry(kAfternoon - std::chrono::minutes(5), 90.0f);
  check(kAfternoon);
  EXPECT_EQ(logs_.count("No telemetry data at plan start time for SOC deviation check"), 1u);

  exec("UPDATE telemetry SET battery_soc = NULL");
  check(kAfternoon);
  EXPECT_EQ(logs_.count("Failed to query current SOC: "), 1u);
  EXPECT_EQ(jobs(), 0);
}

TEST_F(SocMonitor, DraftPlansAreIgnored) {
  plan("draft", "2025-06-10", kDayStart, all_slots(), 10.0f, true);
  telemetry(kAfternoon - std::chrono::minutes(1), 90.0f);
  check(kAfternoon);
  EXPECT_EQ(jobs(), 0);
  EXPECT_TRUE(logs_.matching("quenvor_worker").empty());
}

}  // namespace
