/*
 * Prices the electricity of a stage slot by slot, turns those prices into on/off schedules for the
 * thermal devices, and bounds the stage's cost from below. Prices come from a reference plan
 * (`energy_values`) or from the duals of the relaxation (`relaxed_prices`); `slot_costs` adds the
 * formulation's column costs before a scheduler runs per device. `schedule_limit` uses the same
 * draw prices to split the stage into device schedules and a smaller MILP. The `position` map must
 * be built by `positions_of` from the formulation passed with it, since plans and costs are
 * indexed through it. The schedule functions return an empty map on failure, which looks the same
 * as having no device to schedule.
 */
#include "stage_schedules.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quenvor_worker/solver/milp.hpp"

namespace quenvor_worker::planner::parametric::schedules {

using model::ConstraintKind;
using model::ParameterKey;
using model::VariableKind;

// All or nothing: one schedulable device without a schedule discards those already found, so a
// caller does not get a partial set. Devices that are not schedulable are skipped and do not cause
// a failure.
std::map<DeviceId, thermal_schedule::OnOff> heat_where_needed(const CanonicalModel& model) {
  std::map<DeviceId, thermal_schedule::OnOff> schedules;
  for (const auto& [id, d] : model.data().devices) {
    if (!thermal_schedule::schedulable(d)) continue;
    auto on = thermal_schedule::heat_where_needed(model.data(), d);
    if (!on) return {};
    schedules.emplace(id, std::move(*on));
  }
  return schedules;
}

// A key without a column costs 0, so callers can ask for columns the formulation may not contain.
// A found index is used unchecked.
double column_cost(const CanonicalFormulation& f, const std::map<VariableKey, std::size_t>& position,
                   const VariableKey& key) {
  const auto it = position.find(key);
  return it == position.end() ? 0.0 : f.variables[it->second].cost;
}

// The index is the place in `f.variables`, which is also the order of the plan values read through
// this map. Should a key repeat, `emplace` keeps its first index.
std::map<VariableKey, std::size_t> positions_of(const CanonicalFormulation& f) {
  std::map<VariableKey, std::size_t> position;
  for (std::size_t i = 0; i < f.variables.size(); ++i) position.emplace(f.variables[i].key, i);
  return position;
}

// `energy_value` must hold at least `slots` entries. It is added to the power column's own cost: a
// column cost of 0.5 and an energy value of 3 give 3.5 per kW. The on, startup and shutdown costs
// are plain column costs.
thermal_schedule::SlotCosts slot_costs(const CanonicalFormulation& f,
                                       const std::map<VariableKey, std::size_t>& position, const DeviceId& id,
                                       std::uint64_t slots, const std::vector<double>& energy_value) {
  auto cost = [&](const VariableKey& key) { return column_cost(f, position, key); };
  thermal_schedule::SlotCosts costs;
  for (std::uint64_t k = 0; k < slots; ++k) {
    costs.per_kw.push_back(cost(VariableKey::of(VariableKind::DevicePower, id, k)) + energy_value[k]);
    costs.on.push_back(cost(VariableKey::of(VariableKind::DeviceOn, id, k)));
    costs.startup.push_back(cost(VariableKey::of(VariableKind::DeviceStartup, id, k)));
    costs.shutdown.push_back(cost(VariableKey::of(VariableKind::DeviceShutdown, id, k)));
  }
  return costs;
}

// Values one more kW of draw in each slot by the flow that would give way to it in `reference`. A
// column that is missing, or lies beyond the end of `reference`, counts as no flow.
std::vector<double> energy_values(const CanonicalModel& model, const CanonicalFormulation& f,
                                  const std::map<VariableKey, std::size_t>& position,
                                  std::span<const double> reference) {
  auto cost = [&](const VariableKey& key) { return column_cost(f, position, key); };
  auto value = [&](const VariableKey& key) {
    const auto it = position.find(key);
    return it == position.end() || it->second >= reference.size() ? 0.0 : reference[it->second];
  };
  // Keeps rounding residue in a solver's values from choosing the case: an import of 1e-7 is
  // treated as none.
  constexpr double kFlowing = 1e-6;  // kW
  std::vector<double> values(model.data().slots);
  for (std::uint64_t k = 0; k < values.size(); ++k) {
    const auto import = VariableKey::site(VariableKind::GridImport, k);
    const auto curtailment = VariableKey::site(VariableKind::FuturePvCurtailment, k);
    const auto exported = VariableKey::site(VariableKind::GridExport, k);
    // The order matters when several flows are present. Import comes first; curtailment comes
    // before export because extra draw can use curtailed power without giving up any export.
    // Export income is a negative cost, so a column cost of -2 makes the draw worth 2.
    if (value(import) > kFlowing) {
      values[k] = cost(import);
    } else if (value(curtailment) > kFlowing) {
      values[k] = -cost(curtailment);
    } else if (value(exported) > kFlowing) {
      values[k] = -cost(exported);
    } else {
      // With no flow in the slot, the next kW is priced as if it were imported.
      values[k] = cost(import);
    }
  }
  return values;
}

// Gives every schedulable device the same price per slot; the overload taking `DrawPrices` checks
// the length and does the scheduling.
std::map<DeviceId, thermal_schedule::OnOff> cheapest_in_band(const CanonicalModel& model, const CanonicalFormulation& f,
                                                             const std::map<VariableKey, std::size_t>& position,
                                                             const std::vector<double>& values) {
  DrawPrices draw;
  for (const auto& [id, d] : model.data().devices) {
    if (thermal_schedule::schedulable(d)) draw.emplace(id, values);
  }
  return cheapest_in_band(model, f, position, draw);
}

// Stricter than the schedule functions: a single thermal device that is not schedulable empties
// the result, because the split needs a schedule for each of them. The pointers refer to the
// model's own devices, so the map must not outlive the model.
std::map<DeviceId, const model::SolverDeviceData*> scheduled_devices(const CanonicalModel& model) {
  std::map<DeviceId, const model::SolverDeviceData*> scheduled;
  for (const auto& [id, d] : model.data().devices) {
    if (!d.thermal) continue;
    if (!thermal_schedule::schedulable(d)) return {};
    scheduled.emplace(id, &d);
  }
  return scheduled;
}

// Tells whether a row stays in the rest once the scheduled devices are taken out. A row keyed to a
// scheduled device stays only if that device appears in it through its power alone: an upper limit
// on power stays, while a row joining temperature and startup goes. A parameter term also removes
// such a row. Leaving rows out can only lower the rest's minimum, so the bound stays valid.
bool rest_row(const model::RowSpec& row, const std::map<DeviceId, const model::SolverDeviceData*>& scheduled) {
  if (row.key.kind == ConstraintKind::ComfortLexicographicLimit) return false;
  if (!scheduled.contains(row.key.device)) return true;
  return std::all_of(row.terms.begin(), row.terms.end(), [&](const model::LinearTerm& term) {
    const auto* vk = std::get_if<VariableKey>(&term.target);
    return vk && (!scheduled.contains(vk->device) || vk->kind == VariableKind::DevicePower);
  });
}

std::map<DeviceId, thermal_schedule::OnOff> cheapest_in_band(const CanonicalModel& model, const CanonicalFormulation& f,
                                                             const std::map<VariableKey, std::size_t>& position,
                                                             const DrawPrices& draw) {
  const auto& data = model.data();
  std::map<DeviceId, thermal_schedule::OnOff> schedules;
  for (const auto& [id, d] : data.devices) {
    if (!thermal_schedule::schedulable(d)) continue;
    const auto it = draw.find(id);
    // The length is checked here because `slot_costs` indexes the prices without a check.
    if (it == draw.end() || it->second.size() != data.slots) return {};
    auto on = thermal_schedule::cheapest_in_band(data, d, slot_costs(f, position, id, data.slots, it->second));
    if (!on) return {};
    schedules.emplace(id, std::move(*on));
  }
  return schedules;
}

// Derives a draw price per scheduled device and slot from the relaxation's duals. `rows` must run
// parallel to `f.rows` and carry the handles into `row_duals`; `implied` must run parallel to
// `run_row_duals`. Any mismatch returns nothing.
std::optional<RelaxedPrices> relaxed_prices(const CanonicalModel& model, const CanonicalFormulation& f,
                                            const std::vector<model::RowSpec>& implied,
                                            const std::vector<std::pair<ConstraintKey, int>>& rows,
                                            const solver::Milp& milp) {
  auto relaxation = milp.relaxation();
  if (!relaxation) return std::nullopt;
  RelaxedPrices prices;
  const std::uint64_t n = model.data().slots;
  prices.balance_dual.assign(n, 0.0);
  const auto scheduled = scheduled_devices(model);
  for (const auto& [id, d] : scheduled) prices.draw.emplace(id, std::vector<double>(n, 0.0));
  // Adds up -dual × coefficient over the rows that hold a device's power. With a coefficient of -1
  // in a balance row and a dual of 3, the draw price rises by 3. Rows outside the rest are
  // skipped, since `schedule_limit` leaves them to the device's own schedule and must not price
  // them as well.
  auto charge = [&](const model::RowSpec& row, double dual) {
    if (!rest_row(row, scheduled)) return;
    for (const auto& term : row.terms) {
      const auto* vk = std::get_if<VariableKey>(&term.target);
      if (!vk || vk->kind != VariableKind::DevicePower || vk->index >= n) continue;
      if (const auto it = prices.draw.find(vk->device); it != prices.draw.end())
        it->second[vk->index] -= dual * term.coefficient;
    }
  };
  if (rows.size() != f.rows.size() || implied.size() != relaxation->run_row_duals.size()) return std::nullopt;
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    const auto& [key, handle] = rows[i];
    // Comparing keys catches rows listed in another order, which would otherwise charge a dual to
    // the wrong device or slot.
    if (!(key == f.rows[i].key) || handle < 0 || static_cast<std::size_t>(handle) >= relaxation->row_duals.size()) {
      return std::nullopt;
    }
    const double dual = relaxation->row_duals[static_cast<std::size_t>(handle)];
    // Kept with the raw sign of the dual, whereas `draw` already has the coefficients multiplied
    // in.
    if (key.kind == ConstraintKind::PowerBalance && key.slot < n) prices.balance_dual[key.slot] = dual;
    charge(f.rows[i], dual);
  }
  for (std::size_t i = 0; i < implied.size(); ++i) charge(implied[i], relaxation->run_row_duals[i]);
  prices.values = std::move(relaxation->values);
  prices.objective = relaxation->objective;
  return prices;
}

