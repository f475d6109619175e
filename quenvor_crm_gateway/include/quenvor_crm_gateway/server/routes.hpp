// The gateway's route table under "/api/v1" and the layers around it: the one place that lists
// every subsystem's route group (app/routes.hpp). Built once at start-up; the finished router
// is only read while serving.
#pragma once

#include <span>
#include <string>

#include "quenvor_base/http_server.hpp"
#include "quenvor_crm_gateway/app/routes.hpp"
#include "quenvor_crm_gateway/app/state.hpp"

namespace quenvor_crm_gateway::app {

// The route groups of the gateway, in binding order.
std::span<const RouteGroup> route_groups();

// The public GET "/health".
void bind_health_routes(RouteTables& tables, const SharedState& state);

// Route layer of the authenticated routes.
using AuthLayerFactory = http::Layer (*)(const SharedState& state);

struct RouterOptions {
  // Extra groups bound after `route_groups()` (tests bind their own routes here).
  std::span<const RouteGroup> extra_groups;
  // Replaces the gateway's own authentication layer (routes.cpp); with neither, every
  // authenticated route answers 401 "unauthorized" (never served open).
  AuthLayerFactory auth_layer = nullptr;
};

// Returns the root router: the API router below "/api/v1" with the JSON 404 fallback, wrapped
// by CORS (allowed origin `dashboard_url`), the request-id and the security-header layers.
// Throws std::invalid_argument("CRM_DASHBOARD_URL is not a valid CORS origin") when
// `dashboard_url` is no valid header value.
http::Router build_router(const SharedState& state, const std::string& dashboard_url,
                          const RouterOptions& options = {});

}  // namespace quenvor_crm_gateway::app
