// The activation check of an installation profile and the command checks of a load.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quenvor_types/installation_profile.hpp"

namespace quenvor_types::installation_profile {
namespace {

using Errors = std::vector<ValidationError>;

// Reads the sequence length from the high bits of the lead byte: 0xC5 masks to 0xC0 and gives 2,
// 0xE2 gives 3. A continuation or malformed byte counts as 1, so a caller that steps by the result
// moves forward on any input.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// True when any character of `text` is Unicode White_Space.
bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // The min clips a sequence cut off by the end of the text, so the slice and the step stay
    // inside it. n is at least 1 here, which is what ends the loop.
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    if (device::is_blank(text.substr(i, n))) return true;
    i += n;
  }
  return false;
}

// Both tests are needed: an empty name passes the white-space scan, whose loop never runs, so only
// is_blank can reject it.
bool valid_name(std::string_view name) { return !device::is_blank(name) && !contains_white_space(name); }

// Appends its findings on loads[index] to errors and carries on, so one pass can report several
// faults of a load. `index` must lie within p.loads. The whole profile is passed because the
// checks also need the declared secret names, the ids of earlier loads and the planner's slot
// count.
void check_load(const InstallationProfile& p, std::size_t index, bool live_allowed, Errors& errors) {
  const LoadProfile& load = p.loads[index];
  const std::string& id = load.id.as_str();
  if (device::is_blank(id)) errors.emplace_back("invalid_device_id", "load.id must not be empty");
  if (load.rated_power_watts == 0) {
    errors.emplace_back("invalid_rated_power", fmt::format("load {} has zero rated_power_watts", id));
  }
  if (load.capabilities.empty()) {
    errors.emplace_back("missing_device_capability", fmt::format("load {} must declare at least one capability", id));
  }
  // Called only for its error; the command itself is dropped. A load without capabilities
  // therefore gets this error besides the one above.
  if (auto off = load.deenergized_command(); !off) errors.push_back(std::move(off.error()));
  // The inner code is kept and only the message is wrapped, so a safe_state above the rated power
  // still shows up as command_power_exceeds_rated.
  if (auto ok = load.command_requires_capability(load.safe_state); !ok) {
    errors.emplace_back(ok.error().code, fmt::format("load {} has invalid safe_state: {}", id, ok.error().message));
  }

  if (!valid_entity_id("switch", load.actuator.entity_id)) {
    errors.emplace_back("invalid_actuator_entity", "actuator.entity_id must be a non-empty switch entity");
  }
  // A reference that is given gets checked for every actuator kind; only its absence depends on
  // the kind.
  if (load.actuator.secret_ref) {
    validate_secret_reference("actuator", *load.actuator.secret_ref, p.secret_refs, errors);
  } else if (load.actuator.kind == ActuatorKind::HomeAssistantSwitch) {
    errors.emplace_back("missing_secret_reference", "home_assistant_switch actuator requires secret_ref");
  }

  const TemperatureSource& t = load.temperature_source;
  if (!valid_entity_id("sensor", t.entity_id)) {
    errors.emplace_back("invalid_temperature_entity", "temperature_source.entity_id must be a non-empty sensor entity");
  }
  // The order test below can't replace this one: a NaN limit makes its comparison false, and a
  // range from -inf to inf would pass it.
  if (!std::isfinite(t.minimum_celsius) || !std::isfinite(t.maximum_celsius)) {
    errors.emplace_back("invalid_temperature_limit", "temperature limits must be finite");
  }
  // Equal limits are refused too, so 20 to 20 fails.
  if (t.minimum_celsius >= t.maximum_celsius) {
    errors.emplace_back("invalid_temperature_limit", "minimum_celsius must be lower than maximum_celsius");
  }
  if (t.max_age_seconds == 0) errors.emplace_back("invalid_temperature_age", "max_age_seconds must be > 0");
  if (t.secret_ref) {
    validate_secret_reference("temperature_source", *t.secret_ref, p.secret_refs, errors);
  } else if (t.kind == TemperatureSourceKind::HomeAssistantSensor) {
    errors.emplace_back("missing_secret_reference", "home_assistant_sensor requires secret_ref");
  }

  // Both validators append to one list, so comfort findings come before source findings in errors,
  // each with its own code.
  thermal::ThermalFindings findings;
  load.thermal.comfort.validate(findings);
  load.thermal.source.validate(findings);
  for (auto& f : findings) errors.emplace_back(f.code, f.message);

  if (load.switching) {
    const SwitchingProfile& s = *load.switching;
    if (s.minimum_on_seconds == 0) errors.emplace_back("invalid_switching_min_on", "minimum_on_seconds must be > 0");
    if (s.minimum_off_seconds == 0) errors.emplace_back("invalid_switching_min_off", "minimum_off_seconds must be > 0");
    if (s.maximum_continuous_seconds == 0) {
      errors.emplace_back("invalid_switching_max_continuous", "maximum_continuous_seconds must be > 0");
    }
    // Equal values pass. A maximum of 0 with a minimum of 300 adds this error as well as the one
    // above, under the same code.
    if (s.maximum_continuous_seconds < s.minimum_on_seconds) {
      errors.emplace_back("invalid_switching_max_continuous",
                          "maximum_continuous_seconds must be at least minimum_on_seconds");
    }
  }

  // live_allowed already combines the caller's approval with the profile's own flag; a load that
  // doesn't ask for live operation passes either way.
  if (load.live_enabled && !live_allowed) {
    errors.emplace_back("live_activation_not_approved",
                        fmt::format("load {} requests live_enabled but stage-1 live gate is false", id));
  }
  // Looks only at earlier loads, so a pair is reported once, at its later member. The break limits
  // each load to one such error: three equal ids give two errors, not three.
  for (std::size_t k = 0; k < index; ++k) {
    if (p.loads[k].id.as_str() == id) {
      errors.emplace_back("duplicate_device_id", fmt::format("duplicate load id: {}", id));
      break;
    }
  }
  // One value stands for the whole horizon, otherwise one per slot is needed: with 96 slots, sizes
  // 1 and 96 pass and 24 fails.
  const std::size_t slots = load.thermal.comfort.minimum_celsius.size();
  if (slots != 1 && slots != p.planner.horizon_slots) {
    errors.emplace_back(
        "invalid_comfort_band_slots",
        fmt::format("load {} comfort bounds require one broadcast value or {} values", id, p.planner.horizon_slots));
  }
}

}  // namespace