// Reads the on/off runs out of a plan. A missing on column or a plan that is too short discards
// the runs of every device.
std::map<DeviceId, thermal_schedule::OnOff> thermal_runs(const CanonicalModel& model,
                                                         const std::map<VariableKey, std::size_t>& position,
                                                         std::span<const double> plan) {
  std::map<DeviceId, thermal_schedule::OnOff> runs;
  for (const auto& [id, d] : model.data().devices) {
    if (!thermal_schedule::schedulable(d)) continue;
    thermal_schedule::OnOff on(model.data().slots, false);
    for (std::uint64_t k = 0; k < on.size(); ++k) {
      const auto it = position.find(VariableKey::of(VariableKind::DeviceOn, id, k));
      if (it == position.end() || it->second >= plan.size()) return {};
      // Solver values for on/off columns are only nearly whole: 0.9999997 reads as on and 3e-9 as
      // off.
      on[k] = plan[it->second] > 0.5;
    }
    runs.emplace(id, std::move(on));
  }
  return runs;
}

// Prices energy by the balance duals alone, unlike `cheapest_in_band`, which takes a price per
// device. `relaxed` must belong to the same model, as its duals are indexed by slot.
std::map<DeviceId, thermal_schedule::OnOff> cheapest_with_energy(const CanonicalModel& model,
                                                                 const CanonicalFormulation& f,
                                                                 const std::map<VariableKey, std::size_t>& position,
                                                                 const RelaxedPrices& relaxed) {
  const auto& data = model.data();
  const auto& balance_dual = relaxed.balance_dual;
  auto relaxed_value = [&](const VariableKey& key) {
    const auto it = position.find(key);
    return it == position.end() || it->second >= relaxed.values.size() ? 0.0 : relaxed.values[it->second];
  };
  // Far below any price difference that matters (CZK per slot).
  constexpr double kTieBreak = 1e-5;
  std::map<DeviceId, thermal_schedule::OnOff> schedules;
  for (const auto& [id, d] : data.devices) {
    if (!thermal_schedule::energy_schedulable(data, d)) continue;
    // The power column enters the balance row with -1: its reduced cost there is cost + dual.
    auto costs = slot_costs(f, position, id, data.slots, balance_dual);
    for (std::uint64_t k = 0; k < data.slots; ++k) {
      // Among schedules of equal cost this favours slots the relaxation has on: a relaxed value of
      // 0.8 lowers the slot's cost by 8e-6.
      costs.on[k] -= kTieBreak * relaxed_value(VariableKey::of(VariableKind::DeviceOn, id, k));
    }
    auto on = thermal_schedule::cheapest_with_energy(data, d, costs);
    if (!on) return {};
    schedules.emplace(id, std::move(*on));
  }
  return schedules;
}

