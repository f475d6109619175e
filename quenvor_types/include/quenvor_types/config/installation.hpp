// The node's physical installation (`installation_config`.`config_json`): pricing modes and
// fees, export limit, battery capacity, inverter Modbus endpoint, coordinates and PV arrays.
//
// A plain value; not synchronised, share between threads only as const. It is read from an
// already parsed value: quenvor_base::json::from_value<InstallationConfig>(value), so a key
// repeated in the text keeps its last value. No range or plausibility checks are applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_types/config/pricing.hpp"
#include "quenvor_types/config/solar.hpp"

namespace quenvor_types::config::installation {

struct InstallationConfig {
  std::optional<std::string> ean;
  std::optional<pricing::PricingMode> import_pricing_mode;
  std::optional<pricing::PricingMode> export_pricing_mode;
  std::optional<float> buy_fee_czk;
  std::optional<float> sell_fee_czk;
  std::optional<std::uint32_t> max_export_power_w;
  std::uint32_t export_cap_monitoring_interval_secs = 10;
  std::optional<float> battery_capacity_kwh;
  std::optional<std::string> solax_modbus_host;
  std::optional<std::uint16_t> solax_modbus_port;
  std::optional<double> latitude;   // degrees
  std::optional<double> longitude;  // degrees
  std::vector<solar::PvArray> pv_arrays;

  // The installed PV power in kWp: the sum of `kwp` in list order starting from -0.0, so an
  // empty list gives negative zero; nothing is skipped or clamped. Never fails.
  double total_kwp() const;

  bool operator==(const InstallationConfig&) const = default;
};

// JSON declaration (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<InstallationConfig>& json_spec(quenvor_base::json::Tag<InstallationConfig>);

}  // namespace quenvor_types::config::installation
