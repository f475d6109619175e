#include "quenvor_worker/planner/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/float_text.hpp"
#include "rows.hpp"

namespace quenvor_worker::planner::model {

namespace rows {
void programming_error(std::string_view what) {
  throw std::logic_error(fmt::format("canonical model lookup outside the model: {}", what));
}
}  // namespace rows

using rows::dev;
using rows::device_row;
using rows::kInf;
using rows::param;
using rows::programming_error;
using rows::row_key;
using rows::site;

namespace planning = quenvor_types::planning;
namespace thermal = quenvor_types::thermal;
using quenvor_types::device::DeviceCapability;
using quenvor_types::device::LoadCommand;
using quenvor_types::goal_profile::GoalPriority;
using quenvor_types::goal_profile::UserIntent;
using quenvor_types::schedule::OperationMode;
using quenvor_base::float_text::debug_f32;

namespace {


std::unexpected<PlannerError> invalid_input(std::string message) {
  return std::unexpected(PlannerError::invalid_input(std::move(message)));
}
std::unexpected<PlannerError> invalid_solution(std::string message) {
  return std::unexpected(PlannerError::invalid_solution(std::move(message)));
}


std::string bits(float x) { return fmt::format("{:08x}", std::bit_cast<std::uint32_t>(x)); }

std::string float_list(const std::vector<float>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_f32(values[i]);
  }
  return out + "]";
}

std::string_view variable_kind_name(VariableKind k) {
  static constexpr std::string_view names[] = {
      "GridImport",  "GridExport",      "GridDirection", "FuturePvCurtailment", "BatteryCharge",
      "BatteryDischarge", "BatterySoc", "BatteryDirection", "DevicePower",     "DeviceOn",
      "DeviceStartup", "DeviceShutdown", "Temperature",  "ComfortBelow",        "ComfortAbove",
      "PvExport"};
  return names[static_cast<std::size_t>(k)];
}

std::string_view parameter_kind_name(ParameterKind k) {
  static constexpr std::string_view names[] = {"InitialSoc",         "NetGeneration",  "InitialTemperature",
                                               "OutdoorTemperature", "RequiredEnergy", "ComfortLimit"};
  return names[static_cast<std::size_t>(k)];
}

std::string_view constraint_kind_name(ConstraintKind k) {
  static constexpr std::string_view names[] = {
      "ComfortLexicographicLimit", "BatteryInitialSoc",   "BatteryChargeDirection", "BatteryDischargeDirection",
      "BatterySocRecurrence",      "BatteryRampUp",       "BatteryRampDown",        "BatteryTerminalSoc",
      "DevicePowerUpper",          "DevicePowerShape",    "DeviceAllowedOff",       "DeviceTransition",
      "DeviceTransitionExclusive", "DeviceMinimumOn",     "DeviceMinimumOff",       "DeviceMaximumRun",
      "DeviceInitialState",        "DeviceRequiredEnergy", "ThermalInitial",        "ThermalRecurrence",
      "ComfortBelow",              "ComfortAbove",        "GridImportDirection",    "GridExportDirection",
      "PowerBalance",              "DeviceMinimumOnWindow", "DeviceMinimumOffWindow", "ThermalOffRunLimit",
      "ThermalOnRunLimit",         "ThermalStartLimit",     "ThermalStopLimit",       "GridExportSupply",
      "GridImportDemand",          "GridExportReach",       "GridImportReach",        "BatteryChargeSupply",
      "BatteryDischargeDemand",    "PvExportLimit",         "PvExportDirection",
      "DeviceOnCount",             "DeviceStartCount",        "PvExportSurplus",        "PvExportSurplusDirection",
      "PvExportSurplusDraw",       "PvExportSurplusCharge"};
  return names[static_cast<std::size_t>(k)];
}

bool is_device_variable(VariableKind k) { return k >= VariableKind::DevicePower && k <= VariableKind::ComfortAbove; }
bool is_boundary_variable(VariableKind k) { return k == VariableKind::BatterySoc || k == VariableKind::Temperature; }
bool is_battery_variable(VariableKind k) { return k >= VariableKind::BatteryCharge && k <= VariableKind::BatteryDirection; }


double tolerance(double x, double bound) { return 1e-6 * std::max(std::fabs(x), std::fabs(bound)) + 1e-6; }

bool has_capability(const planning::DevicePlanningState& d, DeviceCapability c) {
  return std::find(d.capabilities.begin(), d.capabilities.end(), c) != d.capabilities.end();
}

}  // namespace

bool meets_lower(double x, double lower) {
  if (std::isinf(lower)) return lower < 0 || x >= lower;
  return x >= lower - tolerance(x, lower);
}

