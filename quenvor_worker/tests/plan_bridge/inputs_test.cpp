/*
 * Checks what surrounds a planning run: battery state built from configuration and telemetry,
 * forecast envelopes narrowed to float watts, the log record of the chosen forecasts, the
 * projection of a finished plan onto 144 legacy blocks, and the newest battery SOC stored in
 * SQLite. The small builders produce acceptable inputs, and the cases then change the values under
 * test before calling one bridge function. Failures are compared by their full text, so rewording
 * a message breaks these tests. The cases share no mutable state and can run in any order.
 */
#include "quenvor_worker/plan_bridge_inputs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace opt = quenvor_worker::plan_bridge;
namespace planning = quenvor_types::planning;
namespace fp = quenvor_core::forward_planner;
using quenvor_types::config::runtime::RuntimeConfig;
using quenvor_types::device::DeviceId;
using quenvor_types::device::LoadCommand;

// NaN fails every ordered comparison, so a check like capacity < 0 would let it through. The cases
// that use it pin down a separate finiteness check.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// An empty discharge_kw means "not configured", and the charge rate then stands in for it. A
// literal 0 is different: it converts to an optional that holds 0.0, so battery_config(10, 0, 0)
// sets an explicit zero limit.
RuntimeConfig battery_config(float capacity_kwh, float charge_kw, std::optional<float> discharge_kw,
                             float max_soc = 100.0f) {
  RuntimeConfig c;
  c.strategy.battery_planning_enabled = true;
  c.control.battery_capacity_kwh = capacity_kwh;
  c.control.max_battery_charge_rate_kw = charge_kw;
  c.control.max_battery_discharge_rate_kw = discharge_kw;
  c.control.max_battery_soc = max_soc;
  return c;
}

// Having no usable battery is a normal outcome, not an error. The call succeeds and the optional
// inside it is empty. Two zero limits count as no battery, while a zero discharge limit beside a
// positive charge limit is refused in the Errors test.
TEST(ProductionBatteryStateTest, NoBatteryCases) {
  auto disabled = battery_config(10, 5, 5);
  disabled.strategy.battery_planning_enabled = false;
  const std::pair<std::string, std::optional<RuntimeConfig>> cases[] = {
      {"no configuration", std::nullopt},
      {"planning disabled", disabled},
      {"zero capacity", battery_config(0, 5, 5)},
      {"both limits zero", battery_config(10, 0, 0)},
      {"charge zero, discharge from it", battery_config(10, 0, std::nullopt)},
  };
  for (const auto& [name, config] : cases) {
    // SOC 60 and floor 20 are acceptable values, so an empty result can only come from the
    // configuration.
    auto r = opt::production_battery_state(config, 60.0f, 20.0f);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_FALSE(*r) << name;
  }
}

