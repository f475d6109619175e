// Row builders of the canonical model, one concern per file: rows_grid.cpp (grid and the
// site balance), rows_battery.cpp, rows_devices.cpp (power, switching and energy of every
// device) and rows_thermal.cpp (thermal model and comfort). A row kind belongs to exactly one
// of them. Internal to the planner; pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "quenvor_worker/planner/model.hpp"

namespace quenvor_worker::planner::model::rows {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Throws std::logic_error: a key the model did not create.
[[noreturn]] void programming_error(std::string_view what);

inline VariableKey site(VariableKind kind, std::uint64_t index) { return VariableKey::site(kind, index); }
inline VariableKey dev(VariableKind kind, const DeviceId& id, std::uint64_t index) {
  return VariableKey::of(kind, id, index);
}
inline ParameterKey param(ParameterKind kind, const DeviceId& id = DeviceId{}, std::uint64_t slot = 0) {
  return {kind, id, slot};
}
inline ConstraintKey row_key(ConstraintKind kind, std::uint64_t slot = 0) { return {kind, DeviceId{}, slot, false}; }
inline ConstraintKey device_row(ConstraintKind kind, const DeviceId& id, std::uint64_t slot = 0, bool history = false) {
  return {kind, id, slot, history};
}

// Builds the row of one key of a model's data.
class RowBuilder {
 public:
  RowBuilder(const SolverData& data, const ConstraintKey& constraint);

  // The row, or nothing for a kind that no builder here makes (the valid inequalities that
  // follow the snapshot's data come from `CanonicalModel::implied_rows` and `one_way_rows`).
  // Throws std::logic_error for a key outside the data (see `programming_error`).
  std::optional<RowSpec> build();

 private:
  // Each builds the row when the key's kind is of its concern and returns true.
  bool grid();
  bool battery_rows();
  bool devices();
  bool thermal();

  void v(double coefficient, VariableKey variable) { row_.terms.push_back({std::move(variable), coefficient}); }
  void p(double coefficient, ParameterKey parameter) { row_.terms.push_back({std::move(parameter), coefficient}); }
  void bounds(double lower, double upper) {
    row_.lower = lower;
    row_.upper = upper;
  }
  const BatteryData& battery() const;
  const SolverDeviceData& device(const DeviceId& id) const;
  const ThermalData& thermal_of(const SolverDeviceData& d) const;

  const SolverData& data_;
  RowSpec row_;
  const ConstraintKey key;
  const std::uint64_t n;
  const double h;
  const std::uint64_t k;
  const DeviceId& id;
};

}  // namespace quenvor_worker::planner::model::rows
