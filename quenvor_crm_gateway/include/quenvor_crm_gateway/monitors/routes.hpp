// The monitor-facing routes bound into the gateway's route table.
#pragma once

#include "quenvor_crm_gateway/app/routes.hpp"

namespace quenvor_crm_gateway::monitors {

// Public POST "/heartbeat" and POST "/telemetry", authenticated by the monitor key.
void bind_monitor_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::monitors
