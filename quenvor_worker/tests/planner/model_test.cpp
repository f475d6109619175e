/*
 * Checks the canonical optimization model that is built from a planning snapshot: the order and
 * number of its variables and rows, its structural signature, its objective weights and costs, and
 * its check of solution vectors. A snapshot from the fixtures is adjusted and passed to
 * from_snapshot, and the resulting model is then asked for a formulation or a cost for a given
 * stage. Bad input can fail at either step, and the tests pin down which one. Solutions are plain
 * vectors in the model's variable order, so the index arithmetic here depends on that order.
 */
#include "quenvor_worker/planner/model.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "planner_fixtures.hpp"

namespace {

using namespace quenvor_worker::planner;
using namespace quenvor_worker::planner::model;
using namespace planner_fixtures;
using quenvor_types::goal_profile::GoalPriority;
using quenvor_types::goal_profile::UserIntent;

// For 96 slots this means 384 variables, 288 rows and 96 parameters. Index 3 being GridImport of
// slot 3 shows that variables are grouped by kind first and run over the slots within each kind.
TEST(CanonicalModel, SiteWithoutBatteryOrDevicesHasFourVariablesThreeRowsOneParameterPerSlot) {
  auto model = CanonicalModel::from_snapshot(site_snapshot(96, 15));
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->variables().size(), 4u * 96);
  EXPECT_EQ(model->constraints().size(), 3u * 96);
  auto f = model->formulation(StageDescription::economic());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->parameters.size(), 96u);
  EXPECT_EQ(model->structural_signature().size(), 64u);
  EXPECT_EQ(model->variables()[3].debug_string(), "GridImport { slot: 3 }");
}

// Pins down the layout when a battery and a switched device join the site. Only the structure is
// built; nothing is solved.
TEST(CanonicalModel, BatteryAndDeviceLayout) {
  auto s = battery_snapshot();
  auto d = heater();
  // Without its thermal part and observed temperature, the fixture's heater becomes a plain
  // electrical device, so no temperature variables or rows enter the counts.
  d.thermal.reset();
  d.observed.temperature.reset();
  d.max_continuous_on_slots = 2;
  d.initially_on = true;
  d.observed.command = quenvor_types::device::LoadCommand::power_watts(1000);
  d.switching_counts = {3, 0, 1};
  s.devices.emplace(DeviceId("boiler"), d);
  auto model = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(model) << model.error().to_string();
  const std::size_t n = 4;
  // The battery has one variable more than four per slot, since the stored energy is needed at
  // both ends of the horizon. With n = 4 the sum is 16 + 17 + 16 = 49.
  EXPECT_EQ(model->variables().size(), 4 * n + (4 * n + 1) + 4 * n);
  EXPECT_EQ(model->constraints().front().kind, ConstraintKind::BatteryInitialSoc);
  // One initial row and five battery rows per slot come first, which puts the terminal row at
  // index 21.
  EXPECT_EQ(model->constraints()[1 + 5 * n].kind, ConstraintKind::BatteryTerminalSoc);
  // Collected in model order, so the comparison checks the sequence of the rows as well as their
  // presence. With a run limit of 2, windows of three slots fit into four at starts 0 and 1; a
  // further row at start 0 covers the time already on.
  std::vector<std::string> device_rows;
  for (const auto& key : model->constraints()) {
    if (key.kind == ConstraintKind::DeviceMaximumRun || key.kind == ConstraintKind::DeviceInitialState) {
      device_rows.push_back(key.debug_string());
    }
  }
  // On now, 3 slots minimum on-time of which 1 is served: held on in slots 0 and 1.
  EXPECT_EQ(device_rows, (std::vector<std::string>{
                             "DeviceMaximumRun { device: DeviceId(\"boiler\"), start: 0, includes_history: true }",
                             "DeviceMaximumRun { device: DeviceId(\"boiler\"), start: 0, includes_history: false }",
                             "DeviceMaximumRun { device: DeviceId(\"boiler\"), start: 1, includes_history: false }",
                             "DeviceInitialState { device: DeviceId(\"boiler\"), slot: 0 }",
                             "DeviceInitialState { device: DeviceId(\"boiler\"), slot: 1 }"}));
}

// Models are reused between requests with equal signatures, so the signature must ignore
// everything that can be updated as a number and change with anything that alters the structure.
TEST(CanonicalModel, SignatureFollowsStructureNotValues) {
  auto s = battery_snapshot();
  auto d = heater();
  d.thermal.reset();
  d.observed.temperature.reset();
  s.devices.emplace(DeviceId("boiler"), d);
  EXPECT_NE(structural_signature_text(s).find("boiler:power,power:2000:00000000;switch:0:0:None:false:0:-;"),
            std::string::npos)
      << structural_signature_text(s);
  const auto base = CanonicalModel::from_snapshot(s)->structural_signature();

  // Prices, forecasts, the current SOC, wear cost and user intent all differ here, yet the
  // signature has to stay the same.
  auto same = s;
  same.prices.import_czk_per_kwh = {3.0f, 2.0f, 1.0f, 0.0f};
  same.pv_forecast_watts = {100.0f, 200.0f, 0.0f, 0.0f};
  same.battery->state_of_charge_pct = 60.0f;
  same.battery->wear_cost = 0.5f;
  same.user_intent = UserIntent::maximize_self_use();
  EXPECT_EQ(CanonicalModel::from_snapshot(same)->structural_signature(), base);

  auto rated = s;
  rated.devices.begin()->second.rated_power_watts = 2500;
  auto limit = s;
  limit.max_export_watts = 5000;
  auto longer = battery_snapshot();
  longer.horizon.slots = 5;
  // Every per-slot series grows along with the horizon, so that each still has one value for each
  // of the five slots.
  for (auto* v : {&longer.prices.import_czk_per_kwh, &longer.load_forecast_watts, &longer.pv_forecast_watts,
                  &longer.outdoor_temperature_celsius}) {
    v->push_back(0.0f);
  }
  for (const auto& changed : {rated, limit, longer}) {
    auto m = CanonicalModel::from_snapshot(changed);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_NE(m->structural_signature(), base);
  }
}

