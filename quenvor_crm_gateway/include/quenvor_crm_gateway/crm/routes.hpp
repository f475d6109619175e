// The fleet-record routes under "/api/v1": customers, sites (with their monitor liveness) and
// devices (with their telemetry list). All are authenticated routes; the handlers apply the
// tenant scope and the admin-only rules of their own, encrypt and decrypt the personal columns
// with the shared field cipher, and record one audit entry per write in the write's own
// database closure (a write whose entry cannot be recorded is rolled back with it).
//
// The bind functions run once at start-up; the handlers are thread-safe.
#pragma once

#include "quenvor_crm_gateway/app/routes.hpp"

namespace quenvor_crm_gateway::crm {

// GET/POST "/customers", GET/PUT/DELETE "/customers/{id}".
void bind_customer_routes(app::RouteTables& tables, const app::SharedState& state);
// GET/POST "/sites", GET/PUT/DELETE "/sites/{id}", GET "/customers/{id}/sites".
void bind_site_routes(app::RouteTables& tables, const app::SharedState& state);
// "/devices", "/devices/{id}", "/sites/{site_id}/devices", "/sites/{site_id}/devices/{id}" and
// GET "/devices/{id}/telemetry".
void bind_device_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::crm
