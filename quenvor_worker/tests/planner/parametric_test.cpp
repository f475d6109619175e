#include "quenvor_worker/planner/parametric.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "planner_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quenvor_worker::planner;
using namespace quenvor_worker::planner::parametric;
using namespace planner_fixtures;
using quenvor_types::planning::PlanningSnapshot;
using quenvor_types::schedule::OperationMode;
using quenvor_worker::planner::model::Stage;
using quenvor_worker::solver::ModelStatus;

const auto kNow = quenvor_base::time::from_unix_seconds(1'700'000'000);

std::shared_ptr<ParametricCbcPlanner> make_planner(std::chrono::nanoseconds budget = 120s) {
  auto planner = ParametricCbcPlanner::create(budget);
  EXPECT_TRUE(planner) << planner.error();
  return *planner;
}

TEST(ParametricPlanner, BatteryChargesWhenCheapAndDischargesWhenDear) {
  auto planner = make_planner();
  auto out = await_plan(*planner, battery_snapshot(), kNow, 7);
  ASSERT_TRUE(out) << out.error().to_string();
  // Charging 2 kW in both cheap hours (4 kWh imported each at 1 CZK) and covering the load
  // from the battery in the dear ones: 8 CZK, against 24 CZK without the battery.
  EXPECT_NEAR(out->objective, 8.0, 1e-6);
  const auto& plan = out->plan;
  EXPECT_EQ(plan.system_modes,
            (std::vector<OperationMode>{OperationMode::force_charge(70.0f), OperationMode::force_charge(90.0f),
                                        OperationMode::force_discharge(70.0f), OperationMode::force_discharge(50.0f)}));
  const float imports[] = {4000.0f, 4000.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(plan.site_flows[i].grid_import_watts, imports[i], 1e-3) << i;
  EXPECT_NEAR(plan.objective.import_cost_czk, 8.0f, 1e-4);
  EXPECT_FLOAT_EQ(plan.objective.total_czk, 8.0f);
  EXPECT_EQ(plan.revision, 7u);
  EXPECT_EQ(plan.source, "highs_parametric");
  EXPECT_EQ(plan.created_at, kNow);
  EXPECT_EQ(plan.expires_at, kNow + 4h);
  EXPECT_EQ(out->backend, "highs_parametric");
  EXPECT_EQ(out->topology_build_count, 1u);
  EXPECT_TRUE(plan.validate_against(battery_snapshot()));
}

TEST(ParametricPlanner, RepeatedRequestReusesTheModelAndWarmStarts) {
  auto planner = make_planner();
  auto first = await_plan(*planner, battery_snapshot(), kNow, 1);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->warm_start);
  auto second = await_plan(*planner, battery_snapshot(), kNow, 2);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->topology_build_count, first->topology_build_count);
  EXPECT_TRUE(second->warm_start);
  EXPECT_EQ(second->structural_signature, first->structural_signature);

  // New prices and a smaller PV forecast: same structure, so the same model, and the
  // curtailment follows this request's forecast.
  auto changed = battery_snapshot();
  changed.prices.import_czk_per_kwh = {-2.0f, -2.0f, 5.0f, 5.0f};
  changed.pv_forecast_watts = {3000.0f, 1000.0f, 0.0f, 0.0f};
  auto third = await_plan(*planner, changed, kNow, 3);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->topology_build_count, first->topology_build_count);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LE(third->plan.site_flows[i].future_pv_curtailment_watts, changed.pv_forecast_watts[i]);
  }

  auto longer = battery_snapshot();
  longer.horizon.slots = 5;
  for (auto* v : {&longer.prices.import_czk_per_kwh, &longer.load_forecast_watts, &longer.pv_forecast_watts,
                  &longer.outdoor_temperature_celsius}) {
    v->push_back(v->back());
  }
  auto fourth = await_plan(*planner, longer, kNow, 4);
  ASSERT_TRUE(fourth) << fourth.error().to_string();
  EXPECT_EQ(fourth->topology_build_count, first->topology_build_count + 1);
}

