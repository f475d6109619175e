/*
 * Keeps a mixed-integer linear minimisation model in plain vectors and solves it with CBC, loading
 * a new CLP model from those vectors for each run. Methods that edit the model check their input
 * first, then change the shared State and drop any earlier result. A run checks the offered start,
 * searches as CBC's command-line program does, and falls back to a plainer search through the
 * library when the answer fails the model's own check. The start and the run rows serve a single
 * run and are cleared when it returns. The relaxation and the file writers load the same vectors
 * into solvers of their own and leave the stored result alone.
 */
#include "quenvor_worker/solver/milp.hpp"

#include <fmt/format.h>
#include <CbcModel.hpp>
#include <CbcSolver.hpp>
#include <CbcStrategy.hpp>
#include <CglPreProcess.hpp>
#include <CoinError.hpp>
#include <CoinFinite.hpp>
#include <CoinMpsIO.hpp>
#include <CoinPackedMatrix.hpp>
#include <OsiClpSolverInterface.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quenvor_worker::solver {

using quenvor_base::fail;

namespace {

// Bounds at or beyond this magnitude are infinite, as the LP solver treats them.
constexpr double kInfiniteBound = 1e30;
// Slack allowed when checking a start, and the looser one when checking a solution that the
// search returned (its own tolerances apply to the scaled model).
constexpr double kStartTolerance = 1e-6;
constexpr double kSolutionTolerance = 1e-5;

// One coefficient of a row. A column occurs at most once within a row: add_row refuses duplicates
// and set_coefficient changes the existing term.
struct Term {
  int column;
  double value;
};

// The solver's own infinity is COIN_DBL_MAX, so a bound of 5e30 or an IEEE infinity becomes that
// value, while 1e29 stays an ordinary finite bound.
double to_coin_bound(double value) {
  if (value >= kInfiniteBound) return COIN_DBL_MAX;
  if (value <= -kInfiniteBound) return -COIN_DBL_MAX;
  return value;
}

// Gives numbers back as a model written by `write_mps` holds them when CBC's program reads
// it: the writer's 16 significant digits, parsed by the reader's own routine (which does not
// always return the nearest double). Not thread-safe; one per load.
class AsWritten {
 public:
  AsWritten() : reader_(nullptr, &io_) {}
  // Copying is ruled out because reader_ is built with the address of this object's io_; a copied
  // reader would go on pointing at the other object's member.
  AsWritten(const AsWritten&) = delete;
  AsWritten& operator=(const AsWritten&) = delete;

  // Costs and matrix elements share a section because an MPS file lists the objective's entries
  // among the columns, next to those of the rows.
  double cost(double value) { return read_back(kColumnSection, value); }
  double element(double value) { return read_back(kColumnSection, value); }
  double column_bound(double value) { return read_back(kBoundSection, value); }
  // A row's bounds; one with both finite and apart is written as its upper bound and a range.
  std::pair<double, double> row_bounds(double lower, double upper) {
    // Only a row with two different finite bounds needs the range form. An equality or a one-sided
    // row has its bounds converted directly, and an infinite side passes through read_back
    // unchanged.
    const bool ranged = std::abs(lower) < kInfiniteBound && std::abs(upper) < kInfiniteBound && lower != upper;
    if (!ranged) {
      const double l = read_back(kRhsSection, lower);
      return {l, lower == upper ? l : read_back(kRhsSection, upper)};
    }
    const double u = read_back(kRhsSection, upper);
    // The lower bound has to be rebuilt by subtraction, as a reader of the file does. Bounds 2 and
    // 10 are written as 10 and a range of 8, giving 10 - 8 = 2; with fractional bounds the
    // rounding of the difference can leave a lower bound that differs in its last digits from the
    // one given.
    return {u - read_back(kRhsSection, upper - lower), u};
  }

 private:
  // The writer's sections: columns, right-hand sides and ranges, bounds.
  static constexpr int kColumnSection = 0;
  static constexpr int kRhsSection = 1;
  static constexpr int kBoundSection = 2;
  // The writer's extra-accuracy format, as `write_mps` asks for.
  static constexpr int kExtraAccuracy = 1;

  double read_back(int section, double value) {
    // Written as a negated comparison so that NaN, too, is returned as it came; infinite bounds
    // are never turned into digits.
    if (!(std::abs(value) < kInfiniteBound)) return value;
    char text[24];
    CoinConvertDouble(section, kExtraAccuracy, value, text);
    char* end = nullptr;
    return reader_.osi_strtod(text, &end, 0);
  }

  // Declared before reader_, which takes its address: members are built in this order and
  // destroyed in the reverse one, so io_ outlives the reader.
  CoinMpsIO io_;
  CoinMpsCardReader reader_;
};

// Appends the rows after those already in the solver, so the rows loaded from the model keep their
// indices and the first one added here gets the index State::row_total(). The relaxation relies on
// that order to split the duals.
void add_rows(OsiClpSolverInterface& solver, std::span<const RunRow> rows, AsWritten* as_written = nullptr) {
  std::vector<double> values;
  for (const RunRow& r : rows) {
    double lower = r.lower, upper = r.upper;
    const double* elements = r.values.data();
    if (as_written != nullptr) {
      std::tie(lower, upper) = as_written->row_bounds(lower, upper);
      values.clear();
      for (double v : r.values) values.push_back(as_written->element(v));
      // The pointer is taken only after the last push_back, since growing the vector may move its
      // storage.
      elements = values.data();
    }
    solver.addRow(static_cast<int>(r.columns.size()), r.columns.data(), elements, to_coin_bound(lower),
                  to_coin_bound(upper));
  }
}

// Equal bounds and infinite ones are accepted. NaN needs its own test because it compares false
// with everything and would slip past the order check.
quenvor_base::Result<void> check_bounds(double lower, double upper) {
  if (std::isnan(lower) || std::isnan(upper)) return fail("bound is NaN");
  if (lower > upper) { return fail(fmt::format("lower bound {} exceeds upper bound {}", lower, upper)); }
  return {};
}

// The slack grows with the size of each bound but never falls below the plain tolerance. With 1e-6
// and an upper bound of 2000 it is 0.002, so 2000.001 passes and 2000.003 does not; with a bound
// of 0 it is 1e-6.
bool violates(double value, double lower, double upper, double tolerance) {
  const double slack_low = tolerance * std::max(1.0, std::abs(lower));
  const double slack_high = tolerance * std::max(1.0, std::abs(upper));
  return value < lower - slack_low || value > upper + slack_high;
}

// One branch-and-bound attempt on a fresh copy of the loaded model.
struct Attempt {
  // An attempt that returns early without choosing a status therefore reports an error and not a
  // result.
  ModelStatus status = ModelStatus::solve_error;
  std::vector<double> values;  // set for the statuses with a solution
  // The model is minimised, so minus infinity says that no lower limit is known.
  double best_bound = -kInfinity;
  bool start_accepted = false;
  // The search claimed a solution that fails the model's own check.
  bool suspect = false;
};

}  // namespace

