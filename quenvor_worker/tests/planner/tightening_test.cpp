// The valid inequalities (structural switching windows and the rows implied by the comfort
// band) leave the optimum unchanged and never cut off an optimal plan of the canonical rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "formulation_solve.hpp"
#include "planner_fixtures.hpp"
#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/solver/milp.hpp"
#include "sample_days.hpp"

namespace {

using namespace quenvor_worker::planner::model;
using namespace planner_fixtures;
using namespace formulation_solve;
namespace solver = quenvor_worker::solver;

// A day of hourly slots with an on/off heat pump: 2 kW, 2.5 °C per hour, cooling 0.05 per
// hour towards 0 °C, comfort 20..23.5 °C, at least 2 h on and 2 h off, 1 CZK per start, and
// prices with a cheap night and a dear evening.
PlanningSnapshot heat_pump_day() {
  auto s = site_snapshot(24);
  for (std::size_t k = 0; k < 24; ++k) {
    s.prices.import_czk_per_kwh[k] = static_cast<float>(k < 6 ? 1.0 : (k >= 17 && k < 21 ? 6.0 : 3.0) + 0.1 * (k % 3));
    s.load_forecast_watts[k] = 300.0f;
    s.outdoor_temperature_celsius[k] = static_cast<float>(k % 12 < 6 ? -2.0 : 1.0);
  }
  auto d = heater();
  d.capabilities = {quenvor_types::device::DeviceCapability::OnOff};
  d.observed.command = quenvor_types::device::LoadCommand::off();
  d.observed.temperature =
      quenvor_types::device::ObservedTemperature{21.0f, quenvor_types::device::TemperatureFreshness::age(60)};
  d.switching_counts = {2, 2, 5};
  d.startup_penalty_czk = 1.0f;
  d.thermal->comfort.heating_rate_c_per_hour = 2.5f;
  d.thermal->comfort.cooling_coefficient_per_hour_c = 0.05f;
  d.thermal->comfort.minimum_celsius = {20.0f};
  d.thermal->comfort.maximum_celsius = {23.5f};
  s.devices.emplace(DeviceId("hp"), d);
  return s;
}

// Asserts that `values` meets every row (within the planner's tolerance).
void expect_meets(const CanonicalModel& model, const CanonicalFormulation& f, const std::vector<RowSpec>& rows,
                  const std::vector<double>& values) {
  auto view = OrderedSolutionView::create(model, f.stage, values);
  ASSERT_TRUE(view);
  std::map<ParameterKey, double> parameters;
  for (const auto& p : f.parameters) parameters.emplace(p.key, p.value);
  for (const auto& row : rows) {
    auto r = view->validate_row_with(parameters, row);
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

// The economic stage under the comfort stage's optimum, as the solver thread runs them.
void economic_after_comfort(const CanonicalModel& model, StageDescription& stage) {
  auto comfort = model.formulation(StageDescription::comfort(), RowSet::Canonical);
  ASSERT_TRUE(comfort);
  const auto comfort_solved = solve(*comfort, {});
  double sum = 0.0;
  for (std::size_t i = 0; i < model.variables().size(); ++i) {
    const auto kind = model.variables()[i].kind;
    if (kind == VariableKind::ComfortBelow || kind == VariableKind::ComfortAbove) sum += comfort_solved.values[i];
  }
  stage = StageDescription::economic(std::max(sum, 0.0) + 1e-7);
}

TEST(ValidInequalities, KeepTheOptimumAndTheOptimalPlan) {
  auto model = CanonicalModel::from_snapshot(heat_pump_day());
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_FALSE(model->tightening_rows().empty());

  // Comfort stage, then the economic stage under its limit, as the solver thread runs them.
  StageDescription stage;
  ASSERT_NO_FATAL_FAILURE(economic_after_comfort(*model, stage));

  auto canonical = model->formulation(stage, RowSet::Canonical);
  auto tightened = model->formulation(stage, RowSet::Tightened);
  ASSERT_TRUE(canonical && tightened);
  EXPECT_EQ(tightened->rows.size(), canonical->rows.size() + model->tightening_rows().size());
  const auto implied = model->implied_rows(stage);
  const auto count = [&](ConstraintKind kind) {
    return std::count_if(implied.begin(), implied.end(), [&](const RowSpec& r) { return r.key.kind == kind; });
  };
  for (auto kind : {ConstraintKind::ThermalOffRunLimit, ConstraintKind::ThermalOnRunLimit,
                    ConstraintKind::ThermalStartLimit, ConstraintKind::ThermalStopLimit}) {
    EXPECT_GT(count(kind), 0) << static_cast<int>(kind);
  }
  EXPECT_TRUE(model->implied_rows(StageDescription::comfort()).empty());

  const auto plain = solve(*canonical, {});
  const auto strong = solve(*tightened, implied);
  EXPECT_NEAR(strong.objective, plain.objective, 1e-6 * std::max(1.0, std::abs(plain.objective)));

  // The optimal plan of the canonical rows meets every added row, and the tightened optimum
  // is a plan of the canonical rows.
  std::vector<RowSpec> added(tightened->rows.begin() + static_cast<std::ptrdiff_t>(canonical->rows.size()),
                             tightened->rows.end());
  added.insert(added.end(), implied.begin(), implied.end());
  expect_meets(*model, *canonical, added, plain.values);
  EXPECT_TRUE(model->validate_ordered_solution(stage, strong.values));
}

TEST(ValidInequalities, SwitchingWindowsCoverTheLastMinimumSlots) {
  auto s = heat_pump_day();
  s.devices.begin()->second.switching_counts = {3, 1, 5};
  auto model = CanonicalModel::from_snapshot(s);
  ASSERT_TRUE(model) << model.error().to_string();
  // Min-on 3 gets a window row per slot; a one-slot min-off window adds nothing.
  ASSERT_EQ(model->tightening_rows().size(), 24u);
  const auto row = model->row_spec(model->tightening_rows()[5]);
  EXPECT_EQ(row.key.debug_string(), "DeviceMinimumOnWindow { device: DeviceId(\"hp\"), slot: 5 }");
  ASSERT_EQ(row.terms.size(), 4u);
  EXPECT_EQ(std::get<VariableKey>(row.terms[0].target).debug_string(),
            "DeviceStartup { device: DeviceId(\"hp\"), slot: 3 }");
  EXPECT_EQ(std::get<VariableKey>(row.terms[3].target).debug_string(),
            "DeviceOn { device: DeviceId(\"hp\"), slot: 5 }");
  EXPECT_EQ(row.upper, 0.0);
  // The first slots have shorter windows.
  EXPECT_EQ(model->row_spec(model->tightening_rows()[0]).terms.size(), 2u);
}

}  // namespace

namespace {

// Twelve hourly slots at one price with a device that must take its required energy: a flat
// day, where only the starts tell plans apart.
PlanningSnapshot flat_day_with(const planning::DevicePlanningState& d) {
  auto s = site_snapshot(12);
  s.prices.import_czk_per_kwh.assign(12, 2.0f);
  s.load_forecast_watts.assign(12, 300.0f);
  s.devices.emplace(DeviceId("boiler"), d);
  return s;
}

planning::DevicePlanningState boiler(bool on_off, double required_kwh, std::optional<std::uint64_t> max_run) {
  planning::DevicePlanningState d;
  d.capabilities = {on_off ? device::DeviceCapability::OnOff : device::DeviceCapability::PowerWatts};
  d.rated_power_watts = 1000;
  d.minimum_power_watts = on_off ? 0.0f : 400.0f;
  d.observed.command = on_off ? device::LoadCommand::off() : device::LoadCommand::power_watts(0);
  d.required_energy_kwh = static_cast<float>(required_kwh);
  d.max_continuous_on_slots = max_run;
  d.startup_penalty_czk = 1.0f;
  return d;
}

TEST(ValidInequalities, RequiredEnergyCountsKeepTheOptimumAndLiftTheRelaxation) {
  struct Case {
    const char* name;
    planning::DevicePlanningState device;
    double on_slots, starts;  // the rows' bounds; 0: no start row
  };
  auto held_on = boiler(true, 5.0, 2);
  held_on.initially_on = true;
  held_on.observed.command = device::LoadCommand::on();
  held_on.switching_counts = {0, 0, 1};  // one slot of its 2-slot run is used
  const Case cases[] = {
      {"on/off, 5 kWh in runs of 2 h", boiler(true, 5.0, 2), 5.0, 3.0},
      {"on now, its run half used", held_on, 5.0, 2.0},
      {"power-controlled, no maximum run", boiler(false, 2.5, std::nullopt), 3.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = CanonicalModel::from_snapshot(flat_day_with(c.device));
    ASSERT_TRUE(model) << model.error().to_string();
    const auto stage = StageDescription::economic();
    auto f = model->formulation(stage, RowSet::Canonical);
    ASSERT_TRUE(f);
    const auto rows = model->implied_rows(stage);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key.debug_string(), "DeviceOnCount { device: DeviceId(\"boiler\") }");
    EXPECT_DOUBLE_EQ(rows[0].lower, c.on_slots);
    EXPECT_EQ(rows[1].key.kind, ConstraintKind::DeviceStartCount);
    EXPECT_DOUBLE_EQ(rows[1].lower, c.starts);

    const auto plain = solve(*f, {});
    const auto strong = solve(*f, rows);
    EXPECT_NEAR(strong.objective, plain.objective, 1e-6);
    expect_meets(*model, *f, rows, plain.values);
    // The relaxation pays for every start the energy needs: the bound meets the optimum.
    const auto loose = solve(*f, {}, true);
    const auto tight = solve(*f, rows, true);
    EXPECT_LT(loose.objective, plain.objective - 0.5);
    EXPECT_NEAR(tight.objective, plain.objective, 1e-6);
  }
}

// `slots` hourly slots (at least 16) at 3 CZK/kWh (export paid the same), a 1.5 kW load, 4 kW
// of PV from 9 to 16 h, under the default goal profile (export weight 1.6, the bonus paid on
// exported PV).
PlanningSnapshot sunny_goal_day(bool with_battery, std::size_t slots = 24) {
  auto s = site_snapshot(slots);
  for (std::size_t k = 0; k < slots; ++k) {
    s.prices.import_czk_per_kwh[k] = 3.0f;
    s.load_forecast_watts[k] = 1500.0f;
    s.pv_forecast_watts[k] = k >= 9 && k < 16 ? 4000.0f : 0.0f;
  }
  if (with_battery) {
    auto b = battery_snapshot().battery;
    b->charge_efficiency = b->discharge_efficiency = 0.95f;
    s.battery = b;
  }
  s.user_intent = quenvor_types::goal_profile::UserIntent::apply_goal_profile(
      3, quenvor_types::goal_profile::GoalPriority::MaxSavings, quenvor_types::goal_profile::ExportPolicy::allow());
  return s;
}

TEST(ValidInequalities, PvExportSurplusKeepsTheOptimumAndLiftsTheRelaxation) {
  for (const bool with_battery : {false, true}) {
    SCOPED_TRACE(with_battery ? "with a battery" : "without a battery");
    auto model = CanonicalModel::from_snapshot(sunny_goal_day(with_battery));
    ASSERT_TRUE(model) << model.error().to_string();
    ASSERT_TRUE(model->exports_pv_bonus());
    const auto stage = StageDescription::economic();
    auto f = model->formulation(stage, RowSet::Canonical);
    ASSERT_TRUE(f);
    const auto rows = model->implied_rows(stage);
    const auto count = [&](ConstraintKind kind) {
      return std::count_if(rows.begin(), rows.end(), [&](const RowSpec& r) { return r.key.kind == kind; });
    };
    EXPECT_EQ(count(ConstraintKind::PvExportSurplus), 24);
    EXPECT_EQ(count(ConstraintKind::PvExportSurplusDirection), with_battery ? 24 : 0);
    const auto noon = std::find_if(rows.begin(), rows.end(), [](const RowSpec& r) {
      return r.key.kind == ConstraintKind::PvExportSurplus && r.key.slot == 12;
    });
    ASSERT_NE(noon, rows.end());
    EXPECT_EQ(noon->key.debug_string(), "PvExportSurplus { slot: 12 }");
    EXPECT_DOUBLE_EQ(noon->upper, 2.5);  // 4 kW of PV less the 1.5 kW load

    const auto plain = solve(*f, {});
    const auto strong = solve(*f, rows);
    EXPECT_NEAR(strong.objective, plain.objective, 1e-6 * std::max(1.0, std::abs(plain.objective)));
    expect_meets(*model, *f, rows, plain.values);
    EXPECT_TRUE(model->validate_ordered_solution(stage, strong.values));
    // Relaxed, a slot imports its load and exports all of its PV with the bonus; the rows take
    // that away.
    const auto loose = solve(*f, {}, true);
    const auto tight = solve(*f, rows, true);
    EXPECT_LT(loose.objective, plain.objective - 1.0);
    EXPECT_GT(tight.objective, loose.objective + 1.0);
    EXPECT_LE(tight.objective, plain.objective + 1e-6);
  }
  // Without the bonus there is no PV-export column and no such row.
  auto save_money = sunny_goal_day(true);
  save_money.user_intent = quenvor_types::goal_profile::UserIntent::save_money();
  auto model = CanonicalModel::from_snapshot(save_money);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_TRUE(model->implied_rows(StageDescription::economic()).empty());
}

TEST(ValidInequalities, PvExportSurplusDrawKeepsTheOptimumWithAHeatPump) {
  // A sunny day with a battery and an on/off heat pump (2 kW): where PV exceeds the load
  // (2.5 kW, 9 to 16 h) what the heat pump draws or the battery charges (2 kW at most) is
  // not exported PV.
  // Sixteen hours keep the exact solves short.
  auto day = sunny_goal_day(true, 16);
  day.devices = heat_pump_hours(16).devices;
  for (std::size_t k = 0; k < 16; ++k) day.outdoor_temperature_celsius[k] = k % 6 < 3 ? -2.0f : 1.0f;
  auto model = CanonicalModel::from_snapshot(day);
  ASSERT_TRUE(model) << model.error().to_string();
  StageDescription stage;
  ASSERT_NO_FATAL_FAILURE(economic_after_comfort(*model, stage));
  auto f = model->formulation(stage, RowSet::Tightened);
  ASSERT_TRUE(f);
  const auto implied = model->implied_rows(stage);
  std::vector<RowSpec> draw;
  std::copy_if(implied.begin(), implied.end(), std::back_inserter(draw), [](const RowSpec& r) {
    return r.key.kind == ConstraintKind::PvExportSurplusDraw || r.key.kind == ConstraintKind::PvExportSurplusCharge;
  });
  ASSERT_EQ(draw.size(), 14u);
  EXPECT_EQ(draw.front().key.debug_string(), "PvExportSurplusDraw { device: DeviceId(\"hp\"), slot: 9 }");
  EXPECT_EQ(draw[1].key.debug_string(), "PvExportSurplusCharge { slot: 9 }");
  ASSERT_EQ(draw.front().terms.size(), 2u);
  EXPECT_DOUBLE_EQ(draw.front().terms[1].coefficient, 1.0);  // min(2.5, 2) / 2
  EXPECT_DOUBLE_EQ(draw.front().upper, 2.5);

  std::vector<RowSpec> others;
  std::copy_if(implied.begin(), implied.end(), std::back_inserter(others), [](const RowSpec& r) {
    return r.key.kind != ConstraintKind::PvExportSurplusDraw && r.key.kind != ConstraintKind::PvExportSurplusCharge;
  });
  const auto plain = solve(*f, others);
  const auto strong = solve(*f, implied);
  const double tolerance = 1e-6 * std::max(1.0, std::abs(plain.objective));
  EXPECT_NEAR(strong.objective, plain.objective, tolerance);
  expect_meets(*model, *f, implied, plain.values);
  const auto loose = solve(*f, others, true);
  const auto tight = solve(*f, implied, true);
  EXPECT_GT(tight.objective, loose.objective + 0.1);
  EXPECT_LE(tight.objective, plain.objective + tolerance);

  // Without a thermal device there are none: they only slowed those searches.
  auto without = sunny_goal_day(true);
  auto plain_model = CanonicalModel::from_snapshot(without);
  ASSERT_TRUE(plain_model) << plain_model.error().to_string();
  const auto plain_rows = plain_model->implied_rows(StageDescription::economic());
  EXPECT_TRUE(std::none_of(plain_rows.begin(), plain_rows.end(), [](const RowSpec& r) {
    return r.key.kind == ConstraintKind::PvExportSurplusDraw || r.key.kind == ConstraintKind::PvExportSurplusCharge;
  }));
}

TEST(ValidInequalities, HeatPumpSchedulesBoundTheEconomicStage) {
  using namespace std::chrono_literals;
  // Without a battery the grid takes the heat pump's draw at the slot's price, so the limit
  // from its schedules is the optimum; with a battery, PV and a water heater it lies between
  // the relaxation and the optimum.
  auto alone = heat_pump_hours(24);  // its runs can keep the band
  for (std::size_t k = 0; k < 24; ++k) {
    alone.prices.import_czk_per_kwh[k] =
        static_cast<float>(k < 6 ? 1.0 : (k >= 17 && k < 21 ? 6.0 : 3.0) + 0.1 * (k % 3));
    alone.load_forecast_watts[k] = 300.0f;
  }
  auto mixed = alone;
  mixed.battery = battery_snapshot().battery;
  for (std::size_t k = 0; k < 24; ++k) mixed.pv_forecast_watts[k] = k >= 9 && k < 16 ? 3000.0f : 0.0f;
  mixed.devices.emplace(DeviceId("boiler"), boiler(true, 3.0, 2));
  // Under the default goal profile the PV bonus rows hold the heat pump's draw as well: its
  // prices there come from them too.
  auto goal = mixed;
  goal.user_intent = quenvor_types::goal_profile::UserIntent::apply_goal_profile(
      3, quenvor_types::goal_profile::GoalPriority::MaxSavings, quenvor_types::goal_profile::ExportPolicy::allow());
  struct Case {
    const char* name;
    PlanningSnapshot snapshot;
    bool exact;
  };
  for (const Case& c : {Case{"heat pump and grid", alone, true}, Case{"with battery, PV, boiler", mixed, false},
                        Case{"the same under the default goal profile", goal, false}}) {
    SCOPED_TRACE(c.name);
    auto model = CanonicalModel::from_snapshot(c.snapshot);
    ASSERT_TRUE(model) << model.error().to_string();
    quenvor_worker::planner::parametric::ParametricSolver solver;
    auto out = solver.solve_request(c.snapshot, quenvor_base::time::from_unix_seconds(1'700'000'000), 1, 60s);
    ASSERT_TRUE(out) << out.error().to_string();
    const auto& economic = solver.last_stage(Stage::Economic);
    ASSERT_TRUE(economic.schedule_limit);

    // The optimum of the stage the planner solved, under the comfort stage's optimum.
    StageDescription stage;
    ASSERT_NO_FATAL_FAILURE(economic_after_comfort(*model, stage));
    auto f = model->formulation(stage, RowSet::Tightened);
    ASSERT_TRUE(f);
    const auto implied = model->implied_rows(stage);
    const auto optimum = solve(*f, implied);
    const auto relaxed = solve(*f, implied, true);
    const double tolerance = 1e-6 * std::max(1.0, std::abs(optimum.objective));
    EXPECT_LE(*economic.schedule_limit, optimum.objective + tolerance);
    EXPECT_NEAR(out->objective, optimum.objective, 1e-4 * std::abs(optimum.objective) + tolerance);
    if (c.exact) {
      EXPECT_NEAR(*economic.schedule_limit, optimum.objective, tolerance);
    } else {
      EXPECT_GT(*economic.schedule_limit, relaxed.objective + tolerance);
    }
  }
}

TEST(ValidInequalities, HeatPumpLimitAtWholeRunPricesProvesAFlatDay) {
  using namespace std::chrono_literals;
  // A flat day of the benchmark's heat-pump family (battery, PV, water heater, EV charger,
  // heat pump; 144 slots): the limit at the relaxation's own prices stays over 1 % below the
  // plan, which the search does not close in its budget; at the prices of the relaxation
  // with the first plan's runs fixed it meets the plan, which is then proven at once.
  sample_days::Tariff tariff{};
  const auto day = sample_days::generated_day('c', 1, 15, sample_days::UserIntent::save_money(), tariff);
  ASSERT_EQ(tariff, sample_days::Tariff::Flat);
  quenvor_worker::planner::parametric::ParametricSolver solver;
  auto out = solver.solve_request(day, quenvor_base::time::from_unix_seconds(1'740'873'600), 1, 120s);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& economic = solver.last_stage(Stage::Economic);
  ASSERT_GE(economic.schedule_limits.size(), 2u);
  ASSERT_TRUE(economic.schedule_limit);
  const double gap = 1e-4 * std::abs(out->objective);
  EXPECT_LT(economic.schedule_limits.front(), out->objective - 100 * gap);
  EXPECT_EQ(*economic.schedule_limit,
            *std::max_element(economic.schedule_limits.begin(), economic.schedule_limits.end()));
  EXPECT_GE(*economic.schedule_limit, out->objective - gap);
  EXPECT_LE(*economic.schedule_limit, out->objective + gap);
  EXPECT_FALSE(economic.time_limited);
  EXPECT_NEAR(out->objective, -15.0371, 1e-4);
}

}  // namespace
