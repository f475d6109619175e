/*
 * Drives a wrapper around a mixed-integer linear solver through small models whose answers are
 * known by hand or by formula. Shared builders turn plain column and row tables into a `Milp`, and
 * a test then sets options, a start or extra rows, calls `run()`, and reads status, objective,
 * values and bound. Costs are minimised, so models that maximise carry negated values. Starts and
 * run rows have to be set again before the run that needs them, while bounds, costs and
 * coefficients persist in the model. Larger generated models cover limits, memory, output, threads
 * and the round trip through a model file.
 */
#include "quenvor_worker/solver/milp.hpp"

#include <gtest/gtest.h>
#include <CoinMpsIO.hpp>
#include <CoinPackedMatrix.hpp>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quenvor_worker::solver::kInfinity;
using quenvor_worker::solver::Milp;
using quenvor_worker::solver::model_status_name;
using quenvor_worker::solver::ModelStatus;

// Filled by position in braces throughout the tests, so reordering these fields would silently
// turn a bound into a cost or the reverse.
struct Column {
  double cost, lower, upper;
  bool integer;
};
// `columns` and `values` run in parallel: `values[i]` is the coefficient of column `columns[i]`. A
// one-sided row uses `kInfinity` with the proper sign on its open side, and an equation has equal
// bounds.
struct Row {
  std::vector<int> columns;
  std::vector<double> values;
  double lower, upper;
};

// Columns go in before rows because a row naming an unknown column index is rejected. Indices
// follow the order of the table. The checks are EXPECT because googletest's ASSERT needs a
// function that returns void.
Milp build(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  Milp milp;
  for (const Column& c : columns) EXPECT_TRUE(milp.add_column(c.cost, c.lower, c.upper, c.integer));
  for (const Row& r : rows) EXPECT_TRUE(milp.add_row(r.columns, r.values, r.lower, r.upper));
  return milp;
}

// An ASSERT that fails here leaves this helper but not the calling test, which goes on with its
// next step. An empty `values` checks the objective alone, which suits models whose optimum may be
// reached at several points.
void expect_optimal(Milp& milp, double objective, const std::vector<double>& values = {}) {
  const auto ran = milp.run();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(milp.status(), ModelStatus::optimal) << model_status_name(milp.status());
  ASSERT_TRUE(milp.has_solution());
  EXPECT_NEAR(milp.objective(), objective, 1e-6);
  // The size is settled first because the next loop indexes the solution by the expected values.
  ASSERT_EQ(static_cast<int>(milp.values().size()), milp.column_count());
  for (std::size_t j = 0; j < values.size(); ++j) EXPECT_NEAR(milp.values()[j], values[j], 1e-6) << j;
}

// min -3x - 2y; x + y <= 4; x + 3y <= 6; 0 <= x <= 3: optimum x = 3, y = 1.
Milp small_lp() {
  // At the optimum both rows are tight: 3 + 1 = 4 and 3 + 3 · 1 = 6, giving -9 - 2 = -11.
  return build({{-3, 0, 3, false}, {-2, 0, kInfinity, false}},
               {{{0, 1}, {1, 1}, -kInfinity, 4}, {{0, 1}, {1, 3}, -kInfinity, 6}});
}

// 0/1 knapsack: values 8, 11, 6, 4; weights 5, 7, 4, 3; capacity 14: take items 1, 2, 3 (21);
// the relaxation reaches 22.
Milp knapsack() {
  // The best set weighs 7 + 4 + 3 = 14 and fills the capacity exactly. Later tests change single
  // numbers of this model, so their expected objectives depend on these weights and values.
  return build({{-8, 0, 1, true}, {-11, 0, 1, true}, {-6, 0, 1, true}, {-4, 0, 1, true}},
               {{{0, 1, 2, 3}, {5, 7, 4, 3}, -kInfinity, 14}});
}

// `objective` and `values` are read just for cases whose status is optimal; the other cases fill
// them with placeholders.
struct OutcomeCase {
  std::string name;
  std::vector<Column> columns;
  std::vector<Row> rows;
  ModelStatus status;
  double objective;
  std::vector<double> values;
};

TEST(MilpTest, SolvesHandCheckedModels) {
  const double inf = kInfinity;
  // Small reasons decide the cases without an optimum. The empty row has activity 0, outside [1,
  // 2]. The integrality case needs 2x = 1, so x = 0.5. In the unbounded ones x may grow with y at
  // no cost for y, and the integer variant expects the combined status instead of plain unbounded.
  const std::vector<OutcomeCase> cases = {
      {"lp",
       {{-3, 0, 3, false}, {-2, 0, inf, false}},
       {{{0, 1}, {1, 1}, -inf, 4}, {{0, 1}, {1, 3}, -inf, 6}},
       ModelStatus::optimal,
       -11,
       {3, 1}},
      {"knapsack",
       {{-8, 0, 1, true}, {-11, 0, 1, true}, {-6, 0, 1, true}, {-4, 0, 1, true}},
       {{{0, 1, 2, 3}, {5, 7, 4, 3}, -inf, 14}},
       ModelStatus::optimal,
       -21,
       {0, 1, 1, 1}},
      // Relaxation optimum (1.9, 1.6); the integer optimum is (2, 1).
      {"general_integers",
       {{-1, 0, inf, true}, {-2, 0, inf, true}},
       {{{0, 1}, {1, 1}, -inf, 3.5}, {{1}, {1}, -inf, 1.6}},
       ModelStatus::optimal,
       -4,
       {2, 1}},
      {"equations",
       {{1, -inf, inf, false}, {1, -inf, inf, false}},
       {{{0, 1}, {1, 1}, 2, 2}, {{0, 1}, {1, -1}, 0, 0}},
       ModelStatus::optimal,
       2,
       {1, 1}},
      {"columns_only", {{-1, 0, 3, false}, {1, -2, 5, true}}, {}, ModelStatus::optimal, -5, {3, -2}},
      {"no_columns", {}, {}, ModelStatus::optimal, 0, {}},
      {"no_columns_infeasible_row", {}, {{{}, {}, 1, 2}}, ModelStatus::infeasible, 0, {}},
      {"infeasible_lp",
       {{1, 0, 1, false}, {1, 0, 1, false}},
       {{{0, 1}, {1, 1}, 5, inf}},
       ModelStatus::infeasible,
       0,
       {}},
      {"infeasible_integrality", {{1, 0, 10, true}}, {{{0}, {2}, 1, 1}}, ModelStatus::infeasible, 0, {}},
      {"unbounded_lp",
       {{-1, 0, inf, false}, {0, 0, inf, false}},
       {{{0, 1}, {1, -1}, 0, inf}},
       ModelStatus::unbounded,
       0,
       {}},
      {"unbounded_milp",
       {{-1, 0, inf, true}, {0, 0, inf, false}},
       {{{0, 1}, {1, -1}, 0, inf}},
       ModelStatus::unbounded_or_infeasible,
       0,
       {}},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Milp milp = build(c.columns, c.rows);
    EXPECT_EQ(milp.status(), ModelStatus::not_set);
    if (c.status == ModelStatus::optimal) {
      expect_optimal(milp, c.objective, c.values);
      // In a minimisation the bound lies at or below the objective; the small margin absorbs
      // rounding when the two meet.
      EXPECT_LE(milp.best_bound(), milp.objective() + 1e-9);
    } else {
      // Infeasible and unbounded models are results, not errors: `run()` has to succeed and the
      // verdict is in the status, with no values left to read.
      ASSERT_TRUE(milp.run());
      EXPECT_EQ(milp.status(), c.status) << model_status_name(milp.status());
      EXPECT_FALSE(milp.has_solution());
      EXPECT_TRUE(milp.values().empty());
    }
  }
}

