// The one-way flow rows (grid and battery) keep the optimum while they take away the
// relaxation's gain from importing and exporting in the same slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "formulation_solve.hpp"
#include "planner_fixtures.hpp"
#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/solver/milp.hpp"

namespace {

using namespace quenvor_worker::planner::model;
using namespace planner_fixtures;
using namespace formulation_solve;
namespace solver = quenvor_worker::solver;
using quenvor_types::goal_profile::ExportPolicy;
using quenvor_types::goal_profile::GoalPriority;
using quenvor_types::goal_profile::UserIntent;

// Six hourly slots whose export prices are 1.6 times the import prices, so export pays more
// than import costs: a load with some PV, a small lossy battery and an on/off boiler that
// must take 2 kWh.
PlanningSnapshot goal_day() {
  auto s = battery_snapshot();
  s.horizon = {6, 60};
  s.prices.import_czk_per_kwh = {1.0f, 2.0f, 3.0f, 5.0f, 4.0f, 2.0f};
  s.load_forecast_watts = {800.0f, 1200.0f, 600.0f, 1500.0f, 2500.0f, 900.0f};
  s.pv_forecast_watts = {0.0f, 500.0f, 3000.0f, 1000.0f, 0.0f, 0.0f};
  s.outdoor_temperature_celsius.assign(6, 10.0f);
  s.max_import_watts = 8000;
  s.max_export_watts = 6000;
  auto& b = *s.battery;
  b.capacity_kwh = 4.0f;
  b.max_charge_watts = 1500.0f;
  b.max_discharge_watts = 1500.0f;
  b.max_ramp_watts = 1500.0f;
  b.charge_efficiency = 0.95f;
  b.discharge_efficiency = 0.95f;
  b.terminal_soc_pct = 0.0f;
  planning::DevicePlanningState boiler;
  boiler.capabilities = {device::DeviceCapability::OnOff};
  boiler.rated_power_watts = 1000;
  boiler.observed.command = device::LoadCommand::off();
  boiler.required_energy_kwh = 2.0f;
  s.devices.emplace(DeviceId("boiler"), boiler);
  for (float p : s.prices.import_czk_per_kwh) s.prices.export_czk_per_kwh.push_back(1.6f * p);
  return s;
}

long count_kind(const std::vector<RowSpec>& rows, ConstraintKind kind) {
  return std::count_if(rows.begin(), rows.end(), [&](const RowSpec& r) { return r.key.kind == kind; });
}

TEST(OneWayRows, KeepTheOptimumAndTightenTheRelaxation) {
  auto model = CanonicalModel::from_snapshot(goal_day());
  ASSERT_TRUE(model) << model.error().to_string();
  const auto stage = StageDescription::economic();
  auto f = model->formulation(stage, RowSet::Canonical);
  ASSERT_TRUE(f);
  const auto rows = model->one_way_rows();
  for (auto kind :
       {ConstraintKind::GridExportSupply, ConstraintKind::GridImportDemand, ConstraintKind::GridExportReach,
        ConstraintKind::GridImportReach, ConstraintKind::BatteryChargeSupply, ConstraintKind::BatteryDischargeDemand}) {
    EXPECT_EQ(count_kind(rows, kind), 6) << static_cast<int>(kind);
  }
  EXPECT_EQ(rows.front().key.debug_string(), "GridExportSupply { slot: 0 }");
  for (const auto& row : model->implied_rows(stage)) {  // not offered to the solves
    EXPECT_TRUE(row.key.kind == ConstraintKind::DeviceOnCount || row.key.kind == ConstraintKind::DeviceStartCount)
        << row.key.debug_string();
  }

  // The relaxation of the canonical rows imports and exports at once; the rows cut that off.
  const auto loose = solve(*f, {}, true);
  const auto tight = solve(*f, rows, true);
  EXPECT_GT(tight.objective, loose.objective + 0.1);

  // Same optimum; the canonical optimum meets every row and the tightened one is a plan.
  const auto plain = solve(*f, {}, false);
  const auto strong = solve(*f, rows, false);
  EXPECT_NEAR(strong.objective, plain.objective, 1e-6 * std::max(1.0, std::abs(plain.objective)));
  EXPECT_GE(plain.objective, tight.objective - 1e-6);
  auto view = OrderedSolutionView::create(*model, stage, plain.values);
  ASSERT_TRUE(view);
  std::map<ParameterKey, double> parameters;
  for (const auto& p : f->parameters) parameters.emplace(p.key, p.value);
  for (const auto& row : rows) {
    auto r = view->validate_row_with(parameters, row);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  EXPECT_TRUE(model->validate_ordered_solution(stage, strong.values));
}

TEST(OneWayRows, OnlyWhereExportPaysMoreThanImportCosts) {
  auto s = goal_day();
  s.prices.export_czk_per_kwh.clear();  // export pays what import costs
  auto model = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->one_way_rows().empty());
  // The default goal profile's export weight 1.6 pays its bonus on exported PV only, so
  // exporting bought energy still earns no more than it cost.
  s.user_intent = UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::allow());
  auto goal = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(goal);
  EXPECT_TRUE(goal->one_way_rows().empty());
}

TEST(OneWayRows, DischargeToAnEmptyFloorGivesAValidMode) {
  // A battery emptied to a 0 % floor reads a hair below 0 kWh; the plan's mode stays in range.
  auto s = battery_snapshot();
  s.battery->min_soc_pct = 0.0f;
  s.battery->terminal_soc_pct = 0.0f;
  RawSolution raw;
  raw.grid_import_kw = {0.0f, 0.0f, 0.0f, 0.0f};
  raw.grid_export_kw = {0.0f, 0.0f, 0.0f, 0.0f};
  raw.pv_curtailment_kw = {0.0f, 0.0f, 0.0f, 0.0f};
  raw.battery_charge_kw = {0.0f, 0.0f, 0.0f, 0.0f};
  raw.battery_discharge_kw = {2.0f, 2.0f, 2.0f, 2.0f};
  raw.battery_soc_kwh = {5.0f, 3.0f, 1.0f, -1e-7f, -1e-7f};
  auto plan = raw.into_plan(s, quenvor_base::time::from_unix_seconds(1'740'873'600), 1, "test");
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->system_modes.back(), quenvor_types::schedule::OperationMode::force_discharge(0.0f));
}

}  // namespace