bool meets_upper(double x, double upper) {
  if (std::isinf(upper)) return upper > 0 || x <= upper;
  return x <= upper + tolerance(x, upper);
}

// ---------------------------------------------------------------------------------------
// Keys

std::string VariableKey::debug_string() const {
  const std::string_view field = is_boundary_variable(kind) ? "boundary" : "slot";
  if (is_device_variable(kind)) {
    return fmt::format("{} {{ device: {}, {}: {} }}", variable_kind_name(kind), device.debug_string(), field, index);
  }
  return fmt::format("{} {{ {}: {} }}", variable_kind_name(kind), field, index);
}

std::string ParameterKey::debug_string() const {
  switch (kind) {
    case ParameterKind::InitialSoc:
    case ParameterKind::ComfortLimit: return std::string(parameter_kind_name(kind));
    case ParameterKind::NetGeneration: return fmt::format("NetGeneration {{ slot: {} }}", slot);
    case ParameterKind::InitialTemperature:
    case ParameterKind::RequiredEnergy:
      return fmt::format("{} {{ device: {} }}", parameter_kind_name(kind), device.debug_string());
    case ParameterKind::OutdoorTemperature:
      return fmt::format("OutdoorTemperature {{ device: {}, slot: {} }}", device.debug_string(), slot);
  }
  return {};
}

std::string ConstraintKey::debug_string() const {
  const auto name = constraint_kind_name(kind);
  switch (kind) {
    case ConstraintKind::ComfortLexicographicLimit:
    case ConstraintKind::BatteryInitialSoc:
    case ConstraintKind::BatteryTerminalSoc: return std::string(name);
    case ConstraintKind::BatteryChargeDirection:
    case ConstraintKind::BatteryDischargeDirection:
    case ConstraintKind::BatterySocRecurrence:
    case ConstraintKind::BatteryRampUp:
    case ConstraintKind::BatteryRampDown:
    case ConstraintKind::GridImportDirection:
    case ConstraintKind::GridExportDirection:
    case ConstraintKind::PowerBalance:
    case ConstraintKind::GridExportSupply:
    case ConstraintKind::GridImportDemand:
    case ConstraintKind::GridExportReach:
    case ConstraintKind::GridImportReach:
    case ConstraintKind::BatteryChargeSupply:
    case ConstraintKind::BatteryDischargeDemand:
    case ConstraintKind::PvExportLimit:
    case ConstraintKind::PvExportDirection:
    case ConstraintKind::PvExportSurplus:
    case ConstraintKind::PvExportSurplusDirection:
    case ConstraintKind::PvExportSurplusCharge: return fmt::format("{} {{ slot: {} }}", name, slot);
    case ConstraintKind::DeviceMaximumRun:
      return fmt::format("DeviceMaximumRun {{ device: {}, start: {}, includes_history: {} }}", device.debug_string(),
                         slot, includes_history);
    case ConstraintKind::DeviceRequiredEnergy:
    case ConstraintKind::DeviceOnCount:
    case ConstraintKind::DeviceStartCount:
    case ConstraintKind::ThermalInitial: return fmt::format("{} {{ device: {} }}", name, device.debug_string());
    default: return fmt::format("{} {{ device: {}, slot: {} }}", name, device.debug_string(), slot);
  }
}

// ---------------------------------------------------------------------------------------
// Weights and heat-source factors

ObjectiveWeights ObjectiveWeights::for_snapshot(const PlanningSnapshot& snapshot) {
  const auto& intent = snapshot.user_intent;
  switch (intent.kind) {
    case UserIntent::Kind::ApplyGoalProfile: {
      const double a = static_cast<double>(intent.aggressiveness) / 5.0;
      switch (intent.priority) {
        case GoalPriority::MaxSavings: return {1, 1 + a, 0, 1.5 - a, 0, 1, 10000, 0, 1};
        case GoalPriority::MaxSelfConsumption: return {1, 0, 2 + a, 1, 0.01, 1, 10000, 0, 1};
        case GoalPriority::MaxBackupReserve: return {1, 0.25, 0, 2, 0.05, 1, 10000, 2 + a, 1};
      }
      break;
    }
    case UserIntent::Kind::SaveMoney: return {1, 1, 0, 1, 0, 1, 10000, 0, 1};
    case UserIntent::Kind::PreserveReserve: return {1, 0.25, 0, 2, 0.05, 1, 10000, 5, 1};
    case UserIntent::Kind::MaximizeSelfUse: return {1, 0, 5, 0.5, 0.01, 1, 10000, 0, 10};
    case UserIntent::Kind::ExportGuardOnly: {
      double max_import = 0.0;
      for (float p : snapshot.prices.import_czk_per_kwh) max_import = std::max(max_import, std::fabs(double{p}));
      const auto& exports = snapshot.prices.export_czk_per_kwh.empty() ? snapshot.prices.import_czk_per_kwh
                                                                       : snapshot.prices.export_czk_per_kwh;
      double max_export = 0.0;
      for (float p : exports) max_export = std::max(max_export, std::fabs(double{p}));
      const double g = 1.01 * max_import + max_export + 1.0;
      return {1.01, 1, 0, 1, g, 1, 10000, 0, 1};
    }
  }
  return {1, 1, 0, 1, 0, 1, 10000, 0, 1};
}

