// The routes of alerts and the audit log: the alert list, one alert and its retry (GET
// "/alerts", GET "/alerts/{id}", POST "/alerts/{id}/retry"), and the audit-log routes.
//
// All authenticated; a caller bound to a tenant customer sees only that customer's alerts and
// entries (others answer 404). Built once at start-up; handlers are thread-safe.
#pragma once

#include "quenvor_crm_gateway/app/routes.hpp"

namespace quenvor_crm_gateway::alerts {

// Binds the alert routes and the audit-log routes (one route group).
void bind_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::alerts
