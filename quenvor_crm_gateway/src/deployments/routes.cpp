/*
 * Builds one Context that the profile, intent and node routes share, holding the deployment signer
 * when the state carries one. A refused seed or key ID throws before any route is bound.
 */
#include "quenvor_crm_gateway/deployments/routes.hpp"

#include <stdexcept>

#include "common.hpp"
#include "quenvor_base/log.hpp"

namespace quenvor_crm_gateway::deployments {

void bind_deployment_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto ctx = std::make_shared<Context>();
  ctx->state = state;
  // With no configured signer the routes are still bound, and ctx->signer keeps its default value.
  if (state->deployment_signer) {
    auto signer =
        Ed25519DeploymentIntentSigner::from_seed(state->deployment_signer->key_id(), state->deployment_signer->seed());
    if (!signer) {
      constexpr const char* kRefused = "invalid CRM deployment signing seed or key ID";
      quenvor_base::log::error(app::kLogTarget, kRefused);
      throw std::invalid_argument(kRefused);
    }
    ctx->signer = std::move(*signer);
  }
  SharedContext shared = ctx;
  bind_profile_routes(tables.authenticated, shared);
  bind_intent_routes(tables.authenticated, shared);
  bind_node_routes(tables.public_routes, tables.authenticated, shared);
}

}  // namespace quenvor_crm_gateway::deployments
