// The planning bridge of the forward-plan job: turns one plan date's inputs (active goal
// profile, day-ahead prices, the effective forecasts chosen for a selection instant, the
// runtime battery configuration and the latest state of charge) into a planning request,
// submits it to the planning service and returns a built plan, a degraded attempt (the solve
// failed while a last valid plan is held) or the planner's failure reason.
//
// Records are plain values; the bridge itself is in plan_bridge_async.hpp. Includes Asio
// through the planning service, whose types the records hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_types/planning.hpp"
#include "quenvor_worker/forecast_provider.hpp"
#include "quenvor_worker/planner/planning_service.hpp"
#include "quenvor_worker/planner/store.hpp"

namespace quenvor_worker::plan_bridge {

using quenvor_base::time::UtcTime;

// The grid import limit the snapshot uses: the runtime configuration has none (3 x 25 A x 230 V).
inline constexpr std::uint32_t kDefaultMaxImportWatts = 17250;

// The planner state produced by a fresh optimisation.
struct BuiltPlannerState {
  planner::service::ProfileIdentity identity;  // profile id, version and digest
  quenvor_types::planning::AdvisoryPlan advisory_plan;
  std::string structural_signature;
  std::string backend;  // "highs_parametric"
  planner::store::StoredPlannerDiagnostics diagnostics;
  // Lineage: the selection instant and the digests of the effective forecasts.
  UtcTime forecast_selected_at{};
  std::string effective_load_sha256;
  std::string effective_pv_sha256;
};

// A fresh plan ready to be stored.
struct BuiltForwardPlan {
  quenvor_core::forward_planner::GeneratedForwardPlan plan;  // id: a new random UUID v4
  std::chrono::year_month_day plan_date{};
  forecast_provider::ForecastIdentity forecast_identity;
  forecast_provider::EffectiveForecasts forecasts;
  UtcTime forecast_selected_at{};  // whole seconds
  std::optional<BuiltPlannerState> planner_state;
};

// A failed solve while the planning service still held a last valid plan.
struct DegradedPlannerAttempt {
  planner::service::ProfileIdentity identity;
  forecast_provider::ForecastIdentity forecast_identity;
  forecast_provider::EffectiveForecasts forecasts;
  std::chrono::year_month_day plan_date{};
  UtcTime forecast_selected_at{};
  std::string effective_load_sha256;
  std::string effective_pv_sha256;
  planner::service::PlannerFailureReason reason;
  std::uint64_t retained_revision = 0;  // the last valid plan's
  std::uint64_t failed_revision = 0;    // the failed request's
};

// The three outcomes of a planning attempt: built, degraded, or unavailable (the reason).
using PlanBuildOutcome = std::variant<BuiltForwardPlan, DegradedPlannerAttempt, planner::service::PlannerFailureReason>;

// Returns `prices` spread over `slots` slots: each price covers an equal share of the day (24
// hourly prices cover 4 slots each); the first `slots` when there are more; zeros when empty.
std::vector<float> prices_for_slots(const std::vector<float>& prices, std::size_t slots);

}  // namespace quenvor_worker::plan_bridge