// Reduces a result to its error text, or to nothing on success. Being a template, it lets calls
// whose results carry different value types share one table.
template <class T>
std::optional<std::string> error_of(const quenvor_base::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().to_string();
}

TEST(MilpTest, RejectsInvalidInputWithoutChangingTheModel) {
  const double nan = std::nan("");
  Milp milp = knapsack();
  const std::vector<int> cols{0, 1};
  const std::vector<double> vals{1, 1};
  // The calls happen while this table is built, in the order listed and on the same `milp`. A call
  // accepted by mistake would therefore alter the model for the checks after the loop. The
  // knapsack has columns 0 to 3 and the single row 0, which makes column 4 and row 1 the first
  // indices out of range.
  const std::vector<std::pair<std::string, std::optional<std::string>>> failures = {
      {"column cost", error_of(milp.add_column(kInfinity, 0, 1, false))},
      {"column bound", error_of(milp.add_column(0, nan, 1, false))},
      {"column order", error_of(milp.add_column(0, 2, 1, false))},
      {"row lengths", error_of(milp.add_row(cols, std::vector<double>{1}, 0, 1))},
      {"row column", error_of(milp.add_row(std::vector<int>{0, 4}, vals, 0, 1))},
      {"row repeat", error_of(milp.add_row(std::vector<int>{1, 1}, vals, 0, 1))},
      {"row value", error_of(milp.add_row(cols, std::vector<double>{1, nan}, 0, 1))},
      {"row bounds", error_of(milp.add_row(cols, vals, 1, 0))},
      {"bounds column", error_of(milp.set_column_bounds(-1, 0, 1))},
      {"bounds order", error_of(milp.set_column_bounds(0, 1, 0))},
      {"cost column", error_of(milp.set_column_cost(4, 1))},
      {"cost value", error_of(milp.set_column_cost(0, nan))},
      {"coefficient row", error_of(milp.set_coefficient(1, 0, 1))},
      {"coefficient column", error_of(milp.set_coefficient(0, 7, 1))},
      {"coefficient value", error_of(milp.set_coefficient(0, 0, -kInfinity))},
      {"start length", error_of(milp.set_start(std::vector<double>{1, 0}))},
      {"start value", error_of(milp.set_start(std::vector<double>{1, 0, nan, 0}))},
      {"time limit zero", error_of(milp.set_options({.time_limit_seconds = 0}))},
      {"time limit nan", error_of(milp.set_options({.time_limit_seconds = nan}))},
      {"gap negative", error_of(milp.set_options({.relative_gap = -1e-3}))},
      {"gap infinite", error_of(milp.set_options({.relative_gap = kInfinity}))},
  };
  for (const auto& [name, error] : failures) {
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_FALSE(error->empty()) << name;
  }
  EXPECT_EQ(milp.column_count(), 4);
  EXPECT_EQ(milp.row_count(), 1);
  // Refused options must leave the earlier ones in force, here the defaults.
  EXPECT_EQ(milp.options().relative_gap, quenvor_worker::solver::kDefaultRelativeGap);
  // Counts alone would miss a changed bound, cost or coefficient; solving again to the known
  // optimum covers those.
  expect_optimal(milp, -21, {0, 1, 1, 1});
}

TEST(MilpTest, ResolvesAfterBoundCostAndCoefficientChanges) {
  Milp milp = knapsack();
  expect_optimal(milp, -21, {0, 1, 1, 1});

  // Fixing both bounds at 0 removes the item without deleting its column. The others weigh 5 + 4 +
  // 3 = 12 and bring 8 + 6 + 4 = 18.
  ASSERT_TRUE(milp.set_column_bounds(1, 0, 0));  // item 1 left out
  // A change drops the earlier outcome, so a stale optimum cannot be taken for one of the changed
  // model.
  EXPECT_EQ(milp.status(), ModelStatus::not_set);
  expect_optimal(milp, -18, {1, 0, 1, 1});

  ASSERT_TRUE(milp.set_column_cost(0, -20));
  expect_optimal(milp, -30, {1, 0, 1, 1});

  // With a weight of 12, item 0 leaves 2 units, too few for item 2 or 3. Its 20 beats the 10 that
  // those two bring together.
  ASSERT_TRUE(milp.set_coefficient(0, 0, 12));  // item 0 now weighs 12
  expect_optimal(milp, -20, {1, 0, 0, 0});

  // A zero coefficient takes the term out of the row. Item 3 then fits beside item 0 for 20 + 4 =
  // 24, while item 2 would still need 12 + 4 = 16.
  ASSERT_TRUE(milp.set_coefficient(0, 3, 0));  // item 3 no longer counts against the capacity
  expect_optimal(milp, -24, {1, 0, 0, 1});

  ASSERT_TRUE(milp.set_column_bounds(1, 0, 1));
  // Item 0 keeps its cost of -20 and weight of 12 from the steps above, so the old best set wins
  // narrowly, 21 against 20.
  ASSERT_TRUE(milp.set_coefficient(0, 3, 3));  // re-adds the removed term
  expect_optimal(milp, -21, {0, 1, 1, 1});
  EXPECT_EQ(milp.column_count(), 4);
  EXPECT_EQ(milp.row_count(), 1);

  Milp lp = small_lp();
  expect_optimal(lp, -11, {3, 1});
  ASSERT_TRUE(lp.set_column_bounds(0, 0, 2));
  // With x held at 2 the first row allows y = 2 but the second allows (6 - 2) / 3 = 4/3, so the
  // second one decides.
  expect_optimal(lp, -6 - 8.0 / 3.0, {2, 4.0 / 3.0});
}

// A site with a constant load, a battery and a price curve over 96 quarter-hour slots:
// grid import, grid export, grid direction, charge, discharge, stored energy (97 boundaries)
// and battery direction, with the binaries keeping each pair apart.
struct Battery {
  static constexpr int n = 96;
  static constexpr double hours = 0.25;
  static constexpr double load_kw = 2;
  static constexpr double capacity_kwh = 10;
  static constexpr double max_kw = 5;
  static constexpr double grid_kw = 20;
  static constexpr double efficiency = 0.95;

