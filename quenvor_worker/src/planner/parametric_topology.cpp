/*
 * Turns a canonical formulation into a HiGHS model together with the bookkeeping that links each
 * key to its column or row. build_topology produces both, and the two identity checks confirm that
 * a topology still lines up with a formulation position by position. The remaining helpers use the
 * same keys to sum comfort values from a solution and to turn device schedules into column values.
 */
#include <map>
#include <string>

#include "parametric_detail.hpp"

namespace quenvor_worker::planner::parametric {

// ---------------------------------------------------------------------------------------
// Stage models

namespace detail {

// Adds variables first, then parameters, then rows, and this order matters: identity_holds expects
// variable i at column i and parameter i at column n + i. With 3 variables and 2 parameters, the
// variables take columns 0 to 2 and the parameters 3 and 4. The first failure returns an error and
// the partly built model is discarded.
std::expected<StageTopology, PlannerError> build_topology(const CanonicalModel& model, const CanonicalFormulation& f,
                                                          Stage stage) {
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
    // A parameter is a zero-cost column whose two bounds both equal its value, so it enters the
    // rows like a variable but the solver cannot move it.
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
      // A term whose key has no column fails the whole build; skipping it would silently change
      // the constraint.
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
      // A constant source gets no coefficient entry. The row itself is already recorded above, so
      // continuing here loses nothing else.
      if (dit->second.thermal->source.kind == quenvor_types::thermal::ThermalSourceKind::Constant) continue;
      const auto key = VariableKey::of(VariableKind::DevicePower, row.key.device, row.key.slot);
      const auto cit = variable_column.find(key);
      if (cit == variable_column.end()) return solver_error("thermal coefficient column identity/order mismatch");
      // The column number doubles as the position in topo.variables, which holds because variables
      // are added first; thermal_identity_holds checks it again.
      topo.thermal_coefficients.push_back(
          {key, row.key, r, static_cast<std::size_t>(cit->second), cit->second, *handle});
    }
  }
  topo.model = std::move(milp);
  return topo;
}

// The handle bookkeeping of `topo` describes `f` exactly.
bool identity_holds(const StageTopology& topo, const CanonicalFormulation& f, const CanonicalModel& model,
                    Stage stage) {
  const std::size_t n = f.variables.size();
  const std::size_t p = f.parameters.size();
  const std::size_t m = f.rows.size();
  // row_handles repeats the handles stored in rows, so both lists must agree in length and order.
  if (topo.row_handles.size() != topo.rows.size()) return false;
  for (std::size_t i = 0; i < topo.rows.size(); ++i) {
    if (topo.row_handles[i] != topo.rows[i].second) return false;
  }
  if (topo.stage != stage || topo.signature != model.structural_signature()) return false;
  // Comparing the sizes first keeps the indexing in the loops below within range.
  if (topo.variables.size() != n || topo.rows.size() != m || topo.parameters.size() != p) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(topo.variables[i].first == f.variables[i].key) || topo.variables[i].second != static_cast<int>(i))
      return false;
  }
  // Rows are matched by key and position only; unlike columns, their handles are not compared with
  // the index.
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

// Checks that each thermal entry still points at the row and variable it was recorded for, by key
// and by handle. Positions are range-checked before they are used as indexes, and an empty list
// passes.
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
  // Negative zero is the exact identity of floating-point addition: -0.0 + -0.0 stays -0.0, while
  // 0.0 + -0.0 gives 0.0. With no comfort keys the result is therefore -0.0, which compares equal
  // to zero.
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
    // Throws std::out_of_range if a schedule names a device the model does not have.
    const auto& d = model.data().devices.at(id);
    bool before = d.initially_on;
    for (std::uint64_t k = 0; k < on.size(); ++k) {
      auto fix = [&](VariableKind kind, double value) {
        const auto it = topo.column_of.find(VariableKey::of(kind, id, k));
        // A kind without a column for this device and slot is skipped, so the result may hold
        // fewer than four entries per slot.
        if (it != topo.column_of.end()) fixed.emplace_back(it->second, value);
      };
      fix(VariableKind::DeviceOn, on[k] ? 1.0 : 0.0);
      fix(VariableKind::DevicePower, on[k] ? d.rated_power_kw : 0.0);
      // Start and stop are derived from the change against the previous slot, with initially_on
      // standing before slot 0. For a device initially off with schedule 0, 1, 1, 0, the starts
      // are 0, 1, 0, 0 and the stops 0, 0, 0, 1.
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

}  // namespace detail

}  // namespace quenvor_worker::planner::parametric
