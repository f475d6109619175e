// The parametric planner: a dedicated solver thread that owns every solver model, keeps one
// model per solve stage for as long as the canonical model's structure stays the same, and
// solves each request in two stages (comfort, then cost) under one shared time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/planner.hpp"
#include "quenvor_worker/solver/milp.hpp"

namespace quenvor_worker::planner::parametric {

// The backend name stored with every plan of this planner. It keeps the solver name of the
// first backend: the node's main service reads it from stored plans and diagnostics.
inline constexpr std::string_view kBackendName = "highs_parametric";
// The solver thread's name. Linux keeps at most 15 bytes of it ("quenvor-paramet").
inline constexpr std::string_view kThreadName = "quenvor-parametric-cbc";

// Absolute MIP gap of the comfort stage, well below the 1e-7 that the economic stage adds to
// the comfort sum. The economic stage uses the solver layer's default gaps.
inline constexpr double kComfortAbsoluteGap = 1e-8;

// Maps the solver's outcome onto the planner's result: none for `optimal` and for
// `time_limit_with_solution` (the stage goes on with the best solution found, checked like an
// optimal one), otherwise the error (`Infeasible`, `Timeout` for a time limit without any
// solution, `NonOptimal` or `Solver` with "HiGHS status: {name}"; the error texts keep the
// first backend's solver name, as they are stored with failed jobs the main service reads).
std::optional<PlannerError> map_model_status(solver::ModelStatus status);

// The share of the budget kept for the economic stage when the comfort stage searches (its
// solution is a plan of the economic stage, which may improve on it): one tenth. The comfort
// stage gets the rest.
inline constexpr std::int64_t kEconomicShareDivisor = 10;

// What the solver reported for one stage of the last request, for diagnostics and benchmarks.
struct StageStats {
  bool ran = false;
  double objective = 0.0;
  double best_bound = 0.0;  // proven lower limit of the objective; -infinity when unknown
  double seconds = 0.0;     // wall time of the stage, model update and checks included
  bool start_offered = false;
  bool start_accepted = false;
  // The objective of the start offered (the best of the last solutions and the heuristic
  // plans), when one fits.
  std::optional<double> start_objective;
  // The stage stopped at its time limit and went on with the best solution found, unproven.
  bool time_limited = false;
  // The economic stage's lower limit from its on/off thermal devices' schedules, when one was
  // computed; `best_bound` is the higher of it and the search's own.
  std::optional<double> schedule_limit;
  // Every such limit computed, in order: the first at the relaxation's own prices, then at
  // those of the relaxation with whole runs fixed. `schedule_limit` is the highest.
  std::vector<double> schedule_limits;
};

// The state of the solver thread: the cache of stage models and the two-stage solve.
// Not thread-safe: exactly one thread (the solver thread) owns and uses it.
class ParametricSolver {
 public:
  ParametricSolver();
  ~ParametricSolver();
  ParametricSolver(ParametricSolver&&) noexcept;
  ParametricSolver& operator=(ParametricSolver&&) noexcept;

  // Builds the canonical model of `snapshot` and solves it within `budget` (model building
  // included). Returns the output or the first error of either stage.
  [[nodiscard]] PlanResult solve_request(const quenvor_types::planning::PlanningSnapshot& snapshot,
                                         quenvor_base::time::UtcTime now, std::uint64_t revision,
                                         std::chrono::nanoseconds budget);

  // Stage models built so far, over both stages; never reset.
  std::uint64_t topology_builds() const;
  // True when the stage's slot holds a model.
  bool has_topology(model::Stage stage) const;

  // The stages of the last request (cleared when a request starts).
  const StageStats& last_stage(model::Stage stage) const;

  // Writes the stage's cached solver model, as it stood at its last solve (with the valid
  // inequalities that solve was offered), as a free-format MPS file and as a CPLEX LP file.
  // Fails with the reason, or when the stage has no model.
  [[nodiscard]] quenvor_base::Result<void> write_stage_model(model::Stage stage, const std::string& mps_path,
                                                             const std::string& lp_path) const;

  // Test hook: corrupts the handle bookkeeping of a cached stage model, as a broken cache
  // would, so that its next use fails the identity check. Does nothing on an empty slot.
  void corrupt_topology_for_testing(model::Stage stage);

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// The planner. Thread-safe: any number of callers may request plans at the same time; the
// requests are solved one by one, in arrival order, on the solver thread. Share it through
// the std::shared_ptr that `create` returns. Dropping the last handle waits until the requests
// already queued are answered and the solver thread has ended.
class ParametricCbcPlanner final : public Planner {
 public:
  // Starts the solver thread; every request gets `budget` of wall-clock time. Fails with
  // "failed to start parametric HiGHS worker" when the system refuses the thread.
  [[nodiscard]] static quenvor_base::Result<std::shared_ptr<ParametricCbcPlanner>> create(
      std::chrono::nanoseconds budget);

  // Answers the queued requests, then joins the solver thread (detaches it when called there).
  ~ParametricCbcPlanner() override;

  // Returns `Timeout` at once for a zero budget, `Solver` "parametric HiGHS worker stopped"
  // when the solver thread is gone, otherwise the solver thread's answer. Resumes the caller on
  // its own executor. A caller that stops waiting does not stop the solve.
  [[nodiscard]] boost::asio::awaitable<PlanResult> plan_at(quenvor_types::planning::PlanningSnapshot snapshot,
                                                           quenvor_base::time::UtcTime now,
                                                           std::uint64_t revision) override;

  std::string_view name() const override { return kBackendName; }

  std::chrono::nanoseconds budget() const { return budget_; }

  // Queues a request without awaiting it; `reply` runs once on the solver thread with the
  // answer (or at once on the caller's thread with "parametric HiGHS worker stopped" when the
  // thread is gone, or `Timeout` for a zero budget).
  using Reply = std::move_only_function<void(PlanResult)>;
  void submit(quenvor_types::planning::PlanningSnapshot snapshot, quenvor_base::time::UtcTime now,
              std::uint64_t revision, Reply reply);

  struct Channel;

 private:
  ParametricCbcPlanner(std::shared_ptr<Channel> channel, std::chrono::nanoseconds budget);
  std::shared_ptr<Channel> channel_;
  std::chrono::nanoseconds budget_;
};

}  // namespace quenvor_worker::planner::parametric
