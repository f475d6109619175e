/*
 * Holds the JSON tables for prices, tariffs and the solar forecast. PricingConfig is the outer
 * record; it nests a price source, a forecast source and an optional tariff, whose own tables
 * stand above it. The two sources are tagged objects: the "type" key selects the variant and
 * thereby which other keys belong to it.
 */
#include "quenvor_types/config/pricing.hpp"

namespace quenvor_types::config::pricing {

namespace json = quenvor_base::json;

std::string default_tariff_type() { return "D02d"; }
std::string default_nt_start() { return "22:00"; }
// Earlier in the day than the default start of 22:00, so the default pair describes a span across
// midnight, eight hours long.
std::string default_nt_end() { return "06:00"; }

const json::TaggedSpec<PriceSourceConfig>& json_spec(json::Tag<PriceSourceConfig>) {
  // The entries name no enumerator of kind, so keep their order in step with its declaration when
  // adding or moving one. Both variants share one struct, and each lists just the members it uses.
  static const auto spec = json::tagged<&PriceSourceConfig::kind>(
      "PriceSourceConfig", "type",
      {json::struct_variant<PriceSourceConfig>(
           "ote_cz_direct", "PriceSourceConfig", "OteCzDirect",
           {json::field<&PriceSourceConfig::exchange_rate_eur_czk>("exchange_rate_eur_czk")}),
       json::struct_variant<PriceSourceConfig>("ha_sensor", "PriceSourceConfig", "HaSensor",
                                               {json::field<&PriceSourceConfig::entity>("entity"),
                                                json::field<&PriceSourceConfig::tomorrow_entity>("tomorrow_entity")})});
  return spec;
}

const json::TaggedSpec<SolarForecastConfig>& json_spec(json::Tag<SolarForecastConfig>) {
  // "none" is a unit variant: it is written without fields, while the other two carry one field
  // each. The "ha_sensor" word also occurs among the price sources, but there it brings two
  // entities instead of one.
  static const auto spec = json::tagged<&SolarForecastConfig::kind>(
      "SolarForecastConfig", "type",
      {json::struct_variant<SolarForecastConfig>("forecast_solar", "SolarForecastConfig", "ForecastSolar",
                                                 {json::field<&SolarForecastConfig::api_key>("api_key")}),
       json::struct_variant<SolarForecastConfig>("ha_sensor", "SolarForecastConfig", "HaSensor",
                                                 {json::field<&SolarForecastConfig::entity>("entity")}),
       json::unit_variant<SolarForecastConfig>("none")});
  return spec;
}

const json::RecordSpec<CezTariffConfig>& json_spec(json::Tag<CezTariffConfig>) {
  // The two rates are given no default, unlike the type and the times, so a tariff object has to
  // state its prices itself.
  static const auto spec = json::record<CezTariffConfig>(
      "CezTariffConfig", {json::field<&CezTariffConfig::tariff_type>("tariff_type", default_tariff_type()),
                          json::field<&CezTariffConfig::vt_rate_czk_per_kwh>("vt_rate_czk_per_kwh"),
                          json::field<&CezTariffConfig::nt_rate_czk_per_kwh>("nt_rate_czk_per_kwh"),
                          json::field<&CezTariffConfig::nt_start>("nt_start", default_nt_start()),
                          json::field<&CezTariffConfig::nt_end>("nt_end", default_nt_end())});
  return spec;
}

const json::RecordSpec<PricingConfig>& json_spec(json::Tag<PricingConfig>) {
  // An absent price_source or solar_forecast takes a default-constructed struct, so its meaning is
  // set by that struct's member initialisers and not by this table. For cez_tariff and
  // use_spot_prices_to_buy, nullopt records that nothing was configured, which for the latter
  // differs from an explicit false.
  static const auto spec = json::record<PricingConfig>(
      "PricingConfig", {json::field<&PricingConfig::spot_price_entity>("spot_price_entity", std::string()),
                        json::field<&PricingConfig::spot_buy_fee_czk>("spot_buy_fee_czk", 0.0f),
                        json::field<&PricingConfig::spot_sell_fee_czk>("spot_sell_fee_czk", 0.0f),
                        json::field<&PricingConfig::price_source>("price_source", PriceSourceConfig{}),
                        json::field<&PricingConfig::solar_forecast>("solar_forecast", SolarForecastConfig{}),
                        json::field<&PricingConfig::cez_tariff>("cez_tariff", std::nullopt),
                        json::field<&PricingConfig::use_spot_prices_to_buy>("use_spot_prices_to_buy", std::nullopt)});
  return spec;
}

const json::EnumSpec<PricingMode>& json_spec(json::Tag<PricingMode>) {
  static const auto spec = json::enumeration<PricingMode>({{"spot", PricingMode::Spot}, {"fixed", PricingMode::Fixed}});
  return spec;
}

}  // namespace quenvor_types::config::pricing
