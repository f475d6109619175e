#include "quenvor_worker/planner/parametric.hpp"

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "quenvor_base/executor_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_worker/planner/thermal_schedule.hpp"
#include "stage_schedules.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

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
using namespace schedules;

namespace {

// The error texts of this file keep the first backend's solver name ("HiGHS"): they are stored
// with failed jobs and plans, and the node's main service reads them.
constexpr std::string_view kWorkerStopped = "parametric HiGHS worker stopped";
// Node limit of a search that completes a heuristic start: the fixings take the hard choices
// out, so a few nodes find the completion, and the same on any machine. The stage's time
// limit still caps it. 50 rather than 200 left time for more starts on heat-pump days under
// the default goal profile and changed no plan elsewhere (measured).
constexpr std::int64_t kCompletionNodes = 50;
// Rounds of planning the thermal devices' runs at the energy values of the plans so far.
constexpr int kEnergyValueRounds = 4;
// Rounds of planning them at the shadow prices of the relaxation with their runs fixed, and
// how many of those rounds' schedules are completed.
constexpr int kFixedRunRounds = 8;
constexpr std::size_t kFixedRunCompletions = 2;
// Most seconds of the search that bounds the site without its thermal devices.
constexpr double kScheduleLimitSeconds = 2.0;
constexpr std::string_view kIdentityMismatch = "canonical HiGHS handle identity/order mismatch";
constexpr std::string_view kLogTarget = "quenvor_worker";

std::unexpected<PlannerError> solver_error(std::string message) {
  return std::unexpected(PlannerError::solver(std::move(message)));
}

}  // namespace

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
    case ModelStatus::node_limit_without_solution: return PlannerError::non_optimal("HiGHS status: ReachedIterationLimit");
    case ModelStatus::unbounded: return PlannerError::non_optimal("HiGHS status: Unbounded");
    case ModelStatus::unbounded_or_infeasible: return PlannerError::non_optimal("HiGHS status: UnboundedOrInfeasible");
    case ModelStatus::solve_error: return PlannerError::solver("HiGHS status: SolveError");
    case ModelStatus::not_set: return PlannerError::solver("HiGHS status: NotSet");
  }
  return PlannerError::solver("HiGHS status: Unknown");
}

// ---------------------------------------------------------------------------------------
// Stage models

namespace {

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
  std::vector<solver::RunRow> run_rows;            // the rows the last solve was offered
  Stage stage = Stage::Economic;
};

struct StageResult {
  std::vector<double> values;  // the variables, in formulation order
  double objective = 0.0;
  double comfort_sum = 0.0;
  bool warm_start = false;
};

std::expected<StageTopology, PlannerError> build_topology(const CanonicalModel& model,
                                                         const CanonicalFormulation& f, Stage stage) {
  StageTopology topo;
  topo.stage = stage;
  topo.signature = model.structural_signature();
  solver::Milp milp;
  std::map<VariableKey, int> variable_column;
  std::map<ParameterKey, int> parameter_column;
  for (const auto& v : f.variables) {
    auto column = milp.add_column(v.cost, v.lower, v.upper, v.integer);
    if (!column) return solver_error("HiGHS build: Error");
    topo.variables.emplace_back(v.key, *column);
    variable_column.emplace(v.key, *column);
    topo.column_of.emplace(v.key, *column);
  }
  for (const auto& p : f.parameters) {
    auto column = milp.add_column(0.0, p.value, p.value, false);
    if (!column) return solver_error("HiGHS build: Error");
    topo.parameters.emplace_back(p.key, *column);
    parameter_column.emplace(p.key, *column);
  }
  std::vector<int> columns;
  std::vector<double> values;
  for (std::size_t r = 0; r < f.rows.size(); ++r) {
    const auto& row = f.rows[r];
    columns.clear();
    values.clear();
    for (const auto& term : row.terms) {
      int column = -1;
      if (const auto* vk = std::get_if<VariableKey>(&term.target)) {
        const auto it = variable_column.find(*vk);
        if (it != variable_column.end()) column = it->second;
      } else {
        const auto it = parameter_column.find(std::get<ParameterKey>(term.target));
        if (it != parameter_column.end()) column = it->second;
      }
      if (column < 0) return solver_error(std::string(kIdentityMismatch));
      columns.push_back(column);
      values.push_back(term.coefficient);
    }
    auto handle = milp.add_row(columns, values, row.lower, row.upper);
    if (!handle) return solver_error("HiGHS row: Error");
    topo.rows.emplace_back(row.key, *handle);
    topo.row_handles.push_back(*handle);

    if (row.key.kind == ConstraintKind::ThermalRecurrence) {
      const auto dit = model.data().devices.find(row.key.device);
      if (dit == model.data().devices.end() || !dit->second.thermal) {
        return solver_error("thermal coefficient row identity/order mismatch");
      }
      if (dit->second.thermal->source.kind == quenvor_types::thermal::ThermalSourceKind::Constant) continue;
      const auto key = VariableKey::of(VariableKind::DevicePower, row.key.device, row.key.slot);
      const auto cit = variable_column.find(key);
      if (cit == variable_column.end()) return solver_error("thermal coefficient column identity/order mismatch");
      topo.thermal_coefficients.push_back({key, row.key, r, static_cast<std::size_t>(cit->second), cit->second, *handle});
    }
  }
  topo.model = std::move(milp);
  return topo;
}