// OnOff wins wherever it stands in the list, because the loop returns at once for it but only
// notes PowerWatts. [PowerWatts, OnOff] gives off; PowerWatts without OnOff gives a 0 W command.
std::expected<device::LoadCommand, ValidationError> LoadProfile::deenergized_command() const {
  bool power = false;
  for (auto c : capabilities) {
    if (c == device::DeviceCapability::OnOff) return device::LoadCommand::off();
    if (c == device::DeviceCapability::PowerWatts) power = true;
  }
  if (power) return device::LoadCommand::power_watts(0);
  return std::unexpected(ValidationError(
      "missing_deenergized_capability",
      fmt::format("load {} must declare OnOff or PowerWatts to support safe deenergization", id.as_str())));
}

// Stops at the first fault: capabilities first, then the limit that belongs to the command's kind.
// Kinds other than power and temperature setpoint are held to the capability check alone.
std::expected<void, ValidationError> LoadProfile::command_requires_capability(
    const device::LoadCommand& command) const {
  const std::string& name = id.as_str();
  if (auto ok = command.validate_against_capabilities(capabilities); !ok) {
    return std::unexpected(
        ValidationError("missing_capability_for_command", fmt::format("load {}: {}", name, ok.error().to_string())));
  }
  // The rated power itself is allowed: for a 2000 W load, 2000 passes and 2001 fails.
  if (command.kind == device::LoadCommand::Kind::PowerWatts && command.watts > rated_power_watts) {
    return std::unexpected(ValidationError(
        "command_power_exceeds_rated",
        fmt::format("load {} command {} W exceeds rated power {} W", name, command.watts, rated_power_watts)));
  }
  if (command.kind == device::LoadCommand::Kind::TemperatureSetpointCelsius &&
      (command.celsius < temperature_source.minimum_celsius || command.celsius > temperature_source.maximum_celsius)) {
    return std::unexpected(ValidationError("command_temperature_out_of_range",
                                           fmt::format("load {} temperature setpoint is outside sensor limits", name)));
  }
  return {};
}