  // These functions map a slot to its column index, and their blocks must follow the order in
  // which `model` adds columns. With n = 96, import starts at 0, export at 96, stored energy at
  // 480 and battery direction at 577.
  static int import(int k) { return k; }
  static int export_(int k) { return n + k; }
  static int grid_direction(int k) { return 2 * n + k; }
  static int charge(int k) { return 3 * n + k; }
  static int discharge(int k) { return 4 * n + k; }
  static int soc(int b) { return 5 * n + b; }
  // The extra 1 steps over the additional stored-energy column: that block has n + 1 entries, one
  // for each slot boundary.
  static int battery_direction(int k) { return 6 * n + 1 + k; }

  static Milp model(const std::vector<double>& price) {
    Milp m;
    auto col = [&](double cost, double lo, double up, bool integer) {
      EXPECT_TRUE(m.add_column(cost, lo, up, integer));
    };
    // Prices are per kWh while import is in kW, so the cost is scaled by the slot length: at a
    // price of 4, 1 kW over a slot costs 1. Export has no cost or revenue, which is why pushing
    // stored energy into the grid gains nothing.
    for (int k = 0; k < n; ++k) col(price[k] * hours, 0, kInfinity, false);
    for (int k = 0; k < n; ++k) col(0, 0, kInfinity, false);
    for (int k = 0; k < n; ++k) col(0, 0, 1, true);
    for (int k = 0; k < n; ++k) col(0, 0, max_kw, false);
    for (int k = 0; k < n; ++k) col(0, 0, max_kw, false);
    // An upper bound of 0 at the first boundary makes the battery start empty. The last boundary
    // is free, so energy may remain, though it earns nothing.
    for (int b = 0; b <= n; ++b) col(0, 0, b == 0 ? 0 : capacity_kwh, false);
    for (int k = 0; k < n; ++k) col(0, 0, 1, true);
    auto row = [&](std::vector<int> c, std::vector<double> v, double lo, double up) {
      EXPECT_TRUE(m.add_row(c, v, lo, up));
    };
    for (int k = 0; k < n; ++k) {
      // The binary opens one side and shuts the other. At 1, import may reach 20 kW and export is
      // held at 0; at 0, it is the reverse. The next pair of rows does the same for charging and
      // discharging with 5 kW.
      row({import(k), grid_direction(k)}, {1, -grid_kw}, -kInfinity, 0);
      row({export_(k), grid_direction(k)}, {1, grid_kw}, -kInfinity, grid_kw);
      row({charge(k), battery_direction(k)}, {1, -max_kw}, -kInfinity, 0);
      row({discharge(k), battery_direction(k)}, {1, max_kw}, -kInfinity, max_kw);
      // Energy balance over one slot, with losses in both directions. Charging at 5 kW stores 0.95
      // · 0.25 · 5 = 1.1875 kWh, and delivering 5 kW draws 0.25 / 0.95 · 5, about 1.316 kWh. The
      // row links neighbouring boundaries, so the slots cannot be planned independently.
      row({soc(k + 1), soc(k), charge(k), discharge(k)}, {1, -1, -efficiency * hours, hours / efficiency}, 0, 0);
      // Power balance: what comes in from grid and battery, less what goes out to them, equals the
      // constant load.
      row({import(k), export_(k), discharge(k), charge(k)}, {1, -1, 1, -1}, load_kw, load_kw);
    }
    return m;
  }

  // Slots 8-31 cost `cheap`, slots 68-79 cost 4, the rest 2 CZK/kWh.
  static std::vector<double> prices(double cheap) {
    std::vector<double> p(n, 2.0);
    for (int k = 8; k < 32; ++k) p[k] = cheap;
    for (int k = 68; k < 80; ++k) p[k] = 4.0;
    return p;
  }

  // The greedy optimum for cheap < 2 × 0.95²: fill the battery in the cheap slots, cover the
  // load of the dear slots (12 × 0.5 kWh delivered), and the rest (9.5 − 6 = 3.5 kWh
  // delivered) in later normal slots; discharging elsewhere or charging at 2 never pays.
  static double greedy_cost(double cheap) {
    // For `cheap` = 1 the load alone costs 0.5 · (24 + 48 + 120) = 96. Filling the battery buys 10
    // / 0.95 kWh, about 10.53. It delivers 9.5 kWh, of which 6 save 4 apiece and 3.5 save 2
    // apiece, so the result is about 75.53. The formula relies on the cheap slots being able to
    // fill the battery: 24 · 1.1875 = 28.5 kWh is ample.
    const double baseline = load_kw * hours * (24 * cheap + 12 * 4.0 + 60 * 2.0);
    const double bought = capacity_kwh / efficiency * cheap;
    const double delivered = capacity_kwh * efficiency;
    const double dear = 12 * load_kw * hours;
    return baseline + bought - dear * 4.0 - (delivered - dear) * 2.0;
  }

  // Checks the plan itself rather than its cost: opposite flows must not overlap and stored energy
  // must follow the balance from slot to slot. The size check comes first because the index
  // functions assume the full column layout.
  static void expect_consistent(std::span<const double> x) {
    ASSERT_EQ(x.size(), static_cast<std::size_t>(7 * n + 1));
    for (int k = 0; k < n; ++k) {
      EXPECT_FALSE(x[charge(k)] > 1e-6 && x[discharge(k)] > 1e-6) << k;
      EXPECT_FALSE(x[import(k)] > 1e-6 && x[export_(k)] > 1e-6) << k;
      EXPECT_NEAR(x[soc(k + 1)], x[soc(k)] + efficiency * hours * x[charge(k)] - hours / efficiency * x[discharge(k)],
                  1e-6);
    }
  }
};

// Relative to the documented gap.
double gap_tolerance(double objective) {
  // A run may stop once its gap is within the relative limit, so an exact comparison would be too
  // strict. The constant keeps the tolerance above zero when the objective is zero.
  return quenvor_worker::solver::kDefaultRelativeGap * std::abs(objective) + 1e-6;
}

// A worker re-plans all day, and a start that is already the optimum is its common case.
TEST(MilpTest, RunsProvenByTheirStartKeepNoMemory) {
  Milp milp = Battery::model(Battery::prices(1.0));
  ASSERT_TRUE(milp.run());
  const std::vector<double> solution(milp.values().begin(), milp.values().end());
  // The start is set on every pass because a run uses it up. An ASSERT in the lambda ends just
  // that pass.
  auto run_from_the_optimum = [&] {
    ASSERT_TRUE(milp.set_start(solution));
    ASSERT_TRUE(milp.run());
    ASSERT_EQ(milp.status(), ModelStatus::optimal);
    ASSERT_TRUE(milp.start_accepted());
  };
  // A few runs before the first measurement let buffers that are allocated once and then kept
  // reach their size, so the comparison sees growth per run.
  for (int i = 0; i < 3; ++i) run_from_the_optimum();
  // `uordblks` counts the bytes malloc has handed out and not got back, so it shows blocks kept
  // between runs even when the process size stays the same.
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) run_from_the_optimum();
  const std::size_t after = mallinfo2().uordblks;
  // The allowance over 20 runs comes to about 6.5 KiB per run. The unsigned difference in the
  // message cannot wrap, as it is evaluated just when `after` is the larger.
  EXPECT_LT(after, before + 128 * 1024) << "heap grew by " << (after - before) << " bytes";
}