// The model, the settings for the next run and the last result. Cost, column bounds and integer
// flags are parallel vectors indexed by column, and rows with their bounds are parallel vectors
// indexed by row, so an edit that adds an entry must extend each vector of its group.
struct Milp::State {
  std::vector<double> cost;
  std::vector<double> column_lower;
  std::vector<double> column_upper;
  std::vector<char> integer;
  std::vector<std::vector<Term>> rows;
  std::vector<double> row_lower;
  std::vector<double> row_upper;
  Options options;
  // Stored as offered. Its feasibility is judged by feasible_start when a run begins, because
  // bounds and rows may still change after it is set.
  std::vector<double> start;
  bool has_start = false;
  // Extra rows for the next run, kept apart from rows: they are not counted by row_total, cannot
  // be reached by set_coefficient and are not looked at by within_model.
  std::vector<RunRow> run_rows;

  ModelStatus status = ModelStatus::not_set;
  double objective = kInfinity;
  double best_bound = -kInfinity;
  std::vector<double> values;
  bool start_accepted = false;

  int columns() const { return static_cast<int>(cost.size()); }
  int row_total() const { return static_cast<int>(rows.size()); }

  // Called after edits to columns, rows, costs, coefficients, options and run rows, so that a
  // result does not outlive the model it belongs to. The start is left in place.
  void reset_result() {
    status = ModelStatus::not_set;
    objective = kInfinity;
    best_bound = -kInfinity;
    values.clear();
    start_accepted = false;
  }

  quenvor_base::Result<void> check_column(int column) const {
    if (column < 0 || column >= columns()) { return fail(fmt::format("column {} does not exist", column)); }
    return {};
  }

