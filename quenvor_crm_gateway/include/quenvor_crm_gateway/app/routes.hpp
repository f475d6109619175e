// The form in which each subsystem binds its routes.
//
// A subsystem offers one function of the `RouteGroup` form, which the gateway's route table
// (server/routes.hpp) lists once: public routes go to `tables.public_routes`, the others to
// `tables.authenticated`, which the authentication layer wraps. Paths are given below
// "/api/v1"; parameters are "{name}" (text) or "{name:i64}". Groups are bound once at start-up;
// the finished router is only read while serving.
#pragma once

#include "quenvor_base/http_server.hpp"
#include "quenvor_crm_gateway/app/state.hpp"

namespace quenvor_crm_gateway::app {

namespace http = quenvor_base::http;

struct RouteTables {
  http::Router& public_routes;
  http::Router& authenticated;
};

using RouteGroup = void (*)(RouteTables& tables, const SharedState& state);

}  // namespace quenvor_crm_gateway::app