TEST(ParametricPlanner, ComfortStageKeepsTheSpaceWarmAtLeastCost) {
  auto planner = make_planner();
  auto s = site_snapshot(4);
  s.devices.emplace(quenvor_types::device::DeviceId("hp"), heater());
  auto out = await_plan(*planner, s, kNow, 0);
  ASSERT_TRUE(out) << out.error().to_string();
  // T' = 0.9 T + P (P in kW): from 20.5 °C the cheapest way to stay at 20 °C is 1.55 kW, then
  // 2 kW per hour.
  EXPECT_NEAR(out->objective, 7.55, 1e-5);
  EXPECT_EQ(out->topology_build_count, 2u);  // comfort and economic stage models
  const auto& temps = out->plan.predicted_temperature_celsius.at(quenvor_types::device::DeviceId("hp"));
  ASSERT_EQ(temps.size(), 5u);
  EXPECT_FLOAT_EQ(temps[0], 20.5f);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_NEAR(temps[i], 20.0f, 1e-4);
  const auto& commands = out->plan.device_commands.at(quenvor_types::device::DeviceId("hp"));
  EXPECT_EQ(commands.front(), quenvor_types::device::LoadCommand::power_watts(1550));
  EXPECT_EQ(commands.back(), quenvor_types::device::LoadCommand::power_watts(2000));
  EXPECT_NEAR(out->plan.objective.comfort_penalty_czk, 0.0f, 1e-3);

  auto again = await_plan(*planner, s, kNow, 1);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->topology_build_count, 2u);
}

TEST(ParametricPlanner, FailuresAndTheirTexts) {
  auto unreachable = site_snapshot(2);
  unreachable.load_forecast_watts = {5000.0f, 5000.0f};
  unreachable.max_import_watts = 1000;
  auto planner = make_planner();
  auto infeasible = await_plan(*planner, unreachable, kNow, 0);
  ASSERT_FALSE(infeasible);
  EXPECT_EQ(infeasible.error().to_string(), "planner problem is infeasible");

  // The budget is gone before the (only) economic stage can start.
  auto tiny = make_planner(1ns);
  auto timed_out = await_plan(*tiny, battery_snapshot(), kNow, 0);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "planner solve timed out");

  auto zero = make_planner(0ns);
  EXPECT_EQ(await_plan(*zero, battery_snapshot(), kNow, 0).error(), PlannerError::timeout());

  auto bad = battery_snapshot();
  bad.profile_sha256 = "x";
  EXPECT_EQ(await_plan(*planner, bad, kNow, 0).error().to_string(),
            "invalid planner input: profile_sha256 must be a 64-character lowercase SHA-256 hex digest");
}

TEST(ParametricPlanner, SolverStatusesMapOntoPlannerErrors) {
  struct Case {
    ModelStatus status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {ModelStatus::optimal, std::nullopt},
      {ModelStatus::infeasible, "planner problem is infeasible"},
      {ModelStatus::time_limit_with_solution, std::nullopt},  // the best solution found is used
      {ModelStatus::time_limit_without_solution, "planner solve timed out"},
      {ModelStatus::unbounded, "planner solver stopped without an optimal solution: HiGHS status: Unbounded"},
      {ModelStatus::unbounded_or_infeasible,
       "planner solver stopped without an optimal solution: HiGHS status: UnboundedOrInfeasible"},
      {ModelStatus::solve_error, "planner solver failed: HiGHS status: SolveError"},
      {ModelStatus::not_set, "planner solver failed: HiGHS status: NotSet"},
  };
  for (const auto& c : cases) {
    const auto error = map_model_status(c.status);
    ASSERT_EQ(error.has_value(), c.text.has_value()) << static_cast<int>(c.status);
    if (error) { EXPECT_EQ(error->to_string(), *c.text); }
  }
}