  double objective_of(const std::vector<double>& x) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) sum += cost[j] * x[j];
    return sum;
  }

  bool any_integer() const { return std::find(integer.begin(), integer.end(), 1) != integer.end(); }

  // The start rounded to integers and clamped into the bounds, or nothing when it is not
  // feasible within the tolerance.
  std::optional<std::vector<double>> feasible_start() const {
    if (!has_start) return std::nullopt;
    return feasible_point(start);
  }

  std::optional<std::vector<double>> feasible_point(std::span<const double> candidate) const {
    // A start set before a further column was added ends here, since it no longer has one value
    // per column.
    if (static_cast<int>(candidate.size()) != columns()) return std::nullopt;
    for (double v : candidate) {
      if (!std::isfinite(v)) return std::nullopt;
    }
    std::vector<double> x(candidate.begin(), candidate.end());
    for (int j = 0; j < columns(); ++j) {
      if (integer[j]) {
        const double rounded = std::round(x[j]);
        // 2.9999995 is taken as 3, while 2.99 is refused and not silently moved to another
        // integer.
        if (std::abs(x[j] - rounded) > kStartTolerance) return std::nullopt;
        x[j] = rounded;
      }
      if (violates(x[j], column_lower[j], column_upper[j], kStartTolerance)) return std::nullopt;
      // A value may lie outside its bound by the slack just allowed; it is moved onto the bound so
      // that the search gets a point inside it. With an upper bound of 5, 5.000004 passes and
      // becomes 5.
      x[j] = std::clamp(x[j], column_lower[j], column_upper[j]);
    }
    // The rows come last because rounding and clamping may have shifted their activity.
    if (!within_model(x, kStartTolerance)) return std::nullopt;
    return x;
  }

  // Each row well formed, as for `add_row`.
  quenvor_base::Result<void> check_rows(std::span<const RunRow> offered) const {
    // One mark per column, shared by all offered rows, so a duplicate is found without searching
    // the row again.
    std::vector<char> seen(cost.size(), 0);
    for (const RunRow& r : offered) {
      if (r.columns.size() != r.values.size()) {
        return fail(fmt::format("row has {} columns but {} values", r.columns.size(), r.values.size()));
      }
      if (auto ok = check_bounds(r.lower, r.upper); !ok) return fail("row " + ok.error().to_string());
      for (std::size_t k = 0; k < r.columns.size(); ++k) {
        // The index has to be checked before it is used on the marks below.
        if (auto ok = check_column(r.columns[k]); !ok) return std::unexpected(ok.error());
        if (seen[r.columns[k]]) return fail(fmt::format("column {} appears twice in the row", r.columns[k]));
        if (!std::isfinite(r.values[k])) return fail(fmt::format("coefficient {} is not finite", r.values[k]));
        seen[r.columns[k]] = 1;
      }
      // Only the marks this row set are cleared, which keeps the work proportional to the number
      // of entries and not to rows times columns.
      for (int column : r.columns) seen[column] = 0;
    }
    return {};
  }

  // Loads the model; with `as_written`, its numbers as a written model holds them.
  void load_into(OsiClpSolverInterface& solver, AsWritten* as_written = nullptr) const {
    const int n = columns();
    const int m = row_total();
    // Rows are laid end to end: row i occupies the entries from starts[i] up to starts[i + 1]. Two
    // rows with 2 and 3 terms give starts of 0, 2 and 5, and the extra last element holds the
    // total.
    std::vector<CoinBigIndex> starts(m + 1, 0);
    std::vector<int> lengths(m, 0);
    std::vector<int> indices;
    std::vector<double> elements;
    for (int i = 0; i < m; ++i) {
      starts[i] = static_cast<CoinBigIndex>(indices.size());
      lengths[i] = static_cast<int>(rows[i].size());
      for (const Term& t : rows[i]) {
        indices.push_back(t.column);
        elements.push_back(as_written != nullptr ? as_written->element(t.value) : t.value);
      }
    }
    starts[m] = static_cast<CoinBigIndex>(indices.size());
    // The false makes the matrix row-ordered, so the minor dimension is the number of columns, the
    // major one the number of rows, and the indices are column numbers.
    CoinPackedMatrix matrix(false, n, m, static_cast<CoinBigIndex>(indices.size()), elements.data(), indices.data(),
                            starts.data(), lengths.data());
    std::vector<double> col_lo(n), col_up(n), row_lo(m), row_up(m), costs(cost);
    for (int j = 0; j < n; ++j) {
      const auto k = static_cast<std::size_t>(j);
      col_lo[k] = as_written != nullptr ? as_written->column_bound(column_lower[k]) : column_lower[k];
      col_up[k] = as_written != nullptr ? as_written->column_bound(column_upper[k]) : column_upper[k];
      if (as_written != nullptr) costs[k] = as_written->cost(cost[k]);
    }
    for (int i = 0; i < m; ++i) {
      const auto k = static_cast<std::size_t>(i);
      std::tie(row_lo[k], row_up[k]) = as_written != nullptr ? as_written->row_bounds(row_lower[k], row_upper[k])
                                                             : std::pair{row_lower[k], row_upper[k]};
    }
    std::transform(col_lo.begin(), col_lo.end(), col_lo.begin(), to_coin_bound);
    std::transform(col_up.begin(), col_up.end(), col_up.begin(), to_coin_bound);
    std::transform(row_lo.begin(), row_lo.end(), row_lo.begin(), to_coin_bound);
    std::transform(row_up.begin(), row_up.end(), row_up.begin(), to_coin_bound);
    // The solver copies what it is given here, so the local vectors may go out of scope
    // afterwards.
    solver.loadProblem(matrix, col_lo.data(), col_up.data(), costs.data(), row_lo.data(), row_up.data());
    // loadProblem takes no integrality, so it is added column by column once the columns exist.
    for (int j = 0; j < n; ++j) {
      if (integer[j]) solver.setInteger(j);
    }
  }

  void solve_empty() {
    // No columns: every row's activity is 0.
    for (int i = 0; i < row_total(); ++i) {
      // A row bounded by 1 and 2 makes the empty model infeasible, while one bounded by -1 and 1
      // holds.
      if (violates(0.0, row_lower[i], row_upper[i], kStartTolerance)) {
        status = ModelStatus::infeasible;
        return;
      }
    }
    status = ModelStatus::optimal;
    objective = 0.0;
    best_bound = 0.0;
  }

  // True when x meets every bound, row and integrality within the tolerance.
  bool within_model(const std::vector<double>& x, double tolerance) const {
    for (int j = 0; j < columns(); ++j) {
      if (violates(x[j], column_lower[j], column_upper[j], tolerance)) return false;
      // Integrality is measured as an absolute distance, unlike the bounds, whose slack grows with
      // their size.
      if (integer[j] && std::abs(x[j] - std::round(x[j])) > tolerance) return false;
    }
    for (int i = 0; i < row_total(); ++i) {
      double activity = 0.0;
      for (const Term& t : rows[i]) activity += t.value * x[t.column];
      if (violates(activity, row_lower[i], row_upper[i], tolerance)) return false;
    }
    return true;
  }

  Attempt attempt(const OsiClpSolverInterface& base, bool preprocess, const std::optional<std::vector<double>>& first,
                  double seconds_left) const;
  // `x` with its integer columns rounded and fixed and the rest solved again from the model,
  // when that meets the model: mends a solution that the search's scaled tolerances let
  // drift slightly outside the rows.
  std::optional<std::vector<double>> repaired(const OsiClpSolverInterface& base, const std::vector<double>& x) const;
  // The same search as CBC's own program runs it (its preprocessing, cuts and heuristics).
  Attempt attempt_driver(const OsiClpSolverInterface& base, const std::optional<std::vector<double>>& first,
                         double seconds_left) const;
  void solve();
};

namespace {
// CbcMain1 calls back at several stages of its run; returning 0 lets it go on.
int no_callback(CbcModel*, int) { return 0; }

// The optimum of the model without integrality: a lower limit of every solution's objective;
// -infinity when the relaxation has none.
double relaxation_bound(const OsiClpSolverInterface& base) {
  // Works on a copy, so that base keeps no trace of this solve. initialSolve ignores the integer
  // marks and solves the linear model alone.
  OsiClpSolverInterface relaxation(base);
  relaxation.messageHandler()->setLogLevel(0);
  relaxation.getModelPtr()->setLogLevel(0);
  relaxation.initialSolve();
  return relaxation.isProvenOptimal() ? relaxation.getObjValue() : -kInfinity;
}
}  // namespace

