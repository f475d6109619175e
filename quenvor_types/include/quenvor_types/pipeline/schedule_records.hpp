// The inputs of one schedule computation and the schedule it yields: one day of 15-minute
// blocks, each with its price, and the mode decided for each block.
//
// Plain values owning their lists and texts (a copy is a deep copy); not synchronised, share
// only as const. They live in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/time.hpp"
#include "quenvor_types/config/strategy.hpp"
#include "quenvor_types/schedule.hpp"

namespace quenvor_types::schedule {

using quenvor_base::time::UtcTime;

// Why an applied decision departs from the strongest preference.
enum class OverrideCause : std::uint8_t { Other, NegativePriceExport, ExportCap, SocProtection };

// One block's price.
struct SpotPrice {
  UtcTime timestamp{};                    // start of the block
  float price_czk_kwh = 0.0f;             // CZK per kWh
  std::optional<float> raw_spot_czk_kwh;  // raw market price, when the source gives one
  std::optional<float> aux;               // carried, read by nothing

  // The raw price: `raw_spot_czk_kwh` when present, else `price_czk_kwh`.
  float raw_price() const { return raw_spot_czk_kwh.value_or(price_czk_kwh); }
};

// A mode asked for the blocks [start_block, end_block).
struct TimeSlotOverride {
  std::string label;
  std::optional<std::string> date;  // local date "%Y-%m-%d"; none: every day
  OperationMode mode;
  std::uint8_t start_block = 0;
  std::uint8_t end_block = 0;
};

// A severe negative-price threshold for one local date.
struct OneTimeSevereThreshold {
  std::string date;  // "%Y-%m-%d"
  float threshold_czk = 0.0f;
};

// The battery's state and limits.
struct BatteryState {
  float soc_pct = 0.0f;
  float capacity_kwh = 0.0f;
  float max_charge_kw = 0.0f;
  float max_discharge_kw = 0.0f;
  std::optional<float> aux;  // carried, read by nothing
};

// Everything one schedule computation reads.
struct ScheduleInputs {
  std::vector<SpotPrice> prices;       // one per block, in time order; normally 96
  std::vector<float> pv_forecast_kwh;  // per hour, hour 0 first
  float pv_forecast_aux = 1.0f;        // carried, read by nothing
  std::vector<TimeSlotOverride> manual_slots;
  std::vector<TimeSlotOverride> confirmed_slots;
  std::optional<OneTimeSevereThreshold> one_time_severe_threshold;
  bool disallow_charge = false;
  bool disallow_discharge = false;
  BatteryState battery;
  config::strategy::StrategyConfig strategy;
  std::optional<std::uint32_t> export_limit_w;
  float avg_load_kw = 0.0f;
  float discharge_power_kw = 0.0f;
  float price_adder_czk = 0.0f;
  bool charging_allowed = true;
};

// The decision for one block.
struct BlockAssignment {
  std::string source_id;  // the deciding component's id, or "resolver"
  std::string reason;
  OperationMode mode;
  OperationMode requested_mode;
  OperationMode applied_mode;  // always equal to `mode`
  DecisionOwner requested_owner = DecisionOwner::ShutdownCleanup;
  DecisionOwner decision_owner = DecisionOwner::ShutdownCleanup;
  std::optional<OverrideCause> override_cause;
  UtcTime block_start{};
  float confidence = 0.0f;
};

// One day's decisions.
struct OperationSchedule {
  std::vector<BlockAssignment> blocks;  // 96, block 0 first
  std::string strategy_version;
  UtcTime valid_from{};
  UtcTime valid_until{};
};

}  // namespace quenvor_types::schedule
