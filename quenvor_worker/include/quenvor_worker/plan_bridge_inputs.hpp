// The bridge between the forward-plan job and the planner: the planner's input series from
// the selected forecast envelopes, the battery planning state of the installation, the log
// record of a plan's forecast inputs, and the 144 legacy forward-plan blocks of an advisory
// plan.
//
// Everything here is pure and thread-safe except `latest_stored_battery_soc` (one database
// read; its awaitable form is in plan_bridge_inputs_async.hpp) and
// `log_selected_forecast_inputs` (one log line).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_types/config/runtime.hpp"
#include "quenvor_types/forecast.hpp"
#include "quenvor_types/planning.hpp"

namespace quenvor_worker::plan_bridge {

// Slots of a legacy forward plan (36 hours of 15 minutes).
inline constexpr std::size_t kLegacyPlanSlots = 144;

// Returns the envelope's values as 32-bit floats, in order. Fails with "invalid selected
// forecast envelope: {error}" or "selected forecast value cannot be represented by planner input".
[[nodiscard]] quenvor_base::Result<std::vector<float>> forecast_values_watts(
    const quenvor_types::forecast::ForecastEnvelope& envelope);

// Returns the battery the planner may use: none when there is no configuration, battery
// planning is off, the capacity is 0 or both power limits are 0; otherwise the state built from
// the control settings, the telemetry state of charge (50 % when absent, clamped into
// [min_soc_pct, max_battery_soc]) and `min_soc_pct` as lower and terminal bound. Fails with
// the message of the first broken rule ("enabled battery configuration must contain only
// finite values", ...).
[[nodiscard]] quenvor_base::Result<std::optional<quenvor_types::planning::BatteryPlanningState>>
production_battery_state(const std::optional<quenvor_types::config::runtime::RuntimeConfig>& config,
                         std::optional<float> telemetry_soc_pct, float min_soc_pct);

// Returns the state of charge of the newest `historical_plant_data` row; none when there is no
// row or value, the value is not a number, or the read fails (the error is dropped).
std::optional<float> latest_stored_battery_soc(SQLite::Database& db);

// Logs "Selected exact forward-plan forecast inputs" at information level with the provenance,
// quality and fallback reason of both envelopes and the PV freshness end.
void log_selected_forecast_inputs(const quenvor_types::forecast::ForecastEnvelope& load,
                                  const quenvor_types::forecast::ForecastEnvelope& pv);

// Returns the 144 blocks of `plan` in slot order: its slots first (charge or discharge from the
// site flows when `with_battery`, each device's dispatch), then idle blocks. Fails with
// "invalid advisory plan: {message}", "advisory horizon exceeds legacy forward-plan capacity",
// "battery advisory requires one site flow per optimized slot", "device advisory requires an
// expiry" or "invalid projected device dispatch: {message}".
[[nodiscard]] quenvor_base::Result<std::vector<quenvor_core::forward_planner::ForwardPlanBlock>>
advisory_plan_to_legacy_blocks(const quenvor_types::planning::AdvisoryPlan& plan, bool with_battery);

}  // namespace quenvor_worker::plan_bridge
