// The route group of profile revisions, entitlements, signing-key events, deployment intents,
// the node's claim and event reports, and the managed-deployment projection.
#pragma once

#include "quenvor_crm_gateway/app/routes.hpp"

namespace quenvor_crm_gateway::deployments {

// Binds the routes; builds the deployment signer from the state's signing key once. Logs
// "invalid CRM deployment signing seed or key ID" and throws std::invalid_argument with that
// text when the key id is refused (start-up then stops).
void bind_deployment_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::deployments