std::expected<float, std::string> thermal_source_factor(const thermal::ThermalSource& source, float t) {
  if (!std::isfinite(t)) return std::unexpected("thermal outdoor temperature must be finite");
  switch (source.kind) {
    case thermal::ThermalSourceKind::Constant: return source.efficiency;
    case thermal::ThermalSourceKind::Carnot: {
      const float s = source.supply.minimum_celsius;
      if (s - t <= 0.0f) return std::unexpected("Carnot supply temperature must exceed outdoor temperature");
      const float factor = (s + 273.15f) * source.efficiency_factor / (s - t);
      if (!std::isfinite(factor) || !(factor > 0.0f)) {
        return std::unexpected("Carnot factor must be finite and positive");
      }
      return factor;
    }
    case thermal::ThermalSourceKind::PiecewiseCop: {
      auto cop = thermal::piecewise_cop(source, t);
      if (!cop) return std::unexpected(std::move(cop.error().message));
      return *cop;
    }
  }
  return std::unexpected("unknown thermal source");
}

// ---------------------------------------------------------------------------------------
// Signature

std::string structural_signature_text(const PlanningSnapshot& s) {
  std::string out = fmt::format("h={}:{};battery={};site={}:{};", s.horizon.slots, s.horizon.slot_minutes,
                                s.battery ? "true" : "false", s.max_import_watts, s.max_export_watts);
  if (const auto& b = s.battery) {
    out += fmt::format("b:{}:{}:{}:{}:{}:{}:{}:{}:{};", bits(b->capacity_kwh), bits(b->max_charge_watts),
                       bits(b->max_discharge_watts), bits(b->min_soc_pct), bits(b->max_soc_pct),
                       bits(b->terminal_soc_pct), bits(b->charge_efficiency), bits(b->discharge_efficiency),
                       bits(b->max_ramp_watts));
  }
  for (const auto& [id, d] : s.devices) {
    out += id.as_str();
    out += ':';
    static constexpr std::pair<DeviceCapability, std::string_view> caps[] = {
        {DeviceCapability::OnOff, "on_off"},
        {DeviceCapability::PowerWatts, "power"},
        {DeviceCapability::TemperatureSetpointCelsius, "temperature"}};
    for (const auto& [cap, name] : caps) {
      if (has_capability(d, cap)) {
        out += name;
        out += ',';
      }
    }
    const std::string max_run =
        d.max_continuous_on_slots ? fmt::format("Some({})", *d.max_continuous_on_slots) : std::string("None");
    out += fmt::format("power:{}:{};switch:{}:{}:{}:{}:{}:", d.rated_power_watts, bits(d.minimum_power_watts),
                       d.switching_counts.min_on_slots, d.switching_counts.min_off_slots, max_run,
                       d.initially_on ? "true" : "false", d.switching_counts.slots_in_state);
    for (bool allowed : d.allowed_slots) out += allowed ? '1' : '0';
    out += d.required_energy_kwh ? 'e' : '-';
    if (const auto& t = d.thermal) {
      const auto& c = t->comfort;
      out += fmt::format("thermal:{}:{}:{}:{}:{}:", bits(c.heating_rate_c_per_hour),
                         bits(c.cooling_coefficient_per_hour_c), bits(c.thermal_inertia_hours),
                         float_list(c.minimum_celsius), float_list(c.maximum_celsius));
      const auto& src = t->source;
      switch (src.kind) {
        case thermal::ThermalSourceKind::Constant: out += "constant:" + bits(src.efficiency); break;
        case thermal::ThermalSourceKind::PiecewiseCop: {
          std::string points = "[";
          for (std::size_t i = 0; i < src.points.size(); ++i) {
            if (i) points += ", ";
            points += fmt::format("CopPoint {{ outdoor_celsius: {}, cop: {} }}", debug_f32(src.points[i].outdoor_celsius),
                                  debug_f32(src.points[i].cop));
          }
          points += "]";
          out += fmt::format("piecewise:{}:ClosedRange {{ min: {}, max: {} }}", points,
                             debug_f32(src.valid_outdoor_celsius.min), debug_f32(src.valid_outdoor_celsius.max));
          break;
        }
        case thermal::ThermalSourceKind::Carnot:
          out += fmt::format("carnot:{}:{}:{}", bits(src.efficiency_factor), bits(src.supply.minimum_celsius),
                             bits(src.supply.maximum_celsius));
          break;
      }
    }
    out += ';';
  }
  // The PV-export columns and rows exist only with an export weight above 1.
  if (ObjectiveWeights::for_snapshot(s).export_weight > 1.0) out += "pv_export_bonus;";
  return out;
}

