// Plans that look right to a user: no money lost to battery round trips, flat days planned
// like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "formulation_solve.hpp"
#include "planner_fixtures.hpp"
#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/planner/thermal_schedule.hpp"
#include "sample_days.hpp"

namespace {

using namespace std::chrono_literals;
using namespace planner_fixtures;
using quenvor_worker::planner::model::CanonicalModel;
using quenvor_worker::planner::model::Stage;
using quenvor_worker::planner::model::StageDescription;
using quenvor_worker::planner::model::VariableKey;
using quenvor_worker::planner::model::VariableKind;
using quenvor_worker::planner::parametric::ParametricSolver;
namespace ts = quenvor_worker::planner::thermal_schedule;
namespace goal = quenvor_types::goal_profile;

const auto kQualityNow = quenvor_base::time::from_unix_seconds(1'700'000'000);

// The default goal profile: maximum savings at aggressiveness 3 (export weight 1.6).
goal::UserIntent default_profile() {
  return goal::UserIntent::apply_goal_profile(3, goal::GoalPriority::MaxSavings, goal::ExportPolicy::allow());
}

// A day of 24 hourly slots at `price` CZK/kWh (no export prices: export is paid the import
// price), a 0.5 kW load, 4 kW of PV around midday and a lossy 5 kWh battery at 50 % that may
// end empty; `peak` raises hours 17..20 to that price.
planning::PlanningSnapshot day(float price, float peak) {
  auto s = site_snapshot(24);
  for (std::size_t k = 0; k < 24; ++k) {
    s.prices.import_czk_per_kwh[k] = k >= 17 && k < 21 ? peak : price;
    s.load_forecast_watts[k] = 500.0f;
    s.pv_forecast_watts[k] = k >= 9 && k < 16 ? 4000.0f : 0.0f;
  }
  auto b = battery_snapshot().battery;
  b->capacity_kwh = 5.0f;
  b->max_charge_watts = b->max_discharge_watts = 2500.0f;
  b->terminal_soc_pct = 0.0f;
  b->charge_efficiency = b->discharge_efficiency = 0.95f;
  s.battery = b;
  s.user_intent = default_profile();
  return s;
}

TEST(PlanQuality, NoGridToBatteryToGridRoundTripUnderTheDefaultProfile) {
  struct Case {
    const char* name;
    float price, peak;
  };
  for (const Case& c : {Case{"flat", 3.0f, 3.0f}, Case{"peak at 6.20", 3.0f, 6.2f}, Case{"flat dear", 6.2f, 6.2f}}) {
    SCOPED_TRACE(c.name);
    const auto snapshot = day(c.price, c.peak);
    ParametricSolver solver;
    auto out = solver.solve_request(snapshot, kQualityNow, 1, 60s);
    ASSERT_TRUE(out) << out.error().to_string();
    const auto& flows = out->plan.site_flows;
    double pv_surplus_kwh = 0.0, exported_kwh = 0.0;
    for (std::size_t k = 0; k < flows.size(); ++k) {
      const auto& f = flows[k];
      // Never charges from the grid at the day's highest price; on a flat day not at all,
      // since the energy would come back with losses at the same price.
      const bool grid_charge = f.grid_import_watts > 1.0f && f.battery_charge_watts > 1.0f;
      if (snapshot.prices.import_czk_per_kwh[k] == c.peak) { EXPECT_FALSE(grid_charge) << "slot " << k; }
      pv_surplus_kwh += std::max(0.0, double{snapshot.pv_forecast_watts[k]} - snapshot.load_forecast_watts[k]) / 1000.0;
      exported_kwh += f.grid_export_watts / 1000.0;
    }
    // What is exported is PV the load does not use or the energy stored at the start.
    if (c.price == c.peak) {
      const double stored_kwh = 2.5 * 0.95;
      EXPECT_LE(exported_kwh, pv_surplus_kwh + stored_kwh + 1e-3);
    }
  }
}

TEST(PlanQuality, ExportBonusIsPaidOnPvOnly) {
  const auto snapshot = day(3.0f, 3.0f);
  auto model = CanonicalModel::from_snapshot(snapshot);
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_TRUE(model->exports_pv_bonus());
  const auto economic = StageDescription::economic();
  // Export earns the price (3 CZK); the weight's bonus of 0.6 × 3 sits on the PV part.
  EXPECT_NEAR(model->variable_spec(economic, VariableKey::site(VariableKind::GridExport, 12)).cost, -3.0, 1e-9);
  EXPECT_NEAR(model->variable_spec(economic, VariableKey::site(VariableKind::PvExport, 12)).cost, -0.6 * 3.0, 1e-9);
  EXPECT_DOUBLE_EQ(model->variable_spec(economic, VariableKey::site(VariableKind::PvExport, 12)).upper, 4.0);
  // Another profile has no PV-export columns and a different structure.
  auto save = snapshot;
  save.user_intent = goal::UserIntent::save_money();
  auto plain = CanonicalModel::from_snapshot(save);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->exports_pv_bonus());
  EXPECT_EQ(plain->variables().size() + 24, model->variables().size());
  EXPECT_NE(plain->structural_signature(), model->structural_signature());
}

// Twelve hourly slots of an on/off heat pump (1.43 °C per hour, at least 2 h on and 1 h off,
// off for 2 h, now 20.84 °C, comfort 20..21.5 °C): heating only where the band needs it
// leaves the narrow band, while runs that keep it exist.
TEST(PlanQuality, ComfortStageFindsTheRunsThatKeepTheBand) {
  auto s = heat_pump_hours(12);
  auto& hp = s.devices.begin()->second;
  hp.switching_counts = {2, 1, 2};
  hp.thermal->comfort.heating_rate_c_per_hour = 1.43f;
  hp.thermal->comfort.maximum_celsius = {21.5f};
  hp.observed.temperature->celsius = 20.84f;
  auto model = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(model) << model.error().to_string();
  const auto& data = model->data();
  const auto& d = data.devices.begin()->second;
  // The premise: the greedy runs leave the band, the schedule search's runs keep it.
  const auto greedy = ts::heat_where_needed(data, d);
  ASSERT_TRUE(greedy);
  double t = *d.initial_temperature_celsius;
  bool leaves = false;
  for (std::size_t k = 0; k < 12; ++k) {
    const double c = d.thermal->cooling_coefficient_per_hour_c;
    t = (1.0 - c) * t + c * data.outdoor_celsius[k] +
        ((*greedy)[k] ? d.thermal->heating_rate_c_per_hour * d.source_factor[k] : 0.0);
    leaves = leaves || t < 20.0 || t > 21.5 + 1e-6;
  }
  ASSERT_TRUE(leaves);
  const std::vector<double> zero(12, 0.0);
  ASSERT_TRUE(ts::cheapest_in_band(data, d, {zero, zero, zero, zero}));

  ParametricSolver solver;
  auto out = solver.solve_request(s, kQualityNow, 1, 60s);
  ASSERT_TRUE(out) << out.error().to_string();
  // The comfort optimum of no slack is known from those runs, without a search.
  EXPECT_FALSE(solver.last_stage(Stage::Comfort).ran);
  EXPECT_EQ(out->plan.objective.comfort_penalty_czk, 0.0f);
  for (float temperature : out->plan.predicted_temperature_celsius.begin()->second) {
    EXPECT_GE(temperature, 20.0f - 1e-4f);
    EXPECT_LE(temperature, 21.5f + 1e-4f);
  }
}

}  // namespace