TEST(ParametricPlanner, FullCurtailmentAtNegativePricesPassesThePlanCheck) {
  // Whole-watt forecasts whose kW value, narrowed and scaled back, lands above the forecast.
  std::vector<float> forecasts;
  for (int w = 1; w < 20000 && forecasts.size() < 4; ++w) {
    const float back = static_cast<float>(static_cast<double>(w) / 1000.0) * 1000.0f;
    if (back > static_cast<float>(w)) forecasts.push_back(static_cast<float>(w));
  }
  ASSERT_EQ(forecasts.size(), 4u);
  auto s = site_snapshot(4);
  s.pv_forecast_watts = forecasts;
  s.prices.import_czk_per_kwh.assign(4, -5.0f);
  auto planner = make_planner();
  auto out = await_plan(*planner, s, kNow, 0);
  ASSERT_TRUE(out) << out.error().to_string();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out->plan.site_flows[i].future_pv_curtailment_watts, forecasts[i]) << i;
    EXPECT_EQ(out->plan.site_flows[i].pv_used_watts, 0.0f);
    EXPECT_EQ(out->plan.site_flows[i].grid_export_watts, 0.0f);
  }
}

TEST(ParametricSolver, BrokenCachedModelIsEvictedAndRebuilt) {
  ParametricSolver solver;
  const auto s = battery_snapshot();
  ASSERT_TRUE(solver.solve_request(s, kNow, 0, 120s));
  EXPECT_EQ(solver.topology_builds(), 1u);
  solver.corrupt_topology_for_testing(quenvor_worker::planner::model::Stage::Economic);
  auto broken = solver.solve_request(s, kNow, 1, 120s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "planner solver failed: canonical HiGHS handle identity/order mismatch");
  EXPECT_FALSE(solver.has_topology(quenvor_worker::planner::model::Stage::Economic));
  auto rebuilt = solver.solve_request(s, kNow, 2, 120s);
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  EXPECT_EQ(rebuilt->topology_build_count, 2u);
}

PlanningSnapshot heated_site() {
  auto s = site_snapshot(4);
  s.devices.emplace(quenvor_types::device::DeviceId("hp"), heater());
  return s;
}

TEST(ParametricSolver, TimeLimitWithoutAnySolutionIsATimeout) {
  // A cold comfort stage has no start, and a microsecond ends its search before it finds one.
  ParametricSolver solver;
  auto out = solver.solve_request(heated_site(), kNow, 0, 1us);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), PlannerError::timeout());
  EXPECT_EQ(out.error().to_string(), "planner solve timed out");
  EXPECT_TRUE(solver.last_stage(Stage::Comfort).ran);
  EXPECT_FALSE(solver.last_stage(Stage::Comfort).time_limited);
  EXPECT_FALSE(solver.last_stage(Stage::Economic).ran);
}

TEST(ParametricSolver, TimeLimitWithASolutionGivesACheckedPlan) {
  ParametricSolver solver;
  const auto s = heated_site();
  auto proven = solver.solve_request(s, kNow, 1, 120s);
  ASSERT_TRUE(proven) << proven.error().to_string();
  EXPECT_FALSE(solver.last_stage(Stage::Comfort).time_limited);
  EXPECT_FALSE(solver.last_stage(Stage::Economic).time_limited);

  // A microsecond proves nothing, but each stage starts from the last request's solution.
  // The comfort stage's start has no slack, so it is optimal without a search; it uses up the
  // budget all the same, and the economic stage still returns a plan from it.
  auto out = solver.solve_request(s, kNow, 2, 1us);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& comfort = solver.last_stage(Stage::Comfort);
  const auto& economic = solver.last_stage(Stage::Economic);
  EXPECT_LE(comfort.objective, 1e-7);
  EXPECT_TRUE(economic.ran);
  EXPECT_TRUE(economic.time_limited);
  EXPECT_TRUE(out->warm_start);
  EXPECT_NEAR(out->objective, proven->objective, 1e-6);
  EXPECT_NEAR(economic.objective, out->objective, 1e-9);
  EXPECT_EQ(out->plan.revision, 2u);
  EXPECT_EQ(out->plan.site_flows.size(), 4u);
  EXPECT_TRUE(out->plan.validate_against(s));
  EXPECT_EQ(out->topology_build_count, proven->topology_build_count);
}

