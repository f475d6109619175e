// The planner's input (a planning snapshot) and its answer (an advisory plan), with the
// checks that guard a plan before it is activated.
//
// All records are plain values: they own their lists, maps and texts and copies are deep.
// No internal synchronisation: distinct objects may be used from distinct threads, one object
// may be read from many threads. Every check takes the record read-only and returns success
// or one plain-sentence message; the rules run in a fixed order and the first failure wins.
//
// Units: power in W, energy in kWh, prices in CZK per kWh, money in CZK, state of charge in
// percent, temperatures in °C.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenvor_base/error.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/config/app.hpp"
#include "quenvor_types/device.hpp"
#include "quenvor_types/goal_profile.hpp"
#include "quenvor_types/schedule.hpp"
#include "quenvor_types/thermal.hpp"

namespace quenvor_types::planning {

// Success, or the message of the first failed rule.
using Check = quenvor_base::Result<void>;

// Number and length of the planning slots. JSON: {"slots":N,"slot_minutes":M} (both required).
struct PlanningHorizon {
  std::uint64_t slots = 0;
  std::uint16_t slot_minutes = 0;

  // Fails with "slots must be greater than 0", "slot_minutes must be greater than 0" or
  // "slot_minutes must divide an hour".
  [[nodiscard]] Check validate() const;

  bool operator==(const PlanningHorizon&) const = default;
};

// Import and export prices per slot, CZK per kWh. Empty export prices mean the import prices
// serve as export prices. Negative prices are valid.
struct PriceForecast {
  std::vector<float> import_czk_per_kwh;
  std::vector<float> export_czk_per_kwh;

  // Fails with "prices must not be empty", "all prices must be finite" or
  // "all export prices must be finite".
  [[nodiscard]] Check validate() const;
  // Returns the import prices after `validate`, or "import tariffs must contain exactly {n}
  // slots" when there are not exactly `slots` of them.
  [[nodiscard]] quenvor_base::Result<std::span<const float>> import_tariffs(std::uint64_t slots) const;
  // Returns the export prices after `validate` ("export tariffs must contain exactly {n}
  // slots" when given but not `slots` of them), or `import_tariffs(slots)` when none are given.
  [[nodiscard]] quenvor_base::Result<std::span<const float>> export_tariffs(std::uint64_t slots) const;

  bool operator==(const PriceForecast&) const = default;
};

// The battery as the planner sees it.
struct BatteryPlanningState {
  float state_of_charge_pct = 0.0f;  // the plan's initial state of charge
  float capacity_kwh = 0.0f;
  float max_charge_watts = 0.0f;
  float max_discharge_watts = 0.0f;
  float min_soc_pct = 0.0f;
  float max_soc_pct = 0.0f;
  float terminal_soc_pct = 0.0f;      // required at the end of the horizon
  float charge_efficiency = 0.0f;     // fraction in (0, 1]
  float discharge_efficiency = 0.0f;  // fraction in (0, 1]
  float max_ramp_watts = 0.0f;        // largest power change between consecutive slots
  float wear_cost = 0.0f;             // CZK per kWh charged or discharged

  // Fails with the first broken rule's message ("battery state values must be finite", ...).
  [[nodiscard]] Check validate() const;

  bool operator==(const BatteryPlanningState&) const = default;
};

// The thermal record of a load that heats a space.
struct ThermalProfile {
  thermal::ComfortBand comfort;
  thermal::ThermalSource source;

  bool operator==(const ThermalProfile&) const = default;
};

// Switching limits of a load, all in slots (not checked by the validation here).
struct SwitchingCounts {
  std::uint64_t min_on_slots = 0;    // minimum on-time after a start
  std::uint64_t min_off_slots = 0;   // minimum off-time after a stop
  std::uint64_t slots_in_state = 0;  // slots already spent in the present on/off state

  bool operator==(const SwitchingCounts&) const = default;
};

// One flexible load of a snapshot; its identifier is the key of the snapshot's device map.
struct DevicePlanningState {
  std::optional<std::uint64_t> max_continuous_on_slots;
  std::vector<device::DeviceCapability> capabilities;
  std::vector<bool> allowed_slots;        // empty: every slot allowed
  std::optional<ThermalProfile> thermal;  // present for thermal devices
  std::optional<float> required_energy_kwh;
  device::ObservedLoadState observed;
  SwitchingCounts switching_counts;
  std::optional<thermal::ClosedRange> temperature_limits;  // accepted setpoints, °C
  float target_power_watts = 0.0f;
  std::uint32_t rated_power_watts = 0;
  float minimum_power_watts = 0.0f;
  float startup_penalty_czk = 0.0f;
  bool initially_on = false;