// Lower bound on the stage's cost by pricing the draw on both sides. A device drawing 2 kW at
// price 3 pays 6 in its own schedule and earns 6 in the rest, so the price cancels for a real
// plan, and the two separate minima cannot add up to more than the joint one. Other prices change
// how tight the bound is, not whether it holds.
std::optional<double> schedule_limit(const CanonicalModel& model, const CanonicalFormulation& f,
                                     const std::map<VariableKey, std::size_t>& position,
                                     const std::vector<model::RowSpec>& implied, const DrawPrices& draw, double seconds,
                                     std::int64_t nodes, std::span<const double> plan) {
  const auto& data = model.data();
  // Written as a negation so that a NaN time limit is refused too.
  if (!f.stage.comfort_limit || !(seconds > 0.0)) return std::nullopt;
  const auto scheduled = scheduled_devices(model);
  if (scheduled.empty()) return std::nullopt;
  for (const auto& [id, d] : scheduled) {
    if (!draw.contains(id) || draw.at(id).size() != data.slots) return std::nullopt;
  }
  // A plan's comfort slack is at most the limit in total, so each boundary keeps the band
  // widened by it; the margin covers the checks' tolerance.
  const double widened = *f.stage.comfort_limit + 1e-4;
  double limit = 0.0;
  for (const auto& [id, d] : scheduled) {
    // The comfort slack's cost is left out: it is not negative.
    const auto part = thermal_schedule::cheapest_in_band_limit(
        data, *d, slot_costs(f, position, id, data.slots, draw.at(id)), widened);
    if (!part) return std::nullopt;
    limit += *part;
  }
  // The rest: every column but the scheduled devices' own, whose power columns stay as the
  // draw the balance rows see.
  solver::Milp rest;
  std::map<VariableKey, int> column;
  std::map<ParameterKey, int> parameter;
  // A plan is usable as a start only if it holds the variables followed by the parameters. `start`
  // must grow in the same order as the columns of `rest`, so columns left out are skipped in both.
  const bool started = plan.size() == f.variables.size() + f.parameters.size();
  std::vector<double> start;
  for (std::size_t i = 0; i < f.variables.size(); ++i) {
    const auto& v = f.variables[i];
    quenvor_base::Result<int> c;
    if (scheduled.contains(v.key.device)) {
      if (v.key.kind != VariableKind::DevicePower) continue;
      // The power column's own cost is already in the device's part through `slot_costs`, so only
      // the negated price appears here. The column is continuous from 0 to rated power, which
      // admits every on/off draw.
      c = rest.add_column(-draw.at(v.key.device)[v.key.index], 0.0, scheduled.at(v.key.device)->rated_power_kw, false);
    } else {
      c = rest.add_column(v.cost, v.lower, v.upper, v.integer);
    }
    if (!c) return std::nullopt;
    column.emplace(v.key, *c);
    if (started) start.push_back(plan[i]);
  }
  for (const auto& p : f.parameters) {
    // Equal bounds fix the parameter at its value, so rows can refer to it as an ordinary column.
    auto c = rest.add_column(0.0, p.value, p.value, false);
    if (!c) return std::nullopt;
    parameter.emplace(p.key, *c);
    if (started) start.push_back(p.value);
  }
  // Returns true for a row that is deliberately left out; false means the rest could not be built
  // and the bound is given up.
  auto add = [&](const model::RowSpec& row) {
    if (!rest_row(row, scheduled)) return true;
    std::vector<int> columns;
    std::vector<double> values;
    for (const auto& term : row.terms) {
      if (const auto* vk = std::get_if<VariableKey>(&term.target)) {
        const auto it = column.find(*vk);
        // Reached when a kept row names a column that was left out, such as a scheduled device's
        // temperature.
        if (it == column.end()) return false;
        columns.push_back(it->second);
      } else {
        const auto it = parameter.find(std::get<ParameterKey>(term.target));
        if (it == parameter.end()) return false;
        columns.push_back(it->second);
      }
      values.push_back(term.coefficient);
    }
    return rest.add_row(columns, values, row.lower, row.upper).has_value();
  };
  for (const auto& row : f.rows) {
    if (!add(row)) return std::nullopt;
  }
  for (const auto& row : implied) {
    if (!add(row)) return std::nullopt;
  }
  solver::Options options;
  options.time_limit_seconds = seconds;
  // Its bound at a node limit is as valid, and the same on any machine.
  options.node_limit = nodes;
  // A start the rest refuses only leaves its search without one.
  if (started) (void)rest.set_start(start);
  if (!rest.set_options(options) || !rest.run()) return std::nullopt;
  // A search stopped before it has proved anything may have an infinite bound, which would be no
  // use to the caller.
  if (!std::isfinite(rest.best_bound())) return std::nullopt;
  // Uses the proved bound and not the best plan found, since the search may stop early. With 12
  // from the devices, a best plan of 30 and a bound of 28, the result is 40, not 42.
  return limit + rest.best_bound();
}

// True when each thermal device, taken by itself, has a schedule that keeps its band. A model
// without thermal devices gives false.
bool band_keepable(const CanonicalModel& model) {
  const auto& data = model.data();
  bool any = false;
  for (const auto& [id, d] : data.devices) {
    if (!d.thermal) continue;
    if (!thermal_schedule::schedulable(d)) return false;
    const std::vector<double> zero(data.slots, 0.0);
    // With zero costs all schedules cost the same, so the call only tests whether one exists.
    const thermal_schedule::SlotCosts costs{zero, zero, zero, zero};
    if (!thermal_schedule::cheapest_in_band(data, d, costs)) return false;
    any = true;
  }
  return any;
}

}  // namespace quenvor_worker::planner::parametric::schedules
