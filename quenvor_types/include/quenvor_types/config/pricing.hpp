// The pricing section of the runtime configuration and the price-related enumerations the
// installation configuration uses.
//
// All records here are plain values (copyable; they own only their texts); not synchronised,
// share between threads only as const.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"

namespace quenvor_types::config::pricing {

// Where electricity prices come from. JSON: tagged by "type": {"type":"ote_cz_direct",
// "exchange_rate_eur_czk":25.0} or {"type":"ha_sensor","entity":"..","tomorrow_entity":".."}.
// `exchange_rate_eur_czk` belongs to `OteCzDirect`, `entity` and `tomorrow_entity` to `HaSensor`.
struct PriceSourceConfig {
  enum class Kind : std::uint8_t { OteCzDirect, HaSensor };
  Kind kind = Kind::OteCzDirect;
  std::optional<float> exchange_rate_eur_czk;
  std::string entity;
  std::optional<std::string> tomorrow_entity;

  bool operator==(const PriceSourceConfig&) const = default;
};

// Which solar forecast source is configured. JSON: tagged by "type": "forecast_solar" (with an
// optional `api_key`; no key is built in), "ha_sensor" (with `entity`) or "none".
struct SolarForecastConfig {
  enum class Kind : std::uint8_t { ForecastSolar, HaSensor, None };
  Kind kind = Kind::None;
  std::optional<std::string> api_key;
  std::string entity;

  bool operator==(const SolarForecastConfig&) const = default;
};

// "D02d", the default distribution rate code.
std::string default_tariff_type();
// "22:00", the default daily start of the NT period.
std::string default_nt_start();
// "06:00", the default daily end of the NT period.
std::string default_nt_end();

// The CEZ distribution tariff. Both rates are required; the texts are not validated.
struct CezTariffConfig {
  std::string tariff_type = default_tariff_type();
  float vt_rate_czk_per_kwh = 0.0f;
  float nt_rate_czk_per_kwh = 0.0f;
  std::string nt_start = default_nt_start();
  std::string nt_end = default_nt_end();

  bool operator==(const CezTariffConfig&) const = default;
};

// The `pricing` section of the runtime configuration. A default-constructed value equals the
// one read from `{}`.
struct PricingConfig {
  std::string spot_price_entity;
  float spot_buy_fee_czk = 0.0f;
  float spot_sell_fee_czk = 0.0f;
  PriceSourceConfig price_source;      // `ote_cz_direct` without exchange rate
  SolarForecastConfig solar_forecast;  // `none`
  std::optional<CezTariffConfig> cez_tariff;
  std::optional<bool> use_spot_prices_to_buy;

  bool operator==(const PricingConfig&) const = default;
};

// How energy is priced; JSON: "spot" or "fixed".
enum class PricingMode : std::uint8_t { Spot, Fixed };

// JSON declarations (see quenvor_base/json.hpp). A `PricingMode` read from a parsed value
// (json::from_value) also accepts {"fixed": null}.
const quenvor_base::json::TaggedSpec<PriceSourceConfig>& json_spec(quenvor_base::json::Tag<PriceSourceConfig>);
const quenvor_base::json::TaggedSpec<SolarForecastConfig>& json_spec(quenvor_base::json::Tag<SolarForecastConfig>);
const quenvor_base::json::RecordSpec<CezTariffConfig>& json_spec(quenvor_base::json::Tag<CezTariffConfig>);
const quenvor_base::json::RecordSpec<PricingConfig>& json_spec(quenvor_base::json::Tag<PricingConfig>);
const quenvor_base::json::EnumSpec<PricingMode>& json_spec(quenvor_base::json::Tag<PricingMode>);

}  // namespace quenvor_types::config::pricing
