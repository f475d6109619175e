// A mixed-integer linear program that the planner builds once, changes in place and solves
// again and again.
//
// The model holds columns (cost, bounds, integrality) and sparse rows (bounds, coefficients);
// the objective is always minimised. Every `run` solves the current model from scratch with a
// fresh branch-and-bound search and keeps the result until the model or its options change.
//
// Thread safety: a `Milp` is not thread-safe; it belongs to one thread at a time (its owner).
// Distinct `Milp` objects may be built and solved on different threads at the same time (their
// searches then take turns).

#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/error.hpp"

namespace quenvor_worker::solver {

// Use for a missing bound. Magnitudes of 1e30 and above count as infinite as well.
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Default of `Options::relative_gap`: a search stops once the incumbent is proven within
// 0.01 % of the best possible objective.
inline constexpr double kDefaultRelativeGap = 1e-4;

// Default of `Options::absolute_gap` (the search's own default).
inline constexpr double kDefaultAbsoluteGap = 1e-10;

// Outcome of the last `run`.
enum class ModelStatus : std::uint8_t {
  not_set,                      // no run since the model or its options last changed
  optimal,                      // solved to the relative gap; the solution is available
  infeasible,                   // no point satisfies the bounds, rows and integrality
  unbounded,                    // a model without integer columns whose objective has no lower limit
  unbounded_or_infeasible,      // a model with integer columns whose relaxation is unbounded
  time_limit_with_solution,     // stopped by the time limit; the best solution found is available
  time_limit_without_solution,  // stopped by the time limit before any solution was found
  node_limit_with_solution,     // stopped by the node limit; the best solution found is available
  node_limit_without_solution,  // stopped by the node limit before any solution was found
  solve_error,                  // the solver gave up (for example numerical trouble)
};

// A stable name of the status, such as "Optimal" or "TimeLimitWithoutSolution".
std::string_view model_status_name(ModelStatus status);

struct Options {
  // No output at all, neither on stdout nor on stderr. Otherwise the solver logs to stdout.
  bool silent = true;
  // Wall-clock limit of one `run`, in seconds; positive, `kInfinity` for none. The search
  // checks it between its steps and needs a moment to wind up, so it is handed a limit 7 %
  // (at most a second) shorter; a run may still last slightly longer on a busy machine.
  double time_limit_seconds = kInfinity;
  // A run stops as optimal once (incumbent − bound) ≤ gap × |incumbent|; at least 0.
  double relative_gap = kDefaultRelativeGap;
  // ... or once (incumbent − bound) ≤ absolute_gap, whichever allows more; at least 0. Suits
  // objectives whose optimum may be 0 (a relative gap alone then asks for an exact proof).
  double absolute_gap = kDefaultAbsoluteGap;
  // Most branch-and-bound nodes of one `run`, when set: a limit whose outcome does not depend
  // on the machine's speed (the time limit still applies).
  std::optional<std::int64_t> node_limit = std::nullopt;
  // Whether the search runs its heuristics that look for solutions (feasibility pump,
  // rounding, diving and the like). Off suits a run started from a good solution: they then
  // take most of its time and rarely find a better one. Cuts and branching are not affected.
  bool heuristics = true;
  // Whether the search's LP solves scale the model's rows and columns first. Off for models
  // on which the scaled solves misled the search into proving a worse plan optimal (seen on
  // a heat-pump day: it claimed 64.9616 where a feasible 64.8831 exists); unscaled, the same
  // search found and proved the better one.
  bool scaling = true;
  // Whether the search preprocesses the model first as CBC's own program does by default
  // (probing, strengthened rows, fixed columns, special ordered sets). Off by default: it
  // has been seen to crash undoing itself after a search stopped by the clock, and it may cut
  // off a start that is not optimal (the run still reports nothing worse than the start).
  bool preprocess = false;
  // Whether the search sees every number of the model (and of the rows offered to the run) as
  // `write_mps` writes it and CBC's program reads it back: 16 significant digits, parsed by its
  // reader. The search follows another path on a last binary digit; with this, CBC's program
  // run with the same settings on the written model replays the run's search. Solutions are
  // still checked against, and costed with, the exact numbers.
  bool as_written = false;
};

// A row lower ≤ Σ values[i] × x[columns[i]] ≤ upper offered to one run (`Milp::set_run_rows`).
struct RunRow {
  std::vector<int> columns;
  std::vector<double> values;
  double lower = -kInfinity;
  double upper = kInfinity;
};

// The optimum of a model without integrality (`Milp::relaxation`).
struct Relaxation {
  double objective = 0.0;
  std::vector<double> values;  // one per column
  // One per row of the model: the change of the optimum per unit increase of the row's
  // bound (its shadow price), so a column's reduced cost is cost − Σ row_duals × coefficient.
  std::vector<double> row_duals;
  // The same for the rows offered to the next run (`Milp::set_run_rows`), in their order.
  std::vector<double> run_row_duals;
};

class Milp {
 public:
  Milp();
  ~Milp();
  Milp(Milp&&) noexcept;
  Milp& operator=(Milp&&) noexcept;
  Milp(const Milp&) = delete;
  Milp& operator=(const Milp&) = delete;

