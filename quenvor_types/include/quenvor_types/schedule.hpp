// Inverter operating modes for one planning slot, and the parties a decision is attributed to.
//
// Both are plain values without owned data; not synchronised, share only as const.
#pragma once

#include <cstdint>
#include <string_view>

#include "quenvor_base/json.hpp"

namespace quenvor_types::schedule {

// The inverter mode of one slot. JSON: tagged by "type" with the variant name
// ("SelfUse", {"type":"ForceCharge","target_soc":80.0}, {"type":"ForceDischarge","min_soc":..},
// {"type":"BackupMode","min_soc":..}, "GridPowered", "FeedInPriority").
// `soc` (percent) is the `target_soc` of `ForceCharge` and the `min_soc` of `ForceDischarge`
// and `BackupMode`; the other variants ignore it.
struct OperationMode {
  enum class Kind : std::uint8_t { SelfUse, ForceCharge, ForceDischarge, BackupMode, GridPowered, FeedInPriority };
  Kind kind = Kind::SelfUse;
  float soc = 0.0f;

  static OperationMode self_use() { return {Kind::SelfUse, 0.0f}; }
  static OperationMode force_charge(float target_soc) { return {Kind::ForceCharge, target_soc}; }
  static OperationMode force_discharge(float min_soc) { return {Kind::ForceDischarge, min_soc}; }
  static OperationMode backup_mode(float min_soc) { return {Kind::BackupMode, min_soc}; }
  static OperationMode grid_powered() { return {Kind::GridPowered, 0.0f}; }
  static OperationMode feed_in_priority() { return {Kind::FeedInPriority, 0.0f}; }

  // True for the three variants that carry a state of charge.
  bool has_soc() const { return kind == Kind::ForceCharge || kind == Kind::ForceDischarge || kind == Kind::BackupMode; }
  // Same variant, whatever the percents.
  bool same_kind(const OperationMode& o) const { return kind == o.kind; }
  // Same variant and, for the variants that carry one, the same state of charge.
  bool operator==(const OperationMode& o) const { return kind == o.kind && (!has_soc() || soc == o.soc); }
};

// The variant name as written in "type" ("SelfUse", "ForceCharge", ...).
std::string_view kind_name(OperationMode::Kind kind);

// Who a decision is attributed to. Declaration order is the authority order: a later owner
// outranks an earlier one. JSON: "shutdown_cleanup", "automatic_plan", "confirmed_proposal",
// "manual_override", "negative_price_safety", "hard_safety", "emergency_safety".
enum class DecisionOwner : std::uint8_t {
  ShutdownCleanup,
  AutomaticPlan,
  ConfirmedProposal,
  ManualOverride,
  NegativePriceSafety,
  HardSafety,
  EmergencySafety,
};

// The owner's JSON string ("automatic_plan", ...).
std::string_view to_string(DecisionOwner owner);

// JSON declarations (see quenvor_base/json.hpp).
const quenvor_base::json::TaggedSpec<OperationMode>& json_spec(quenvor_base::json::Tag<OperationMode>);
const quenvor_base::json::EnumSpec<DecisionOwner>& json_spec(quenvor_base::json::Tag<DecisionOwner>);

}  // namespace quenvor_types::schedule
