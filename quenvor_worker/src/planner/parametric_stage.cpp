#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "parametric_detail.hpp"
#include "stage_schedules.hpp"

namespace quenvor_worker::planner::parametric {

using namespace schedules;
using detail::build_topology;
using detail::comfort_sum;
using detail::fix_schedules;
using detail::identity_holds;
using detail::row_set;
using detail::thermal_identity_holds;

namespace {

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

}  // namespace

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
    if (!(f.parameters[i].key == topo.parameters[i].first))
      return evict("canonical parameter handle identity/order mismatch");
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
    const bool follows_pv =
        spec.key.kind == VariableKind::FuturePvCurtailment || spec.key.kind == VariableKind::PvExport;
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
    if (auto r =
            milp.set_coefficient(static_cast<int>(t.row_position), static_cast<int>(t.variable_position), *coefficient);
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
  // A site without a thermal device is searched as CBC's own program searches its written
  // model: preprocessed, heuristics on, without the start from the on/off loads' planned runs,
  // on the numbers as written (from the last request's plan it is searched as before, see
  // below). Its preprocessing and heuristics find and prove most days at the root; the search
  // follows another path on a last binary digit, and on the written numbers it takes the
  // program's, so no day is slower than the program on it. The planner's own search from the
  // planned runs had a lower median under save money but days four times the program's, and
  // that start steered the preprocessed search away from the optimum on a flat day (measured
  // side by side). On heat-pump days the preprocessing crashed undoing itself at the clock.
  const bool program_search = !model.has_thermal_device();
  options.preprocess = program_search;
  options.as_written = program_search;
  if (auto r = milp.set_options(options); !r)
    return solver_error(fmt::format("HiGHS option time_limit: {}", r.error().to_string()));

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
      if (milp.set_options(quick) && milp.run() && milp.has_solution())
        found.assign(milp.values().begin(), milp.values().end());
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
  // The economic stage of a heat-pump site with on/off devices that must draw a required
  // energy: the search's own heuristics take most of its time to find good plans, so plan
  // those devices' runs at the relaxation's energy values and let the solver complete the rest.
  // The thermal devices' runs are planned at those values too: the schedules the limit below
  // is built from.
  const auto position = positions_of(f);
  std::optional<RelaxedPrices> relaxed;
  if (stage.stage == Stage::Economic) {
    const bool thermal = model.has_thermal_device();
    if (thermal) {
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
        schedule_limit(model, f, position, implied_specs, prices, limit_seconds, kCompletionNodes, plan)
            .value_or(kNone);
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
    options.as_written = false;
    if (auto r = milp.set_options(options); !r)
      return solver_error(fmt::format("HiGHS option time_limit: {}", r.error().to_string()));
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
  if (auto r = milp.set_options(options); !r)
    return solver_error(fmt::format("HiGHS option time_limit: {}", r.error().to_string()));
  // The comfort slack is never negative, so a start without any is optimal: no search. A
  // start within the search's gap of the limit from the schedules needs none either.
  const bool start_optimal =
      (stage.stage == Stage::Comfort && best_start && best_objective <= kComfortAbsoluteGap) || proven_by_schedules();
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

}  // namespace quenvor_worker::planner::parametric