std::optional<std::vector<double>> Milp::State::repaired(const OsiClpSolverInterface& base,
                                                         const std::vector<double>& x) const {
  // The copy carries the run rows as well, so a mended solution is solved against them too,
  // although the check at the end looks at the model's own rows only.
  OsiClpSolverInterface lp(base);
  lp.messageHandler()->setLogLevel(0);
  lp.getModelPtr()->setLogLevel(0);
  for (int j = 0; j < columns(); ++j) {
    if (!integer[static_cast<std::size_t>(j)]) continue;
    const double v = std::clamp(std::round(x[static_cast<std::size_t>(j)]), column_lower[static_cast<std::size_t>(j)],
                                column_upper[static_cast<std::size_t>(j)]);
    // With both bounds on the rounded value, a column that came back as 2.99998 stays at 3 and the
    // linear solve can move only the continuous columns.
    lp.setColBounds(j, v, v);
  }
  lp.initialSolve();
  if (!lp.isProvenOptimal()) return std::nullopt;
  std::vector<double> y(lp.getColSolution(), lp.getColSolution() + columns());
  // The linear solver has tolerances of its own, so its answer is checked again before it replaces
  // the first one.
  if (!within_model(y, kSolutionTolerance)) return std::nullopt;
  return y;
}

// Drives CBC through a list of command-line arguments, then checks the solution it left in the
// model and translates its status codes. A solution that neither meets the model nor can be
// repaired is marked suspect, which makes solve() try the plain search instead.
Attempt Milp::State::attempt_driver(const OsiClpSolverInterface& base, const std::optional<std::vector<double>>& first,
                                    double seconds_left) const {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // With no time limit seconds_left is infinite and stays so after the subtraction, which is what
  // the isfinite tests further down depend on.
  auto left = [&] { return seconds_left - std::chrono::duration<double>(Clock::now() - started).count(); };
  const int n = columns();
  Attempt result;
  CbcModel model(base);
  CbcSolverUsefulData data;
  data.noPrinting_ = true;
  // Sets the program's default parameters on the model and has to run before CbcMain1.
  CbcMain0(model, data);
  model.messageHandler()->setLogLevel(0);
  model.solver()->messageHandler()->setLogLevel(0);
  if (first) {
    // CBC matches a start by column name, so each value is paired with the name the solver gives
    // to that column.
    std::vector<std::pair<std::string, double>> named;
    named.reserve(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
      named.emplace_back(model.solver()->getColName(j), (*first)[static_cast<std::size_t>(j)]);
    model.setMIPStart(named);
  }
  // The program's search is not started for less than this: too short for anything but its
  // set-up, which it does not always survive when the clock stops it there.
  constexpr double kShortestSearch = 0.05;
  const double remaining = left();
  if (remaining < kShortestSearch) {
    // With 0.03 s left and no start, the library search still gets its chance, as it does not go
    // through the program's set-up. With a start in hand, that start is returned at once as the
    // solution found within the time.
    if (!first && remaining > 0.0) return attempt(base, true, first, remaining);
    result.status = ModelStatus::time_limit_without_solution;
    result.best_bound = relaxation_bound(base);
    if (first) {
      result.values = *first;
      result.start_accepted = true;
      result.status = ModelStatus::time_limit_with_solution;
    }
    return result;
  }
  // The program obeys its arguments in order, so the settings must precede -solve. The gaps are
  // printed with 17 significant digits, enough to give the same double back, and elapsed time
  // matches the steady clock used by left().
  std::vector<std::string> args = {"quenvor",
                                   "-log",
                                   "0",
                                   "-slog",
                                   "0",
                                   "-ratio",
                                   fmt::format("{:.17g}", options.relative_gap),
                                   "-allow",
                                   fmt::format("{:.17g}", options.absolute_gap),
                                   "-threads",
                                   "0",
                                   "-timeMode",
                                   "elapsed"};
  if (!options.preprocess) {
    // Its preprocessing has been seen to crash while undoing itself after a search stopped by
    // the clock (on heat-pump days).
    args.push_back("-preprocess");
    args.push_back("off");
  }
  // An unlimited run gets no time argument at all, as infinity cannot be passed as a number of
  // seconds.
  if (std::isfinite(remaining)) {
    // The search overran its limit by up to 8 % on heat-pump days (its last node, its
    // heuristics and the wind-up run after the check).
    const double margin = std::min(0.07 * remaining, 1.0);
    args.push_back("-sec");
    // With 10 s left the margin is 0.7 s and the search is given 9.3 s; with 60 s left the margin
    // is capped at 1 s and it is given 59 s.
    args.push_back(fmt::format("{:.6f}", std::max(remaining - margin, 1e-3)));
  }
  if (!options.heuristics) {
    args.push_back("-heuristicsOnOff");
    args.push_back("off");
  }
  if (!options.scaling) {
    args.push_back("-scaling");
    args.push_back("off");
  }
  if (options.node_limit) {
    args.push_back("-maxN");
    args.push_back(std::to_string(*options.node_limit));
  }
  args.push_back("-solve");
  args.push_back("-quit");
  // These pointers refer into the strings of args, so args must not be changed or destroyed until
  // CbcMain1 has returned.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  {
    // The program's argument reading keeps global state: one search at a time.
    static std::mutex driver;
    std::lock_guard lock(driver);
    CbcMain1(static_cast<int>(argv.size()), argv.data(), model, no_callback, data);
  }

  std::optional<std::vector<double>> found;
  // The column count guards against a model that still holds its preprocessed form, whose solution
  // would not line up with the columns here.
  if (const double* best = model.bestSolution(); best != nullptr && model.getNumCols() == n) {
    found = std::vector<double>(best, best + n);
    // A small drift is mended first; only when that fails is the whole attempt given up as
    // suspect.
    if (!within_model(*found, kSolutionTolerance)) found = repaired(base, *found);
    if (!found) {
      result.suspect = true;
      return result;
    }
  }
  // The start was checked against the model, so the search took it as its first incumbent;
  // nothing it reports is worse.
  result.start_accepted = first.has_value();
  // Makes sure the caller never gets a worse solution than the one offered, and still gets the
  // start when the search kept nothing of its own.
  if (first && (!found || objective_of(*first) < objective_of(*found))) found = *first;
  const int cbc_status = model.status();
  const int secondary = model.secondaryStatus();
  // An expired clock counts as a stop even when CBC reports a finished search, because a search
  // cut short can otherwise pass for a completed one without a solution.
  const bool stopped = cbc_status == 1 || left() <= 0.0;
  // Tested before the stop conditions, so a proof that is completed just as the time runs out
  // still counts as optimal.
  if (model.isProvenOptimal() && cbc_status == 0 && found) {
    result.status = ModelStatus::optimal;
  } else if (cbc_status == 0 && model.isProvenInfeasible()) {
    result.status = ModelStatus::infeasible;
  } else if (secondary == 7 || model.isContinuousUnbounded()) {
    // An unbounded relaxation does not show that any integer point exists, so with integer columns
    // the two cases cannot be told apart.
    result.status = any_integer() ? ModelStatus::unbounded_or_infeasible : ModelStatus::unbounded;
  } else if (stopped && secondary == 3) {
    // Has to come before the general stop below, which would report a node limit as a time limit.
    result.status = found ? ModelStatus::node_limit_with_solution : ModelStatus::node_limit_without_solution;
  } else if (stopped) {
    result.status = found ? ModelStatus::time_limit_with_solution : ModelStatus::time_limit_without_solution;
  } else if (cbc_status == 0 && !found) {
    result.status = ModelStatus::infeasible;
  } else {
    result.status = ModelStatus::solve_error;
  }
  if (found && (result.status == ModelStatus::optimal || result.status == ModelStatus::time_limit_with_solution ||
                result.status == ModelStatus::node_limit_with_solution)) {
    result.values = std::move(*found);
  }
  // Stopped before its search kept a bound, the relaxation's optimum still is one.
  double bound = model.getBestPossibleObjValue();
  // The negated comparison also catches NaN. The bound falls back step by step: the search's own,
  // then the root relaxation kept by the model, then a fresh solve of the relaxation.
  if (!(std::abs(bound) < kInfiniteBound)) bound = model.getContinuousObjective();
  if (!(std::abs(bound) < kInfiniteBound)) bound = relaxation_bound(base);
  if (std::abs(bound) < kInfiniteBound) result.best_bound = bound;
  return result;
}

