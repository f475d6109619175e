// What the deployment handlers share (private to src/deployments): their context, the caller
// checks, the row readers of revisions, intents and events, and the audit entry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/deployments/service.hpp"
#include "quenvor_crm_gateway/deployments/signer.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::deployments {

namespace http = quenvor_base::http;
using Awaitable = boost::asio::awaitable<http::Response>;

// Shared by every deployment handler; immutable after the routes are bound.
struct Context {
  app::SharedState state;
  std::shared_ptr<const Ed25519DeploymentIntentSigner> signer;  // absent when signing is not configured
};
using SharedContext = std::shared_ptr<const Context>;

// The answer of a write closure that refused after recording its refusal (the audit entry
// commits, the answer is the error).
struct Refused {
  store::GatewayError error;
};
template <class T>
using Decided = std::variant<T, Refused>;

inline constexpr std::string_view kAdminRequired = "administrator role required";
inline constexpr std::string_view kNowStamp = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// 401 "unauthorized" for a route reached without a caller (a wiring fault).
using app::unauthorized;
// 403 "forbidden" "administrator role required".
http::Response admin_required(const http::Request& request);

// The current time in unix seconds.
std::int64_t now_unix();

// One audit row written with the closure's other statements (the deployment texts: no
// customer id; `actor` none writes actor "system").
[[nodiscard]] store::GwResult<void> audit(store::Sql& sql, const auth::AuthenticatedUser* actor,
                                          std::string_view action, std::string_view resource_type,
                                          std::string_view resource_id, std::optional<std::int64_t> site_id,
                                          const std::optional<json::Value>& before,
                                          const std::optional<json::Value>& after);

// The site's revisions, newest ordinal first, or the one with `revision_id` (NotFound when the
// site has none such). A revision counts as approved while its latest approval decision is.
[[nodiscard]] store::GwResult<std::vector<dep::ProfileRevisionDetail>> read_revisions(
    store::Sql& sql, std::int64_t site_id, std::optional<std::string_view> revision_id = std::nullopt);
[[nodiscard]] store::GwResult<dep::ProfileRevisionDetail> read_revision(store::Sql& sql, std::int64_t site_id,
                                                                        std::string_view revision_id);

// The latest event of an intent: its type ("issued" when there is none) and age source.
struct LatestEvent {
  std::string type = "issued";
  std::int64_t at_unix = 0;
};
[[nodiscard]] store::GwResult<LatestEvent> latest_event(store::Sql& sql, std::string_view intent_id);

// One stored event by its row id, as the wire record.
[[nodiscard]] store::GwResult<dep::ProfileDeploymentEvent> read_event(store::Sql& sql, std::int64_t row_id);
// Maps the event column list (event_id, intent_id, source, event_type, reported_profile_sha256,
// failure_code, detail_json, created_at).
dep::ProfileDeploymentEvent row_to_event(const store::Row& row);
inline constexpr std::string_view kEventColumns =
    "e.event_id, e.intent_id, e.source, e.event_type, e.reported_profile_sha256, e.failure_code, e.detail_json, "
    "e.created_at";

// Appends an event and returns its row id.
[[nodiscard]] store::GwResult<std::int64_t> insert_event(store::Sql& sql, std::string_view event_id,
                                                         std::string_view intent_id, std::string_view source,
                                                         std::string_view type,
                                                         const std::optional<std::string>& reported_sha,
                                                         const std::optional<std::string>& failure_code,
                                                         const std::optional<std::string>& detail_json);

// The route groups of this folder (bound by routes.cpp's bind_deployment_routes).
void bind_profile_routes(http::Router& authenticated, const SharedContext& ctx);
void bind_intent_routes(http::Router& authenticated, const SharedContext& ctx);
void bind_node_routes(http::Router& public_routes, http::Router& authenticated, const SharedContext& ctx);

}  // namespace quenvor_crm_gateway::deployments
