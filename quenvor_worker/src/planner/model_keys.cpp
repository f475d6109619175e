/*
 * Gives the keys of columns, parameters and rows a readable text and holds the tolerant bound
 * comparisons. Each debug_string looks up the name of the kind in a table and then prints only the
 * fields that identify that kind, such as the slot, the boundary, the device or the start of a
 * run. The tables and the range test for device variables both rest on the order of the
 * enumerators, so a new kind has to be added at the matching place in its table.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "model_detail.hpp"

namespace quenvor_worker::planner::model {

namespace {

// The enumerator's value is the index, with no bounds check: a name out of place mislabels every
// kind after it, and a kind past the end reads outside the array.
std::string_view variable_kind_name(VariableKind k) {
  static constexpr std::string_view names[] = {
      "GridImport",    "GridExport",       "GridDirection", "FuturePvCurtailment",
      "BatteryCharge", "BatteryDischarge", "BatterySoc",    "BatteryDirection",
      "DevicePower",   "DeviceOn",         "DeviceStartup", "DeviceShutdown",
      "Temperature",   "ComfortBelow",     "ComfortAbove",  "PvExport"};
  return names[static_cast<std::size_t>(k)];
}

std::string_view parameter_kind_name(ParameterKind k) {
  static constexpr std::string_view names[] = {"InitialSoc",         "NetGeneration",  "InitialTemperature",
                                               "OutdoorTemperature", "RequiredEnergy", "ComfortLimit"};
  return names[static_cast<std::size_t>(k)];
}

// Same rule as for the variable names: one entry per enumerator, in order. Kinds that are made
// only as valid inequalities need a name here as well.
std::string_view constraint_kind_name(ConstraintKind k) {
  static constexpr std::string_view names[] = {"ComfortLexicographicLimit",
                                               "BatteryInitialSoc",
                                               "BatteryChargeDirection",
                                               "BatteryDischargeDirection",
                                               "BatterySocRecurrence",
                                               "BatteryRampUp",
                                               "BatteryRampDown",
                                               "BatteryTerminalSoc",
                                               "DevicePowerUpper",
                                               "DevicePowerShape",
                                               "DeviceAllowedOff",
                                               "DeviceTransition",
                                               "DeviceTransitionExclusive",
                                               "DeviceMinimumOn",
                                               "DeviceMinimumOff",
                                               "DeviceMaximumRun",
                                               "DeviceInitialState",
                                               "DeviceRequiredEnergy",
                                               "ThermalInitial",
                                               "ThermalRecurrence",
                                               "ComfortBelow",
                                               "ComfortAbove",
                                               "GridImportDirection",
                                               "GridExportDirection",
                                               "PowerBalance",
                                               "DeviceMinimumOnWindow",
                                               "DeviceMinimumOffWindow",
                                               "ThermalOffRunLimit",
                                               "ThermalOnRunLimit",
                                               "ThermalStartLimit",
                                               "ThermalStopLimit",
                                               "GridExportSupply",
                                               "GridImportDemand",
                                               "GridExportReach",
                                               "GridImportReach",
                                               "BatteryChargeSupply",
                                               "BatteryDischargeDemand",
                                               "PvExportLimit",
                                               "PvExportDirection",
                                               "DeviceOnCount",
                                               "DeviceStartCount",
                                               "PvExportSurplus",
                                               "PvExportSurplusDirection",
                                               "PvExportSurplusDraw",
                                               "PvExportSurplusCharge"};
  return names[static_cast<std::size_t>(k)];
}

// A range test on enumerator order. ComfortAbove closes the range, so PvExport, which follows it
// in the name table, counts as a site variable and prints no device.
bool is_device_variable(VariableKind k) { return k >= VariableKind::DevicePower && k <= VariableKind::ComfortAbove; }
// These two are indexed by the n + 1 slot boundaries, so their index can equal the number of
// slots.
bool is_boundary_variable(VariableKind k) { return k == VariableKind::BatterySoc || k == VariableKind::Temperature; }

// A relative part plus an absolute part. Near 1000 the slack is about 0.001; near zero the
// absolute 1e-6 remains, where a purely relative slack would vanish.
double tolerance(double x, double bound) { return 1e-6 * std::max(std::fabs(x), std::fabs(bound)) + 1e-6; }

}  // namespace

bool meets_lower(double x, double lower) {
  // Infinite bounds are settled first because the tolerance would be infinite too, and infinity
  // minus infinity is NaN, which fails the comparison. A lower bound of minus infinity accepts
  // everything; plus infinity accepts only plus infinity.
  if (std::isinf(lower)) return lower < 0 || x >= lower;
  // With a bound of 0, a solver value of -5e-7 passes and -2e-6 fails. A NaN fails against any
  // finite bound.
  return x >= lower - tolerance(x, lower);
}

bool meets_upper(double x, double upper) {
  // Mirror image of the lower test: plus infinity sets no limit, and minus infinity admits only
  // itself.
  if (std::isinf(upper)) return upper > 0 || x <= upper;
  // With a bound of 10 the slack is about 1.1e-5, so 10.00001 passes and 10.00002 doesn't.
  return x <= upper + tolerance(x, upper);
}

// ---------------------------------------------------------------------------------------
// Keys

std::string VariableKey::debug_string() const {
  // Boundary kinds label their index differently, so the end of a 96-slot horizon reads
  // "BatterySoc { boundary: 96 }" and isn't taken for a slot past the end.
  const std::string_view field = is_boundary_variable(kind) ? "boundary" : "slot";
  if (is_device_variable(kind)) {
    return fmt::format("{} {{ device: {}, {}: {} }}", variable_kind_name(kind), device.debug_string(), field, index);
  }
  return fmt::format("{} {{ {}: {} }}", variable_kind_name(kind), field, index);
}

std::string ParameterKey::debug_string() const {
  // Initial state of charge and comfort limit occur once per model, so the name alone identifies
  // them. The device and slot they also carry are not printed.
  switch (kind) {
    case ParameterKind::InitialSoc:
    case ParameterKind::ComfortLimit: return std::string(parameter_kind_name(kind));
    // Net generation belongs to the whole site; the formulation gives it a default device id,
    // which is left out here.
    case ParameterKind::NetGeneration: return fmt::format("NetGeneration {{ slot: {} }}", slot);
    case ParameterKind::InitialTemperature:
    case ParameterKind::RequiredEnergy:
      return fmt::format("{} {{ device: {} }}", parameter_kind_name(kind), device.debug_string());
    case ParameterKind::OutdoorTemperature:
      return fmt::format("OutdoorTemperature {{ device: {}, slot: {} }}", device.debug_string(), slot);
  }
  // Reached only for a value outside the listed kinds, which then prints as an empty string.
  return {};
}

std::string ConstraintKey::debug_string() const {
  const auto name = constraint_kind_name(kind);
  // Groups the kinds by what tells their rows apart: nothing, the slot, a run's start, the device,
  // or device and slot.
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
    // The slot field holds the first slot of the run here. The history flag has to be shown, since
    // the row that counts the time before the horizon and the first ordinary window both start at
    // 0.
    case ConstraintKind::DeviceMaximumRun:
      return fmt::format("DeviceMaximumRun {{ device: {}, start: {}, includes_history: {} }}", device.debug_string(),
                         slot, includes_history);
    // One row per device covers the whole horizon, so a slot would say nothing.
    case ConstraintKind::DeviceRequiredEnergy:
    case ConstraintKind::DeviceOnCount:
    case ConstraintKind::DeviceStartCount:
    case ConstraintKind::ThermalInitial: return fmt::format("{} {{ device: {} }}", name, device.debug_string());
    // Takes every kind not named above, PvExportSurplusDraw among them, though the other surplus
    // kinds print only a slot. A new kind that has no device needs its own case, or its text shows
    // a device that means nothing.
    default: return fmt::format("{} {{ device: {}, slot: {} }}", name, device.debug_string(), slot);
  }
}
}  // namespace quenvor_worker::planner::model
