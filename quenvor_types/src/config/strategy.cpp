/*
 * Holds the JSON tables for the planning strategy. StrategyConfig is the outer record and nests
 * the risk profile, the hard constraints and the optional peak discharge settings, each with its
 * own table. Defaults are written here key by key, so changing one alters how existing
 * configurations that omit the key are read.
 */
#include "quenvor_types/config/strategy.hpp"

namespace quenvor_types::config::strategy {

namespace json = quenvor_base::json;

const json::EnumSpec<RiskProfile>& json_spec(json::Tag<RiskProfile>) {
  static const auto spec = json::enumeration<RiskProfile>({{"conservative", RiskProfile::Conservative},
                                                           {"balanced", RiskProfile::Balanced},
                                                           {"aggressive", RiskProfile::Aggressive}});
  return spec;
}

const json::RecordSpec<HardConstraints>& json_spec(json::Tag<HardConstraints>) {
  // These defaults apply when a constraints object is present but lacks a key. When the whole
  // object is absent, StrategyConfig supplies HardConstraints{} instead, so keep the struct's
  // initialisers equal to 10.0 and 1.0 if both cases are to mean the same.
  static const auto spec = json::record<HardConstraints>(
      "HardConstraints", {json::field<&HardConstraints::min_reserve_soc>("min_reserve_soc", 10.0f),
                          json::field<&HardConstraints::max_charge_rate_fraction>("max_charge_rate_fraction", 1.0f)});
  return spec;
}

const json::RecordSpec<PeakDischargeConfig>& json_spec(json::Tag<PeakDischargeConfig>) {
  // An empty object leaves enabled at false, so peak discharge has to be switched on explicitly.
  // The low-price window defaults to 8 blocks, twice the 4 of the peak window.
  static const auto spec = json::record<PeakDischargeConfig>(
      "PeakDischargeConfig",
      {json::field<&PeakDischargeConfig::enabled>("enabled", false),
       json::field<&PeakDischargeConfig::low_price_threshold_czk>("low_price_threshold_czk", 0.5f),
       json::field<&PeakDischargeConfig::target_soc_at_low_price_start>("target_soc_at_low_price_start", 10.0f),
       json::field<&PeakDischargeConfig::min_recharge_target_soc>("min_recharge_target_soc", 80.0f),
       json::field<&PeakDischargeConfig::min_peak_window_blocks>("min_peak_window_blocks", std::uint8_t{4}),
       json::field<&PeakDischargeConfig::min_low_price_window_blocks>("min_low_price_window_blocks", std::uint8_t{8})});
  return spec;
}

const json::RecordSpec<StrategyConfig>& json_spec(json::Tag<StrategyConfig>) {
  // The default charge and discharge thresholds lie 4.0 - 2.0 = 2.0 apart, above the default
  // min_spread_czk of 1.0; keep this relation in mind when changing one of the three. The
  // opportunistic threshold uses nullopt for "not set", since 0.0 is itself a usable price. An
  // absent peak_discharge likewise stays distinct from a present one that is disabled.
  static const auto spec = json::record<StrategyConfig>(
      "StrategyConfig",
      {json::field<&StrategyConfig::risk_profile>("risk_profile", RiskProfile::Balanced),
       json::field<&StrategyConfig::num_charge_blocks>("num_charge_blocks", std::uint8_t{4}),
       json::field<&StrategyConfig::charge_threshold_czk>("charge_threshold_czk", 2.0f),
       json::field<&StrategyConfig::discharge_threshold_czk>("discharge_threshold_czk", 4.0f),
       json::field<&StrategyConfig::min_spread_czk>("min_spread_czk", 1.0f),
       json::field<&StrategyConfig::target_soc>("target_soc", 95.0f),
       json::field<&StrategyConfig::opportunistic_charge_threshold_czk>("opportunistic_charge_threshold_czk",
                                                                        std::nullopt),
       json::field<&StrategyConfig::negative_price_inhibit_export>("negative_price_inhibit_export", true),
       json::field<&StrategyConfig::negative_price_inhibit_threshold_czk>("negative_price_inhibit_threshold_czk", 0.0f),
       json::field<&StrategyConfig::constraints>("constraints", HardConstraints{}),
       json::field<&StrategyConfig::peak_discharge>("peak_discharge", std::nullopt),
       json::field<&StrategyConfig::battery_planning_enabled>("battery_planning_enabled", false)});
  return spec;
}

}  // namespace quenvor_types::config::strategy