// The handle bookkeeping of `topo` describes `f` exactly.
bool identity_holds(const StageTopology& topo, const CanonicalFormulation& f, const CanonicalModel& model, Stage stage) {
  const std::size_t n = f.variables.size();
  const std::size_t p = f.parameters.size();
  const std::size_t m = f.rows.size();
  if (topo.row_handles.size() != topo.rows.size()) return false;
  for (std::size_t i = 0; i < topo.rows.size(); ++i) {
    if (topo.row_handles[i] != topo.rows[i].second) return false;
  }
  if (topo.stage != stage || topo.signature != model.structural_signature()) return false;
  if (topo.variables.size() != n || topo.rows.size() != m || topo.parameters.size() != p) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(topo.variables[i].first == f.variables[i].key) || topo.variables[i].second != static_cast<int>(i)) return false;
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!(topo.rows[i].first == f.rows[i].key)) return false;
  }
  for (std::size_t i = 0; i < p; ++i) {
    if (!(topo.parameters[i].first == f.parameters[i].key) || topo.parameters[i].second != static_cast<int>(n + i)) {
      return false;
    }
  }
  return static_cast<std::size_t>(topo.model->column_count()) == n + p &&
         static_cast<std::size_t>(topo.model->row_count()) == m;
}

bool thermal_identity_holds(const StageTopology& topo) {
  const std::size_t m = topo.rows.size();
  const std::size_t n = topo.variables.size();
  for (const auto& t : topo.thermal_coefficients) {
    if (t.row_position >= m || !(topo.rows[t.row_position].first == t.constraint) ||
        topo.rows[t.row_position].second != t.row) {
      return false;
    }
    if (t.variable_position >= n || !(topo.variables[t.variable_position].first == t.variable) ||
        topo.variables[t.variable_position].second != t.column) {
      return false;
    }
  }
  return true;
}

std::expected<double, PlannerError> comfort_sum(const std::vector<VariableKey>& keys, std::span<const double> values) {
  if (keys.size() != values.size()) {
    return std::unexpected(PlannerError::invalid_solution("comfort extraction handle mismatch"));
  }
  double sum = -0.0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].kind == VariableKind::ComfortBelow || keys[i].kind == VariableKind::ComfortAbove) sum += values[i];
  }
  return sum;
}

// Columns fixing each scheduled device to its schedule: power, on, start and stop.
std::vector<std::pair<int, double>> fix_schedules(const CanonicalModel& model, const StageTopology& topo,
                                                  const std::map<DeviceId, thermal_schedule::OnOff>& schedules) {
  std::vector<std::pair<int, double>> fixed;
  for (const auto& [id, on] : schedules) {
    const auto& d = model.data().devices.at(id);
    bool before = d.initially_on;
    for (std::uint64_t k = 0; k < on.size(); ++k) {
      auto fix = [&](VariableKind kind, double value) {
        const auto it = topo.column_of.find(VariableKey::of(kind, id, k));
        if (it != topo.column_of.end()) fixed.emplace_back(it->second, value);
      };
      fix(VariableKind::DeviceOn, on[k] ? 1.0 : 0.0);
      fix(VariableKind::DevicePower, on[k] ? d.rated_power_kw : 0.0);
      fix(VariableKind::DeviceStartup, on[k] && !before ? 1.0 : 0.0);
      fix(VariableKind::DeviceShutdown, !on[k] && before ? 1.0 : 0.0);
      before = on[k];
    }
  }
  return fixed;
}

// The valid inequalities of the switching rows pay off with a thermal on/off device, whose
// runs the comfort band shapes; on the other models they measured slower cold solves.
model::RowSet row_set(const CanonicalModel& model) {
  return model.has_thermal_device() ? model::RowSet::Tightened : model::RowSet::Canonical;
}

}  // namespace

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