TEST(MilpTest, BatteryArbitrageMatchesTheGreedyOptimum) {
  Milp milp = Battery::model(Battery::prices(1.0));
  EXPECT_EQ(milp.column_count(), 7 * Battery::n + 1);
  EXPECT_EQ(milp.row_count(), 6 * Battery::n);
  ASSERT_TRUE(milp.run());
  ASSERT_EQ(milp.status(), ModelStatus::optimal) << model_status_name(milp.status());
  const double expected = Battery::greedy_cost(1.0);
  // Ties the formula to hand-worked terms, so an error in `greedy_cost` is not mistaken for one in
  // the solver.
  EXPECT_NEAR(expected, 96.0 + 10.0 / 0.95 - 24.0 - 7.0, 1e-9);
  EXPECT_NEAR(milp.objective(), expected, gap_tolerance(expected));
  EXPECT_LE(milp.best_bound(), milp.objective() + 1e-9);
  // The bound must also come close to the optimum from below; a run that merely found the right
  // plan without proving it would fail here.
  EXPECT_GE(milp.best_bound(), expected - gap_tolerance(expected));
  Battery::expect_consistent(milp.values());
  // The battery is full when the cheap slots end.
  EXPECT_NEAR(milp.values()[Battery::soc(32)], Battery::capacity_kwh, 1e-6);
}

TEST(MilpTest, AcceptsAFeasibleStartAndIgnoresAnInfeasibleOne) {
  Milp milp = Battery::model(Battery::prices(1.0));
  ASSERT_TRUE(milp.run());
  ASSERT_EQ(milp.status(), ModelStatus::optimal);
  const std::vector<double> solution(milp.values().begin(), milp.values().end());
  // Without a start there is nothing to accept, so the flag has to be false even after an optimal
  // run.
  EXPECT_FALSE(milp.start_accepted());

  // A price change keeps the old plan feasible, so it serves as the start of the re-solve.
  const std::vector<double> cheaper = Battery::prices(0.5);
  for (int k = 0; k < Battery::n; ++k)
    ASSERT_TRUE(milp.set_column_cost(Battery::import(k), cheaper[k] * Battery::hours));
  ASSERT_TRUE(milp.set_start(solution));
  ASSERT_TRUE(milp.run());
  ASSERT_EQ(milp.status(), ModelStatus::optimal);
  EXPECT_TRUE(milp.start_accepted());
  EXPECT_NEAR(milp.objective(), Battery::greedy_cost(0.5), gap_tolerance(Battery::greedy_cost(0.5)));

  // The start serves one run only.
  ASSERT_TRUE(milp.run());
  EXPECT_FALSE(milp.start_accepted());

  std::vector<double> unbalanced = solution;
  unbalanced[Battery::import(0)] += 1.0;  // breaks the power balance of slot 0
  std::vector<double> fractional = solution;
  // Half a direction still allows 2.5 kW either way, so an idle slot would meet its linear rows.
  // The refusal has to come from the integrality of the column.
  fractional[Battery::battery_direction(5)] = 0.5;
  std::vector<double> out_of_bounds = solution;
  out_of_bounds[Battery::charge(3)] = Battery::max_kw + 1;
  // The all-zero vector joins the bad starts because it imports nothing and leaves the 2 kW load
  // uncovered. After a refused start the run must still reach the same optimum as without one.
  for (const auto& start : {unbalanced, fractional, out_of_bounds, std::vector<double>(solution.size(), 0.0)}) {
    ASSERT_TRUE(milp.set_start(start));
    ASSERT_TRUE(milp.run());
    ASSERT_EQ(milp.status(), ModelStatus::optimal);
    EXPECT_FALSE(milp.start_accepted());
    EXPECT_NEAR(milp.objective(), Battery::greedy_cost(0.5), gap_tolerance(Battery::greedy_cost(0.5)));
  }

  // Integer columns a hair away from an integer are rounded, not refused.
  std::vector<double> nearly = solution;
  for (int k = 0; k < Battery::n; ++k) {
    double& d = nearly[Battery::battery_direction(k)];
    // The nudge goes inward, from 1 down or from 0 up, so the column bounds still hold and
    // rounding is the thing being tested.
    d = d > 0.5 ? d - 1e-9 : d + 1e-9;
  }
  ASSERT_TRUE(milp.set_start(nearly));
  ASSERT_TRUE(milp.run());
  EXPECT_TRUE(milp.start_accepted());

  Milp small = knapsack();
  ASSERT_TRUE(small.set_start(std::vector<double>{1, 1, 1, 1}));  // over the capacity
  expect_optimal(small, -21, {0, 1, 1, 1});
  EXPECT_FALSE(small.start_accepted());
  // This start weighs 12 and is worth 18: feasible but not the best. It must be accepted, yet the
  // search has to go on to 21.
  ASSERT_TRUE(small.set_start(std::vector<double>{1, 0, 1, 1}));
  expect_optimal(small, -21, {0, 1, 1, 1});
  EXPECT_TRUE(small.start_accepted());
}

// Market split: sum a_ij x_j + s_i+ - s_i- = d_i with binaries x; the relaxation bound of 0 is
// almost never reached, and proving that takes a search far beyond any small limit.
Milp market_split() {
  constexpr int rows = 6;
  constexpr int columns = 50;
  // The fixed seed makes the model the same on each call. The raw generator with a remainder is
  // used since the standard fixes the engine's sequence, but not that of its integer
  // distributions. Another test repeats these draws to build a start.
  std::mt19937 rng(20240611);
  Milp m;
  for (int j = 0; j < columns; ++j) EXPECT_TRUE(m.add_column(0, 0, 1, true));
  // Two columns per row measure the deviation, at cost 1 each, so the objective is the total
  // distance from the targets. They follow the 50 binaries: row i owns columns 50 + 2i and 51 +
  // 2i.
  for (int i = 0; i < 2 * rows; ++i) EXPECT_TRUE(m.add_column(1, 0, kInfinity, false));
  for (int i = 0; i < rows; ++i) {
    std::vector<int> cols;
    std::vector<double> vals;
    double sum = 0;
    for (int j = 0; j < columns; ++j) {
      const double a = static_cast<double>(rng() % 100);
      cols.push_back(j);
      vals.push_back(a);
      sum += a;
    }
    cols.push_back(columns + 2 * i);
    // The first column of the pair makes up a shortfall and the second takes off an excess, so the
    // equation can be met for any choice of the binaries.
    vals.push_back(1);
    cols.push_back(columns + 2 * i + 1);
    vals.push_back(-1);
    const double d = std::floor(sum / 2);
    EXPECT_TRUE(m.add_row(cols, vals, d, d));
  }
  return m;
}

