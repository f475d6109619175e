// The pass of the periodic expiry task of deployment intents.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "quenvor_crm_gateway/deployments/expiry.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/error.hpp"

namespace quenvor_crm_gateway::deployments {

// One pass of the expiry task: expire_stale_issued for every site and monitor, as one closure.
[[nodiscard]] boost::asio::awaitable<store::GwResult<void>> expire_issued_deployment_intents(store::Database& db,
                                                                                             std::int64_t now_unix);

}  // namespace quenvor_crm_gateway::deployments
