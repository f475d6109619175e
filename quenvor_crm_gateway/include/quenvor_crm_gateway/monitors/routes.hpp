// The monitor, enrollment and telemetry routes bound into the gateway's route table. The bind
// functions run once at start-up; the handlers are thread-safe.
#pragma once

#include "quenvor_crm_gateway/app/routes.hpp"

namespace quenvor_crm_gateway::monitors {

// All of the below: the group line of the route table.
void bind_monitor_routes(app::RouteTables& tables, const app::SharedState& state);

// Public POST "/heartbeat", "/telemetry" (by monitor key) and "/enrollment/claim" (by claim code).
void bind_monitor_agent_routes(app::RouteTables& tables, const app::SharedState& state);
// Authenticated "/monitors" (list, create), "/monitors/{id}" (read, update) with heartbeats,
// rotate-key, enable and disable; "/sites/{id}/monitors"; "/sites/{site_id}/enrollment-claims".
void bind_monitor_operator_routes(app::RouteTables& tables, const app::SharedState& state);
// Authenticated GET "/sites/{id}/telemetry" and "/sites/telemetry/latest".
void bind_telemetry_read_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::monitors