// ---------------------------------------------------------------------------------------
// Building

std::expected<CanonicalModel, PlannerError> CanonicalModel::from_snapshot(const PlanningSnapshot& s) {
  if (auto r = s.validate(); !r) return invalid_input(std::move(r.error()));
  const std::uint64_t n = s.horizon.slots;
  auto exports = s.prices.export_tariffs(n);
  if (!exports) return invalid_input(std::move(exports.error()));

  CanonicalModel m;
  SolverData& data = m.data_;
  if (const auto& b = s.battery) {
    const double cap = b->capacity_kwh;
    data.battery = BatteryData{
        .initial_soc_kwh = double{b->state_of_charge_pct} * cap / 100.0,
        .capacity_kwh = cap,
        .max_charge_kw = double{b->max_charge_watts} / 1000.0,
        .max_discharge_kw = double{b->max_discharge_watts} / 1000.0,
        .min_soc_kwh = double{b->min_soc_pct} * cap / 100.0,
        .max_soc_kwh = double{b->max_soc_pct} * cap / 100.0,
        .terminal_soc_kwh = double{b->terminal_soc_pct} * cap / 100.0,
        .charge_efficiency = b->charge_efficiency,
        .discharge_efficiency = b->discharge_efficiency,
        .max_ramp_kw = double{b->max_ramp_watts} / 1000.0,
        .wear_cost = b->wear_cost,
    };
  }
  data.import_price.assign(s.prices.import_czk_per_kwh.begin(), s.prices.import_czk_per_kwh.end());
  data.export_price.assign(exports->begin(), exports->end());
  for (float w : s.load_forecast_watts) data.load_kw.push_back(double{w} / 1000.0);
  for (float w : s.pv_forecast_watts) data.pv_kw.push_back(double{w} / 1000.0);
  data.outdoor_celsius.assign(s.outdoor_temperature_celsius.begin(), s.outdoor_temperature_celsius.end());
  data.slots = n;
  data.slot_hours = static_cast<double>(s.horizon.slot_minutes) / 60.0;
  data.max_import_kw = static_cast<double>(s.max_import_watts) / 1000.0;
  data.max_export_kw = static_cast<double>(s.max_export_watts) / 1000.0;

  for (const auto& [id, d] : s.devices) {
    SolverDeviceData sd;
    if (d.required_energy_kwh) sd.required_energy_kwh = double{*d.required_energy_kwh};
    sd.max_continuous_on_slots = d.max_continuous_on_slots;
    if (d.observed.temperature) sd.initial_temperature_celsius = double{d.observed.temperature->celsius};
    sd.allowed_slots = d.allowed_slots;
    if (const auto& t = d.thermal) {
      for (float outdoor : s.outdoor_temperature_celsius) {
        auto f = thermal_source_factor(t->source, outdoor);
        if (!f) return invalid_input(std::move(f.error()));
        sd.source_factor.push_back(double{*f});
      }
      sd.thermal = ThermalData{t->comfort.minimum_celsius,
                               t->comfort.maximum_celsius,
                               t->comfort.heating_rate_c_per_hour,
                               t->comfort.cooling_coefficient_per_hour_c,
                               t->comfort.thermal_inertia_hours,
                               t->source};
    }
    sd.rated_power_kw = static_cast<double>(d.rated_power_watts) / 1000.0;
    sd.minimum_power_kw = double{d.minimum_power_watts} / 1000.0;
    sd.min_on_slots = d.switching_counts.min_on_slots;
    sd.min_off_slots = d.switching_counts.min_off_slots;
    sd.slots_in_state = d.switching_counts.slots_in_state;
    sd.startup_penalty_czk = d.startup_penalty_czk;
    sd.initially_on = d.initially_on;
    sd.on_off = has_capability(d, DeviceCapability::OnOff);
    data.devices.emplace(id, std::move(sd));
  }

  // Variables, in column order.
  auto& vars = m.variables_;
  for (auto kind : {VariableKind::GridImport, VariableKind::GridExport, VariableKind::GridDirection,
                    VariableKind::FuturePvCurtailment}) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(kind, k));
  }
  m.weights_ = ObjectiveWeights::for_snapshot(s);
  m.pv_bonus_ = m.weights_.export_weight > 1.0;
  if (data.battery) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::BatteryCharge, k));
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::BatteryDischarge, k));
    for (std::uint64_t b = 0; b <= n; ++b) vars.push_back(site(VariableKind::BatterySoc, b));
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::BatteryDirection, k));
  }
  for (const auto& [id, d] : data.devices) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(dev(VariableKind::DevicePower, id, k));
    for (std::uint64_t k = 0; k < n; ++k) {
      vars.push_back(dev(VariableKind::DeviceOn, id, k));
      vars.push_back(dev(VariableKind::DeviceStartup, id, k));
      vars.push_back(dev(VariableKind::DeviceShutdown, id, k));
    }
    if (d.thermal) {
      for (std::uint64_t b = 0; b <= n; ++b) vars.push_back(dev(VariableKind::Temperature, id, b));
      for (std::uint64_t k = 0; k < n; ++k) {
        vars.push_back(dev(VariableKind::ComfortBelow, id, k));
        vars.push_back(dev(VariableKind::ComfortAbove, id, k));
      }
    }
  }
  if (m.pv_bonus_) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::PvExport, k));
  }

  // Rows, in row order.
  auto& rows = m.constraints_;
  if (data.battery) {
    rows.push_back(row_key(ConstraintKind::BatteryInitialSoc));
    for (std::uint64_t k = 0; k < n; ++k) {
      for (auto kind : {ConstraintKind::BatteryChargeDirection, ConstraintKind::BatteryDischargeDirection,
                        ConstraintKind::BatterySocRecurrence, ConstraintKind::BatteryRampUp,
                        ConstraintKind::BatteryRampDown}) {
        rows.push_back(row_key(kind, k));
      }
    }
    rows.push_back(row_key(ConstraintKind::BatteryTerminalSoc));
  }
  for (const auto& [id, d] : data.devices) {
    for (std::uint64_t k = 0; k < n; ++k) {
      rows.push_back(device_row(ConstraintKind::DevicePowerUpper, id, k));
      rows.push_back(device_row(ConstraintKind::DevicePowerShape, id, k));
      if (!d.allowed_slots.empty() && !d.allowed_slots[k]) rows.push_back(device_row(ConstraintKind::DeviceAllowedOff, id, k));
      rows.push_back(device_row(ConstraintKind::DeviceTransition, id, k));
      rows.push_back(device_row(ConstraintKind::DeviceTransitionExclusive, id, k));
      if (d.min_on_slots > 0) rows.push_back(device_row(ConstraintKind::DeviceMinimumOn, id, k));
      if (d.min_off_slots > 0) rows.push_back(device_row(ConstraintKind::DeviceMinimumOff, id, k));
    }
    if (d.max_continuous_on_slots) {
      const std::uint64_t mrun = *d.max_continuous_on_slots;
      if (d.initially_on) rows.push_back(device_row(ConstraintKind::DeviceMaximumRun, id, 0, true));
      for (std::uint64_t start = 0; mrun < n && start < n - mrun; ++start) {
        rows.push_back(device_row(ConstraintKind::DeviceMaximumRun, id, start, false));
      }
    }
    const std::uint64_t r = d.initially_on ? d.min_on_slots : d.min_off_slots;
    const std::uint64_t hold = d.slots_in_state >= r ? 0 : r - d.slots_in_state;
    for (std::uint64_t k = 0; k < std::min(n, hold); ++k) rows.push_back(device_row(ConstraintKind::DeviceInitialState, id, k));
    if (d.required_energy_kwh) rows.push_back(device_row(ConstraintKind::DeviceRequiredEnergy, id));
    if (d.thermal) {
      rows.push_back(device_row(ConstraintKind::ThermalInitial, id));
      for (std::uint64_t k = 0; k < n; ++k) {
        rows.push_back(device_row(ConstraintKind::ThermalRecurrence, id, k));
        rows.push_back(device_row(ConstraintKind::ComfortBelow, id, k));
        rows.push_back(device_row(ConstraintKind::ComfortAbove, id, k));
      }
    }
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    rows.push_back(row_key(ConstraintKind::GridImportDirection, k));
    rows.push_back(row_key(ConstraintKind::GridExportDirection, k));
    rows.push_back(row_key(ConstraintKind::PowerBalance, k));
  }
  if (m.pv_bonus_) {
    for (std::uint64_t k = 0; k < n; ++k) {
      rows.push_back(row_key(ConstraintKind::PvExportLimit, k));
      if (data.battery) rows.push_back(row_key(ConstraintKind::PvExportDirection, k));
    }
  }

  // Structural valid inequalities: windows of the minimum on and off times. A one-slot
  // window says no more than the transition rows.
  for (const auto& [id, d] : data.devices) {
    for (std::uint64_t k = 0; k < n; ++k) {
      if (d.min_on_slots > 1) m.tightening_.push_back(device_row(ConstraintKind::DeviceMinimumOnWindow, id, k));
      if (d.min_off_slots > 1) m.tightening_.push_back(device_row(ConstraintKind::DeviceMinimumOffWindow, id, k));
    }
  }

  m.structural_signature_ = quenvor_base::digest::sha256_hex(structural_signature_text(s));
  m.snapshot_ = s;
  return m;
}

