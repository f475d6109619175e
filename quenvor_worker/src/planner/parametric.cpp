/*
 * Answers a planning request by solving up to two stages and turning the result into a plan. If
 * thermal devices cannot be shown to keep their band, a comfort stage first finds the least total
 * slack; the economic stage then minimises cost with that slack as its limit. Both draw on one
 * time budget that starts before the model is built. The cache outlives the request, so later
 * requests of the same structure reuse the stage models and warm starts, while the statistics are
 * cleared each time.
 */
#include "quenvor_worker/planner/parametric.hpp"

#include <algorithm>
#include <cmath>

#include "parametric_detail.hpp"
#include "quenvor_base/log.hpp"
#include "stage_schedules.hpp"

namespace quenvor_worker::planner::parametric {

using namespace schedules;

namespace {

constexpr std::string_view kLogTarget = "quenvor_worker";

}  // namespace

// No value means that the model holds a solution worth reading; otherwise the error is the one to
// return to the caller. Running out of time without a solution is a timeout, but running out of
// nodes counts as non-optimal.
std::optional<PlannerError> map_model_status(solver::ModelStatus status) {
  using solver::ModelStatus;
  switch (status) {
    // Models with many near-equal optima are not proven within the budget; their best
    // solution is checked like an optimal one and used.
    case ModelStatus::optimal:
    case ModelStatus::time_limit_with_solution:
    case ModelStatus::node_limit_with_solution: return std::nullopt;
    case ModelStatus::infeasible: return PlannerError::infeasible();
    case ModelStatus::time_limit_without_solution: return PlannerError::timeout();
    case ModelStatus::node_limit_without_solution:
      return PlannerError::non_optimal("HiGHS status: ReachedIterationLimit");
    case ModelStatus::unbounded: return PlannerError::non_optimal("HiGHS status: Unbounded");
    case ModelStatus::unbounded_or_infeasible: return PlannerError::non_optimal("HiGHS status: UnboundedOrInfeasible");
    case ModelStatus::solve_error: return PlannerError::solver("HiGHS status: SolveError");
    case ModelStatus::not_set: return PlannerError::solver("HiGHS status: NotSet");
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new status is not handled.
  return PlannerError::solver("HiGHS status: Unknown");
}

ParametricSolver::ParametricSolver() : cache_(std::make_unique<Cache>()) {}
// Destruction and moves are defined here, where Cache is a complete type, as unique_ptr needs to
// delete it. A moved-from solver has no cache, and the methods below dereference it without a
// test, so it may only be assigned to or destroyed.
ParametricSolver::~ParametricSolver() = default;
ParametricSolver::ParametricSolver(ParametricSolver&&) noexcept = default;
ParametricSolver& ParametricSolver::operator=(ParametricSolver&&) noexcept = default;

std::uint64_t ParametricSolver::topology_builds() const { return cache_->topology_builds; }

bool ParametricSolver::has_topology(Stage stage) const { return cache_->slot(stage).has_value(); }

// The reference points into the cache, and its contents change with the next request.
const StageStats& ParametricSolver::last_stage(Stage stage) const { return cache_->stats(stage); }

quenvor_base::Result<void> ParametricSolver::write_stage_model(Stage stage, const std::string& mps_path,
                                                               const std::string& lp_path) const {
  const auto& slot = cache_->slot(stage);
  if (!slot || !slot->model) return quenvor_base::fail("the stage has no solver model");
  // The rows offered to the last solve are passed along because they are not part of the cached
  // model.
  if (auto r = slot->model->write_mps(mps_path, slot->run_rows); !r) return r;
  return slot->model->write_lp(lp_path, slot->run_rows);
}

// Shifts the first row handle so that the bookkeeping disagrees with the model; without a cached
// topology or rows it does nothing.
void ParametricSolver::corrupt_topology_for_testing(Stage stage) {
  auto& slot = cache_->slot(stage);
  if (slot && !slot->row_handles.empty()) slot->row_handles.front() += 1;
}

PlanResult ParametricSolver::solve_request(const PlanningSnapshot& snapshot, quenvor_base::time::UtcTime now,
                                           std::uint64_t revision, std::chrono::nanoseconds budget) {
  // Cleared at once, so a stage that is skipped, or a request that fails early, does not show the
  // previous request's figures.
  cache_->comfort_stats = StageStats{};
  cache_->economic_stats = StageStats{};
  // Model building counts towards the budget too.
  const auto started = std::chrono::steady_clock::now();
  auto model = CanonicalModel::from_snapshot(snapshot);
  if (!model) return std::unexpected(std::move(model.error()));

  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  // Stays empty for a site without thermal devices, and the economic stage then gets no comfort
  // limit.
  std::optional<double> comfort_limit;
  std::vector<double> comfort_values;
  if (model->has_thermal_device() && band_keepable(*model)) {
    // The comfort objective depends on the thermal devices alone, and each has runs that keep
    // its band: the optimum is no slack, known without a search. The economic stage's own
    // schedule search finds such runs for its first plans.
    comfort_limit = 1e-7;
  } else if (model->has_thermal_device()) {
    const auto stage = StageDescription::comfort();
    // The economic stage keeps a share of the budget of its own.
    const auto share =
        budget - budget / kEconomicShareDivisor - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed());
    // Slow model building can use up the share, so at least 1 ns is passed on. With a divisor of
    // 4, a 20 s budget and 1 s already spent, the stage would get 20 - 5 - 1 = 14 s.
    auto comfort = cache_->solve_stage(*model, stage, std::max(share, std::chrono::nanoseconds(1)));
    {
      if (!comfort) return std::unexpected(std::move(comfort.error()));
      if (auto r = model->validate_ordered_solution(stage, comfort->values); !r)
        return std::unexpected(std::move(r.error()));
      // Rounding can leave the sum slightly negative, so it is raised to zero first: -3e-12 gives
      // a limit of 1e-7. The margin keeps the comfort solution itself feasible in the next stage.
      comfort_limit = std::max(comfort->comfort_sum, 0.0) + 1e-7;
      // Within the limit by construction: the economic stage's first incumbent.
      comfort_values = std::move(comfort->values);
    }
  }

  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed());
  auto remaining = spent < budget ? budget - spent : std::chrono::nanoseconds::zero();
  // A comfort stage that ran past its share still leaves a plan: its solution is one of the
  // economic stage, which then returns it at once.
  if (cache_->comfort_stats.ran)
    remaining = std::max(remaining, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  // Only a request whose comfort stage did not run can end here, since the line above grants the
  // others a millisecond.
  if (remaining <= std::chrono::nanoseconds::zero()) return std::unexpected(PlannerError::timeout());
  if (comfort_limit && !(std::isfinite(*comfort_limit) && *comfort_limit >= 0.0)) {
    return std::unexpected(PlannerError::invalid_input("comfort limit must be finite and non-negative"));
  }

  const auto stage = StageDescription::economic(comfort_limit);
  // Without a comfort stage the hint is empty, and solve_stage ignores a hint whose size is not
  // the number of variables.
  auto economic = cache_->solve_stage(*model, stage, remaining, comfort_values);
  if (!economic) return std::unexpected(std::move(economic.error()));
  if (auto r = model->validate_ordered_solution(stage, economic->values); !r)
    return std::unexpected(std::move(r.error()));

  // Here model:: names the namespace although a local variable has the same name: lookup before ::
  // ignores variables.
  auto raw = model::RawSolution::from_ordered_values(*model, stage, economic->values, economic->objective);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto plan = raw->into_plan(snapshot, now, revision, kBackendName);
  if (!plan) return std::unexpected(std::move(plan.error()));

  const auto& cs = cache_->comfort_stats;
  const auto& es = cache_->economic_stats;
  std::optional<double> gap;
  // Without a finite bound the gap stays unknown. An objective of 100 with a bound of 99 gives
  // 0.01; a bound slightly above the objective gives 0, and the small divisor floor covers an
  // objective of 0.
  if (std::isfinite(es.best_bound)) {
    gap = std::max(0.0, es.objective - es.best_bound) / std::max(std::abs(es.objective), 1e-10);
  }
  namespace qlog = quenvor_base::log;
  if (cs.time_limited || es.time_limited) {
    const auto& shown = es.time_limited ? es : cs;  // the plan's own objective when unproven
    // At least one stage was cut short here, so if the economic stage was not, it was the comfort
    // stage.
    const std::string_view stages = !es.time_limited ? "comfort" : cs.time_limited ? "comfort,economic" : "economic";
    qlog::warn(kLogTarget, "Planner used the best plan found within the time limit",
               {qlog::field("stage", stages), qlog::field("objective", shown.objective),
                qlog::field("best_bound", shown.best_bound), qlog::field("proven_gap", gap ? *gap : -1.0)});
  } else {
    // A real gap is never negative, so -1 in the log marks an unknown one.
    qlog::info(kLogTarget, "Planner proved its plan",
               {qlog::field("objective", es.objective), qlog::field("best_bound", es.best_bound),
                qlog::field("proven_gap", gap ? *gap : -1.0)});
  }

  PlannerOutput out;
  out.plan = std::move(*plan);
  out.structural_signature = model->structural_signature();
  out.backend = std::string(kBackendName);
  // Covers the whole request, from model building to the finished plan.
  out.solve_milliseconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count());
  out.objective = economic->objective;
  // A running total over the life of the cache: a request that leaves it unchanged reused its
  // stage models.
  out.topology_build_count = cache_->topology_builds;
  out.warm_start = economic->warm_start;
  out.proven_gap = gap;
  return out;
}

}  // namespace quenvor_worker::planner::parametric