namespace {

TEST(PlanQuality, OnOffLoadsAreProvenByTheSearchAlone) {
  // A flat day with the water heater and the EV charger: under either intent the preprocessed
  // search finds and proves the optimum without a start from planned runs. A re-plan starts
  // from the last plan. Either way the optimum is the model's own.
  for (const bool bonus : {true, false}) {
    SCOPED_TRACE(bonus ? "default goal profile" : "save money");
    sample_days::Tariff tariff{};
    const auto s =
        sample_days::generated_day('b', 1, 6, bonus ? default_profile() : goal::UserIntent::save_money(), tariff);
    ParametricSolver solver;
    auto out = solver.solve_request(s, kQualityNow, 1, 120s);
    ASSERT_TRUE(out) << out.error().to_string();
    const auto& economic = solver.last_stage(Stage::Economic);
    EXPECT_FALSE(economic.time_limited);
    EXPECT_FALSE(economic.start_offered);
    ASSERT_TRUE(out->proven_gap);
    EXPECT_LE(*out->proven_gap, 1e-4);
    const double first_objective = economic.objective;
    auto again = solver.solve_request(s, kQualityNow, 2, 120s);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(economic.start_offered);
    EXPECT_TRUE(economic.start_accepted);
    EXPECT_NEAR(economic.objective, first_objective, 1e-4 * std::abs(first_objective));

    auto model = CanonicalModel::from_snapshot(s);
    ASSERT_TRUE(model) << model.error().to_string();
    ASSERT_EQ(model->exports_pv_bonus(), bonus);
    const auto stage = StageDescription::economic();
    auto f = model->formulation(stage, quenvor_worker::planner::model::RowSet::Canonical);
    ASSERT_TRUE(f);
    const auto direct = formulation_solve::solve(*f, model->implied_rows(stage));
    EXPECT_NEAR(economic.objective, direct.objective, 1e-4 * std::abs(direct.objective));
  }
}

}  // namespace