std::expected<StageResult, PlannerError> ParametricSolver::Cache::solve_stage(const CanonicalModel& model,
                                                                             const StageDescription& stage,
                                                                             std::chrono::nanoseconds budget,
                                                                             std::span<const double> hint) {
  const auto stage_started = std::chrono::steady_clock::now();
  auto& slot_ref = slot(stage.stage);
  StageStats& st = stats(stage.stage);
  st = StageStats{};
  st.ran = true;
  // Set on every exit, so a failed stage shows its time as well.
  struct StageClock {
    StageStats& st;
    std::chrono::steady_clock::time_point started;
    ~StageClock() { st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }
  } stage_clock{st, stage_started};

  // A. Choose the topology: reuse while the structure is the same, otherwise build anew.
  std::optional<CanonicalFormulation> built_formulation;
  if (!slot_ref || slot_ref->signature != model.structural_signature()) {
    auto f = model.formulation(stage, row_set(model));
    if (!f) return std::unexpected(std::move(f.error()));
    auto topo = build_topology(model, *f, stage.stage);
    if (!topo) return std::unexpected(std::move(topo.error()));
    slot_ref = std::move(*topo);
    ++topology_builds;
    built_formulation = std::move(*f);
  }

  // B. Update and solve. The formulation is pure, so a fresh build reuses the one it was
  // built from.
  CanonicalFormulation f;
  if (built_formulation) {
    f = std::move(*built_formulation);
  } else {
    auto again = model.formulation(stage, row_set(model));
    if (!again) return std::unexpected(std::move(again.error()));
    f = std::move(*again);
  }
  auto& topo = *slot_ref;
  // A model whose bookkeeping no longer matches would fail every later request with the same
  // structure: evict it so that the next request builds it again.
  auto evict = [&](std::string_view message) {
    slot_ref.reset();
    return solver_error(std::string(message));
  };
  if (!topo.model) return evict("HiGHS topology model was unavailable");
  if (!identity_holds(topo, f, model, stage.stage)) return evict(kIdentityMismatch);
  if (!thermal_identity_holds(topo)) return evict("thermal coefficient handle identity/order mismatch");

  solver::Milp& milp = *topo.model;
  const std::size_t n = f.variables.size();
  const std::size_t p = f.parameters.size();
  const std::size_t m = f.rows.size();

  for (std::size_t i = 0; i < std::min(p, topo.parameters.size()); ++i) {
    if (!(f.parameters[i].key == topo.parameters[i].first)) return evict("canonical parameter handle identity/order mismatch");
    const double v = f.parameters[i].value;
    if (!milp.set_column_bounds(topo.parameters[i].second, v, v)) {
      return solver_error("checked HiGHS coefficient mutation rejected invalid handle/value");
    }
  }
  for (std::size_t i = 0; i < std::min(n, topo.variables.size()); ++i) {
    const auto& spec = f.variables[i];
    if (!(spec.key == topo.variables[i].first)) return evict("canonical objective handle identity/order mismatch");
    const int column = topo.variables[i].second;
    if (!milp.set_column_cost(column, spec.cost)) {
      return solver_error("checked HiGHS coefficient mutation rejected invalid handle/value");
    }
    const bool follows_pv = spec.key.kind == VariableKind::FuturePvCurtailment || spec.key.kind == VariableKind::PvExport;
    if (follows_pv && !milp.set_column_bounds(column, spec.lower, spec.upper)) {
      return solver_error("checked HiGHS coefficient mutation rejected invalid handle/value");
    }
  }
  for (const auto& t : topo.thermal_coefficients) {
    if (t.row_position >= f.rows.size() || !(f.rows[t.row_position].key == t.constraint)) {
      return evict("thermal coefficient row identity/order mismatch");
    }
    std::optional<double> coefficient;
    for (const auto& term : f.rows[t.row_position].terms) {
      const auto* vk = std::get_if<VariableKey>(&term.target);
      if (vk && *vk == t.variable) {
        coefficient = term.coefficient;
        break;
      }
    }
    if (!coefficient) return evict("thermal coefficient column identity/order mismatch");
    if (static_cast<std::size_t>(milp.row_count()) != m || static_cast<std::size_t>(milp.column_count()) != n + p ||
        !std::isfinite(*coefficient) || t.row_position >= m || t.variable_position >= n + p) {
      return solver_error("checked HiGHS coefficient mutation rejected invalid handle/value");
    }
    if (t.row_position > static_cast<std::size_t>(INT_MAX)) return solver_error("HiGHS row index overflow");
    if (t.variable_position > static_cast<std::size_t>(INT_MAX)) return solver_error("HiGHS column index overflow");
    if (auto r = milp.set_coefficient(static_cast<int>(t.row_position), static_cast<int>(t.variable_position),
                                      *coefficient);
        !r) {
      return solver_error("HiGHS coefficient mutation status -1");
    }
  }

  solver::Options options;
  options.silent = true;
  options.time_limit_seconds = std::chrono::duration<double>(budget).count();
  // The comfort sum only needs to be known to well within the 1e-7 the economic stage allows
  // on top of it; without an absolute gap an optimum of 0 would need an exact proof.
  if (stage.stage == Stage::Comfort) options.absolute_gap = kComfortAbsoluteGap;
  // On a heat-pump day the scaled solves led the search to prove a dearer plan optimal.
  options.scaling = !model.has_thermal_device();
  // Under the export bonus a site without a thermal device is searched as CBC's own program
  // searches it: preprocessed, heuristics on, and without the start from the on/off loads'
  // planned runs, which the relaxation's prices plan poorly there (from the last request's
  // plan it is searched as before, see below). Its preprocessing and
  // heuristics find and prove those days at the root, and that start steered the preprocessed
  // search away from the optimum on a flat day (measured side by side). Elsewhere the
  // preprocessing measured slower, and on heat-pump days it crashed undoing itself at the clock.
  const bool program_search = !model.has_thermal_device() && model.exports_pv_bonus();
  options.preprocess = program_search;
  if (auto r = milp.set_options(options); !r) return solver_error(fmt::format("HiGHS option time_limit: {}", r.error()));

  // Start candidates: the stage's last solution, the other stage's last solution (same
  // variables; feasible here when the parameters have not changed) and the hint. Each takes
  // this request's parameter values; the feasible one with the lowest objective is offered.
  std::vector<std::vector<double>> candidates;
  auto candidate = [&](std::span<const double> variables) {
    if (variables.size() < n) return;
    std::vector<double> x(variables.begin(), variables.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& param : f.parameters) x.push_back(param.value);
    candidates.push_back(std::move(x));
  };
  if (topo.warm_start && topo.warm_start->size() == n + p) candidate(*topo.warm_start);
  const auto& other = slot(stage.stage == Stage::Comfort ? Stage::Economic : Stage::Comfort);
  if (other && other->warm_start && other->signature == topo.signature && other->variables.size() == n &&
      std::equal(other->variables.begin(), other->variables.end(), topo.variables.begin(),
                 [](const auto& a, const auto& b) { return a.first == b.first; })) {
    candidate(*other->warm_start);
  }
  if (hint.size() == n) candidate(hint);
  const std::vector<double>* best_start = nullptr;
  double best_objective = 0.0;
  for (const auto& x : candidates) {
    const auto objective = milp.start_objective(x);
    if (objective && (!best_start || *objective < best_objective)) {
      best_start = &x;
      best_objective = *objective;
    }
  }
  // The valid inequalities that follow this request's data (not part of the cached model).
  const auto implied_specs = model.implied_rows(stage);
  std::vector<solver::RunRow> implied;
  for (const auto& row : implied_specs) {
    solver::RunRow r{{}, {}, row.lower, row.upper};
    for (const auto& term : row.terms) {
      const auto* vk = std::get_if<VariableKey>(&term.target);
      const auto it = vk ? topo.column_of.find(*vk) : topo.column_of.end();
      if (it == topo.column_of.end()) return solver_error(std::string(kIdentityMismatch));
      r.columns.push_back(it->second);
      r.values.push_back(term.coefficient);
    }
    implied.push_back(std::move(r));
  }
  // Heuristic starts: fix the on/off thermal devices to a schedule of their own and let the
  // solver complete the rest (a short search, since the fixings take the hard choices out).
  // The fixings are undone before the full search.
  std::vector<std::vector<double>> heuristics;
  heuristics.reserve(kEnergyValueRounds + kFixedRunCompletions + 4);  // `best_start` may point into it
  // Everything the stage does before its search (relaxations, schedule searches, completions,
  // the limit) comes out of its budget.
  const double stage_seconds = options.time_limit_seconds;
  auto left = [&] {
    return stage_seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - stage_started).count();
  };
  // Runs `work` on the model with each scheduled device fixed to its schedule, then undoes the
  // fixings. False, without running it, when the schedules fix nothing or a bound is refused.
  auto with_runs_fixed = [&](const std::map<DeviceId, thermal_schedule::OnOff>& schedules, auto&& work) {
    const auto fixed = fix_schedules(model, topo, schedules);
    std::vector<std::pair<double, double>> saved;
    bool ok = !fixed.empty();
    for (const auto& [col, value] : fixed) {
      saved.push_back(milp.column_bounds(col));
      ok = ok && milp.set_column_bounds(col, value, value).has_value();
    }
    if (ok) work();
    for (std::size_t i = 0; i < saved.size(); ++i) {
      (void)milp.set_column_bounds(fixed[i].first, saved[i].first, saved[i].second);
    }
    return ok;
  };
  auto complete = [&](const std::map<DeviceId, thermal_schedule::OnOff>& schedules) -> const std::vector<double>* {
    if (heuristics.size() == heuristics.capacity()) return nullptr;
    solver::Options quick = options;
    quick.node_limit = kCompletionNodes;
    // The fixings leave the search little to find: its heuristics would take most of its time.
    quick.heuristics = false;
    quick.time_limit_seconds = std::max(1e-3, left());
    std::vector<double> found;
    with_runs_fixed(schedules, [&] {
      if (milp.set_options(quick) && milp.run() && milp.has_solution()) found.assign(milp.values().begin(), milp.values().end());
    });
    (void)milp.set_options(options);
    if (found.empty()) return nullptr;
    const auto objective = milp.start_objective(found);
    if (!objective) return nullptr;
    heuristics.push_back(std::move(found));
    if (!best_start || *objective < best_objective) {
      best_start = &heuristics.back();
      best_objective = *objective;
    }
    return &heuristics.back();
  };
  // The economic stage with on/off devices that must draw a required energy: the search's own
  // heuristics take most of its time to find good plans, so plan those devices' runs at the
  // relaxation's energy values and let the solver complete the rest.
  // The thermal devices' runs are planned at those values too: the schedules the limit below
  // is built from.
  const auto position = positions_of(f);
  std::optional<RelaxedPrices> relaxed;
  if (stage.stage == Stage::Economic) {
    const auto& devices = model.data().devices;
    const bool energy = std::any_of(devices.begin(), devices.end(), [&](const auto& e) {
      return thermal_schedule::energy_schedulable(model.data(), e.second);
    });
    const bool thermal = model.has_thermal_device();
    if ((energy && !program_search) || thermal) {
      if (auto r = milp.set_run_rows(implied); !r) return solver_error("HiGHS row: Error");
      relaxed = relaxed_prices(model, f, implied_specs, topo.rows, milp);
      milp.clear_run_rows();
    }
    // The rows that take a device's draw out of the PV surplus earning the export bonus give
    // the thermal devices' draw its price there; without them the relaxation's prices gave
    // better runs on flat days (measured), so those runs are completed too.
    std::optional<RelaxedPrices> unbonused;
    if (relaxed && thermal) {
      std::vector<model::RowSpec> specs;
      std::vector<solver::RunRow> rows;
      for (std::size_t i = 0; i < implied_specs.size(); ++i) {
        const auto kind = implied_specs[i].key.kind;
        if (kind == ConstraintKind::PvExportSurplusDraw || kind == ConstraintKind::PvExportSurplusCharge) continue;
        specs.push_back(implied_specs[i]);
        rows.push_back(implied[i]);
      }
      if (specs.size() < implied_specs.size()) {
        if (auto r = milp.set_run_rows(std::move(rows)); !r) return solver_error("HiGHS row: Error");
        unbonused = relaxed_prices(model, f, specs, topo.rows, milp);
        milp.clear_run_rows();
      }
    }
    if (relaxed) {
      auto schedules = cheapest_with_energy(model, f, position, *relaxed);
      if (thermal) {
        auto runs = cheapest_in_band(model, f, position, relaxed->draw);
        if (runs.empty()) schedules.clear();
        schedules.merge(runs);
      }
      if (!schedules.empty()) complete(schedules);
      if (unbonused) {
        auto others = cheapest_with_energy(model, f, position, *unbonused);
        auto runs = cheapest_in_band(model, f, position, unbonused->draw);
        if (!runs.empty()) {
          others.merge(runs);
          if (others != schedules) complete(others);
        }
      }
    }
  }
  // With on/off thermal devices the search's own bound stays well below the optimum; the
  // limit from their schedules may prove the plan where it does not. It holds at any prices;
  // some give a higher one.
  std::optional<double> schedule_bound;
  auto proven_by_schedules = [&] {
    return best_start && schedule_bound &&
           best_objective - *schedule_bound <= options.relative_gap * std::abs(best_objective);
  };
  std::vector<DrawPrices> limit_prices;
  auto raise_limit = [&](const DrawPrices& prices) {
    const double seconds = left();
    if (seconds <= 0.0 || std::find(limit_prices.begin(), limit_prices.end(), prices) != limit_prices.end()) return;
    limit_prices.push_back(prices);
    // The best plan's part gives the rest's search a start: measured 40-60 % faster.
    const std::span<const double> plan = best_start ? std::span<const double>(*best_start) : std::span<const double>();
    const double limit_seconds = std::min(kScheduleLimitSeconds, seconds / 4.0);
    // Plain doubles: GCC 12 warns of a dangling pointer when one optional is assigned another.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    const double limit =
        schedule_limit(model, f, position, implied_specs, prices, limit_seconds, kCompletionNodes, plan).value_or(kNone);
    if (limit == kNone) return;
    st.schedule_limits.push_back(limit);
    if (limit > schedule_bound.value_or(kNone)) schedule_bound.emplace(limit);
    st.schedule_limit = schedule_bound;
  };
  // The relaxation with the thermal devices' runs fixed: its prices tell what a kW is worth
  // to the rest of the site around whole runs.
  auto relaxed_at_runs = [&](const std::map<DeviceId, thermal_schedule::OnOff>& runs) {
    std::optional<RelaxedPrices> at_runs;
    with_runs_fixed(runs, [&] {
      if (milp.set_run_rows(implied)) at_runs = relaxed_prices(model, f, implied_specs, topo.rows, milp);
      milp.clear_run_rows();
    });
    return at_runs;
  };
  if (stage.stage == Stage::Economic && model.has_thermal_device() && relaxed) {
    raise_limit(relaxed->draw);
    // The relaxation's runs may be fractional, and its prices with them; those around the
    // first plan's whole runs often give a higher limit.
    if (schedule_bound && best_start && !proven_by_schedules()) {
      if (const auto at_runs = relaxed_at_runs(thermal_runs(model, position, *best_start))) raise_limit(at_runs->draw);
    }
  }
  // A cold comfort stage: the search is slow to find any schedule that keeps the band. The
  // schedule search finds one exactly where one exists (least energy first), and a completion
  // that keeps it has no comfort slack, so the stage is optimal at once; otherwise heat where
  // needed.
  if (stage.stage == Stage::Comfort && (!best_start || best_objective > kComfortAbsoluteGap)) {
    const auto in_band = cheapest_in_band(model, f, position, std::vector<double>(model.data().slots, 1.0));
    if (!in_band.empty()) complete(in_band);
    if (!best_start || best_objective > kComfortAbsoluteGap) {
      const auto schedules = heat_where_needed(model);
      if (!schedules.empty()) complete(schedules);
    }
  }
  // The economic stage: the search finds plans with good runs late, so plan each device's runs
  // at the values of energy in the best start so far, then again at the average values of
  // the plans so far (a plan's own values alone swing between two schedules), until a
  // schedule repeats.
  if (stage.stage == Stage::Economic && model.has_thermal_device() && !proven_by_schedules()) {
    std::span<const double> reference = best_start ? std::span<const double>(*best_start) : std::span<const double>();
    std::vector<double> values;
    std::vector<std::map<DeviceId, thermal_schedule::OnOff>> tried;
    for (int round = 1; round <= kEnergyValueRounds && !proven_by_schedules(); ++round) {
      const auto latest = energy_values(model, f, position, reference);
      values.resize(latest.size());
      for (std::size_t k = 0; k < values.size(); ++k) values[k] += (latest[k] - values[k]) / round;
      auto schedules = cheapest_in_band(model, f, position, values);
      if (schedules.empty() || std::find(tried.begin(), tried.end(), schedules) != tried.end()) break;
      const auto* plan = complete(schedules);
      if (!plan) break;
      reference = *plan;
      tried.push_back(std::move(schedules));
    }
  }
  // The energy values above are a plan's guess at what a kW is worth in each slot. With the
  // runs fixed, the relaxation's shadow prices of the balance rows tell it exactly for the
  // rest of the site: plan the runs again at their average over the rounds, from the best
  // plan's runs, until a schedule repeats. The relaxation with a schedule fixed is a lower
  // limit of every plan with that schedule, so only those that may beat the best plan are
  // completed, the most promising first.
  if (stage.stage == Stage::Economic && model.has_thermal_device() && best_start && !proven_by_schedules()) {
    auto runs = thermal_runs(model, position, *best_start);
    std::vector<std::pair<double, std::map<DeviceId, thermal_schedule::OnOff>>> ranked;
    DrawPrices draw_prices;
    for (int round = 1; round <= kFixedRunRounds && !runs.empty() && left() > 0.0; ++round) {
      const auto at_runs = relaxed_at_runs(runs);
      if (!at_runs) break;
      ranked.emplace_back(at_runs->objective, std::move(runs));
      for (const auto& [id, latest] : at_runs->draw) {
        auto& average = draw_prices[id];
        average.resize(latest.size());
        for (std::size_t k = 0; k < average.size(); ++k) average[k] += (latest[k] - average[k]) / round;
      }
      runs = cheapest_in_band(model, f, position, draw_prices);
      if (std::any_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == runs; })) break;
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t completed = 0;
    for (const auto& [relaxed_cost, schedule] : ranked) {
      if (completed == kFixedRunCompletions || proven_by_schedules() || left() <= 0.0) break;
      // Within the gap of the best plan: no completion of it can matter.
      if (relaxed_cost >= best_objective - options.relative_gap * std::abs(best_objective)) break;
      if (schedule == thermal_runs(model, position, *best_start)) continue;
      ++completed;
      complete(schedule);
    }
    // Averaged over the rounds, the prices gave the highest limit more often than any one round's.
    if (schedule_bound && !draw_prices.empty() && !proven_by_schedules()) raise_limit(draw_prices);
  }
  bool offered = false;
  if (best_start) {
    offered = milp.set_start(*best_start).has_value();
    // From a plan of this stage the search's heuristics take most of its time and rarely
    // improve on it (measured on days with on/off loads and heat-pump days). The
    // preprocessing may cut off a start that is not optimal and then lose its way (seen on
    // a flat day), and from the last request's plan it made re-plans slower (measured).
    options.heuristics = false;
    options.preprocess = false;
    if (auto r = milp.set_options(options); !r) return solver_error(fmt::format("HiGHS option time_limit: {}", r.error()));
  } else if (!candidates.empty()) {
    // None fits: offered all the same, so the run reports it refused.
    offered = milp.set_start(candidates.front()).has_value();
  } else {
    milp.clear_start();
  }

  topo.run_rows = implied;
  if (auto r = milp.set_run_rows(std::move(implied)); !r) return solver_error("HiGHS row: Error");

  st.start_offered = offered;
  if (best_start) st.start_objective = best_objective;
  options.time_limit_seconds = std::max(std::min(stage_seconds, 1e-3), left());
  if (auto r = milp.set_options(options); !r) return solver_error(fmt::format("HiGHS option time_limit: {}", r.error()));
  // The comfort slack is never negative, so a start without any is optimal: no search. A
  // start within the search's gap of the limit from the schedules needs none either.
  const bool start_optimal =
      (stage.stage == Stage::Comfort && best_start && best_objective <= kComfortAbsoluteGap) ||
      proven_by_schedules();
  std::vector<double> kept;
  if (start_optimal) {
    // Nothing offered to this run may reach the next request's.
    milp.clear_run_rows();
    milp.clear_start();
    kept = *best_start;
    st.objective = best_objective;
    st.best_bound = stage.stage == Stage::Comfort ? 0.0 : std::min(*schedule_bound, best_objective);
    st.start_accepted = true;
  } else {
    if (auto r = milp.run(); !r) {
      slot_ref.reset();
      return solver_error("HiGHS call: Error");
    }
    st.objective = milp.objective();
    st.best_bound = milp.best_bound();
    st.start_accepted = offered && milp.start_accepted();
    if (auto error = map_model_status(milp.status())) return std::unexpected(std::move(*error));
    st.time_limited = milp.status() == solver::ModelStatus::time_limit_with_solution ||
                      milp.status() == solver::ModelStatus::node_limit_with_solution;
    if (schedule_bound && *schedule_bound > st.best_bound) {
      st.best_bound = std::min(*schedule_bound, st.objective);
      // A valid bound within the search's gap proves the plan as well as the search would.
      if (st.objective - st.best_bound <= options.relative_gap * std::abs(st.objective)) st.time_limited = false;
    }
  }

  const std::span<const double> columns = start_optimal ? std::span<const double>(kept) : milp.values();
  if (columns.size() != n + p) {
    return std::unexpected(PlannerError::invalid_solution("HiGHS returned an unexpected column count"));
  }
  StageResult result;
  result.values.assign(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(n));
  result.objective = st.objective;
  result.warm_start = st.start_accepted;
  auto comfort_total = comfort_sum(model.variables(), result.values);
  if (!comfort_total) return std::unexpected(std::move(comfort_total.error()));
  result.comfort_sum = *comfort_total;

  // Keep the accepted solution as the next warm start of this stage.
  if (columns.size() != n + p) {
    return std::unexpected(PlannerError::invalid_solution("warm solution dimension did not match topology"));
  }
  if (auto r = model.validate_ordered_solution(stage, result.values); !r) return std::unexpected(std::move(r.error()));
  topo.warm_start = std::vector<double>(columns.begin(), columns.end());
  return result;
}