// Adds at most one error. It looks for the name among the declared references and never reads a
// secret; `owner` only labels the message.
void validate_secret_reference(std::string_view owner, std::string_view reference,
                               const std::set<std::string>& secret_refs, std::vector<ValidationError>& errors) {
  if (!valid_name(reference)) {
    errors.emplace_back("invalid_secret_reference",
                        fmt::format("{}.secret_ref must be a non-empty name without whitespace", owner));
    // Without this return a malformed name could be reported a second time as undefined.
    return;
  }
  if (secret_refs.find(std::string(reference)) == secret_refs.end()) {
    errors.emplace_back("missing_secret_reference", fmt::format("{}.secret_ref '{}' is not defined", owner, reference));
  }
}

// Collects faults instead of stopping at the first, so the caller gets the whole list in the order
// of the checks. The error side is never an empty list.
std::expected<void, std::vector<ValidationError>> InstallationProfile::validate_for_activation(
    bool live_activation_approved) const {
  Errors errors;
  // Both the caller's approval and the profile's flag are required; either one being false blocks
  // live operation for the inverter and for every load.
  const bool live_allowed = live_activation_approved && features.stage1_live_enabled;

  if (schema_version != 1) errors.emplace_back("unsupported_schema_version", "schema_version must be 1");
  if (device::is_blank(site.id)) errors.emplace_back("invalid_site_id", "site.id must be non-empty");
  if (device::is_blank(site.timezone)) errors.emplace_back("invalid_site_timezone", "site.timezone must be non-empty");
  if (site.max_import_watts == 0) errors.emplace_back("invalid_site_import_limit", "site.max_import_watts must be > 0");
  if (site.max_export_watts == 0) errors.emplace_back("invalid_site_export_limit", "site.max_export_watts must be > 0");
  // Declared names are checked even when nothing refers to them.
  for (const auto& name : secret_refs) {
    if (!valid_name(name)) {
      errors.emplace_back("invalid_secret_reference", "secret references must be non-empty names without whitespace");
    }
  }

  // DryRun takes the simulated form of endpoint; any other kind must have the Home Assistant form.
  const bool endpoint_ok = inverter.kind == InverterKind::DryRun ? valid_simulated_endpoint(inverter.endpoint)
                                                                 : valid_home_assistant_endpoint(inverter.endpoint);
  if (!endpoint_ok)
    errors.emplace_back("invalid_inverter_endpoint", "inverter endpoint does not match its connector kind");
  if (inverter.secret_ref) {
    validate_secret_reference("inverter", *inverter.secret_ref, secret_refs, errors);
  } else if (inverter.kind == InverterKind::HomeAssistant) {
    errors.emplace_back("missing_secret_reference", "Home Assistant inverter requires secret_ref");
  }
  if (inverter.live_enabled && !live_allowed) {
    errors.emplace_back("live_activation_not_approved", "inverter live_enabled requires stage1_live_enabled=true");
  }

  for (std::size_t i = 0; i < loads.size(); ++i) check_load(*this, i, live_allowed, errors);

  if (planner.horizon_slots == 0) errors.emplace_back("invalid_horizon_slots", "planner.horizon_slots must be > 0");
  if (planner.slot_minutes == 0) errors.emplace_back("invalid_slot_minutes", "planner.slot_minutes must be > 0");
  if (planner.solve_timeout_seconds < 1 || planner.solve_timeout_seconds > 180) {
    errors.emplace_back("invalid_solve_timeout", "planner.solve_timeout_seconds must be in 1..=180");
  }
  // A value of 0 is caught here as well as above, so it yields two errors with the same code.
  if (planner.slot_minutes < 1 || planner.slot_minutes > 60) {
    errors.emplace_back("invalid_slot_minutes", "planner.slot_minutes must be within 1..=60");
  }
  // The zero test guards the remainder, which is undefined for a divisor of 0. 15 leaves 0 and
  // passes, 45 leaves 15 and fails, and 90 fails both this test and the range above.
  if (planner.slot_minutes != 0 && 60 % planner.slot_minutes != 0) {
    errors.emplace_back("invalid_slot_minutes", "planner.slot_minutes must divide an hour");
  }
  if (forecasting.history_days == 0) {
    errors.emplace_back("invalid_forecast_history", "forecasting.history_days must be > 0");
  }
  if (forecasting.forecast_days == 0) {
    errors.emplace_back("invalid_forecast_window", "forecasting.forecast_days must be > 0");
  }

  if (errors.empty()) return {};
  return std::unexpected(std::move(errors));
}

}  // namespace quenvor_types::installation_profile