TEST(MilpTest, TimeLimitIsReportedAsSuchWithOrWithoutASolution) {
  for (double limit : {1e-6, 1e-3, 0.05}) {
    SCOPED_TRACE(limit);
    Milp milp = market_split();
    ASSERT_TRUE(milp.set_options({.time_limit_seconds = limit}));
    ASSERT_TRUE(milp.run());
    const ModelStatus status = milp.status();
    // Whether a solution turns up before the limit depends on the speed of the machine, so both
    // statuses pass; what must hold is that the status and `has_solution()` agree.
    ASSERT_TRUE(status == ModelStatus::time_limit_with_solution || status == ModelStatus::time_limit_without_solution)
        << model_status_name(status);
    EXPECT_EQ(milp.has_solution(), status == ModelStatus::time_limit_with_solution);
    if (milp.has_solution()) {
      EXPECT_EQ(static_cast<int>(milp.values().size()), milp.column_count());
      EXPECT_GT(milp.objective(), 0.0);
    }
  }
}

TEST(MilpTest, NodeLimitStopsTheSearchTheSameWayOnAnyMachine) {
  // No time limit: the run ends at the node limit, with the same outcome twice.
  std::vector<ModelStatus> seen;
  std::vector<double> objectives;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Milp milp = market_split();
    ASSERT_TRUE(milp.set_options({.node_limit = 20}));
    ASSERT_TRUE(milp.run());
    const ModelStatus status = milp.status();
    ASSERT_TRUE(status == ModelStatus::node_limit_with_solution || status == ModelStatus::node_limit_without_solution)
        << model_status_name(status);
    EXPECT_EQ(milp.has_solution(), status == ModelStatus::node_limit_with_solution);
    seen.push_back(status);
    // Read even when the run found no solution. The value returned then has to equal itself in the
    // comparison below, which a NaN would not.
    objectives.push_back(milp.objective());
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(objectives[0], objectives[1]);
}

// Collects everything written to file descriptors 1 and 2 while it lives.
class OutputCapture {
 public:
  // Redirects the descriptors themselves, so text is caught whether it comes through stdio, C++
  // streams or direct writes. Flushing first sends pending text to its real destination instead of
  // into the capture.
  OutputCapture() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      saved_[fd - 1] = dup(fd);
      files_[fd - 1] = std::tmpfile();
      dup2(fileno(files_[fd - 1]), fd);
    }
  }
  ~OutputCapture() { restore(); }
  // Returns the text of descriptor 1 followed by that of descriptor 2. Calling it again returns an
  // empty string, as the cleared file pointers mark the work as done; that lets the destructor
  // call it after an explicit restore.
  std::string restore() {
    std::string text;
    // Buffered text must be flushed while the descriptors still lead to the temporary files, or it
    // would appear on the real output and be missing here.
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      if (files_[i] == nullptr) continue;
      dup2(saved_[i], i + 1);
      close(saved_[i]);
      // The duplicated descriptors share one file position, which the writes have left at the end,
      // so reading without a rewind would find nothing.
      std::rewind(files_[i]);
      char buffer[4096];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, files_[i])) > 0) text.append(buffer, got);
      std::fclose(files_[i]);
      files_[i] = nullptr;
    }
    return text;
  }

 private:
  int saved_[2] = {-1, -1};
  std::FILE* files_[2] = {nullptr, nullptr};
};

TEST(MilpTest, SilentSolvesPrintNothing) {
  std::vector<ModelStatus> seen;
  // Results are gathered while output is captured and judged after `restore()`, so that failure
  // messages from those later checks reach the real output. The loop uses EXPECT, and a failure in
  // it would put its message into the captured text.
  OutputCapture capture;
  for (int variant = 0; variant < 5; ++variant) {
    // The variants take different paths: an ordinary optimum, a stop by time, an infeasible model,
    // an unbounded one, and a start that is refused for being over the capacity. The status of the
    // timed one is left unchecked.
    Milp milp = variant == 0   ? Battery::model(Battery::prices(1.0))
                : variant == 1 ? market_split()
                : variant == 2 ? build({{1, 0, 1, false}}, {{{0}, {1}, 5, kInfinity}})
                : variant == 3 ? build({{-1, 0, kInfinity, true}}, {})
                               : knapsack();
    if (variant == 1) { EXPECT_TRUE(milp.set_options({.time_limit_seconds = 0.05})); }
    if (variant == 4) { EXPECT_TRUE(milp.set_start(std::vector<double>{1, 1, 1, 1})); }
    EXPECT_TRUE(milp.run());
    seen.push_back(milp.status());
  }
  const std::string output = capture.restore();
  EXPECT_EQ(output, "");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], ModelStatus::optimal);
  EXPECT_EQ(seen[2], ModelStatus::infeasible);
  EXPECT_EQ(seen[3], ModelStatus::unbounded_or_infeasible);
  EXPECT_EQ(seen[4], ModelStatus::optimal);
}

TEST(MilpTest, ModelsSolveConcurrentlyOnSeparateThreads) {
  const std::vector<double> cheap = {0.5, 0.8, 1.0, 1.3};
  // Eight threads solve four price levels twice. Each thread writes its own element, and the
  // vectors are sized before the threads start, so no lock is needed; the results are read after
  // the joins.
  std::vector<double> objective(cheap.size() * 2, 0.0);
  std::vector<ModelStatus> status(objective.size(), ModelStatus::not_set);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < objective.size(); ++t) {
    threads.emplace_back([&, t] {
      Milp milp = Battery::model(Battery::prices(cheap[t % cheap.size()]));
      // A run that fails leaves `not_set` in its slot, and the check after the joins reports it
      // with the thread's index.
      if (milp.run()) {
        status[t] = milp.status();
        objective[t] = milp.objective();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < objective.size(); ++t) {
    const double expected = Battery::greedy_cost(cheap[t % cheap.size()]);
    EXPECT_EQ(status[t], ModelStatus::optimal) << t;
    EXPECT_NEAR(objective[t], expected, gap_tolerance(expected)) << t;
  }
}

TEST(MilpTest, WritesModelFiles) {
  // The process id keeps test processes running side by side out of each other's directory.
  // `mkdir` fails if the directory exists, so the cleanup at the end matters.
  const std::string dir = ::testing::TempDir() + "/milp-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Milp milp = knapsack();
  ASSERT_TRUE(milp.write_mps(dir + "/knapsack.mps"));
  ASSERT_TRUE(milp.write_lp(dir + "/knapsack.lp"));
  for (const char* name : {"/knapsack.mps", "/knapsack.lp"}) {
    std::ifstream in(dir + name);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("14"), std::string::npos) << name;  // the capacity
  }
  // Rows offered to a run can be written with the model.
  const std::vector<quenvor_worker::solver::RunRow> cut{{{0, 1}, {1.0, 1.0}, -kInfinity, 1.0}};
  // The offered row should appear after the model's own row, hence as `cons1` behind the capacity
  // row, which is row 0.
  ASSERT_TRUE(milp.write_lp(dir + "/knapsack.lp", cut));
  {
    std::ifstream in(dir + "/knapsack.lp");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("cons1:  x0 + x1 <= 1"), std::string::npos) << text.str();
  }
  // Offered rows are checked before being written, too: the knapsack has no column 9.
  EXPECT_FALSE(
      milp.write_mps(dir + "/knapsack.mps", std::vector<quenvor_worker::solver::RunRow>{{{9}, {1.0}, 0.0, 1.0}}));
  EXPECT_FALSE(milp.write_mps(dir + "/missing-dir/knapsack.mps"));
  EXPECT_FALSE(milp.write_lp(dir + "/missing-dir/knapsack.lp"));
  std::remove((dir + "/knapsack.mps").c_str());
  std::remove((dir + "/knapsack.lp").c_str());
  rmdir(dir.c_str());
}

}  // namespace