ParametricSolver::ParametricSolver() : cache_(std::make_unique<Cache>()) {}
ParametricSolver::~ParametricSolver() = default;
ParametricSolver::ParametricSolver(ParametricSolver&&) noexcept = default;
ParametricSolver& ParametricSolver::operator=(ParametricSolver&&) noexcept = default;

std::uint64_t ParametricSolver::topology_builds() const { return cache_->topology_builds; }

bool ParametricSolver::has_topology(Stage stage) const { return cache_->slot(stage).has_value(); }

const StageStats& ParametricSolver::last_stage(Stage stage) const { return cache_->stats(stage); }

std::expected<void, std::string> ParametricSolver::write_stage_model(Stage stage, const std::string& mps_path,
                                                                     const std::string& lp_path) const {
  const auto& slot = cache_->slot(stage);
  if (!slot || !slot->model) return std::unexpected(std::string("the stage has no solver model"));
  if (auto r = slot->model->write_mps(mps_path, slot->run_rows); !r) return r;
  return slot->model->write_lp(lp_path, slot->run_rows);
}

void ParametricSolver::corrupt_topology_for_testing(Stage stage) {
  auto& slot = cache_->slot(stage);
  if (slot && !slot->row_handles.empty()) slot->row_handles.front() += 1;
}