// Runs branch and bound directly through the library. It serves attempt_driver when too little
// time is left for the program, and solve(), without preprocessing, after a suspect answer. It
// does not repair a solution: one that fails the check makes the attempt suspect.
Attempt Milp::State::attempt(const OsiClpSolverInterface& base, bool preprocess,
                             const std::optional<std::vector<double>>& first, double seconds_left) const {
  const int n = columns();
  Attempt result;
  CbcModel model(base);
  model.messageHandler()->setLogLevel(options.silent ? 0 : 1);
  model.solver()->messageHandler()->setLogLevel(0);
  // With preprocessing, measured about ten times faster than the bare search on battery models.
  CbcStrategyDefault strategy(1, 5, 5, 0);
  strategy.setupPreProcessing(preprocess ? 1 : 0);
  // The model keeps its own clone of the strategy, which is why the code after the search asks
  // model.strategy() for the preprocessing state and not this local object.
  model.setStrategy(strategy);
  model.setAllowableFractionGap(options.relative_gap);
  model.setAllowableGap(options.absolute_gap);
  model.setUseElapsedTime(true);
  if (!options.scaling) {
    if (auto* clp = dynamic_cast<OsiClpSolverInterface*>(model.solver())) clp->getModelPtr()->scaling(0);
  }

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto left = [&] { return seconds_left - std::chrono::duration<double>(Clock::now() - started).count(); };

  // Solving the relaxation first tells an unbounded model from an infeasible one; the
  // search alone reports both as infeasible.
  model.initialSolve();
  const OsiSolverInterface& relaxation = *model.solver();
  if (relaxation.isProvenPrimalInfeasible()) {
    result.status = ModelStatus::infeasible;
    return result;
  }
  if (relaxation.isProvenDualInfeasible()) {
    result.status = any_integer() ? ModelStatus::unbounded_or_infeasible : ModelStatus::unbounded;
    return result;
  }
  if (!relaxation.isProvenOptimal()) {
    // An unfinished linear solve is blamed on the time limit only when the time has in fact run
    // out.
    result.status = left() <= 0.0 ? ModelStatus::time_limit_without_solution : ModelStatus::solve_error;
    return result;
  }

  double start_objective = kInfinity;
  if (first) {
    start_objective = objective_of(*first);
    // The last argument makes CBC check the start itself; if it refuses it, no best solution is
    // stored, and the next line reads acceptance from that.
    model.setBestSolution(first->data(), n, start_objective, true);
    result.start_accepted = model.bestSolution() != nullptr;
  }
  const double remaining = left();
  // The relaxation above may have used up the time; the start, if accepted, is then the answer.
  if (remaining <= 0.0) {
    if (result.start_accepted) {
      result.values = *first;
      result.status = ModelStatus::time_limit_with_solution;
    } else {
      result.status = ModelStatus::time_limit_without_solution;
    }
    return result;
  }
  if (std::isfinite(remaining)) model.setMaximumSeconds(remaining);

  // Creating the integer objects here lets us see them again: when preprocessing lets the
  // search stop at the root (nothing better than the start), CBC returns without undoing
  // the preprocessing and drops the original solver and objects unowned.
  model.findIntegers(false);
  // Taken before the search, because preprocessing puts another solver and other objects into the
  // model and these pointers are then the only way to reach the first ones.
  OsiSolverInterface* const original_solver = model.solver();
  OsiObject** const original_objects = model.objects();
  const int original_object_count = model.numberObjects();
  model.branchAndBound();
  // All of these conditions must hold before anything is freed: preprocessing took place, it began
  // from the saved solver, and the model now holds a different one. Otherwise the model still owns
  // the saved solver and would delete it a second time.
  if (const CbcStrategy* used = model.strategy();
      used != nullptr && used->preProcessState() > 0 && used->process() != nullptr &&
      used->process()->originalModel() == original_solver && model.solver() != original_solver) {
    // When the model still has the same array of objects, it frees them itself.
    if (model.objects() != original_objects) {
      for (int i = 0; i < original_object_count; ++i) delete original_objects[i];
      delete[] original_objects;
    }
    delete original_solver;
  }

  // Secondary statuses are not trusted: a run cut short by the clock can look infeasible.
  // When preprocessing rules out anything better than the start, the search returns early
  // with the preprocessed columns still loaded and the start as its incumbent.
  std::optional<std::vector<double>> found;
  if (const double* best = model.bestSolution(); best != nullptr) {
    // A best solution with the full number of columns can be copied directly. With fewer, it is
    // usable only when its objective shows it to be the start, within a relative 1e-9: for a start
    // objective of 2000, within 0.000002.
    if (model.getNumCols() == n) {
      found.emplace(best, best + n);
    } else if (result.start_accepted &&
               std::abs(model.getObjValue() - start_objective) <= 1e-9 * std::max(1.0, std::abs(start_objective))) {
      found = *first;
    } else {
      result.suspect = true;
    }
  }
  if (found && !within_model(*found, kSolutionTolerance)) {
    found.reset();
    result.suspect = true;
  }
  if (result.suspect) return result;

  // Proven optimality is tested before the clock, but infeasibility after it, so that an
  // interrupted search is not taken as a proof that there is no solution.
  const bool time_up = model.maximumSecondsReached() || model.isSecondsLimitReached() || left() <= 0.0;
  if (model.isProvenOptimal() && found) {
    result.status = ModelStatus::optimal;
  } else if (time_up) {
    result.status = found ? ModelStatus::time_limit_with_solution : ModelStatus::time_limit_without_solution;
  } else if (model.isProvenInfeasible()) {
    result.status = ModelStatus::infeasible;
  } else if (model.isContinuousUnbounded() || model.isProvenDualInfeasible()) {
    result.status = any_integer() ? ModelStatus::unbounded_or_infeasible : ModelStatus::unbounded;
  } else {
    result.status = ModelStatus::solve_error;
  }
  if (result.status == ModelStatus::optimal || result.status == ModelStatus::time_limit_with_solution) {
    result.values = std::move(*found);
  }
  const double bound = model.getBestPossibleObjValue();
  if (std::abs(bound) < kInfiniteBound) result.best_bound = bound;
  return result;
}