namespace {

TEST(Milp, StartObjectiveJudgesCandidatesLikeTheRun) {
  Milp milp = knapsack();
  // Items 1, 2, 3 fit (weight 14): value 21; all four do not; a fraction is no start.
  EXPECT_NEAR(*milp.start_objective(std::vector<double>{0, 1, 1, 1}), -21.0, 1e-12);
  EXPECT_FALSE(milp.start_objective(std::vector<double>{1, 1, 1, 1}));
  // This point weighs 2.5 + 7 + 4 = 13.5 and fits, so the fraction is the sole reason to refuse
  // it.
  EXPECT_FALSE(milp.start_objective(std::vector<double>{0.5, 1, 1, 0}));
  EXPECT_FALSE(milp.start_objective(std::vector<double>{0, 1, 1}));
  EXPECT_EQ(milp.column_bounds(2), (std::pair<double, double>{0.0, 1.0}));
}

TEST(Milp, AbsoluteGapIsCheckedAndApplied) {
  Milp milp = knapsack();
  quenvor_worker::solver::Options options;
  options.absolute_gap = -1.0;
  EXPECT_FALSE(milp.set_options(options));
  options.absolute_gap = NAN;
  EXPECT_FALSE(milp.set_options(options));
  // A gap wider than any improvement: the search may stop at its first incumbent, which must
  // still be a valid point reported as optimal.
  options.absolute_gap = 100.0;
  // The four items together are worth 29 and the relaxation reaches 22, so even an empty knapsack
  // lies within a gap of 100. Hence no objective is expected here, just a feasible point.
  ASSERT_TRUE(milp.set_options(options));
  ASSERT_TRUE(milp.run());
  EXPECT_EQ(milp.status(), ModelStatus::optimal);
  EXPECT_TRUE(milp.start_objective(milp.values()));
}

}  // namespace

namespace {

// Run rows bind the next run only, are checked like rows, and are not part of the model.
TEST(MilpTest, RunRowsApplyToTheNextRunOnly) {
  // max x + y (min -x - y) with x, y integer in [0, 3] and x + y ≤ 5.
  Milp milp = build({{-1, 0, 3, true}, {-1, 0, 3, true}}, {{{0, 1}, {1, 1}, -kInfinity, 5}});
  EXPECT_FALSE(milp.set_run_rows({{{0, 0}, {1, 1}, -kInfinity, 1}}));  // repeated column
  EXPECT_FALSE(milp.set_run_rows({{{0, 7}, {1, 1}, -kInfinity, 1}}));  // unknown column
  // Under x + 2y ≤ 4 the point x = 3, y = 0 also gives 3, so the objective is checked but not the
  // values.
  ASSERT_TRUE(milp.set_run_rows({{{0, 1}, {1, 2}, -kInfinity, 4}}));
  ASSERT_TRUE(milp.run());
  ASSERT_EQ(milp.status(), ModelStatus::optimal);
  EXPECT_NEAR(milp.objective(), -3.0, 1e-9);  // x = 2, y = 1
  EXPECT_EQ(milp.row_count(), 1);
  // The second run has the model's own row alone again, and x + y can reach 5.
  ASSERT_TRUE(milp.run());
  EXPECT_NEAR(milp.objective(), -5.0, 1e-9);
}

TEST(MilpTest, RelaxationGivesTheLpOptimumAndShadowPricesAndLeavesTheRunAlone) {
  // The knapsack's relaxation takes items 0 and 1 and half of item 2: 22; one more unit of
  // capacity buys another quarter of item 2, so the capacity row's shadow price is -1.5.
  Milp milp = knapsack();
  expect_optimal(milp, -21, {0, 1, 1, 1});
  const auto relaxed = milp.relaxation();
  ASSERT_TRUE(relaxed);
  EXPECT_NEAR(relaxed->objective, -22, 1e-9);
  ASSERT_EQ(relaxed->values.size(), 4u);
  EXPECT_NEAR(relaxed->values[2], 0.5, 1e-9);
  ASSERT_EQ(relaxed->row_duals.size(), 1u);
  // The dual is the change of the minimised objective per unit of right-hand side, so a row worth
  // loosening has a negative one: -6 / 4 = -1.5.
  EXPECT_NEAR(relaxed->row_duals[0], -1.5, 1e-9);
  EXPECT_EQ(milp.status(), ModelStatus::optimal);
  EXPECT_NEAR(milp.objective(), -21, 1e-9);

  // Rows offered to the next run count; a relaxation without an optimum gives nothing.
  ASSERT_TRUE(milp.set_run_rows({{{2}, {1}, -kInfinity, 0}}));
  const auto cut = milp.relaxation();
  ASSERT_TRUE(cut);
  // With item 2 held at 0, items 0 and 1 use 12 of the 14 units and the remaining 2 take two
  // thirds of item 3.
  EXPECT_NEAR(cut->objective, -8 - 11 - 4 * (2.0 / 3.0), 1e-9);
  // Item 3 fills the capacity now (4/3 a unit); a unit of item 2 would gain 6 and displace 4
  // units of it.
  ASSERT_EQ(cut->row_duals.size(), 1u);
  EXPECT_NEAR(cut->row_duals[0], -4.0 / 3.0, 1e-9);
  ASSERT_EQ(cut->run_row_duals.size(), 1u);
  // Raising the limit on item 2 by a unit gains 6 and costs 16/3, a net change of about -0.67.
  // Duals of offered rows are kept apart from those of the model's rows.
  EXPECT_NEAR(cut->run_row_duals[0], -6 + 4 * (4.0 / 3.0), 1e-9);
  Milp infeasible = build({{1, 0, 1, false}}, {{{0}, {1}, 2, kInfinity}});
  EXPECT_FALSE(infeasible.relaxation());
  // A model without columns has no relaxation to give, although `run()` reports such a model as
  // optimal with objective 0.
  EXPECT_FALSE(Milp().relaxation());
}

TEST(MilpTest, SearchWithoutHeuristicsOrScalingFindsTheSameOptima) {
  // The general-integer model's relaxation is fractional, so the search must branch.
  struct Case {
    std::string name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. It gives
    // every combination of start and scaling a fresh model with no state from an earlier run.
    Milp (*make)();
    double objective;
  };
  std::vector<Case> cases = {
      {"knapsack", knapsack, -21},
      {"general integers",
       [] {
         return build({{-1, 0, kInfinity, true}, {-2, 0, kInfinity, true}},
                      {{{0, 1}, {1, 1}, -kInfinity, 3.5}, {{1}, {1}, -kInfinity, 1.6}});
       },
       -4},
  };
  // Coefficients six orders of magnitude apart, which scaling evens out.
  cases.push_back({"badly scaled",
                   [] {
                     // The second row cuts x to 1234, using 1.234 of the first row's 2.5. The
                     // remaining 1.266 allows y = 0.001266. Raising x is worth far more than y: a
                     // unit of x earns 1e-3 and takes away 1e-6 of y.
                     return build({{-1e-3, 0, 1e4, true}, {-1, 0, kInfinity, false}},
                                  {{{0, 1}, {1e-3, 1e3}, -kInfinity, 2.5}, {{0}, {1}, -kInfinity, 1234.5}});
                   },
                   -1.234 - 1.266e-3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [with_start, scaling] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
      SCOPED_TRACE(scaling ? "scaled" : "unscaled");
      Milp milp = c.make();
      quenvor_worker::solver::Options options;
      options.heuristics = false;
      options.scaling = scaling;
      ASSERT_TRUE(milp.set_options(options));
      if (with_start) {
        // Zero is feasible in these models because their rows have positive upper limits and no
        // lower ones, so the start must be accepted.
        ASSERT_TRUE(milp.set_start(std::vector<double>(static_cast<std::size_t>(milp.column_count()), 0.0)));
      }
      expect_optimal(milp, c.objective);
      EXPECT_EQ(milp.start_accepted(), with_start);
    }
  }
}

}  // namespace

