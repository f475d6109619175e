// The planning bridge of the forward-plan job (its records are in plan_bridge.hpp). It keeps no
// state of its own; it is safe to call from any coroutine (the service serialises the solves).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_worker/plan_bridge.hpp"
#include "quenvor_worker/planner/planning_service.hpp"

namespace quenvor_worker::plan_bridge {

// Plans `plan_date` with the forecasts chosen for `selected_at`, as of `now`. Returns an outcome,
// or fails with "No active GoalProfile found", "no OTE prices for {date}; skipping MILP plan"
// (unless `allow_missing_prices`), the forecast selection's error, "effective forecast selection
// is stale at plan build time", a forecast conversion or block conversion error, "general
// advisory planning request was superseded", or a database error's text.
[[nodiscard]] boost::asio::awaitable<quenvor_base::Result<PlanBuildOutcome>> build_plan_for_selection_at(
    quenvor_base::db::Connection& conn, planner::service::PlanningService& service,
    quenvor_core::forward_planner::ForwardPlanTrigger trigger, std::chrono::year_month_day plan_date,
    quenvor_base::zone::Zone zone, bool allow_missing_prices, UtcTime selected_at, UtcTime now);

}  // namespace quenvor_worker::plan_bridge