PlanResult ParametricSolver::solve_request(const PlanningSnapshot& snapshot, quenvor_base::time::UtcTime now,
                                           std::uint64_t revision, std::chrono::nanoseconds budget) {
  cache_->comfort_stats = StageStats{};
  cache_->economic_stats = StageStats{};
  // Model building counts towards the budget too.
  const auto started = std::chrono::steady_clock::now();
  auto model = CanonicalModel::from_snapshot(snapshot);
  if (!model) return std::unexpected(std::move(model.error()));

  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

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
    const auto share = budget - budget / kEconomicShareDivisor - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed());
    auto comfort = cache_->solve_stage(*model, stage, std::max(share, std::chrono::nanoseconds(1)));
    {
      if (!comfort) return std::unexpected(std::move(comfort.error()));
      if (auto r = model->validate_ordered_solution(stage, comfort->values); !r) return std::unexpected(std::move(r.error()));
      comfort_limit = std::max(comfort->comfort_sum, 0.0) + 1e-7;
      // Within the limit by construction: the economic stage's first incumbent.
      comfort_values = std::move(comfort->values);
    }
  }

  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed());
  auto remaining = spent < budget ? budget - spent : std::chrono::nanoseconds::zero();
  // A comfort stage that ran past its share still leaves a plan: its solution is one of the
  // economic stage, which then returns it at once.
  if (cache_->comfort_stats.ran) remaining = std::max(remaining, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  if (remaining <= std::chrono::nanoseconds::zero()) return std::unexpected(PlannerError::timeout());
  if (comfort_limit && !(std::isfinite(*comfort_limit) && *comfort_limit >= 0.0)) {
    return std::unexpected(PlannerError::invalid_input("comfort limit must be finite and non-negative"));
  }

  const auto stage = StageDescription::economic(comfort_limit);
  auto economic = cache_->solve_stage(*model, stage, remaining, comfort_values);
  if (!economic) return std::unexpected(std::move(economic.error()));
  if (auto r = model->validate_ordered_solution(stage, economic->values); !r) return std::unexpected(std::move(r.error()));

  auto raw = model::RawSolution::from_ordered_values(*model, stage, economic->values, economic->objective);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto plan = raw->into_plan(snapshot, now, revision, kBackendName);
  if (!plan) return std::unexpected(std::move(plan.error()));

  const auto& cs = cache_->comfort_stats;
  const auto& es = cache_->economic_stats;
  std::optional<double> gap;
  if (std::isfinite(es.best_bound)) {
    gap = std::max(0.0, es.objective - es.best_bound) / std::max(std::abs(es.objective), 1e-10);
  }
  namespace qlog = quenvor_base::log;
  if (cs.time_limited || es.time_limited) {
    const auto& shown = es.time_limited ? es : cs;  // the plan's own objective when unproven
    const std::string_view stages = !es.time_limited ? "comfort" : cs.time_limited ? "comfort,economic" : "economic";
    qlog::warn(kLogTarget, "Planner used the best plan found within the time limit",
               {qlog::field("stage", stages), qlog::field("objective", shown.objective),
                qlog::field("best_bound", shown.best_bound), qlog::field("proven_gap", gap ? *gap : -1.0)});
  } else {
    qlog::info(kLogTarget, "Planner proved its plan",
               {qlog::field("objective", es.objective), qlog::field("best_bound", es.best_bound),
                qlog::field("proven_gap", gap ? *gap : -1.0)});
  }

  PlannerOutput out;
  out.plan = std::move(*plan);
  out.structural_signature = model->structural_signature();
  out.backend = std::string(kBackendName);
  out.solve_milliseconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count());
  out.objective = economic->objective;
  out.topology_build_count = cache_->topology_builds;
  out.warm_start = economic->warm_start;
  out.proven_gap = gap;
  return out;
}

