/*
 * Sums the power of an installation's PV arrays and lists the JSON keys of InstallationConfig.
 * Most defaults are nullopt, which keeps "not configured" distinct from a configured zero.
 */
#include "quenvor_types/config/installation.hpp"

namespace quenvor_types::config::installation {

namespace json = quenvor_base::json;

double InstallationConfig::total_kwp() const {
  // Negative zero is the exact neutral element of floating-point addition, since even -0.0 + -0.0
  // stays -0.0. Without arrays the result is therefore -0.0, which compares equal to 0.0. Arrays
  // of 5.0 and 2.5 give 7.5.
  double total = -0.0;
  for (const auto& a : pv_arrays) total += a.kwp;
  return total;
}

const json::RecordSpec<InstallationConfig>& json_spec(json::Tag<InstallationConfig>) {
  using C = InstallationConfig;
  // The polling interval and the array list are the two entries with a concrete default: 10
  // seconds and an empty list.
  static const auto spec = json::record<C>(
      "InstallationConfig",
      {json::field<&C::ean>("ean", std::nullopt),
       json::field<&C::import_pricing_mode>("import_pricing_mode", std::nullopt),
       json::field<&C::export_pricing_mode>("export_pricing_mode", std::nullopt),
       json::field<&C::buy_fee_czk>("buy_fee_czk", std::nullopt),
       json::field<&C::sell_fee_czk>("sell_fee_czk", std::nullopt),
       json::field<&C::max_export_power_w>("max_export_power_w", std::nullopt),
       json::field<&C::export_cap_monitoring_interval_secs>("export_cap_monitoring_interval_secs", std::uint32_t{10}),
       json::field<&C::battery_capacity_kwh>("battery_capacity_kwh", std::nullopt),
       json::field<&C::solax_modbus_host>("solax_modbus_host", std::nullopt),
       json::field<&C::solax_modbus_port>("solax_modbus_port", std::nullopt),
       json::field<&C::latitude>("latitude", std::nullopt), json::field<&C::longitude>("longitude", std::nullopt),
       json::field<&C::pv_arrays>("pv_arrays", std::vector<solar::PvArray>{})});
  return spec;
}

}  // namespace quenvor_types::config::installation