namespace {

TEST(MilpTest, PreprocessedSearchProvesTheOptimumAndKeepsItsStart) {
  struct Case {
    std::string name;
    Milp (*make)();
    double objective;
  };
  const std::vector<Case> cases = {
      {"knapsack", knapsack, -21},
      {"general integers",
       [] {
         return build({{-1, 0, kInfinity, true}, {-2, 0, kInfinity, true}},
                      {{{0, 1}, {1, 1}, -kInfinity, 3.5}, {{1}, {1}, -kInfinity, 1.6}});
       },
       -4},
      {"mixed",
       [] {
         // Integer x goes to 3 and the continuous y takes the remaining 1.5, giving -9 - 3 = -12.
         return build({{-3, 0, 3, true}, {-2, 0, kInfinity, false}}, {{{0, 1}, {1, 1}, -kInfinity, 4.5}});
       },
       -12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool with_start : {false, true}) {
      Milp milp = c.make();
      ASSERT_TRUE(milp.set_options({.preprocess = true}));
      if (with_start) {
        ASSERT_TRUE(milp.set_start(std::vector<double>(static_cast<std::size_t>(milp.column_count()), 0.0)));
      }
      expect_optimal(milp, c.objective);
      EXPECT_EQ(milp.start_accepted(), with_start);
    }
  }
  // Stopped by its node limit, a run from a start reports nothing worse than the start: no
  // items, each row's right-hand side in its surplus column (the same draws as the model's).
  Milp hard = market_split();
  ASSERT_TRUE(hard.set_options({.node_limit = 1, .heuristics = false, .preprocess = true}));
  std::vector<double> start(static_cast<std::size_t>(hard.column_count()), 0.0);
  // The seed, the order of the draws and the sizes 6 and 50 must match `market_split`, or the
  // start would miss the equations.
  std::mt19937 rng(20240611);
  double start_objective = 0.0;
  for (int i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 50; ++j) sum += static_cast<double>(rng() % 100);
    // With no binaries chosen the shortfall is the whole target, so the first deviation column of
    // the row carries it and the start costs the sum of the targets.
    start[static_cast<std::size_t>(50 + 2 * i)] = std::floor(sum / 2);
    start_objective += std::floor(sum / 2);
  }
  // Confirms that the start fits the model before the run, so a failure further down points at the
  // run and not at this construction.
  ASSERT_TRUE(hard.start_objective(start));
  ASSERT_TRUE(hard.set_start(start));
  ASSERT_TRUE(hard.run());
  ASSERT_TRUE(hard.has_solution()) << model_status_name(hard.status());
  EXPECT_TRUE(hard.start_accepted());
  EXPECT_LE(hard.objective(), start_objective + 1e-9);
}

}  // namespace

