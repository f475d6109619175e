// The battery strategy configuration: price thresholds, block counts and state-of-charge
// targets that steer the rule-based strategy and the forward planner.
//
// All records here are plain values (copyable, no owned data); they are not synchronised, so
// share them between threads only as const. Reading is forgiving: every key has a default,
// unknown keys are skipped, and `{}` gives the complete default configuration.
#pragma once

#include <cstdint>
#include <optional>

#include "quenvor_base/json.hpp"

namespace quenvor_types::config::strategy {

// Risk attitude of the strategy; JSON: "conservative", "balanced", "aggressive".
enum class RiskProfile : std::uint8_t { Conservative, Balanced, Aggressive };

// Hard limits the strategy never crosses.
struct HardConstraints {
  float min_reserve_soc = 10.0f;          // percent
  float max_charge_rate_fraction = 1.0f;  // fraction of the charge rate

  bool operator==(const HardConstraints&) const = default;
};

// Settings of the peak-discharge behaviour (discharge at peaks, recharge in low-price windows).
struct PeakDischargeConfig {
  bool enabled = false;
  float low_price_threshold_czk = 0.5f;
  float target_soc_at_low_price_start = 10.0f;  // percent
  float min_recharge_target_soc = 80.0f;        // percent
  std::uint8_t min_peak_window_blocks = 4;
  std::uint8_t min_low_price_window_blocks = 8;

  bool operator==(const PeakDischargeConfig&) const = default;
};

// The whole strategy configuration. A default-constructed value equals the one read from `{}`.
struct StrategyConfig {
  RiskProfile risk_profile = RiskProfile::Balanced;
  std::uint8_t num_charge_blocks = 4;
  float charge_threshold_czk = 2.0f;
  float discharge_threshold_czk = 4.0f;
  float min_spread_czk = 1.0f;
  float target_soc = 95.0f;                                 // percent
  std::optional<float> opportunistic_charge_threshold_czk;  // none when absent or null
  bool negative_price_inhibit_export = true;
  float negative_price_inhibit_threshold_czk = 0.0f;
  HardConstraints constraints;
  std::optional<PeakDischargeConfig> peak_discharge;  // none when absent or null
  bool battery_planning_enabled = false;

  bool operator==(const StrategyConfig&) const = default;
};

// JSON declarations (object and positional forms; see quenvor_base/json.hpp).
const quenvor_base::json::EnumSpec<RiskProfile>& json_spec(quenvor_base::json::Tag<RiskProfile>);
const quenvor_base::json::RecordSpec<HardConstraints>& json_spec(quenvor_base::json::Tag<HardConstraints>);
const quenvor_base::json::RecordSpec<PeakDischargeConfig>& json_spec(quenvor_base::json::Tag<PeakDischargeConfig>);
const quenvor_base::json::RecordSpec<StrategyConfig>& json_spec(quenvor_base::json::Tag<StrategyConfig>);

}  // namespace quenvor_types::config::strategy