bool CanonicalModel::has_thermal_device() const {
  return std::any_of(data_.devices.begin(), data_.devices.end(), [](const auto& e) { return e.second.thermal.has_value(); });
}

const SolverDeviceData& CanonicalModel::device(const DeviceId& id) const {
  const auto it = data_.devices.find(id);
  if (it == data_.devices.end()) programming_error(fmt::format("unknown device {}", id.debug_string()));
  return it->second;
}

// ---------------------------------------------------------------------------------------
// Formulation

std::expected<CanonicalFormulation, PlannerError> CanonicalModel::formulation(const StageDescription& stage,
                                                                            RowSet row_set) const {
  const bool thermal_model = has_thermal_device();
  if (!thermal_model && stage.comfort_limit) return invalid_input("comfort limit requires a thermal device");
  if (thermal_model && !stage.comfort_limit && stage.stage == Stage::Economic) {
    return invalid_input("economic thermal formulation requires canonical comfort limit");
  }
  const bool limit_row = thermal_model && stage.comfort_limit.has_value();
  CanonicalFormulation f;
  f.stage = stage;
  f.rows.reserve(constraints_.size() + tightening_.size() + 1);
  if (limit_row) f.rows.push_back(row_spec(row_key(ConstraintKind::ComfortLexicographicLimit)));
  for (const auto& key : constraints_) f.rows.push_back(row_spec(key));
  if (row_set == RowSet::Tightened) {
    for (const auto& key : tightening_) f.rows.push_back(row_spec(key));
  }
  f.variables.reserve(variables_.size());
  for (const auto& key : variables_) f.variables.push_back(variable_spec(stage, key));

  const std::uint64_t n = data_.slots;
  if (data_.battery) f.parameters.push_back({param(ParameterKind::InitialSoc), data_.battery->initial_soc_kwh});
  for (std::uint64_t k = 0; k < n; ++k) {
    f.parameters.push_back({param(ParameterKind::NetGeneration, DeviceId{}, k), data_.pv_kw[k] - data_.load_kw[k]});
  }
  for (const auto& [id, d] : data_.devices) {
    if (d.required_energy_kwh) f.parameters.push_back({param(ParameterKind::RequiredEnergy, id), *d.required_energy_kwh});
    if (d.initial_temperature_celsius) {
      f.parameters.push_back({param(ParameterKind::InitialTemperature, id), *d.initial_temperature_celsius});
      for (std::uint64_t k = 0; k < n; ++k) {
        f.parameters.push_back({param(ParameterKind::OutdoorTemperature, id, k), data_.outdoor_celsius[k]});
      }
    }
  }
  if (limit_row) f.parameters.push_back({param(ParameterKind::ComfortLimit), *stage.comfort_limit});
  return f;
}

