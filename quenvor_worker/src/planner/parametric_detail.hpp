// What the parametric solver's sources share: parametric.cpp (requests and statuses),
// parametric_topology.cpp (the cached stage models and their bookkeeping),
// parametric_stage.cpp (one stage's solve) and parametric_thread.cpp (the solver thread and
// its request channel). Internal to the planner; a cache is used by one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/planner/thermal_schedule.hpp"

namespace quenvor_worker::planner::parametric {

using model::CanonicalFormulation;
using model::CanonicalModel;
using model::ConstraintKey;
using model::ConstraintKind;
using model::DeviceId;
using model::ParameterKey;
using model::Stage;
using model::StageDescription;
using model::VariableKey;
using model::VariableKind;
using quenvor_types::planning::PlanningSnapshot;

namespace detail {

// The solver's error texts keep the first backend's solver name ("HiGHS"): they are stored
// with failed jobs and plans, and the node's main service reads them.
inline constexpr std::string_view kWorkerStopped = "parametric HiGHS worker stopped";
inline constexpr std::string_view kIdentityMismatch = "canonical HiGHS handle identity/order mismatch";

inline std::unexpected<PlannerError> solver_error(std::string message) {
  return std::unexpected(PlannerError::solver(std::move(message)));
}

// Where one snapshot-dependent heat-source coefficient sits in a cached model.
struct ThermalCoefficientIdentity {
  VariableKey variable;
  ConstraintKey constraint;
  std::size_t row_position = 0;
  std::size_t variable_position = 0;
  int column = 0;
  int row = 0;
};

struct StageTopology {
  std::optional<solver::Milp> model;
  std::string signature;
  std::vector<std::pair<VariableKey, int>> variables;
  std::map<VariableKey, int> column_of;  // the same, for lookups
  std::vector<std::pair<ConstraintKey, int>> rows;
  std::vector<int> row_handles;
  std::vector<std::pair<ParameterKey, int>> parameters;
  std::vector<ThermalCoefficientIdentity> thermal_coefficients;
  std::optional<std::vector<double>> warm_start;  // variables, then parameters
  std::vector<solver::RunRow> run_rows;           // the rows the last solve was offered
  Stage stage = Stage::Economic;
};

struct StageResult {
  std::vector<double> values;  // the variables, in formulation order
  double objective = 0.0;
  double comfort_sum = 0.0;
  bool warm_start = false;
};

// The stage's model built from `f`, with the bookkeeping of its handles; a solver error when
// a row names a column the formulation does not have.
std::expected<StageTopology, PlannerError> build_topology(const CanonicalModel& model, const CanonicalFormulation& f,
                                                          Stage stage);
bool identity_holds(const StageTopology& topo, const CanonicalFormulation& f, const CanonicalModel& model, Stage stage);
// The positions of the heat-source coefficients still name their rows and columns.
bool thermal_identity_holds(const StageTopology& topo);
// The sum of the comfort slacks of `values`; invalid_solution when the sizes differ.
std::expected<double, PlannerError> comfort_sum(const std::vector<VariableKey>& keys, std::span<const double> values);
std::vector<std::pair<int, double>> fix_schedules(const CanonicalModel& model, const StageTopology& topo,
                                                  const std::map<DeviceId, thermal_schedule::OnOff>& schedules);
model::RowSet row_set(const CanonicalModel& model);

}  // namespace detail

using detail::kIdentityMismatch;
using detail::kWorkerStopped;
using detail::solver_error;
using detail::StageResult;
using detail::StageTopology;

struct ParametricSolver::Cache {
  std::optional<StageTopology> comfort;
  std::optional<StageTopology> economic;
  std::uint64_t topology_builds = 0;
  StageStats comfort_stats;
  StageStats economic_stats;

  StageStats& stats(Stage stage) { return stage == Stage::Comfort ? comfort_stats : economic_stats; }
  std::optional<StageTopology>& slot(Stage stage) { return stage == Stage::Comfort ? comfort : economic; }

  // Solves one stage on its cached (or newly built) model.
  // `hint` is another solution of this request's variables (the comfort stage's, for the
  // economic stage), offered as a start when it beats the stage's own warm start.
  std::expected<StageResult, PlannerError> solve_stage(const CanonicalModel& model, const StageDescription& stage,
                                                       std::chrono::nanoseconds budget,
                                                       std::span<const double> hint = {});
};

}  // namespace quenvor_worker::planner::parametric