// Loads the model once, lets each attempt work on its own copy, and stores the outcome in the
// result fields. The clock starts before loading, so building the model and a failed first attempt
// both count against the time limit.
void Milp::State::solve() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto seconds_left = [&] {
    return options.time_limit_seconds - std::chrono::duration<double>(Clock::now() - started).count();
  };

  OsiClpSolverInterface base;
  base.messageHandler()->setLogLevel(0);
  base.getModelPtr()->setLogLevel(0);
  std::optional<AsWritten> as_written;
  // The converter is built only on request; without it the solver receives the stored doubles
  // exactly.
  if (options.as_written) as_written.emplace();
  load_into(base, as_written ? &*as_written : nullptr);
  add_rows(base, run_rows, as_written ? &*as_written : nullptr);
  // Checked once and passed to both attempts, so they start from the same rounded and clamped
  // point.
  const std::optional<std::vector<double>> first = feasible_start();

  Attempt result = attempt_driver(base, first, seconds_left());
  if (result.suspect) {
    // Preprocessing has been seen to return a fractional "optimum" on tiny models; the plain
    // search does not.
    result = attempt(base, false, first, seconds_left());
    // There is no third attempt: two answers that fail the check end as an error without values.
    if (result.suspect) result.status = ModelStatus::solve_error;
  }
  status = result.status;
  start_accepted = result.start_accepted;
  best_bound = result.best_bound;
  if (!result.values.empty()) {
    values = std::move(result.values);
    // Computed from the stored costs, so it fits the returned values exactly even when the solver
    // worked on converted numbers.
    objective = objective_of(values);
    // Keeps the bound from lying above the solution that was proven optimal: a bound of
    // 100.0000001 with an objective of 100 is lowered to 100.
    if (status == ModelStatus::optimal) best_bound = std::min(best_bound, objective);
  }
}

std::string_view model_status_name(ModelStatus status) {
  // Without a default label a compiler can warn when an enumerator has no case; the return after
  // the switch covers values outside the enumeration.
  switch (status) {
    case ModelStatus::not_set: return "NotSet";
    case ModelStatus::optimal: return "Optimal";
    case ModelStatus::infeasible: return "Infeasible";
    case ModelStatus::unbounded: return "Unbounded";
    case ModelStatus::unbounded_or_infeasible: return "UnboundedOrInfeasible";
    case ModelStatus::time_limit_with_solution: return "TimeLimitWithSolution";
    case ModelStatus::time_limit_without_solution: return "TimeLimitWithoutSolution";
    case ModelStatus::node_limit_with_solution: return "NodeLimitWithSolution";
    case ModelStatus::node_limit_without_solution: return "NodeLimitWithoutSolution";
    case ModelStatus::solve_error: return "SolveError";
  }
  return "Unknown";
}

// The constructor, destructor and moves are defined in this place because State must be a complete
// type for them. A moved-from Milp holds no State and may only be destroyed or assigned to.
Milp::Milp() : state_(std::make_unique<State>()) {}
Milp::~Milp() = default;
Milp::Milp(Milp&&) noexcept = default;
Milp& Milp::operator=(Milp&&) noexcept = default;

