// The controllable loads of an installation profile: actuator, temperature source, thermal
// model and switching limits of each, and the two checks of a load's commands.
//
// All records are plain values without internal synchronisation: distinct objects may be used
// from distinct threads, one object may be read from many threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_types/device.hpp"
#include "quenvor_types/installation_profile/sections.hpp"
#include "quenvor_types/thermal.hpp"

namespace quenvor_types::installation_profile {

// How a load is switched. Wire texts "home_assistant_switch", "dry_run_switch".
enum class ActuatorKind : std::uint8_t { HomeAssistantSwitch, DryRunSwitch };
// Where a load's temperature is read. Wire texts "home_assistant_sensor", "dry_run_sensor".
enum class TemperatureSourceKind : std::uint8_t { HomeAssistantSensor, DryRunSensor };

// Returns the wire text of `kind`.
std::string_view wire_text(ActuatorKind kind);
std::string_view wire_text(TemperatureSourceKind kind);

// The switch that drives a load.
struct DeviceActuator {
  ActuatorKind kind = ActuatorKind::HomeAssistantSwitch;
  std::string entity_id;                  // "switch.<name>"
  std::optional<std::string> secret_ref;  // absent: no credential reference

  bool operator==(const DeviceActuator&) const = default;
};

// The sensor that reports a load's temperature, with its usable range and freshness.
struct TemperatureSource {
  TemperatureSourceKind kind = TemperatureSourceKind::HomeAssistantSensor;
  std::string entity_id;  // "sensor.<name>"
  float minimum_celsius = 0.0f;
  float maximum_celsius = 0.0f;
  std::uint64_t max_age_seconds = 0;
  std::optional<std::string> secret_ref;

  bool operator==(const TemperatureSource&) const = default;
};

// Run-time limits of a switched load, in seconds.
struct SwitchingProfile {
  std::uint32_t minimum_on_seconds = 0;
  std::uint32_t minimum_off_seconds = 0;
  std::uint32_t maximum_continuous_seconds = 0;

  bool operator==(const SwitchingProfile&) const = default;
};

// A load's thermal model: the space it heats and its heat source.
struct ThermalProfile {
  thermal::ComfortBand comfort;
  thermal::ThermalSource source;

  bool operator==(const ThermalProfile&) const = default;
};

// One controllable load.
struct LoadProfile {
  device::DeviceId id;
  std::uint32_t rated_power_watts = 0;
  std::vector<device::DeviceCapability> capabilities;  // in the order given
  device::LoadCommand safe_state;
  bool live_enabled = false;
  DeviceActuator actuator;
  TemperatureSource temperature_source;
  ThermalProfile thermal;
  std::optional<SwitchingProfile> switching;  // absent: no switching limits

  // Returns the command that de-energises the load: Off when it can switch on and off,
  // otherwise PowerWatts 0 when it takes a power setpoint; otherwise the error
  // "missing_deenergized_capability".
  [[nodiscard]] std::expected<device::LoadCommand, ValidationError> deenergized_command() const;

  // Returns success when the load can carry out `command` within its rated power and sensor
  // limits; otherwise the first failing rule's error ("missing_capability_for_command",
  // "command_power_exceeds_rated" or "command_temperature_out_of_range").
  [[nodiscard]] std::expected<void, ValidationError> command_requires_capability(
      const device::LoadCommand& command) const;

  bool operator==(const LoadProfile&) const = default;
};

}  // namespace quenvor_types::installation_profile