// The weights come from the snapshot's user intent, which is replaced on the same snapshot before
// each lookup.
TEST(ObjectiveWeights, IntentTable) {
  auto s = site_snapshot(2);
  s.user_intent = UserIntent::apply_goal_profile(5, GoalPriority::MaxSavings, {});
  auto w = ObjectiveWeights::for_snapshot(s);
  EXPECT_DOUBLE_EQ(w.export_weight, 2.0);
  EXPECT_DOUBLE_EQ(w.wear_weight, 0.5);
  s.user_intent = UserIntent::apply_goal_profile(1, GoalPriority::MaxBackupReserve, {});
  EXPECT_DOUBLE_EQ(ObjectiveWeights::for_snapshot(s).reserve_value, 2.2);
  s.user_intent = UserIntent::export_guard_only();
  s.prices.import_czk_per_kwh = {2.0f, -3.0f};
  EXPECT_NEAR(ObjectiveWeights::for_snapshot(s).throughput_cost, 7.03, 1e-12);
}

TEST(CanonicalModel, CostsPerStage) {
  auto s = site_snapshot(2, 15);
  s.prices.import_czk_per_kwh = {-0.5f, 2.0f};
  auto model = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(model);
  const auto economic = StageDescription::economic();
  // Export at a negative price costs more than curtailing: max(0.5, 0.5 + 1) per kWh.
  EXPECT_DOUBLE_EQ(model->variable_spec(economic, VariableKey::site(VariableKind::GridExport, 0)).cost, 1.5 * 0.25);
  // Costs are per kW held over a slot: 2 CZK per kWh for a quarter of an hour gives 0.5. In the
  // comfort stage the same import costs nothing, so price cannot compete with comfort there.
  EXPECT_DOUBLE_EQ(model->variable_spec(economic, VariableKey::site(VariableKind::GridImport, 1)).cost, 0.5);
  EXPECT_DOUBLE_EQ(
      model->variable_spec(StageDescription::comfort(), VariableKey::site(VariableKind::GridImport, 1)).cost, 0.0);
}

TEST(CanonicalModel, StageAndInputFailures) {
  auto model = CanonicalModel::from_snapshot(site_snapshot(2));
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->formulation(StageDescription::comfort()));
  // A comfort limit and a thermal device must come together. The limit is refused without a device
  // here, and a thermal device without a limit is refused further down.
  EXPECT_EQ(model->formulation(StageDescription::economic(0.5)).error().to_string(),
            "invalid planner input: comfort limit requires a thermal device");

  auto s = site_snapshot(2);
  s.devices.emplace(DeviceId("hp"), heater());
  auto thermal_model = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(thermal_model) << thermal_model.error().to_string();
  EXPECT_EQ(thermal_model->formulation(StageDescription::economic()).error().message,
            "economic thermal formulation requires canonical comfort limit");

  auto carnot = s;
  carnot.devices.begin()->second.thermal->source =
      quenvor_types::thermal::ThermalSource::make_carnot(0.5f, {35.0f, 45.0f});
  // In slot 1 the outdoor temperature equals the source's 35 degrees, and "exceed" is strict. The
  // error already appears while the model is built, before any stage is chosen.
  carnot.outdoor_temperature_celsius = {0.0f, 35.0f};
  auto failed = CanonicalModel::from_snapshot(carnot);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PlannerError::invalid_input("Carnot supply temperature must exceed outdoor temperature"));
}

// Two slots with four kinds give eight values: indices 0 and 1 are GridImport, and index 4 is
// GridDirection of slot 0.
TEST(OrderedSolution, DimensionToleranceAndIntegrality) {
  auto model = CanonicalModel::from_snapshot(site_snapshot(2));
  ASSERT_TRUE(model);
  const auto stage = StageDescription::economic();
  std::vector<double> values(model->variables().size(), 0.0);
  values.pop_back();
  EXPECT_EQ(model->validate_ordered_solution(stage, values).error().message,
            "ordered solution dimension 7 did not match canonical dimension 8");
  values.push_back(0.0);
  // Slot 0: import 1 kW, direction 1; slot 1: export 0 under direction 0.
  values[0] = 1.0;
  // Only 5e-7 away from 1, this counts as integral, so the check goes on and reports the power
  // balance instead.
  values[4] = 0.9999995;
  // NetGeneration is 0, so import 1 kW must go somewhere: the balance breaks.
  EXPECT_EQ(model->validate_ordered_solution(stage, values).error().to_string(),
            "planner returned an invalid solution: canonical constraint PowerBalance { slot: 0 } was violated");
  // Slightly below the lower bound of zero but within tolerance, as solver results often are, so
  // the solution is accepted.
  values[0] = -1e-7;
  EXPECT_TRUE(model->validate_ordered_solution(stage, values));
  values[4] = 0.99;
  EXPECT_EQ(model->validate_ordered_solution(stage, values).error().message,
            "binary variable was not integral for GridDirection { slot: 0 }");
  // Puts the binary back to a whole number, so that the import of -0.01, well outside the
  // tolerance, is what gets reported.
  values[4] = 0.0;
  values[1] = -0.01;
  EXPECT_EQ(model->validate_ordered_solution(stage, values).error().message,
            "variable bound violated for GridImport { slot: 1 }");
}

}  // namespace