  // Appends a column. Returns its index (0 for the first, then 1, 2, ...), or a message when
  // the cost is not finite, a bound is NaN or lower > upper.
  [[nodiscard]] quenvor_base::Result<int> add_column(double cost, double lower, double upper, bool integer);

  // Appends the row lower ≤ Σ values[i] × x[columns[i]] ≤ upper. Returns its index, or a
  // message when the spans differ in length, a column is unknown or repeated, a value is not
  // finite, a bound is NaN or lower > upper.
  [[nodiscard]] quenvor_base::Result<int> add_row(std::span<const int> columns, std::span<const double> values,
                                                  double lower, double upper);

  // Replaces the bounds of a column. Fails (model unchanged) for an unknown column, a NaN
  // bound or lower > upper.
  [[nodiscard]] quenvor_base::Result<void> set_column_bounds(int column, double lower, double upper);

  // Replaces the objective cost of a column. Fails for an unknown column or a cost that is
  // not finite.
  [[nodiscard]] quenvor_base::Result<void> set_column_cost(int column, double cost);

  // Sets the coefficient of a column in a row, adding the term if the row lacks it; 0 removes
  // the term. Fails for an unknown row or column or a value that is not finite.
  [[nodiscard]] quenvor_base::Result<void> set_coefficient(int row, int column, double value);

  // The (lower, upper) bounds of a column; requires an existing column.
  std::pair<double, double> column_bounds(int column) const;

  int column_count() const;
  int row_count() const;

  // Replaces the options. Fails (options unchanged) for a time limit that is not positive or
  // NaN, or a relative or absolute gap that is negative or not finite.
  [[nodiscard]] quenvor_base::Result<void> set_options(const Options& options);
  const Options& options() const;

  // Offers a full column vector as the starting incumbent of the next run only. Integer
  // columns within 1e-6 of an integer are rounded. At run time a start that violates a bound,
  // a row or integrality by more than 1e-6 (relative beyond magnitude 1) is ignored (see
  // `start_accepted`). Fails when the length is not `column_count()` or a value is not finite.
  [[nodiscard]] quenvor_base::Result<void> set_start(std::span<const double> values);
  void clear_start();

  // Adds rows to the next run only: valid inequalities that the caller knows every solution
  // it cares about meets, to tighten the search. They are not part of the model (not counted,
  // not written to files unless passed to the writers, not used to check starts or solutions). Fails (nothing offered)
  // when a row is malformed, as for `add_row`.
  [[nodiscard]] quenvor_base::Result<void> set_run_rows(std::vector<RunRow> rows);
  void clear_run_rows();

  // The objective value (Σ cost × value) of `values` when `run` would accept it as a start
  // (the same checks as there), or nothing. Lets a caller choose the best of several starts.
  std::optional<double> start_objective(std::span<const double> values) const;

  // Solves the model without integrality (the rows offered to the next run included). Returns
  // nothing when the relaxation has no optimum (infeasible, unbounded, or the LP solver gave
  // up). Changes neither the model nor the last run's result.
  std::optional<Relaxation> relaxation() const;

  // Solves the model. Success means the solver ran; read the outcome from `status`. A
  // solution is checked against the model before it is reported. Fails only when the solver
  // itself failed (the status is then `solve_error`).
  [[nodiscard]] quenvor_base::Result<void> run();

  ModelStatus status() const;
  // True after `optimal`, `time_limit_with_solution` and `node_limit_with_solution`.
  bool has_solution() const;
  // The objective value of the solution (Σ cost × value); +infinity without one.
  double objective() const;
  // The best proven lower limit of the objective in the last run; -infinity when unknown.
  double best_bound() const;
  // The column values of the solution, one per column; empty without one. Valid until the
  // next change or run.
  std::span<const double> values() const;
  // True when the last run used the offered start as its first incumbent.
  bool start_accepted() const;

  // Writes the model, with `rows` appended (for example the rows a run was offered), as a
  // free-format MPS file or as a CPLEX LP file. Fails with the reason when the file cannot be
  // written or a row names a column that does not exist.
  [[nodiscard]] quenvor_base::Result<void> write_mps(const std::string& path, std::span<const RunRow> rows = {}) const;
  [[nodiscard]] quenvor_base::Result<void> write_lp(const std::string& path, std::span<const RunRow> rows = {}) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenvor_worker::solver