double CanonicalModel::cost(const StageDescription& stage, const VariableKey& key) const {
  const bool comfort_slack = key.kind == VariableKind::ComfortBelow || key.kind == VariableKind::ComfortAbove;
  if (stage.stage == Stage::Comfort) return comfort_slack ? 1.0 : 0.0;
  const auto& w = weights_;
  const double h = data_.slot_hours;
  const std::uint64_t k = key.index;
  switch (key.kind) {
    case VariableKind::GridImport: return w.import_weight * data_.import_price.at(k) * h;
    case VariableKind::GridExport: {
      const double price = data_.export_price.at(k);
      // With PV-export columns the weight's part above 1 is paid on them alone.
      const double weight = pv_bonus_ && price >= 0.0 ? 1.0 : w.export_weight;
      double e = w.self_use_penalty - weight * price;
      if (price < 0.0) e = std::max(e, std::max(-price, 0.001) + w.curtailment_cost);
      return e * h;
    }
    case VariableKind::PvExport: {
      const double price = data_.export_price.at(k);
      return price > 0.0 ? -(w.export_weight - 1.0) * price * h : 0.0;
    }
    case VariableKind::FuturePvCurtailment: return w.curtailment_cost * h;
    case VariableKind::BatteryCharge:
    case VariableKind::BatteryDischarge: {
      if (!data_.battery) programming_error("battery variable without a battery");
      return (w.wear_weight * data_.battery->wear_cost + w.throughput_cost) * h;
    }
    case VariableKind::BatterySoc: return k == data_.slots ? -w.reserve_value : 0.0;
    case VariableKind::DeviceStartup: return w.startup_weight * device(key.device).startup_penalty_czk;
    case VariableKind::ComfortBelow:
    case VariableKind::ComfortAbove: return w.comfort_weight;
    default: return 0.0;
  }
}

