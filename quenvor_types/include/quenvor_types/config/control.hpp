// The control settings of the node (the `control` section of the runtime configuration).
//
// A plain value (copyable; owns only the zone name); not synchronised, share only as const.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"

namespace quenvor_types::config::control {

// "Europe/Prague", the default of `time_zone`.
std::string default_time_zone();

// Control settings. Every key is optional; a default-constructed value equals the one read
// from `{}`. `dry_run_mode` is also read from the older key `execution_mode`, as a boolean or a
// legacy string (see `deserialize_dry_run_mode`).
struct ControlConfig {
  bool dry_run_mode = true;
  float min_battery_soc = 10.0f;   // percent
  float max_battery_soc = 100.0f;  // percent
  float battery_capacity_kwh = 10.0f;
  float max_battery_charge_rate_kw = 10.0f;
  std::optional<float> max_battery_discharge_rate_kw;  // kW; none: the charge rate applies
  std::uint64_t min_mode_change_interval_secs = 300;
  std::uint8_t min_consecutive_blocks = 2;
  std::optional<std::uint32_t> max_export_power_w;
  std::uint32_t export_cap_monitoring_interval_secs = 10;
  std::uint64_t max_price_age_secs = 10800;
  bool fail_closed_export_price_safety = true;
  std::string time_zone = default_time_zone();  // IANA name, not validated on reading
  std::uint32_t inverter_max_export_w = 15000;
  float min_soc_floor = 10.0f;                             // percent
  float forward_plan_soc_deviation_threshold_pct = 15.0f;  // SoC percentage points
  std::uint64_t forward_plan_soc_replan_debounce_secs = 7200;

  bool operator==(const ControlConfig&) const = default;
};

// Reads the dry-run flag at `c`: a boolean as is, or a legacy string ("live" -> false;
// "dry_run", "dry-run", "dryrun", "simulation" -> true; trimmed, ASCII case ignored). Returns the
// flag; any other value raises the reader's failure ("unknown variant ..." for other strings,
// "invalid type: ..., expected a boolean dry_run_mode or legacy execution_mode string").
bool deserialize_dry_run_mode(const quenvor_base::json::Cursor& c);

// JSON declaration (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<ControlConfig>& json_spec(quenvor_base::json::Tag<ControlConfig>);

}  // namespace quenvor_types::config::control