  // Checks the device on its own (not against a horizon); fails with the first broken rule's
  // message, nested messages unchanged or behind "device thermal profile invalid: " /
  // "device safe state invalid: ".
  [[nodiscard]] Check validate() const;
  // Returns success when this device may be given `command`; otherwise the capability message
  // of the command, "command power {w} W exceeds rated power {r} W",
  // "temperature command requires device limits" or "temperature command is outside device limits".
  [[nodiscard]] Check validate_command(const device::LoadCommand& command) const;

  bool operator==(const DevicePlanningState&) const = default;
};

// The complete, self-contained input of one planner run. In memory only (no JSON form).
struct PlanningSnapshot {
  std::string profile_sha256;  // 64 lower-case hexadecimal characters
  PriceForecast prices;
  std::vector<float> load_forecast_watts;          // one per slot
  std::vector<float> pv_forecast_watts;            // one per slot
  std::vector<float> outdoor_temperature_celsius;  // one per slot
  std::optional<BatteryPlanningState> battery;     // absent without a plannable battery
  PlanningHorizon horizon;
  std::map<device::DeviceId, DevicePlanningState> devices;  // ascending identifier order
  std::uint32_t max_import_watts = 0;
  std::uint32_t max_export_watts = 0;
  goal_profile::UserIntent user_intent;

  // Runs every snapshot rule in order; fails with the first message (nested ones unchanged).
  [[nodiscard]] Check validate() const;

  bool operator==(const PlanningSnapshot&) const = default;
};

// Predicted site flows of one slot, W.
struct AdvisorySiteFlow {
  float grid_import_watts = 0.0f;
  float grid_export_watts = 0.0f;
  float battery_charge_watts = 0.0f;
  float battery_discharge_watts = 0.0f;
  std::optional<float> battery_soc_pct;
  float base_load_watts = 0.0f;
  float pv_used_watts = 0.0f;
  float flexible_load_watts = 0.0f;
  float balance_residual_watts = 0.0f;
  float future_pv_curtailment_watts = 0.0f;

  bool operator==(const AdvisorySiteFlow&) const = default;
};

// The plan's cost terms, CZK.
struct ObjectiveBreakdown {
  float import_cost_czk = 0.0f;
  float export_revenue_czk = 0.0f;
  float battery_wear_czk = 0.0f;
  float startup_cost_czk = 0.0f;
  float comfort_penalty_czk = 0.0f;
  float self_use_penalty_czk = 0.0f;
  float pv_curtailment_penalty_czk = 0.0f;
  float reserve_value_czk = 0.0f;
  float total_czk = 0.0f;

  bool operator==(const ObjectiveBreakdown&) const = default;
};

// The planner's answer to one snapshot. JSON: an object with 15 keys in member order (the
// first six required), or the positional array form.
struct AdvisoryPlan {
  std::string profile_sha256;
  PlanningHorizon horizon;
  config::app::ExecutionMode execution_mode = config::app::ExecutionMode::DryRun;
  goal_profile::UserIntent user_intent;
  std::vector<schedule::OperationMode> system_modes;                             // one per slot
  std::map<device::DeviceId, std::vector<device::LoadCommand>> device_commands;  // one per slot
  std::vector<AdvisorySiteFlow> site_flows;                                      // one per slot, or none
  std::uint64_t revision = 0;
  std::map<device::DeviceId, std::vector<float>> device_power_watts;
  // Temperatures at the slot boundaries: n + 1 values, the first at the horizon's start.
  std::map<device::DeviceId, std::vector<float>> predicted_temperature_celsius;
  std::string rationale;
  std::string source;
  std::optional<quenvor_base::time::UtcTime> created_at;
  std::optional<quenvor_base::time::UtcTime> expires_at;
  ObjectiveBreakdown objective;

  // Checks the plan by itself; a `Live` plan passes only with `live_execution_approved`.
  [[nodiscard]] Check validate_for_activation(bool live_execution_approved) const;
  // `validate_for_activation(false)`.
  [[nodiscard]] Check validate() const;
  // Validates `snapshot`, then the plan, then that the plan answers that snapshot.
  [[nodiscard]] Check validate_against_for_activation(const PlanningSnapshot& snapshot,
                                                      bool live_execution_approved) const;
  // `validate_against_for_activation(snapshot, false)`.
  [[nodiscard]] Check validate_against(const PlanningSnapshot& snapshot) const;

  bool operator==(const AdvisoryPlan&) const = default;
};

// JSON declarations (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<PlanningHorizon>& json_spec(quenvor_base::json::Tag<PlanningHorizon>);
const quenvor_base::json::RecordSpec<AdvisorySiteFlow>& json_spec(quenvor_base::json::Tag<AdvisorySiteFlow>);
const quenvor_base::json::RecordSpec<ObjectiveBreakdown>& json_spec(quenvor_base::json::Tag<ObjectiveBreakdown>);
const quenvor_base::json::RecordSpec<AdvisoryPlan>& json_spec(quenvor_base::json::Tag<AdvisoryPlan>);

}  // namespace quenvor_types::planning
