// The expiry of deployment intents: one intent and the sweep of those whose validity window
// passed (the pass of the periodic expiry task is in expiry_async.hpp). The functions run on the
// database thread inside the caller's closure; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::deployments {

// Expires one intent: an "expired" event (source "crm", `failure_code`, detail
// {"reason": failure_code}) and its audit entry by "system" whose request id is the event id.
// Returns nothing, or the first failing statement's Database error.
[[nodiscard]] store::GwResult<void> expire_intent(store::Sql& sql, std::string_view intent_id, std::int64_t site_id,
                                                  std::string_view failure_code);

// The expiry sweep's body, run inside one closure on the database thread (so inside one
// transaction): every intent whose `expires_at_unix` < `now_unix` and whose latest event is
// "issued", optionally narrowed to a site and a monitor, gets an "expired" event and an audit
// row, in `sequence` order. Returns the number expired, or the first failure (the caller's
// transaction then drops all of the pass's writes).
[[nodiscard]] store::GwResult<std::int64_t> expire_stale_issued(store::Sql& sql, std::int64_t now_unix,
                                                                std::optional<std::int64_t> site_id,
                                                                std::optional<std::int64_t> monitor_id);

}  // namespace quenvor_crm_gateway::deployments
