// The stored forward plan: one `forward_plans` row and one `forward_plan_blocks` row per
// 15-minute slot, which the node's main control service consumes; and the legacy plan
// configuration derived from a goal profile.
//
// Records are plain values (copies are deep); distinct objects may be used from distinct
// threads. Functions taking a `SQLite::Database&` run on the database-connection thread inside
// the caller's transaction and open none of their own; the rest are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_types/device.hpp"
#include "quenvor_types/device_dispatch.hpp"
#include "quenvor_types/goal_profile.hpp"

namespace quenvor_core::forward_planner::plan_store {

using quenvor_base::db::DbResult;

// The legacy kind of a slot; stored as "charge", "discharge", "idle", "grid_export", "feed_in".
enum class PlanBlockType : std::uint8_t { Charge, Discharge, Idle, GridExport, FeedIn };

// Where a slot's decision came from; stored as "forecast", "price", "manual".
enum class PlanSource : std::uint8_t { Forecast, Price, Manual };

// How sure the planner is of a slot; stored as "high", "medium", "low".
enum class BlockConfidence : std::uint8_t { High, Medium, Low };

// Why a plan is requested; stored in `forward_plans.triggered_by` as "midnight", "ote_update",
// "soc_delta", "forecast_update", "manual". A SOC-delta trigger carries the measured deviation
// in percentage points, which only the logs use.
struct ForwardPlanTrigger {
  enum class Kind : std::uint8_t { Midnight, OteUpdate, SocDelta, ForecastUpdate, Manual };
  Kind kind = Kind::Manual;
  float soc_delta_pct = 0.0f;

  static ForwardPlanTrigger midnight() { return {Kind::Midnight, 0.0f}; }
  static ForwardPlanTrigger ote_update() { return {Kind::OteUpdate, 0.0f}; }
  static ForwardPlanTrigger soc_delta(float deviation_pct) { return {Kind::SocDelta, deviation_pct}; }
  static ForwardPlanTrigger forecast_update() { return {Kind::ForecastUpdate, 0.0f}; }
  static ForwardPlanTrigger manual() { return {Kind::Manual, 0.0f}; }

  bool operator==(const ForwardPlanTrigger&) const = default;
};

// The stored texts of the enumerations above.
std::string_view to_text(PlanBlockType v);
std::string_view to_text(PlanSource v);
std::string_view to_text(BlockConfidence v);
std::string_view to_text(const ForwardPlanTrigger& v);

// Per-device instructions of one slot, ordered by the identifier's bytes.
using DeviceDispatchMap =
    std::map<quenvor_types::device::DeviceId, quenvor_types::device_dispatch::PlannedDeviceDispatch>;

// One 15-minute slot of a forward plan.
struct ForwardPlanBlock {
  std::uint8_t slot = 0;  // 0..=143; the table refuses larger values
  PlanBlockType block_type = PlanBlockType::Idle;
  BlockConfidence confidence = BlockConfidence::Low;
  PlanSource source = PlanSource::Forecast;
  std::optional<float> soc_target;  // percent
  DeviceDispatchMap device_dispatch;
  // Filled in by the nightly review; never written by persistence.
  std::optional<float> actual_soc_start;
  std::optional<float> actual_soc_end;
  std::optional<float> actual_net_cost_czk;

  bool operator==(const ForwardPlanBlock&) const = default;
};

// A plan ready to be stored.
struct GeneratedForwardPlan {
  std::string id;                        // the forward-plan job uses a fresh random UUID v4
  std::vector<ForwardPlanBlock> blocks;  // in slot order
  ForwardPlanTrigger trigger;
  std::chrono::year_month_day plan_date{};
  float solar_kwh_forecast = 0.0f;  // kWh
  bool is_draft = false;
  bool is_cloudy_day = false;
};

// The legacy plan configuration of a goal profile. Only `force_discharge_min_soc_pct` is read by
// the worker; the six trailing settings carry fixed values.
struct PlanConfig {
  std::uint32_t num_charge_blocks = 0;
  float charge_threshold_czk = 0.0f;
  float target_soc = 0.0f;  // percent
  float force_discharge_min_price_czk = 0.0f;
  float force_discharge_min_soc_pct = 0.0f;  // percent
  float cloudy_threshold_kwh = 0.0f;
  std::uint32_t min_consecutive_charge_blocks = 2;
  std::uint32_t price_lookahead_hours = 24;
  std::uint32_t max_discharge_blocks = 6;
  float min_price_spread_czk = 0.0f;
  float reserve_soc_pct = 15.0f;
  bool allow_grid_charging = true;

  bool operator==(const PlanConfig&) const = default;
};

// Returns the device dispatch of one block as compact JSON (an object keyed by device id in
// ascending order; "{}" when empty), or an error whose message is the first failing
// record's validation message.
[[nodiscard]] DbResult<std::string> serialize_device_dispatch(const DeviceDispatchMap& dispatch);

// Inserts the plan row (horizon 36 h, created now) and one row per block, in block order.
// Returns success, or the first dispatch error (before any insert) or database error; rows
// inserted before a failure stay in the caller's transaction, which the caller rolls back.
[[nodiscard]] DbResult<void> persist_generated_forward_plan_with_activation(SQLite::Database& db,
                                                                            const GeneratedForwardPlan& plan,
                                                                            bool activation_eligible);

// As above with activation eligibility off: plans built from advisory plans are not executed by
// the main service.
[[nodiscard]] DbResult<void> persist_generated_advisory_forward_plan(SQLite::Database& db,
                                                                     const GeneratedForwardPlan& plan);

// Returns the legacy plan configuration of `profile` (through derive_strategy_config). Never fails.
PlanConfig plan_config_from_goal_profile(const quenvor_types::goal_profile::GoalProfile& profile);

// Returns `date` as "YYYY-MM-DD".
std::string format_date(std::chrono::year_month_day date);

}  // namespace quenvor_core::forward_planner::plan_store

namespace quenvor_core::forward_planner {
using plan_store::BlockConfidence;
using plan_store::ForwardPlanBlock;
using plan_store::ForwardPlanTrigger;
using plan_store::GeneratedForwardPlan;
using plan_store::PlanBlockType;
using plan_store::PlanSource;
}  // namespace quenvor_core::forward_planner