bool solver_thread_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "quenvor-paramet") return true;
  }
  return false;
}

TEST(ParametricPlanner, SolverThreadCarriesATruncatedNameAndEndsWithThePlanner) {
  auto planner = make_planner();
  ASSERT_TRUE(await_plan(*planner, battery_snapshot(), kNow, 0));
  EXPECT_TRUE(solver_thread_running());
  // A thread still releasing its models while the process exits corrupts the heap.
  planner.reset();
  // A joined thread leaves /proc/self/task a moment later, once the kernel has reaped it.
  bool running = solver_thread_running();
  for (int i = 0; running && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = solver_thread_running();
  }
  EXPECT_FALSE(running);
}

TEST(ParametricPlanner, RequestsFromManyCallersAreAnsweredEach) {
  auto planner = make_planner();
  boost::asio::io_context io;
  std::vector<std::uint64_t> revisions;
  for (std::uint64_t r = 1; r <= 3; ++r) {
    boost::asio::co_spawn(
        io,
        [&, r]() -> boost::asio::awaitable<void> {
          auto out = co_await planner->plan_at(battery_snapshot(), kNow, r);
          if (out) revisions.push_back(out->plan.revision);
        },
        boost::asio::detached);
  }
  io.run();
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace

namespace {

TEST(ParametricPlanner, OnOffHeatPumpStartsFromRunsThatKeepTheBand) {
  // An on/off version of the heater with two-slot minimum on and off times over 12 hours.
  auto s = planner_fixtures::site_snapshot(12);
  auto hp = planner_fixtures::heater();
  hp.capabilities = {quenvor_types::device::DeviceCapability::OnOff};
  hp.observed.command = quenvor_types::device::LoadCommand::off();
  hp.switching_counts = {2, 2, 4};
  hp.startup_penalty_czk = 0.5f;
  s.devices.emplace(quenvor_types::device::DeviceId("hp"), hp);
  quenvor_worker::planner::parametric::ParametricSolver solver;
  auto out =
      solver.solve_request(s, quenvor_base::time::from_unix_seconds(1'700'000'000), 0, std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error().to_string();
  // Runs that keep the band exist, so the comfort optimum is known without a search, and the
  // economic stage starts from such runs.
  EXPECT_TRUE(out->warm_start);
  EXPECT_NEAR(out->plan.objective.comfort_penalty_czk, 0.0f, 1e-3);
  EXPECT_FALSE(solver.last_stage(quenvor_worker::planner::model::Stage::Comfort).ran);
  EXPECT_TRUE(out->plan.validate_against(s));
}

}  // namespace

namespace {

TEST(ParametricSolver, OnOffHeatPumpRunsArePlannedAtTheirPrices) {
  // Cheap nights, dear evenings, a start costs 1 CZK: the economic stage is offered a start
  // planned at those prices, and the search proves it optimal.
  auto s = heat_pump_hours(24);
  for (std::size_t k = 0; k < 24; ++k) {
    const double hour = static_cast<double>(k % 12);
    s.prices.import_czk_per_kwh[k] = static_cast<float>(hour < 4 ? 0.8 : hour >= 8 ? 5.0 : 2.5);
    s.load_forecast_watts[k] = 300.0f;
  }
  s.devices.begin()->second.startup_penalty_czk = 1.0f;
  ParametricSolver solver;
  auto out = solver.solve_request(s, kNow, 0, 120s);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& economic = solver.last_stage(Stage::Economic);
  EXPECT_FALSE(economic.time_limited);
  ASSERT_TRUE(economic.start_objective);
  EXPECT_NEAR(*economic.start_objective, economic.objective, 1e-6 * std::abs(economic.objective));
  EXPECT_TRUE(out->plan.validate_against(s));
}

}  // namespace
