/*
 * Expands the stored keys of the canonical model into a full formulation for one stage: rows,
 * columns with bounds and costs, and parameter values. formulation checks the comfort limit
 * against the stage, then sends each row key through a RowBuilder and each column key through
 * variable_spec, which asks cost for the objective coefficient. Bad stage input comes back as an
 * error value, while a key that doesn't fit the model throws. Rows that depend on the data are
 * produced apart, by implied_rows, and aren't part of the formulation.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "model_detail.hpp"

namespace quenvor_worker::planner::model {

namespace rows {
// Throws and so doesn't return, which lets callers dereference an optional or iterator right after
// the check that calls it.
void programming_error(std::string_view what) {
  throw std::logic_error(fmt::format("canonical model lookup outside the model: {}", what));
}
}  // namespace rows

// ---------------------------------------------------------------------------------------
// Formulation

std::expected<CanonicalFormulation, PlannerError> CanonicalModel::formulation(const StageDescription& stage,
                                                                              RowSet row_set) const {
  const bool thermal_model = has_thermal_device();
  // The limit bounds the comfort result, so it makes no sense without a thermal device, and the
  // economic stage of a thermal model can't do without it. A comfort stage may run with or without
  // one.
  if (!thermal_model && stage.comfort_limit) return invalid_input("comfort limit requires a thermal device");
  if (thermal_model && !stage.comfort_limit && stage.stage == Stage::Economic) {
    return invalid_input("economic thermal formulation requires canonical comfort limit");
  }
  const bool limit_row = thermal_model && stage.comfort_limit.has_value();
  CanonicalFormulation f;
  f.stage = stage;
  // Room for the largest case, with the tightening rows and the comfort limit, so adding rows
  // doesn't reallocate.
  f.rows.reserve(constraints_.size() + tightening_.size() + 1);
  // The limit row comes first, so when it is present the row at position i of constraints_ lands
  // at i + 1.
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
    // PV less load, so a shortfall is negative: 2 kW of PV against 3.5 kW of load gives -1.5.
    f.parameters.push_back({param(ParameterKind::NetGeneration, DeviceId{}, k), data_.pv_kw[k] - data_.load_kw[k]});
  }
  for (const auto& [id, d] : data_.devices) {
    if (d.required_energy_kwh)
      f.parameters.push_back({param(ParameterKind::RequiredEnergy, id), *d.required_energy_kwh});
    if (d.initial_temperature_celsius) {
      f.parameters.push_back({param(ParameterKind::InitialTemperature, id), *d.initial_temperature_celsius});
      // The outdoor temperatures are repeated for each device with a known initial temperature,
      // because the parameter key includes the device.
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
  // The comfort stage minimises only the sum of the comfort slacks; prices, wear and startups play
  // no part in it.
  if (stage.stage == Stage::Comfort) return comfort_slack ? 1.0 : 0.0;
  const auto& w = weights_;
  const double h = data_.slot_hours;
  const std::uint64_t k = key.index;
  switch (key.kind) {
    case VariableKind::GridImport: return w.import_weight * data_.import_price.at(k) * h;
    case VariableKind::GridExport: {
      // With the bonus active, a price of 2 and an export weight of 1.6, this column earns 2 per
      // kWh and PvExport earns 0.6 * 2 = 1.2, before the self-use penalty. Exported PV thus gets
      // the full 3.2, and other export only the plain price.
      const double price = data_.export_price.at(k);
      // With PV-export columns the weight's part above 1 is paid on them alone.
      const double weight = pv_bonus_ && price >= 0.0 ? 1.0 : w.export_weight;
      double e = w.self_use_penalty - weight * price;
      // At a negative price, export must cost more than curtailment, even if the export weight is
      // 0. A price of -0.5 gives at least 0.5 plus the curtailment cost, and the floor of 0.001
      // keeps a gap when the price is barely below zero.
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
    // Only the last boundary earns the reserve value, so energy held midway brings nothing by
    // itself. It is an amount in kWh, hence no slot length.
    case VariableKind::BatterySoc: return k == data_.slots ? -w.reserve_value : 0.0;
    case VariableKind::DeviceStartup: return w.startup_weight * device(key.device).startup_penalty_czk;
    case VariableKind::ComfortBelow:
    case VariableKind::ComfortAbove: return w.comfort_weight;
    default: return 0.0;
  }
}

VariableSpec CanonicalModel::variable_spec(const StageDescription& stage, const VariableKey& key) const {
  // Starts as a continuous column from 0 to infinity; kinds that break at once keep those bounds.
  VariableSpec spec{key, 0.0, kInf, cost(stage, key), false};
  // Has to come before the switch, whose battery cases dereference the optional unchecked.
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
    // Neither curtailment nor PV export can exceed the PV forecast of its slot.
    case VariableKind::PvExport: spec.upper = data_.pv_kw.at(key.index); break;
    case VariableKind::BatteryCharge: spec.upper = data_.battery->max_charge_kw; break;
    case VariableKind::BatteryDischarge: spec.upper = data_.battery->max_discharge_kw; break;
    case VariableKind::BatterySoc:
      spec.lower = data_.battery->min_soc_kwh;
      spec.upper = data_.battery->max_soc_kwh;
      break;
    case VariableKind::DevicePower: spec.upper = device(key.device).rated_power_kw; break;
    // Celsius values may be below zero, so the default lower bound of 0 has to be lifted.
    case VariableKind::Temperature: spec.lower = -kInf; break;
  }
  return spec;
}

namespace rows {

// The initialisers of k and id read the member key, so key must be declared before them in the
// class: members are initialised in declaration order.
RowBuilder::RowBuilder(const SolverData& data, const ConstraintKey& constraint)
    : data_(data), key(constraint), n(data.slots), h(data.slot_hours), k(key.slot), id(key.device) {
  row_.key = constraint;
}

std::optional<RowSpec> RowBuilder::build() {
  // Stops at the first family that accepts the key, and gives nothing if none does. The row is
  // moved out, so a builder serves for one build.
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
  // An empty result means that the key belongs to a row made elsewhere from the data, so asking
  // for it here is a caller's mistake.
  if (!row) programming_error("valid inequalities that follow the data come from implied_rows and one_way_rows");
  return std::move(*row);
}

std::vector<RowSpec> CanonicalModel::implied_rows(const StageDescription& stage) const {
  std::vector<RowSpec> rows;
  // The other stages get an empty list. For the economic stage the helpers append to one vector,
  // thermal rows first, then energy counts, then PV export.
  if (stage.stage != Stage::Economic) return rows;
  thermal_rows(stage, rows);
  energy_count_rows(rows);
  pv_export_rows(rows);
  return rows;
}

}  // namespace quenvor_worker::planner::model
