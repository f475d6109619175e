// The fixed sections of an installation profile: site, inverter connection, planner and
// forecasting settings and feature gates, plus the coded error of profile checks.
//
// All records are plain values without internal synchronisation: distinct objects may be used
// from distinct threads, one object may be read from many threads. Reading (from TOML) checks
// types and presence only; content rules belong to the activation check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvor_types::installation_profile {

// One problem found by a profile check: a stable lower-case code (callers may branch on it)
// and an English message for people. Both texts are owned.
struct ValidationError {
  std::string code;
  std::string message;

  ValidationError() = default;
  // Returns an error holding copies of `code` and `message`.
  ValidationError(std::string_view code_text, std::string_view message_text) : code(code_text), message(message_text) {}

  bool operator==(const ValidationError&) const = default;
};

// The site's identity and grid limits.
struct SiteProfile {
  std::string id;
  std::string timezone;
  std::uint32_t max_import_watts = 0;  // W
  std::uint32_t max_export_watts = 0;  // W

  bool operator==(const SiteProfile&) const = default;
};

// The connector through which the inverter is reached. Wire texts "home_assistant", "dry_run".
enum class InverterKind : std::uint8_t { HomeAssistant, DryRun };

// Returns the wire text of `kind`.
std::string_view wire_text(InverterKind kind);

// The inverter connection.
struct InverterProfile {
  InverterKind kind = InverterKind::HomeAssistant;
  bool live_enabled = false;
  std::string endpoint;
  std::optional<std::string> secret_ref;  // a name in the profile's secret_refs; absent when not given

  bool operator==(const InverterProfile&) const = default;
};

// The planner's horizon and solve budget.
struct PlannerProfile {
  std::uint64_t horizon_slots = 0;
  std::uint32_t slot_minutes = 0;
  std::uint32_t solve_timeout_seconds = 0;

  bool operator==(const PlannerProfile&) const = default;
};

// The forecasting window, in days.
struct ForecastProfile {
  std::uint64_t history_days = 0;
  std::uint64_t forecast_days = 0;

  bool operator==(const ForecastProfile&) const = default;
};

// Gates of stage-1 operation; a live inverter or load needs `stage1_live_enabled`.
struct FeatureGates {
  bool stage1_shadow_enabled = false;
  bool stage1_live_enabled = false;

  bool operator==(const FeatureGates&) const = default;
};

}  // namespace quenvor_types::installation_profile