// Returns the new column's index; indices run upward from 0 and columns are never removed.
// Existing rows do not mention the new column, which amounts to a coefficient of 0 in them.
quenvor_base::Result<int> Milp::add_column(double cost, double lower, double upper, bool integer) {
  if (!std::isfinite(cost)) return fail(fmt::format("column cost {} is not finite", cost));
  if (auto ok = check_bounds(lower, upper); !ok) return fail("column " + ok.error().to_string());
  State& s = *state_;
  s.cost.push_back(cost);
  s.column_lower.push_back(lower);
  s.column_upper.push_back(upper);
  s.integer.push_back(integer ? 1 : 0);
  s.reset_result();
  return s.columns() - 1;
}

// Every check and the list of terms are finished before the first change to the State, so a
// refused row leaves the model as it was. Returns the index of the new row.
quenvor_base::Result<int> Milp::add_row(std::span<const int> columns, std::span<const double> values, double lower,
                                        double upper) {
  State& s = *state_;
  if (columns.size() != values.size()) {
    return fail(fmt::format("row has {} columns but {} values", columns.size(), values.size()));
  }
  if (auto ok = check_bounds(lower, upper); !ok) return fail("row " + ok.error().to_string());
  std::vector<Term> terms;
  terms.reserve(columns.size());
  std::vector<char> seen(s.cost.size(), 0);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (auto ok = s.check_column(columns[k]); !ok) return std::unexpected(ok.error());
    if (seen[columns[k]]) { return fail(fmt::format("column {} appears twice in the row", columns[k])); }
    if (!std::isfinite(values[k])) { return fail(fmt::format("coefficient {} is not finite", values[k])); }
    seen[columns[k]] = 1;
    terms.push_back({columns[k], values[k]});
  }
  s.rows.push_back(std::move(terms));
  s.row_lower.push_back(lower);
  s.row_upper.push_back(upper);
  s.reset_result();
  return s.row_total() - 1;
}

quenvor_base::Result<void> Milp::set_column_bounds(int column, double lower, double upper) {
  State& s = *state_;
  // The existing index check is reused as the error result, so nothing is written unless both the
  // column and the bounds are valid.
  if (auto ok = s.check_column(column); !ok) return ok;
  if (auto ok = check_bounds(lower, upper); !ok) return fail("column " + ok.error().to_string());
  s.column_lower[column] = lower;
  s.column_upper[column] = upper;
  s.reset_result();
  return {};
}

quenvor_base::Result<void> Milp::set_column_cost(int column, double cost) {
  State& s = *state_;
  if (auto ok = s.check_column(column); !ok) return ok;
  if (!std::isfinite(cost)) return fail(fmt::format("column cost {} is not finite", cost));
  s.cost[column] = cost;
  s.reset_result();
  return {};
}

quenvor_base::Result<void> Milp::set_coefficient(int row, int column, double value) {
  State& s = *state_;
  // Only rows made by add_row can be addressed; run rows have no index here.
  if (row < 0 || row >= s.row_total()) return fail(fmt::format("row {} does not exist", row));
  if (auto ok = s.check_column(column); !ok) return ok;
  if (!std::isfinite(value)) return fail(fmt::format("coefficient {} is not finite", value));
  auto& terms = s.rows[row];
  auto it = std::find_if(terms.begin(), terms.end(), [&](const Term& t) { return t.column == column; });
  // Zero removes the term to keep the row sparse, and removing a term that is not there is a
  // success without effect. Otherwise the row's single term for this column is overwritten or a
  // new one appended; the order of terms within a row has no meaning.
  if (value == 0.0) {
    if (it != terms.end()) terms.erase(it);
  } else if (it != terms.end()) {
    it->value = value;
  } else {
    terms.push_back({column, value});
  }
  s.reset_result();
  return {};
}

std::pair<double, double> Milp::column_bounds(int column) const {
  // at() throws std::out_of_range for a column that does not exist, unlike the setters, which
  // return a failure. A negative index becomes a huge one in the cast and is caught in the same
  // way.
  return {state_->column_lower.at(static_cast<std::size_t>(column)),
          state_->column_upper.at(static_cast<std::size_t>(column))};
}

int Milp::column_count() const { return state_->columns(); }
int Milp::row_count() const { return state_->row_total(); }

quenvor_base::Result<void> Milp::set_options(const Options& options) {
  // The comparisons in this method are negated so that NaN is refused as well. An infinite time
  // limit is allowed and means no limit, whereas the gaps must be finite.
  if (!(options.time_limit_seconds > 0.0)) {
    return fail(fmt::format("time limit {} s is not positive", options.time_limit_seconds));
  }
  if (!(options.relative_gap >= 0.0) || !std::isfinite(options.relative_gap)) {
    return fail(fmt::format("relative gap {} is not a finite non-negative number", options.relative_gap));
  }
  if (!(options.absolute_gap >= 0.0) || !std::isfinite(options.absolute_gap)) {
    return fail(fmt::format("absolute gap {} is not a finite non-negative number", options.absolute_gap));
  }
  state_->options = options;
  state_->reset_result();
  return {};
}

const Options& Milp::options() const { return state_->options; }

// Checks only the length and finiteness. A start that breaks a bound or row is accepted here and
// quietly left out when the run begins. An existing result is kept, as the model has not changed.
quenvor_base::Result<void> Milp::set_start(std::span<const double> values) {
  State& s = *state_;
  if (static_cast<int>(values.size()) != s.columns()) {
    return fail(fmt::format("start has {} values for {} columns", values.size(), s.columns()));
  }
  for (double v : values) {
    if (!std::isfinite(v)) return fail(fmt::format("start value {} is not finite", v));
  }
  s.start.assign(values.begin(), values.end());
  s.has_start = true;
  return {};
}

// Replaces the whole earlier set. If one row is malformed, none of the new ones is taken and the
// earlier set stays.
quenvor_base::Result<void> Milp::set_run_rows(std::vector<RunRow> rows) {
  State& s = *state_;
  if (auto ok = s.check_rows(rows); !ok) return ok;
  s.run_rows = std::move(rows);
  s.reset_result();
  return {};
}

