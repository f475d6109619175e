// Profile texts shared by the installation profile tests.
#pragma once

#include <string>
#include <string_view>

namespace installation_profile_fixtures {

// A valid profile written plainly: one table per section, loads in [[loads]] entries.
inline constexpr std::string_view kTidyProfile = R"(schema_version = 1
secret_refs = ["ha_token", "sensor_token"]

[site]
id = "site-1"
timezone = "Europe/Prague"
max_import_watts = 17000
max_export_watts = 10000

[inverter]
kind = "home_assistant"
live_enabled = false
endpoint = "https://ha.example.com:8123"
secret_ref = "ha_token"

[[loads]]
id = "heat-pump"
rated_power_watts = 3000
capabilities = ["on_off", "power_watts"]
safe_state = { type = "off" }
live_enabled = false

[loads.actuator]
kind = "home_assistant_switch"
entity_id = "switch.heat_pump"
secret_ref = "ha_token"

[loads.temperature_source]
kind = "home_assistant_sensor"
entity_id = "sensor.living_room"
minimum_celsius = 5.0
maximum_celsius = 35.0
max_age_seconds = 900
secret_ref = "sensor_token"

[loads.thermal.comfort]
heating_rate_c_per_hour = 1.5
cooling_coefficient_per_hour_c = 0.05
thermal_inertia_hours = 6.0
minimum_celsius = [20.0]
maximum_celsius = [23.0]

[loads.thermal.source]
kind = "piecewise_cop"
points = [{ outdoor_celsius = -15.0, cop = 2.1 }, { outdoor_celsius = 15.0, cop = 4.2 }]
valid_outdoor_celsius = { min = -15.0, max = 15.0 }

[loads.switching]
minimum_on_seconds = 600
minimum_off_seconds = 300
maximum_continuous_seconds = 7200

[[loads]]
id = "boiler"
rated_power_watts = 2000
capabilities = ["power_watts"]
safe_state = { type = "power_watts", watts = 0 }
live_enabled = false
actuator = { kind = "dry_run_switch", entity_id = "switch.boiler" }
temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.boiler", minimum_celsius = 10.0, maximum_celsius = 85.5, max_age_seconds = 600 }
thermal = { comfort = { heating_rate_c_per_hour = 10.0, cooling_coefficient_per_hour_c = 0.5, thermal_inertia_hours = 2.0, minimum_celsius = [45.0], maximum_celsius = [60.0] }, source = { kind = "constant", efficiency = 0.98 } }

[planner]
horizon_slots = 96
slot_minutes = 15
solve_timeout_seconds = 120

[forecasting]
history_days = 28
forecast_days = 2

[features]
stage1_shadow_enabled = true
stage1_live_enabled = false
)";

// Returns `text` with the first occurrence of `from` replaced by `to` (`from` must occur).
inline std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  if (at == std::string::npos) return "<fixture text not found: " + std::string(from) + ">";
  out.replace(at, from.size(), to);
  return out;
}

}  // namespace installation_profile_fixtures