VariableSpec CanonicalModel::variable_spec(const StageDescription& stage, const VariableKey& key) const {
  VariableSpec spec{key, 0.0, kInf, cost(stage, key), false};
  if (is_battery_variable(key.kind) && !data_.battery) programming_error("battery variable without a battery");
  switch (key.kind) {
    case VariableKind::GridImport:
    case VariableKind::GridExport:
    case VariableKind::ComfortBelow:
    case VariableKind::ComfortAbove: break;
    case VariableKind::GridDirection:
    case VariableKind::BatteryDirection:
    case VariableKind::DeviceOn:
    case VariableKind::DeviceStartup:
    case VariableKind::DeviceShutdown:
      spec.upper = 1.0;
      spec.integer = true;
      break;
    case VariableKind::FuturePvCurtailment:
    case VariableKind::PvExport: spec.upper = data_.pv_kw.at(key.index); break;
    case VariableKind::BatteryCharge: spec.upper = data_.battery->max_charge_kw; break;
    case VariableKind::BatteryDischarge: spec.upper = data_.battery->max_discharge_kw; break;
    case VariableKind::BatterySoc:
      spec.lower = data_.battery->min_soc_kwh;
      spec.upper = data_.battery->max_soc_kwh;
      break;
    case VariableKind::DevicePower: spec.upper = device(key.device).rated_power_kw; break;
    case VariableKind::Temperature:
      spec.lower = -kInf;
      break;
  }
  return spec;
}

namespace rows {

RowBuilder::RowBuilder(const SolverData& data, const ConstraintKey& constraint)
    : data_(data), key(constraint), n(data.slots), h(data.slot_hours), k(key.slot), id(key.device) {
  row_.key = constraint;
}

std::optional<RowSpec> RowBuilder::build() {
  if (grid() || battery_rows() || devices() || thermal()) return std::move(row_);
  return std::nullopt;
}

const BatteryData& RowBuilder::battery() const {
  if (!data_.battery) programming_error("battery row without a battery");
  return *data_.battery;
}

const SolverDeviceData& RowBuilder::device(const DeviceId& device_id) const {
  const auto it = data_.devices.find(device_id);
  if (it == data_.devices.end()) programming_error(fmt::format("unknown device {}", device_id.debug_string()));
  return it->second;
}

const ThermalData& RowBuilder::thermal_of(const SolverDeviceData& d) const {
  if (!d.thermal) programming_error("thermal row of a device without thermal data");
  return *d.thermal;
}

}  // namespace rows

RowSpec CanonicalModel::row_spec(const ConstraintKey& key) const {
  auto row = rows::RowBuilder(data_, key).build();
  if (!row) programming_error("valid inequalities that follow the data come from implied_rows and one_way_rows");
  return std::move(*row);
}

std::vector<RowSpec> CanonicalModel::implied_rows(const StageDescription& stage) const {
  std::vector<RowSpec> rows;
  if (stage.stage != Stage::Economic) return rows;
  thermal_rows(stage, rows);
  energy_count_rows(rows);
  pv_export_rows(rows);
  return rows;
}




// ---------------------------------------------------------------------------------------
// Solution checks

std::expected<OrderedSolutionView, PlannerError> OrderedSolutionView::create(const CanonicalModel& model,
                                                                            const StageDescription& stage,
                                                                            std::span<const double> values) {
  const auto& vars = model.variables();
  if (values.size() != vars.size()) {
    return invalid_solution(fmt::format("ordered solution dimension {} did not match canonical dimension {}",
                                        values.size(), vars.size()));
  }
  if (!std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); })) {
    return invalid_solution("ordered solution contained a non-finite value");
  }
  OrderedSolutionView view(model, stage);
  for (std::size_t i = 0; i < vars.size(); ++i) view.values_.emplace_hint(view.values_.end(), vars[i], values[i]);
  return view;
}

std::expected<void, PlannerError> OrderedSolutionView::validate_variables_with(std::span<const VariableSpec> specs) const {
  for (const auto& spec : specs) {
    const auto it = values_.find(spec.key);
    if (it == values_.end()) programming_error(spec.key.debug_string());
    const double x = it->second;
    if (!meets_lower(x, spec.lower) || !meets_upper(x, spec.upper)) {
      return invalid_solution(fmt::format("variable bound violated for {}", spec.key.debug_string()));
    }
    if (spec.integer) {
      const bool in_range = x >= 0.0 - (1e-6 * std::max(std::fabs(x), 0.0) + 1e-6) &&
                            x <= 1.0 + (1e-6 * std::max(std::fabs(x), 1.0) + 1e-6);
      if (!in_range || std::fabs(x - std::round(x)) > 1e-6) {
        return invalid_solution(fmt::format("binary variable was not integral for {}", spec.key.debug_string()));
      }
    }
  }
  return {};
}