namespace {

using quenvor_worker::solver::RunRow;

// A mixed model whose numbers went through single precision and subtraction, as the planner's
// do, built around a known feasible point; some rows are ranged or equalities, some bounds
// infinite. The last rows are offered to the run instead of being part of the model.
std::pair<Milp, std::vector<RunRow>> residue_model() {
  constexpr int kColumns = 40;
  constexpr int kRows = 30;
  constexpr int kRunRows = 4;
  std::mt19937 rng(20261217);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Passing through float and back leaves digits that 16 decimal places do not hold: 0.1 becomes
  // 0.10000000149011612.
  auto single = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  Milp milp;
  std::vector<RunRow> run_rows;
  std::vector<double> point(kColumns);
  for (int j = 0; j < kColumns; ++j) {
    const bool integer = j % 2 == 0;
    // Even columns are integers with an upper bound from 1 to 4; odd ones are continuous. The
    // subtraction of 0.1 / 3 adds a further rounding residue.
    const double upper = integer ? 1.0 + std::floor(4 * unit(rng)) : single(3.7 * unit(rng) + 0.1) - 0.1 / 3;
    const double lower = j % 7 == 3 ? -kInfinity : (integer ? 0.0 : single(0.2 * unit(rng)) - 0.2);
    // Integer columns take half their upper bound, rounded down, so 1 gives 0 and 4 gives 2.
    // Continuous ones take the middle between zero, or a larger lower bound, and the upper bound.
    // The row limits are then derived from this point.
    point[static_cast<std::size_t>(j)] = integer ? std::floor(upper / 2) : (std::max(lower, 0.0) + upper) / 2;
    const double cost = j % 7 == 3 ? single(0.1 * unit(rng)) : single(-unit(rng)) / 3.0;
    EXPECT_TRUE(milp.add_column(cost, lower, upper, integer));
  }
  for (int i = 0; i < kRows + kRunRows; ++i) {
    std::vector<int> columns;
    std::vector<double> values;
    double activity = 0.0;
    for (int j = 0; j < kColumns; ++j) {
      // About a quarter of the columns enter a row at random. In even rows the columns without a
      // lower bound, those with j % 7 == 3, are added regardless of the draw.
      if (unit(rng) > 0.25 && j % 7 != 3 - (i % 2)) continue;
      columns.push_back(j);
      values.push_back(single(2 * unit(rng) - 0.5) * 0.95);
      activity += values.back() * point[static_cast<std::size_t>(j)];
    }
    double lower = -kInfinity, upper = activity + single(unit(rng)) - 0.1;
    // Adding and subtracting 0.3 is not a no-op in floating point: it can change the last digits,
    // which is the residue wanted here.
    if (i % 5 == 1) lower = activity - single(2 * unit(rng)) + 0.3 - 0.3;
    // Turns the row around: the finite limit becomes the lower one and the upper side opens.
    // Equalities are set after this and so override the other shapes, as in row 26, which would
    // otherwise be ranged.
    if (i % 5 == 2) std::swap(lower, upper), upper = kInfinity;
    if (i % 11 == 4) lower = upper = activity;
    if (i < kRows) {
      EXPECT_TRUE(milp.add_row(columns, values, lower, upper));
    } else {
      run_rows.push_back({columns, values, lower, upper});
    }
  }
  return {std::move(milp), std::move(run_rows)};
}

// One column under a single row or bound whose number does not survive 16 digits: the
// optimum is that number as the file holds it.
std::pair<Milp, std::vector<RunRow>> one_bound(double cost, double lower, double upper, double coefficient,
                                               double row_lower, double row_upper) {
  // The sign of the cost selects the limit that decides: a cost of 1 pushes the column down to its
  // lower limit and -1 up to its upper one.
  Milp milp = build({{cost, lower, upper, false}}, {});
  EXPECT_TRUE(milp.add_row(std::vector<int>{0}, std::vector<double>{coefficient}, row_lower, row_upper));
  return {std::move(milp), std::vector<RunRow>{}};
}

// `milp` with `rows` appended, written as MPS and read back by CBC's own reader.
Milp written_and_read(const Milp& milp, const std::vector<RunRow>& rows) {
  // The directory is created and removed within one call because the test comes here once per
  // case, and `mkdir` would fail on one left behind.
  const std::string dir = ::testing::TempDir() + "/milp-written-" + std::to_string(getpid());
  const std::string path = dir + "/model.mps";
  EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_TRUE(milp.write_mps(path, rows));
  CoinMpsIO file;
  file.messageHandler()->setLogLevel(0);
  EXPECT_EQ(file.readMps(path.c_str(), ""), 0);
  std::remove(path.c_str());
  rmdir(dir.c_str());
  Milp read;
  for (int j = 0; j < file.getNumCols(); ++j) {
    EXPECT_TRUE(
        read.add_column(file.getObjCoefficients()[j], file.getColLower()[j], file.getColUpper()[j], file.isInteger(j)));
  }
  // Taken by row because `add_row` wants one row at a time. The matrix belongs to `file`, and the
  // spans below point into it, so `file` has to outlive this loop.
  const CoinPackedMatrix& matrix = *file.getMatrixByRow();
  for (int i = 0; i < file.getNumRows(); ++i) {
    const CoinShallowPackedVector row = matrix.getVector(i);
    const auto length = static_cast<std::size_t>(row.getNumElements());
    EXPECT_TRUE(read.add_row(std::span(row.getIndices(), length), std::span(row.getElements(), length),
                             file.getRowLower()[i], file.getRowUpper()[i]));
  }
  return read;
}

// Rows are offered anew on each call because a run consumes them. The values are returned as a
// copy, so two runs of the same model can be compared.
std::vector<double> solved(Milp& milp, const std::vector<RunRow>& rows, bool as_written) {
  EXPECT_TRUE(milp.set_run_rows(rows));
  EXPECT_TRUE(milp.set_options({.preprocess = true, .as_written = as_written}));
  const auto ran = milp.run();
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(milp.status(), ModelStatus::optimal) << model_status_name(milp.status());
  return {milp.values().begin(), milp.values().end()};
}

TEST(MilpTest, SearchOnTheWrittenNumbersIsTheSearchOfItsWrittenModel) {
  struct Case {
    std::string name;
    // `std::function` is needed here because the lambdas capture `inf`.
    std::function<std::pair<Milp, std::vector<RunRow>>()> make;
  };
  const double inf = kInfinity;
  const std::vector<Case> cases = {
      {"ranged row, at its lower bound",
       [=] { return one_bound(1, -inf, inf, 1, 0.86851662082371439, 1.4346548073232532); }},
      {"ranged row, at its upper bound",
       [=] { return one_bound(-1, -inf, inf, 1, 0.86851662082371439, 1.4346548073232532); }},
      {"equality row", [=] { return one_bound(1, -inf, inf, 1, 1.4346548073232532, 1.4346548073232532); }},
      {"lower row bound", [=] { return one_bound(1, -inf, inf, 1, -0.23749999701976776, inf); }},
      {"upper row bound", [=] { return one_bound(-1, -inf, inf, 1, -inf, 0.26315789803903855); }},
      {"coefficient", [=] { return one_bound(1, -inf, inf, 0.26315789803903855, 1, inf); }},
      {"lower column bound", [=] { return one_bound(1, 0.035877382755279547, inf, 1, -inf, 7); }},
      {"upper column bound", [=] { return one_bound(-1, -inf, 5.6087241888046266, 1, -7, inf); }},
      {"mixed model with offered rows", residue_model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [exact, rows] = c.make();
    Milp read = written_and_read(exact, rows);
    // No rows are offered to the model that was read, since the file already holds them as
    // ordinary rows after the model's own.
    const std::vector<double> replayed = solved(read, {}, false);
    const double optimum = read.objective();
    // On the exact numbers the search ends elsewhere, if only in the last digits.
    EXPECT_NE(solved(exact, rows, false), replayed) << "the model's numbers should not survive the file";
    // On the written ones it is the file's, digit for digit, and its plan meets the exact model.
    EXPECT_EQ(solved(exact, rows, true), replayed);
    // These values come from the latest run, the one on the written numbers. Swapping the two runs
    // of `exact` above would make this check the wrong plan.
    EXPECT_TRUE(exact.start_objective(exact.values()));
    EXPECT_NEAR(exact.objective(), optimum, 1e-9 * std::max(1.0, std::abs(optimum)));
  }
}

}  // namespace
