/*
 * Assembles the gateway's router from route groups, which are plain functions that register
 * handlers in a public or an authenticated table. The authentication layer goes on the
 * authenticated table alone, after all groups have filled it. Both tables are then merged under
 * /api/v1, and the CORS, request id and security header layers go on the root around them.
 */
#include "quenvor_crm_gateway/server/routes.hpp"

#include <array>
#include <stdexcept>

#include "quenvor_crm_gateway/alerts/routes.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/layers.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/crm/routes.hpp"
#include "quenvor_crm_gateway/deployments/routes.hpp"
#include "quenvor_crm_gateway/monitors/routes.hpp"

namespace quenvor_crm_gateway::app {

namespace {

// The authentication layer of the authenticated routes.
constexpr AuthLayerFactory kAuthLayer = &auth::auth_layer;

}  // namespace

// The array is static, so the returned span stays valid after the call. A new subsystem takes part
// by adding its bind function here.
std::span<const RouteGroup> route_groups() {
  // One line per subsystem.
  static constexpr RouteGroup kGroups[] = {
      &bind_health_routes,
      &auth::bind_auth_routes,
      &auth::bind_user_routes,
      &crm::bind_customer_routes,
      &crm::bind_site_routes,
      &crm::bind_device_routes,
      &monitors::bind_monitor_routes,
      &alerts::bind_routes,
      &deployments::bind_deployment_routes,
  };
  return kGroups;
}

http::Router build_router(const SharedState& state, const std::string& dashboard_url, const RouterOptions& options) {
  // Checked before any route is bound. run_gateway catches the exception, prints its text and ends
  // with exit code 1.
  if (!is_valid_header_value(dashboard_url)) {
    throw std::invalid_argument("CRM_DASHBOARD_URL is not a valid CORS origin");
  }
  http::Router public_routes;
  http::Router authenticated;
  RouteTables tables{public_routes, authenticated};
  for (RouteGroup g : route_groups()) g(tables, state);
  // Extra groups fill the same two tables, so their authenticated routes get the same layer as the
  // built-in ones.
  for (RouteGroup g : options.extra_groups) g(tables, state);

  const AuthLayerFactory auth_layer = options.auth_layer != nullptr ? options.auth_layer : kAuthLayer;
  if (auth_layer != nullptr) {
    authenticated.route_layer(auth_layer(state));
  } else {
    // No authentication yet: refuse every request that reaches an authenticated route rather
    // than serving it open.
    authenticated.route_layer([](http::Request& request, const http::Next&) -> boost::asio::awaitable<http::Response> {
      co_return api_error(request, 401, "unauthorized", "authentication required");
    });
  }

  http::Router api;
  api.merge(std::move(public_routes));
  api.merge(std::move(authenticated));
  api.fallback([](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return api_error(request, 404, "not_found", "not found");
  });

  http::Router root;
  // Groups register paths without the prefix: "/health" is served as "/api/v1/health".
  root.nest("/api/v1", std::move(api));
  root.layer(cors_layer(dashboard_url));
  root.layer(request_id_layer());
  root.layer(security_headers_layer());
  return root;
}

}  // namespace quenvor_crm_gateway::app
