/*
 * Checks a solver's numbers against the planning model and turns them into an advisory plan. A
 * solution arrives as a bare list of doubles in the order of the model's variables; it is keyed by
 * variable, tested against each bound and canonical row, then sorted by variable kind into float
 * series. The last step scales those series to watts, derives commands, flows, modes and cost
 * parts, and has the finished plan validated against its snapshot. Bad numbers come back as
 * errors, while a key that should exist but does not is treated as a programming error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model_detail.hpp"

namespace quenvor_worker::planner::model {

// ---------------------------------------------------------------------------------------
// Solution checks

std::expected<OrderedSolutionView, PlannerError> OrderedSolutionView::create(const CanonicalModel& model,
                                                                             const StageDescription& stage,
                                                                             std::span<const double> values) {
  // The position is the only link between a value and its variable, so the sizes must agree before
  // anything is paired.
  const auto& vars = model.variables();
  if (values.size() != vars.size()) {
    return invalid_solution(
        fmt::format("ordered solution dimension {} did not match canonical dimension {}", values.size(), vars.size()));
  }
  // Rejected first, so that the sums and tolerance tests that follow start from finite numbers.
  if (!std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); })) {
    return invalid_solution("ordered solution contained a non-finite value");
  }
  OrderedSolutionView view(model, stage);
  // The end hint makes insertion cheap when the variables come in key order; any other order gives
  // the same map, only more slowly.
  for (std::size_t i = 0; i < vars.size(); ++i) view.values_.emplace_hint(view.values_.end(), vars[i], values[i]);
  return view;
}

std::expected<void, PlannerError> OrderedSolutionView::validate_variables_with(
    std::span<const VariableSpec> specs) const {
  for (const auto& spec : specs) {
    const auto it = values_.find(spec.key);
    // A missing key means that the specs and the model disagree, which no solver result can cause.
    // The next line dereferences the iterator, so this call must not return.
    if (it == values_.end()) programming_error(spec.key.debug_string());
    const double x = it->second;
    if (!meets_lower(x, spec.lower) || !meets_upper(x, spec.upper)) {
      return invalid_solution(fmt::format("variable bound violated for {}", spec.key.debug_string()));
    }
    if (spec.integer) {
      // Integer variables here are binaries. The range test is needed because 2.0 is integral too:
      // its upper limit is 1 + (2e-6 + 1e-6), so it fails. Near 0 and 1 the rounding test is the
      // tighter one: 1.0000015 is within the range limit of about 1.000002 but lies 1.5e-6 from 1
      // and is refused.
      const bool in_range = x >= 0.0 - (1e-6 * std::max(std::fabs(x), 0.0) + 1e-6) &&
                            x <= 1.0 + (1e-6 * std::max(std::fabs(x), 1.0) + 1e-6);
      if (!in_range || std::fabs(x - std::round(x)) > 1e-6) {
        return invalid_solution(fmt::format("binary variable was not integral for {}", spec.key.debug_string()));
      }
    }
  }
  return {};
}

std::expected<void, PlannerError> OrderedSolutionView::validate_row_with(
    const std::map<ParameterKey, double>& parameters, const RowSpec& row) const {
  // Negative zero is the neutral start of a floating-point sum: it keeps the sign of a -0.0 term.
  // A row without terms gets -0.0, which compares equal to 0.
  double activity = -0.0;
  for (const auto& term : row.terms) {
    double value = 0.0;
    // A term multiplies either a variable, read from the solution, or a parameter, read from this
    // request's data. Both count towards the same activity.
    if (const auto* vk = std::get_if<VariableKey>(&term.target)) {
      const auto it = values_.find(*vk);
      if (it == values_.end()) programming_error(vk->debug_string());
      value = it->second;
    } else {
      const auto& pk = std::get<ParameterKey>(term.target);
      const auto it = parameters.find(pk);
      if (it == parameters.end()) programming_error(pk.debug_string());
      value = it->second;
    }
    activity += term.coefficient * value;
  }
  if (!meets_lower(activity, row.lower) || !meets_upper(activity, row.upper)) {
    return invalid_solution(fmt::format("canonical constraint {} was violated", row.key.debug_string()));
  }
  return {};
}

// Rebuilds the stage's formulation and stops at the first bound or row that fails. The values hold
// variables only; parameter values come from the formulation, so a row is judged on the request's
// data and not on what the solver held in its parameter columns.
std::expected<void, PlannerError> CanonicalModel::validate_ordered_solution(const StageDescription& stage,
                                                                            std::span<const double> values) const {
  auto view = OrderedSolutionView::create(*this, stage, values);
  if (!view) return std::unexpected(std::move(view.error()));
  // The canonical rows decide; the valid inequalities follow from them.
  auto f = formulation(stage, RowSet::Canonical);
  if (!f) return invalid_solution(fmt::format("invalid formulation context: {}", f.error().to_string()));
  if (auto r = view->validate_variables_with(f->variables); !r) return r;
  std::map<ParameterKey, double> parameters;
  for (const auto& p : f->parameters) parameters.emplace(p.key, p.value);
  for (const auto& row : f->rows) {
    if (auto r = view->validate_row_with(parameters, row); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Extraction and plan

std::expected<RawSolution, PlannerError> RawSolution::from_ordered_values(const CanonicalModel& model,
                                                                          const StageDescription& stage,
                                                                          std::span<const double> values,
                                                                          double objective) {
  // Also establishes that there is one value per variable, which the indexed loop below relies on.
  if (auto r = model.validate_ordered_solution(stage, values); !r) return std::unexpected(std::move(r.error()));
  if (!std::isfinite(objective)) return invalid_solution("solver extraction contained a non-finite objective");
  RawSolution raw;
  // Finiteness is tested again after narrowing: a double such as 1e39 is finite but beyond the
  // float range of about 3.4e38.
  bool finite = true;
  const auto& vars = model.variables();
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const float x = static_cast<float>(values[i]);
    const auto& key = vars[i];
    std::vector<float>* list = nullptr;
    // Values are appended in model order, so each series keeps the order its variables have there.
    // The per-device maps create their entry at the first value, so a device without variables of
    // a kind has no entry for it.
    switch (key.kind) {
      case VariableKind::GridImport: list = &raw.grid_import_kw; break;
      case VariableKind::GridExport: list = &raw.grid_export_kw; break;
      case VariableKind::FuturePvCurtailment: list = &raw.pv_curtailment_kw; break;
      case VariableKind::BatteryCharge: list = &raw.battery_charge_kw; break;
      case VariableKind::BatteryDischarge: list = &raw.battery_discharge_kw; break;
      case VariableKind::BatterySoc: list = &raw.battery_soc_kwh; break;
      case VariableKind::DevicePower: list = &raw.device_power_kw[key.device]; break;
      case VariableKind::Temperature: list = &raw.temperature_celsius[key.device]; break;
      case VariableKind::DeviceStartup: list = &raw.device_startups[key.device]; break;
      case VariableKind::ComfortBelow: list = &raw.comfort_below[key.device]; break;
      case VariableKind::ComfortAbove: list = &raw.comfort_above[key.device]; break;
      // Other kinds, such as PvExport, take part in the checks above but are not carried into the
      // plan.
      default: break;
    }
    if (list) {
      finite = finite && std::isfinite(x);
      list->push_back(x);
    }
  }
  raw.objective = static_cast<float>(objective);
  if (!finite || !std::isfinite(raw.objective))
    return invalid_solution("solver extraction contained non-finite values");
  return raw;
}

namespace {

// Adds in single precision from left to right; an empty list gives -0.0, which acts as zero in the
// products below.
float sum(const std::vector<float>& values) {
  float s = -0.0f;
  for (float v : values) s += v;
  return s;
}

}  // namespace

// Device series come first because the site loop adds them up slot by slot. Input that cannot be
// planned gives invalid_input; a finished plan that fails its own validation gives
// invalid_solution.
std::expected<AdvisoryPlan, PlannerError> RawSolution::into_plan(const PlanningSnapshot& snapshot,
                                                                 quenvor_base::time::UtcTime now,
                                                                 std::uint64_t revision,
                                                                 std::string_view source) const {
  const std::uint64_t n = snapshot.horizon.slots;
  AdvisoryPlan plan;

  // Device powers and commands.
  for (const auto& [id, powers_kw] : device_power_kw) {
    const auto it = snapshot.devices.find(id);
    if (it == snapshot.devices.end()) programming_error(id.debug_string());
    // A switchable device gets on/off commands, any other a power in whole watts.
    const bool on_off = has_capability(it->second, DeviceCapability::OnOff);
    std::vector<float> watts;
    std::vector<LoadCommand> commands;
    watts.reserve(powers_kw.size());
    commands.reserve(powers_kw.size());
    for (float kw : powers_kw) {
      const float w = kw * 1000.0f;
      watts.push_back(w);
      if (on_off) {
        // Half a watt separates running from solver noise: 0.0004 kW is 0.4 W and stays off,
        // 0.0006 kW switches on.
        commands.push_back(w > 0.5f ? LoadCommand::on() : LoadCommand::off());
      } else {
        const float rounded = std::round(std::max(w, 0.0f));
        // 4294967295 has no exact float, so the test uses 2^32, the next value that has.
        // Converting a float that large to 32 bits would be undefined, hence the cap. In the usual
        // case 1.2346 kW gives 1234.6 W and a command of 1235.
        const std::uint32_t whole = rounded >= 4294967296.0f ? 4294967295u : static_cast<std::uint32_t>(rounded);
        commands.push_back(LoadCommand::power_watts(whole));
      }
    }
    // The plan keeps the unrounded watts beside the commands, and the balance below uses these.
    plan.device_power_watts.emplace(id, std::move(watts));
    plan.device_commands.emplace(id, std::move(commands));
  }

  // Site flows and modes.
  const auto at = [](const std::vector<float>& v, std::uint64_t i) { return i < v.size() ? v[i] : 0.0f; };
  for (std::uint64_t i = 0; i < n; ++i) {
    const float import = grid_import_kw.at(i) * 1000.0f;
    const float exported = grid_export_kw.at(i) * 1000.0f;
    const float charge = at(battery_charge_kw, i) * 1000.0f;
    const float discharge = at(battery_discharge_kw, i) * 1000.0f;
    const float load = snapshot.load_forecast_watts.at(i);
    const float pv = snapshot.pv_forecast_watts.at(i);
    // The curtailment column is bounded by the forecast in kW; narrowing and scaling back to W
    // can land a hair above the forecast (or below zero), so hold it to [0, pv].
    const float curtailed = std::clamp(at(pv_curtailment_kw, i) * 1000.0f, 0.0f, pv);
    float flexible = -0.0f;
    for (const auto& [id, watts] : plan.device_power_watts) flexible += watts.at(i);

    planning::AdvisorySiteFlow flow;
    float soc = 0.0f;
    if (snapshot.battery) {
      // Entry i + 1 is the charge after slot i, so the series needs n + 1 entries. With 10 kWh of
      // capacity, 5 kWh reads as 50 %.
      soc = battery_soc_kwh.at(i + 1) / snapshot.battery->capacity_kwh * 100.0f;
      flow.battery_soc_pct = soc;
    }
    // The reported flows are cut at zero, since the solver's tolerance lets a value fall slightly
    // below it.
    flow.grid_import_watts = std::max(import, 0.0f);
    flow.grid_export_watts = std::max(exported, 0.0f);
    flow.battery_charge_watts = std::max(charge, 0.0f);
    flow.battery_discharge_watts = std::max(discharge, 0.0f);
    flow.base_load_watts = load;
    flow.pv_used_watts = pv - curtailed;
    flow.flexible_load_watts = flexible;
    // Sources minus uses, from the values before the cut at zero, so the residual shows the
    // solver's own error. For example 500 W import + 1000 W PV - 900 W load - 100 W export - 300 W
    // charge - 200 W flexible load leaves 0.
    flow.balance_residual_watts = import + (pv - curtailed) + discharge - load - exported - charge - flexible;
    flow.future_pv_curtailment_watts = curtailed;
    plan.site_flows.push_back(flow);

    // Charging is tested before discharging and wins if both exceed half a watt. The forced modes
    // carry the charge level reached at the slot's end as their target.
    if (!snapshot.battery) {
      plan.system_modes.push_back(OperationMode::self_use());
    } else if (charge > 0.5f) {
      plan.system_modes.push_back(OperationMode::force_charge(std::clamp(soc, 0.0f, 100.0f)));
    } else if (discharge > 0.5f) {
      // A battery emptied to a 0 % floor can read a hair below it.
      plan.system_modes.push_back(OperationMode::force_discharge(std::clamp(soc, 0.0f, 100.0f)));
    } else {
      plan.system_modes.push_back(OperationMode::self_use());
    }
  }

  // Objective breakdown.
  const auto w64 = ObjectiveWeights::for_snapshot(snapshot);
  // Weights are narrowed one by one before use, so the breakdown is computed in float throughout.
  const auto f = [](double x) { return static_cast<float>(x); };
  // Hours per slot, which turns kW into kWh: 2 kW over a 15-minute slot is 2 * 0.25 = 0.5 kWh, and
  // at 3 CZK/kWh with weight 1 costs 1.5 CZK.
  const float u = static_cast<float>(snapshot.horizon.slot_minutes) / 60.0f;
  auto exports = snapshot.prices.export_tariffs(n);
  if (!exports) return invalid_input(exports.error().to_string());
  auto& o = plan.objective;
  {
    float s = -0.0f;
    const auto& prices = snapshot.prices.import_czk_per_kwh;
    for (std::size_t i = 0; i < std::min(grid_import_kw.size(), prices.size()); ++i) {
      s += grid_import_kw[i] * prices[i] * u * f(w64.import_weight);
    }
    o.import_cost_czk = s;
  }
  {
    float s = -0.0f;
    for (std::size_t i = 0; i < std::min(grid_export_kw.size(), exports->size()); ++i) {
      s += grid_export_kw[i] * (*exports)[i] * u * f(w64.export_weight);
    }
    // Stored with the sign of the tariff, not negated as a cost.
    o.export_revenue_czk = s;
  }
  // Energy is counted on the way in and on the way out: 10 kWh charged and 9 kWh discharged wear
  // the battery by 19 kWh.
  o.battery_wear_czk = snapshot.battery ? (f(w64.throughput_cost) + snapshot.battery->wear_cost * f(w64.wear_weight)) *
                                              ((sum(battery_charge_kw) + sum(battery_discharge_kw)) * u)
                                        : 0.0f;
  {
    float s = -0.0f;
    for (const auto& [id, starts] : device_startups) {
      const auto it = snapshot.devices.find(id);
      if (it == snapshot.devices.end()) programming_error(id.debug_string());
      s += sum(starts) * it->second.startup_penalty_czk * f(w64.startup_weight);
    }
    o.startup_cost_czk = s;
  }
  {
    float s = -0.0f;
    // The slacks are summed as they are, without the slot length, unlike the energy terms.
    for (const auto& [id, values] : comfort_below)
      for (float x : values) s += x;
    for (const auto& [id, values] : comfort_above)
      for (float x : values) s += x;
    o.comfort_penalty_czk = s * f(w64.comfort_weight);
  }
  o.self_use_penalty_czk = f(w64.self_use_penalty) * (sum(grid_export_kw) * u);
  o.pv_curtailment_penalty_czk = f(w64.curtailment_cost) * (sum(pv_curtailment_kw) * u);
  // Only the charge left at the end of the horizon is valued.
  o.reserve_value_czk = (battery_soc_kwh.empty() ? 0.0f : battery_soc_kwh.back()) * f(w64.reserve_value);
  // The solver's own objective, not the sum of the parts above, so the two can differ by rounding.
  o.total_czk = objective;

  // Validity window; a horizon past the representable range of instants is refused too.
  std::int64_t minutes = 0;
  // The slot count is capped so that the cast stays in range; the second test then refuses any
  // count that the cap altered.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)),
                             static_cast<std::int64_t>(snapshot.horizon.slot_minutes), &minutes) ||
      n > static_cast<std::uint64_t>(INT64_MAX)) {
    return invalid_input("planning horizon lifetime overflows");
  }
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
  const std::int64_t now_ns = now.time_since_epoch().count();
  std::int64_t span_ns = 0;
  std::int64_t end_ns = 0;
  // The end is computed only if the span fits. A day of 96 slots of 15 minutes is 1440 minutes or
  // 8.64e13 ns, while 64-bit nanoseconds reach about 292 years.
  if (__builtin_mul_overflow(minutes, kNanosPerMinute, &span_ns) || __builtin_add_overflow(now_ns, span_ns, &end_ns)) {
    return invalid_input("planning horizon lifetime overflows");
  }
  plan.created_at = now;
  plan.expires_at = quenvor_base::time::UtcTime(nanoseconds(end_ns));

  plan.profile_sha256 = snapshot.profile_sha256;
  plan.horizon = snapshot.horizon;
  plan.execution_mode = quenvor_types::config::app::ExecutionMode::DryRun;
  plan.user_intent = snapshot.user_intent;
  plan.revision = revision;
  plan.predicted_temperature_celsius = temperature_celsius;
  plan.rationale = "joint grid, battery, and flexible-load advisory MILP";
  plan.source = std::string(source);

  // Must stay last, as it judges the plan with all its fields set.
  if (auto r = plan.validate_against(snapshot); !r) return invalid_solution(r.error().to_string());
  return plan;
}

}  // namespace quenvor_worker::planner::model