// ---------------------------------------------------------------------------------------
// The solver thread and its request channel

namespace {

// The one-shot reply of a request. A reply dropped unanswered (the thread is gone) answers
// "parametric HiGHS worker stopped".
class ReplyOnce {
 public:
  explicit ReplyOnce(ParametricCbcPlanner::Reply reply) : reply_(std::move(reply)) {}
  ReplyOnce(ReplyOnce&& other) noexcept : reply_(std::move(other.reply_)) { other.reply_ = nullptr; }
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ~ReplyOnce() {
    if (reply_) send(std::unexpected(PlannerError::solver(std::string(kWorkerStopped))));
  }
  void send(PlanResult result) {
    auto reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply(std::move(result));
  }

 private:
  ParametricCbcPlanner::Reply reply_;
};

struct SolveRequest {
  PlanningSnapshot snapshot;
  std::chrono::nanoseconds budget;
  std::uint64_t revision = 0;
  ReplyOnce reply;
  quenvor_base::time::UtcTime now;
};

}  // namespace

struct ParametricCbcPlanner::Channel {
  quenvor_base::executor::SerialExecutor<ParametricSolver> solver;
};

ParametricCbcPlanner::ParametricCbcPlanner(std::shared_ptr<Channel> channel, std::chrono::nanoseconds budget)
    : channel_(std::move(channel)), budget_(budget) {}

