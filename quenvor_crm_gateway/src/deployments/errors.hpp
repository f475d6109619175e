// Short forms of the gateway errors the deployment code returns (private to src/deployments).
#pragma once

#include <string>
#include <utility>

#include "quenvor_crm_gateway/store/error.hpp"

namespace quenvor_crm_gateway::deployments {

inline store::GatewayError db(quenvor_base::db::DbError e) { return store::GatewayError::database(std::move(e)); }
inline store::GatewayError invalid(std::string m) { return store::GatewayError::invalid_request(std::move(m)); }
inline store::GatewayError conflict(std::string m) { return store::GatewayError::conflict(std::move(m)); }

}  // namespace quenvor_crm_gateway::deployments