void Milp::clear_run_rows() { state_->run_rows.clear(); }

std::optional<double> Milp::start_objective(std::span<const double> values) const {
  // The value returned belongs to the point after rounding and clamping, the same one a run would
  // start from, so it can differ slightly from the cost of the raw values.
  const auto x = state_->feasible_point(values);
  if (!x) return std::nullopt;
  return state_->objective_of(*x);
}

std::optional<Relaxation> Milp::relaxation() const {
  const State& s = *state_;
  if (s.columns() == 0) return std::nullopt;
  // A solver error is treated like a relaxation without an optimum: the caller gets nothing in
  // either case, and the stored status is untouched.
  try {
    OsiClpSolverInterface lp;
    lp.messageHandler()->setLogLevel(0);
    lp.getModelPtr()->setLogLevel(0);
    s.load_into(lp);
    add_rows(lp, s.run_rows);
    // Dropping every integer mark leaves a plain linear model, for which row prices are defined.
    for (int j = 0; j < s.columns(); ++j) lp.setContinuous(j);
    lp.initialSolve();
    if (!lp.isProvenOptimal()) return std::nullopt;
    Relaxation r;
    r.objective = lp.getObjValue();
    r.values.assign(lp.getColSolution(), lp.getColSolution() + s.columns());
    // The prices come in load order: with 3 model rows and 2 run rows, entries 0 to 2 go to
    // row_duals and entries 3 and 4 to run_row_duals.
    r.row_duals.assign(lp.getRowPrice(), lp.getRowPrice() + s.row_total());
    r.run_row_duals.assign(lp.getRowPrice() + s.row_total(), lp.getRowPrice() + lp.getNumRows());
    return r;
  } catch (const CoinError&) { return std::nullopt; }
}

void Milp::clear_start() {
  state_->start.clear();
  state_->has_start = false;
}

// Success means only that the solver ran without an error; an infeasible or interrupted model also
// returns success and is told apart by status().
quenvor_base::Result<void> Milp::run() {
  State& s = *state_;
  s.reset_result();
  quenvor_base::Result<void> outcome;
  try {
    // The solver is bypassed when there are no columns, since the rows can then be judged
    // directly.
    if (s.columns() == 0) {
      s.solve_empty();
    } else {
      s.solve();
    }
  } catch (const CoinError& e) {
    // Clears anything a broken run may have stored, so that values and objective cannot be read
    // next to an error status.
    s.reset_result();
    s.status = ModelStatus::solve_error;
    outcome = fail(fmt::format("{}: {}", e.methodName(), e.message()));
  } catch (const std::bad_alloc&) {
    s.reset_result();
    s.status = ModelStatus::solve_error;
    outcome = fail("out of memory");
  }
  // Reached after a caught error too, so neither the start nor the run rows carry over into the
  // next run.
  s.start.clear();
  s.has_start = false;
  s.run_rows.clear();
  return outcome;
}

ModelStatus Milp::status() const { return state_->status; }

// These are the statuses for which an attempt hands over values; with any other, values() is empty
// and objective() is infinite.
bool Milp::has_solution() const {
  return state_->status == ModelStatus::optimal || state_->status == ModelStatus::time_limit_with_solution ||
         state_->status == ModelStatus::node_limit_with_solution;
}

double Milp::objective() const { return state_->objective; }
double Milp::best_bound() const { return state_->best_bound; }
// A view into the State, not a copy: it is valid only until the next run or the next change that
// clears the result.
std::span<const double> Milp::values() const { return state_->values; }
bool Milp::start_accepted() const { return state_->start_accepted; }

namespace {

// Opens the file for writing so that a failure carries the system's reason.
quenvor_base::Result<std::FILE*> open_for_writing(const std::string& path) {
  // Mode "w" empties an existing file, which is why the callers check their rows before they open
  // it.
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) { return fail(fmt::format("cannot write {}: {}", path, std::strerror(errno))); }
  return file;
}

}  // namespace

// Writes the model with the rows passed in; run rows set for the next run are not included unless
// the caller passes them.
quenvor_base::Result<void> Milp::write_mps(const std::string& path, std::span<const RunRow> rows) const {
  if (auto ok = state_->check_rows(rows); !ok) return ok;
  auto file = open_for_writing(path);
  if (!file) return std::unexpected(file.error());
  // The file was opened only to obtain a precise error message; writeMps opens the path again by
  // itself, so this handle is closed first.
  std::fclose(*file);
  OsiClpSolverInterface solver;
  solver.messageHandler()->setLogLevel(0);
  state_->load_into(solver);
  add_rows(solver, rows);
  // Extra accuracy keeps every digit of the coefficients.
  if (solver.getModelPtr()->writeMps(path.c_str(), 1) != 0) { return fail(fmt::format("cannot write {}", path)); }
  return {};
}

quenvor_base::Result<void> Milp::write_lp(const std::string& path, std::span<const RunRow> rows) const {
  if (auto ok = state_->check_rows(rows); !ok) return ok;
  auto file = open_for_writing(path);
  if (!file) return std::unexpected(file.error());
  OsiClpSolverInterface solver;
  solver.messageHandler()->setLogLevel(0);
  state_->load_into(solver);
  add_rows(solver, rows);
  // Unlike the MPS writer, this one writes to an open handle, so the file stays open until it has
  // finished.
  const int written = solver.writeLpNative(*file, nullptr, nullptr, 1e-5, 10, 15);
  // Buffered output may reach the disk only on closing, so a full disk can show up here first. The
  // close stands on its own line so that it also happens when writing has failed.
  const bool closed = std::fclose(*file) == 0;
  if (written != 0 || !closed) return fail(fmt::format("cannot write {}", path));
  return {};
}

}  // namespace quenvor_worker::solver