std::expected<std::shared_ptr<ParametricCbcPlanner>, std::string> ParametricCbcPlanner::create(
    std::chrono::nanoseconds budget) {
  auto started = quenvor_base::executor::SerialExecutor<ParametricSolver>::start(
      ParametricSolver(), std::string(kThreadName));
  if (!started) return std::unexpected(std::string("failed to start parametric HiGHS worker"));
  auto channel = std::make_shared<Channel>(std::move(*started));
  return std::shared_ptr<ParametricCbcPlanner>(new ParametricCbcPlanner(std::move(channel), budget));
}

// Dropping the channel answers the queued requests and ends the solver thread.
ParametricCbcPlanner::~ParametricCbcPlanner() = default;

void ParametricCbcPlanner::submit(PlanningSnapshot snapshot, quenvor_base::time::UtcTime now, std::uint64_t revision,
                                    Reply reply) {
  ReplyOnce once(std::move(reply));
  if (budget_ <= std::chrono::nanoseconds::zero()) {
    once.send(std::unexpected(PlannerError::timeout()));
    return;
  }
  // A request dropped unanswered (its reply destroyed unsent) answers "worker stopped".
  channel_->solver.submit([request = SolveRequest{std::move(snapshot), budget_, revision, std::move(once), now}](
                              ParametricSolver& solver) mutable {
    PlanResult result;
    try {
      result = solver.solve_request(request.snapshot, request.now, request.revision, request.budget);
    } catch (const std::exception& e) {
      result = std::unexpected(PlannerError::solver(e.what()));
    }
    request.reply.send(std::move(result));
  });
}

boost::asio::awaitable<PlanResult> ParametricCbcPlanner::plan_at(PlanningSnapshot snapshot,
                                                                  quenvor_base::time::UtcTime now,
                                                                  std::uint64_t revision) {
  if (budget_ <= std::chrono::nanoseconds::zero()) co_return std::unexpected(PlannerError::timeout());
  auto start = [this, snap = std::move(snapshot), now, revision](Reply reply) mutable {
    submit(std::move(snap), now, revision, std::move(reply));
  };
  co_return co_await quenvor_base::executor::await_reply<PlanResult>(std::move(start));
}

}  // namespace quenvor_worker::planner::parametric
