// The user's goal for running the home battery, the planning intent derived from it, and the
// mapping of a goal profile to a complete strategy configuration.
//
// All records here are plain values (copyable; the only owned data is a profile's name); they
// are not synchronised, so share them between threads only as const.
#pragma once

#include <cstdint>
#include <string>

#include "quenvor_base/json.hpp"
#include "quenvor_types/config/strategy.hpp"

namespace quenvor_types::goal_profile {

// What a profile favours; JSON: "max_savings", "max_self_consumption", "max_backup_reserve".
enum class GoalPriority : std::uint8_t { MaxSavings, MaxSelfConsumption, MaxBackupReserve };

// Whether and how much the site may export. JSON: {"type":"allow"}, {"type":"block"} or
// {"type":"limit_to","watts":N}. `watts` is used by `LimitTo` only.
struct ExportPolicy {
  enum class Kind : std::uint8_t { Allow, Block, LimitTo };
  Kind kind = Kind::Allow;
  std::uint32_t watts = 0;

  static ExportPolicy allow() { return {Kind::Allow, 0}; }
  static ExportPolicy block() { return {Kind::Block, 0}; }
  static ExportPolicy limit_to(std::uint32_t w) { return {Kind::LimitTo, w}; }

  // Equal when the variants are equal and, for `LimitTo`, the watts too.
  bool operator==(const ExportPolicy& o) const { return kind == o.kind && (kind != Kind::LimitTo || watts == o.watts); }
};

// The stored goal profile (the `goal` column of `profiles`). No range checks are applied.
struct GoalProfile {
  std::string name;
  std::uint8_t aggressiveness = 0;  // strategy-table row; above 5 takes the fallback row
  GoalPriority priority = GoalPriority::MaxSavings;
  ExportPolicy export_policy;
  float force_discharge_min_soc = 0.0f;  // fraction of full charge
  float force_discharge_min_price_czk = 0.0f;
  float cloudy_threshold_kwh = 10.0f;

  bool operator==(const GoalProfile&) const = default;
};

// The planning intent carried by snapshots and advisory plans; selects the objective weights.
// JSON: tagged by "type" ("apply_goal_profile", "save_money", "preserve_reserve",
// "maximize_self_use", "export_guard_only"). `aggressiveness`, `priority` and `export_policy`
// are used by `ApplyGoalProfile` only.
struct UserIntent {
  enum class Kind : std::uint8_t { ApplyGoalProfile, SaveMoney, PreserveReserve, MaximizeSelfUse, ExportGuardOnly };
  Kind kind = Kind::SaveMoney;
  std::uint8_t aggressiveness = 0;
  GoalPriority priority = GoalPriority::MaxSavings;
  ExportPolicy export_policy;

  static UserIntent apply_goal_profile(std::uint8_t aggressiveness, GoalPriority priority, ExportPolicy policy) {
    return {Kind::ApplyGoalProfile, aggressiveness, priority, policy};
  }
  static UserIntent save_money() { return {Kind::SaveMoney, 0, GoalPriority::MaxSavings, {}}; }
  static UserIntent preserve_reserve() { return {Kind::PreserveReserve, 0, GoalPriority::MaxSavings, {}}; }
  static UserIntent maximize_self_use() { return {Kind::MaximizeSelfUse, 0, GoalPriority::MaxSavings, {}}; }
  static UserIntent export_guard_only() { return {Kind::ExportGuardOnly, 0, GoalPriority::MaxSavings, {}}; }

  // Equal when the variants are equal and, for `ApplyGoalProfile`, all three fields too.
  bool operator==(const UserIntent& o) const {
    if (kind != o.kind) return false;
    if (kind != Kind::ApplyGoalProfile) return true;
    return aggressiveness == o.aggressiveness && priority == o.priority && export_policy == o.export_policy;
  }
};

// Maps a profile to a full strategy configuration through the fixed aggressiveness table,
// adjusted by priority. Reads only `aggressiveness` and `priority`; never fails.
config::strategy::StrategyConfig derive_strategy_config(const GoalProfile& profile);

// JSON declarations (see quenvor_base/json.hpp).
const quenvor_base::json::EnumSpec<GoalPriority>& json_spec(quenvor_base::json::Tag<GoalPriority>);
const quenvor_base::json::TaggedSpec<ExportPolicy>& json_spec(quenvor_base::json::Tag<ExportPolicy>);
const quenvor_base::json::RecordSpec<GoalProfile>& json_spec(quenvor_base::json::Tag<GoalProfile>);
const quenvor_base::json::TaggedSpec<UserIntent>& json_spec(quenvor_base::json::Tag<UserIntent>);

}  // namespace quenvor_types::goal_profile