// Each case spoils one value of an otherwise acceptable battery. The NaN floor also shows the
// order of checks: 0 <= NaN is false, so testing the bounds first would report the SOC bounds
// message instead of the finiteness one.
TEST(ProductionBatteryStateTest, Errors) {
  struct Case {
    std::string name;
    RuntimeConfig config;
    // A missing reading is accepted and replaced by a default, as BuildsTheState shows, but a
    // reading that is present and NaN is an error.
    std::optional<float> soc;
    float min_soc;
    std::string message;
  };
  const Case cases[] = {
      {"nan capacity", battery_config(kNaN, 5, 5), 50.0f, 20.0f,
       "enabled battery configuration must contain only finite values"},
      {"nan min soc", battery_config(10, 5, 5), 50.0f, kNaN,
       "enabled battery configuration must contain only finite values"},
      {"negative charge", battery_config(10, -1, 5), 50.0f, 20.0f,
       "enabled battery capacity and power limits cannot be negative"},
      {"discharge zero", battery_config(10, 5, 0.0f), 50.0f, 20.0f,
       "enabled battery must have positive charge and discharge power limits"},
      {"min equals max", battery_config(10, 5, 5), 50.0f, 100.0f,
       "enabled battery SOC bounds must satisfy 0 <= min < max <= 100"},
      {"max above 100", battery_config(10, 5, 5, 101.0f), 50.0f, 20.0f,
       "enabled battery SOC bounds must satisfy 0 <= min < max <= 100"},
      {"negative min", battery_config(10, 5, 5), 50.0f, -1.0f,
       "enabled battery SOC bounds must satisfy 0 <= min < max <= 100"},
      {"nan telemetry", battery_config(10, 5, 5), kNaN, 20.0f, "battery telemetry SOC must be finite"},
  };
  for (const auto& c : cases) {
    auto r = opt::production_battery_state(c.config, c.soc, c.min_soc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// Covers the fallbacks with neither telemetry nor a discharge limit given. Rates are configured in
// kW and planned in watts, so 5 becomes 5000. The terminal SOC equals the floor passed as the
// third argument.
TEST(ProductionBatteryStateTest, BuildsTheState) {
  auto r = opt::production_battery_state(battery_config(12, 5, std::nullopt), std::nullopt, 20.0f);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  planning::BatteryPlanningState want;
  want.state_of_charge_pct = 50.0f;  // no telemetry
  want.capacity_kwh = 12.0f;
  want.max_charge_watts = 5000.0f;
  want.max_discharge_watts = 5000.0f;  // from the charge rate
  want.min_soc_pct = 20.0f;
  want.max_soc_pct = 100.0f;
  want.terminal_soc_pct = 20.0f;
  want.charge_efficiency = 0.95f;
  want.discharge_efficiency = 0.95f;
  want.max_ramp_watts = 5000.0f;
  want.wear_cost = 0.0f;
  // The first dereference opens the result, the second the optional battery inside it. Comparing
  // whole states means that a changed default efficiency, ramp or wear cost fails here too.
  EXPECT_EQ(**r, want);

  // The telemetry is clamped into the range from 20 to 90: 12 rises to 20, 95 drops to 90, and
  // 55.5 passes unchanged.
  const std::pair<std::optional<float>, float> clamps[] = {{12.0f, 20.0f}, {95.0f, 90.0f}, {55.5f, 55.5f}};
  for (const auto& [soc, expected] : clamps) {
    // Charge and discharge rates differ here, 3 and 6 kW, so the expected 6000 W ramp cannot come
    // from the charge rate alone.
    auto c = opt::production_battery_state(battery_config(12, 3, 6, 90.0f), soc, 20.0f);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->state_of_charge_pct, expected);
    EXPECT_EQ((*c)->max_discharge_watts, 6000.0f);
    EXPECT_EQ((*c)->max_ramp_watts, 6000.0f);
  }
}

// Builds an envelope with one value per 900-second slot. It stays fresh for six hours after
// 1,700,000,000, which is 2023-11-15 04:13:20 UTC, the time the log test expects.
quenvor_types::forecast::ForecastEnvelope envelope(std::vector<double> values) {
  quenvor_types::forecast::ForecastEnvelope e;
  // The size has to be read before the values are moved on the next line, because the moved-from
  // vector no longer reliably holds them.
  e.horizon_slots = static_cast<std::uint32_t>(values.size());
  e.values_watts = std::move(values);
  e.slot_duration_seconds = 900;
  e.generated_at = quenvor_base::time::from_unix_seconds(1'700'000'000);
  e.fresh_until = e.generated_at + std::chrono::hours(6);
  return e;
}

// 1e39 is a finite double but lies above the largest float, about 3.4e38, so it is refused rather
// than narrowed to infinity. An envelope without values already fails its own validation, which
// gives the other error prefix.
TEST(ForecastValuesTest, ConvertsOrRefuses) {
  auto ok = opt::forecast_values_watts(envelope({0.0, 250.5, 1e6}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<float>{0.0f, 250.5f, 1e6f}));

  auto huge = opt::forecast_values_watts(envelope({100.0, 1e39}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "selected forecast value cannot be represented by planner input");

  auto empty = opt::forecast_values_watts(envelope({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid selected forecast envelope: EmptyValues");
}

TEST(ForecastInputsLogTest, OneInformationRecordWithKeyValueFields) {
  // The optional lets the test destroy the capture early with reset(), once the lines are taken
  // out and before any assertion runs.
  std::optional<quenvor_test::LogCapture> logs{std::in_place, "info"};
  auto load = envelope({500.0});
  load.quality = {96, 12.5, 20.0, 30.0, quenvor_types::forecast::ForecastQualityLevel::Accepted};
  auto pv = envelope({0.0});
  pv.provenance = quenvor_types::forecast::ForecastProvenance::ClearSkyFallback;
  pv.fallback_reason = quenvor_types::forecast::ForecastFallbackReason::MissingModel;
  opt::log_selected_forecast_inputs(load, pv);
  const auto lines = logs->lines();
  logs.reset();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The leading space makes each key match from its start. Values followed by a space must match
  // in full, while a fragment such as load_quality_rmse_watts=20 accepts both 20 and 20.0. Times
  // contain spaces and are therefore quoted.
  for (const char* part :
       {" INFO quenvor_worker::plan_bridge: Selected exact forward-plan forecast inputs",
        " load_provenance=behavior_model ", " load_fresh_until=\"2023-11-15 04:13:20 UTC\" ",
        " load_quality_level=accepted ", " load_quality_sample_count=96 ", " load_quality_mae_watts=12.5 ",
        " load_quality_rmse_watts=20", " load_quality_baseline_mae_watts=30", " load_fallback_reason=none ",
        " pv_provenance=clear_sky_fallback ", " pv_fresh_until=\"2023-11-15 04:13:20 UTC\" ",
        " pv_quality_sample_count=0 ", " pv_fallback_reason=missing_model"}) {
    EXPECT_NE(l.find(part), std::string::npos) << part << "\n" << l;
  }
  // No value in another language's debugging notation.
  for (const char* notation : {"{", "Some(", "None", "ForecastQuality"}) {
    EXPECT_EQ(l.find(notation), std::string::npos) << notation << "\n" << l;
  }
}

// A plan of `slots` slots; with `flows`, one site flow per slot.
planning::AdvisoryPlan plan(std::uint64_t slots, bool flows) {
  // The defaults satisfy what the projection asks of a plan with devices: a digest of 64 lowercase
  // hex characters, one mode per slot, a non-zero revision and an expiry, here 86,400 seconds or
  // one day after creation.
  planning::AdvisoryPlan p;
  p.profile_sha256 = std::string(64, 'a');
  p.horizon = {slots, 15};
  p.user_intent = quenvor_types::goal_profile::UserIntent::save_money();
  p.system_modes.assign(slots, quenvor_types::schedule::OperationMode::self_use());
  if (flows) p.site_flows.assign(slots, planning::AdvisorySiteFlow{});
  p.revision = 1'700'000'000;
  p.source = "highs_parametric";
  p.rationale = "cost-optimal";
  p.created_at = quenvor_base::time::from_unix_seconds(1'700'000'000);
  p.expires_at = quenvor_base::time::from_unix_seconds(1'700'086'400);
  return p;
}

// The plan covers 96 of the 144 blocks. The flows in slots 0 to 3 choose the block type, and the
// remaining planned slots keep default flows.
TEST(LegacyBlocksTest, BatteryPlanWithDevicesFillsTheFirstSlotsThenIdles) {
  auto p = plan(96, true);
  p.site_flows[0].battery_charge_watts = 2000.0f;
  p.site_flows[0].battery_soc_pct = 55.0f;
  p.site_flows[1].battery_discharge_watts = 1500.0f;
  p.site_flows[2].battery_charge_watts = 10.0f;
  p.site_flows[2].battery_discharge_watts = 10.0f;  // both: charge
  p.site_flows[3].battery_charge_watts = 0.5f;      // not above the threshold
  p.site_flows[3].battery_discharge_watts = 0.5f;
  // The heater is declared and inserted before the boiler, so finding the boiler first in a block
  // proves ordering by identifier and not by insertion.
  const DeviceId heater("heater"), boiler("boiler");
  p.device_commands[heater].assign(96, LoadCommand::off());
  p.device_commands[heater][1] = LoadCommand::power_watts(1200);
  p.device_commands[boiler].assign(96, LoadCommand::on());
  // Only the heater gets predicted power. The boiler has commands but no power series, and the
  // plan is still accepted.
  p.device_power_watts[heater].assign(96, 0.0f);
  p.device_power_watts[heater][1] = 1200.0f;

  auto blocks = opt::advisory_plan_to_legacy_blocks(p, true);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 144u);
  // The slot number equals the index over the whole day, including the padding after the planned
  // slots.
  for (std::size_t i = 0; i < 144; ++i) EXPECT_EQ((*blocks)[i].slot, i);

  struct Want {
    std::size_t slot;
    fp::PlanBlockType type;
    fp::BlockConfidence confidence;
    fp::PlanSource source;
    std::optional<float> soc;
  };
  // Battery activity gives High confidence with source Price, and idling gives Low with Forecast.
  // Slot 95 is the last planned one: it is idle but still carries device commands, unlike slot 96.
  const Want wants[] = {
      {0, fp::PlanBlockType::Charge, fp::BlockConfidence::High, fp::PlanSource::Price, 55.0f},
      {1, fp::PlanBlockType::Discharge, fp::BlockConfidence::High, fp::PlanSource::Price, std::nullopt},
      {2, fp::PlanBlockType::Charge, fp::BlockConfidence::High, fp::PlanSource::Price, std::nullopt},
      {3, fp::PlanBlockType::Idle, fp::BlockConfidence::Low, fp::PlanSource::Forecast, std::nullopt},
      {95, fp::PlanBlockType::Idle, fp::BlockConfidence::Low, fp::PlanSource::Forecast, std::nullopt},
  };
  for (const auto& w : wants) {
    const auto& b = (*blocks)[w.slot];
    EXPECT_EQ(b.block_type, w.type) << w.slot;
    EXPECT_EQ(b.confidence, w.confidence) << w.slot;
    EXPECT_EQ(b.source, w.source) << w.slot;
    EXPECT_EQ(b.soc_target, w.soc) << w.slot;
    // This must stop the test on failure, because the line below dereferences begin(), which is
    // invalid for an empty map.
    ASSERT_EQ(b.device_dispatch.size(), 2u) << w.slot;
    EXPECT_EQ(b.device_dispatch.begin()->first, boiler);  // ascending identifiers
  }
  // Each dispatch carries its plan's revision, expiry and profile digest next to the command, so
  // it can be traced back to the plan without the plan at hand.
  const auto& slot1 = (*blocks)[1].device_dispatch.at(heater);
  EXPECT_EQ(slot1.command, LoadCommand::power_watts(1200));
  EXPECT_EQ(slot1.predicted_power_watts, 1200.0f);
  EXPECT_EQ(slot1.plan_revision, p.revision);
  EXPECT_EQ(slot1.expires_at, *p.expires_at);
  EXPECT_EQ(slot1.profile_revision, p.profile_sha256);
  // Beyond the planned horizon nothing may be commanded, so these blocks have no SOC target and no
  // device entries.
  for (std::size_t i = 96; i < 144; ++i) {
    const auto& b = (*blocks)[i];
    EXPECT_EQ(b.block_type, fp::PlanBlockType::Idle);
    EXPECT_EQ(b.confidence, fp::BlockConfidence::Low);
    EXPECT_EQ(b.source, fp::PlanSource::Forecast);
    EXPECT_FALSE(b.soc_target);
    EXPECT_TRUE(b.device_dispatch.empty());
  }
}

// The flows would produce Charge blocks with a target of 80 if the flag were true; false overrides
// both. The 144 slots also fill the legacy capacity exactly, the largest horizon accepted, since
// 145 is refused below.
TEST(LegacyBlocksTest, WithoutBatteryEveryBlockIsIdle) {
  auto p = plan(144, true);
  for (auto& f : p.site_flows) {
    f.battery_charge_watts = 3000.0f;
    f.battery_soc_pct = 80.0f;
  }
  auto blocks = opt::advisory_plan_to_legacy_blocks(p, false);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 144u);
  for (const auto& b : *blocks) {
    EXPECT_EQ(b.block_type, fp::PlanBlockType::Idle);
    EXPECT_FALSE(b.soc_target);
  }
  // No site flows at all is fine without a battery.
  EXPECT_TRUE(opt::advisory_plan_to_legacy_blocks(plan(8, false), false));
}

TEST(LegacyBlocksTest, Refusals) {
  auto no_expiry = plan(4, true);
  no_expiry.device_commands[DeviceId("heater")].assign(4, LoadCommand::off());
  // Expiry is optional in the plan itself but needed once devices are commanded. The case passes
  // false for the battery, so the refusal comes from the devices alone.
  no_expiry.expires_at.reset();
  auto bad_dispatch = plan(4, true);
  bad_dispatch.device_commands[DeviceId("heater")].assign(4, LoadCommand::off());
  // Revision 0 passes the plan's own validation and is caught only when the device dispatch is
  // projected, as the error prefix shows.
  bad_dispatch.revision = 0;
  auto invalid = plan(4, true);
  // Leaves three modes for four slots.
  invalid.system_modes.pop_back();
  const std::tuple<std::string, planning::AdvisoryPlan, bool, std::string> cases[] = {
      {"invalid plan", invalid, true, "invalid advisory plan: system_modes must contain one entry per planning slot"},
      {"145 slots", plan(145, true), true, "advisory horizon exceeds legacy forward-plan capacity"},
      {"battery without flows", plan(4, false), true, "battery advisory requires one site flow per optimized slot"},
      {"devices without expiry", no_expiry, false, "device advisory requires an expiry"},
      {"bad dispatch", bad_dispatch, false, "invalid projected device dispatch: plan_revision must be non-zero"},
  };
  for (const auto& [name, p, battery, message] : cases) {
    auto r = opt::advisory_plan_to_legacy_blocks(p, battery);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), message) << name;
  }
}

TEST(LatestStoredSocTest, ReadsTheNewestRowAndDropsProblems) {
  // Declared outside the inner block so that the database connection is destroyed before the
  // directory that holds its file.
  const quenvor_test::TempDir dir;
  {
    auto conn = quenvor_persistence::migrations::init_db_at_path(dir / "chat.db");
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto read = [&] {
      return (*conn)->call_sync([](SQLite::Database& db) { return opt::latest_stored_battery_soc(db); });
    };
    // A failed ASSERT returns from this lambda only, not from the test, and it needs a void return
    // type.
    auto insert = [&](const std::string& sql) {
      ASSERT_TRUE((*conn)->call_sync([&](SQLite::Database& db) { db.exec(sql); }));
    };
    const std::string cols =
        "INSERT INTO historical_plant_data (timestamp, battery_soc, pv_power_w, battery_power_w, grid_power_w, "
        "house_load_w) VALUES ";
    // An empty table is a successful read without a value, not an error.
    auto none = read();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    insert(cols + "(100, 40.5, 0, 0, 0, 0), (200, 61, 0, 0, 0, 0)");
    auto newest = read();
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, std::optional<float>(61.0f));
    // The newest row now holds text instead of a number. The result is empty and does not fall
    // back to the 61 stored at timestamp 200, so an older reading is not passed off as current.
    insert(cols + "(300, 'full', 0, 0, 0, 0)");
    auto text = read();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::nullopt);
  }
}

}  // namespace
