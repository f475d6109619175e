// What the sources of the canonical model share: model.cpp (weights, heat-source factors,
// signature and building), model_keys.cpp (keys and their texts), model_formulation.cpp
// (stage formulations and the row builder's frame) and model_solution.cpp (solution checks,
// extraction and the plan). Internal to the planner; pure functions, thread-safe.
#pragma once

#include <algorithm>
#include <expected>
#include <string>

#include "quenvor_worker/planner/model.hpp"
#include "rows.hpp"

namespace quenvor_worker::planner::model {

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

namespace detail {

inline std::unexpected<PlannerError> invalid_input(std::string message) {
  return std::unexpected(PlannerError::invalid_input(std::move(message)));
}
inline std::unexpected<PlannerError> invalid_solution(std::string message) {
  return std::unexpected(PlannerError::invalid_solution(std::move(message)));
}

inline bool is_battery_variable(VariableKind k) {
  return k >= VariableKind::BatteryCharge && k <= VariableKind::BatteryDirection;
}

inline bool has_capability(const planning::DevicePlanningState& d, DeviceCapability c) {
  return std::find(d.capabilities.begin(), d.capabilities.end(), c) != d.capabilities.end();
}

}  // namespace detail

using detail::has_capability;
using detail::invalid_input;
using detail::invalid_solution;
using detail::is_battery_variable;

}  // namespace quenvor_worker::planner::model