std::expected<void, PlannerError> OrderedSolutionView::validate_row_with(const std::map<ParameterKey, double>& parameters,
                                                                         const RowSpec& row) const {
  double activity = -0.0;
  for (const auto& term : row.terms) {
    double value = 0.0;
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
  if (auto r = model.validate_ordered_solution(stage, values); !r) return std::unexpected(std::move(r.error()));
  if (!std::isfinite(objective)) return invalid_solution("solver extraction contained a non-finite objective");
  RawSolution raw;
  bool finite = true;
  const auto& vars = model.variables();
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const float x = static_cast<float>(values[i]);
    const auto& key = vars[i];
    std::vector<float>* list = nullptr;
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
      default: break;
    }
    if (list) {
      finite = finite && std::isfinite(x);
      list->push_back(x);
    }
  }
  raw.objective = static_cast<float>(objective);
  if (!finite || !std::isfinite(raw.objective)) return invalid_solution("solver extraction contained non-finite values");
  return raw;
}

namespace {

float sum(const std::vector<float>& values) {
  float s = -0.0f;
  for (float v : values) s += v;
  return s;
}


}  // namespace

std::expected<AdvisoryPlan, PlannerError> RawSolution::into_plan(const PlanningSnapshot& snapshot,
                                                                 quenvor_base::time::UtcTime now,
                                                                 std::uint64_t revision, std::string_view source) const {
  const std::uint64_t n = snapshot.horizon.slots;
  AdvisoryPlan plan;

  // Device powers and commands.
  for (const auto& [id, powers_kw] : device_power_kw) {
    const auto it = snapshot.devices.find(id);
    if (it == snapshot.devices.end()) programming_error(id.debug_string());
    const bool on_off = has_capability(it->second, DeviceCapability::OnOff);
    std::vector<float> watts;
    std::vector<LoadCommand> commands;
    watts.reserve(powers_kw.size());
    commands.reserve(powers_kw.size());
    for (float kw : powers_kw) {
      const float w = kw * 1000.0f;
      watts.push_back(w);
      if (on_off) {
        commands.push_back(w > 0.5f ? LoadCommand::on() : LoadCommand::off());
      } else {
        const float rounded = std::round(std::max(w, 0.0f));
        const std::uint32_t whole = rounded >= 4294967296.0f ? 4294967295u : static_cast<std::uint32_t>(rounded);
        commands.push_back(LoadCommand::power_watts(whole));
      }
    }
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
      soc = battery_soc_kwh.at(i + 1) / snapshot.battery->capacity_kwh * 100.0f;
      flow.battery_soc_pct = soc;
    }
    flow.grid_import_watts = std::max(import, 0.0f);
    flow.grid_export_watts = std::max(exported, 0.0f);
    flow.battery_charge_watts = std::max(charge, 0.0f);
    flow.battery_discharge_watts = std::max(discharge, 0.0f);
    flow.base_load_watts = load;
    flow.pv_used_watts = pv - curtailed;
    flow.flexible_load_watts = flexible;
    flow.balance_residual_watts = import + (pv - curtailed) + discharge - load - exported - charge - flexible;
    flow.future_pv_curtailment_watts = curtailed;
    plan.site_flows.push_back(flow);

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
  const auto f = [](double x) { return static_cast<float>(x); };
  const float u = static_cast<float>(snapshot.horizon.slot_minutes) / 60.0f;
  auto exports = snapshot.prices.export_tariffs(n);
  if (!exports) return invalid_input(std::move(exports.error()));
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
    o.export_revenue_czk = s;
  }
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
    for (const auto& [id, values] : comfort_below)
      for (float x : values) s += x;
    for (const auto& [id, values] : comfort_above)
      for (float x : values) s += x;
    o.comfort_penalty_czk = s * f(w64.comfort_weight);
  }
  o.self_use_penalty_czk = f(w64.self_use_penalty) * (sum(grid_export_kw) * u);
  o.pv_curtailment_penalty_czk = f(w64.curtailment_cost) * (sum(pv_curtailment_kw) * u);
  o.reserve_value_czk = (battery_soc_kwh.empty() ? 0.0f : battery_soc_kwh.back()) * f(w64.reserve_value);
  o.total_czk = objective;

  // Validity window; a horizon past the representable range of instants is refused too.
  std::int64_t minutes = 0;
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

  if (auto r = plan.validate_against(snapshot); !r) return invalid_solution(std::move(r.error()));
  return plan;
}

}  // namespace quenvor_worker::planner::model
