// Profile revisions and signed deployments on the database thread: the site access rule, the
// node-event state machine and its hash rule, the revision diff, the entitlement window and
// the projection of what a monitor's node runs.
//
// Functions taking `Sql` run inside one database closure (one transaction) and are called only
// on the database thread; the others are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json_value.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/deployments.hpp"

namespace quenvor_crm_gateway::deployments {

namespace dep = quenvor_crm_shared::deployments;
namespace json = quenvor_base::json;

// An in-flight intent's lease: it is expired when its latest event is this many seconds old.
inline constexpr std::int64_t kInFlightLeaseSeconds = 900;
// Validity window of an issued intent.
inline constexpr std::int64_t kIntentValiditySeconds = 300;
// Largest compact JSON text of a node event's detail.
inline constexpr std::size_t kEventDetailMaxBytes = 4096;

// True for exactly `length` characters of 0-9 and a-f (hashes and commit ids).
bool lower_hex(std::string_view text, std::size_t length);

// Succeeds when the site exists, is not archived and, for a tenant user, belongs to the
// user's customer; otherwise NotFound (other customers' sites look absent), Database on a
// failing statement.
[[nodiscard]] store::GwResult<void> ensure_site_access(store::Sql& sql, const auth::AuthenticatedUser& user,
                                                       std::int64_t site_id);

// Whether a node may report `to` while the intent's latest event is `from`.
bool legal_transition(std::string_view from, std::string_view to);
// True for the latest events of an intent the node holds ("received" to "rolling_back").
bool in_flight(std::string_view event_type);

// The wire text of a node event type ("staged_only", ...).
std::string_view event_type_text(dep::NodeDeploymentEventType type);

// The report's hash against the signed payload: the target hash for "staged" to "succeeded",
// the expected active hash for "rolled_back", not compared otherwise. InvalidRequest
// "reported profile hash does not match the authorized deployment outcome" on a mismatch.
[[nodiscard]] store::GwResult<void> validate_event_integrity(const dep::NodeDeploymentEventReport& report,
                                                             const dep::DeploymentIntentPayload& payload);

// The field checks of a node report (event id, hash form, failure code, detail size): nothing,
// or InvalidRequest with the rule's message.
[[nodiscard]] store::GwResult<void> validate_event_report(const dep::NodeDeploymentEventReport& report);

// The changes between two canonical profile documents: objects compared key by key over the
// union of their keys in byte order, anything else as a whole; paths are JSON Pointers.
std::vector<dep::ProfileFieldChange> profile_changes(const json::Value& from, const json::Value& to);

// Whether `e` is in force at `now_unix`: enabled and within its inclusive bounds (a bound that
// does not parse as RFC 3339 is not satisfied).
bool entitlement_in_force(const dep::ManagedDeploymentEntitlement& e, std::int64_t now_unix);

// What the gateway believes a monitor's node runs, from the monitor's intents and their
// events: bootstrap until a deployment succeeded, active after one, unknown after a failure
// or lapsed lease once the node had started applying; a staged-only deployment beside it.
struct NodeProjection {
  dep::ManagedActiveProfileProjection active;
  std::optional<dep::ManagedStagedProfileProjection> staged_only;
};
[[nodiscard]] store::GwResult<NodeProjection> project_monitor(store::Sql& sql, std::int64_t monitor_id);

// The site's one enabled, unarchived monitor and the managed identities, or Conflict naming
// why no projection can be formed ("site has ambiguous enabled managed monitors", ...).
struct ManagedTarget {
  std::int64_t monitor_id = 0;
  std::string installation_id;
  std::string node_id;
};
[[nodiscard]] store::GwResult<ManagedTarget> managed_target(store::Sql& sql, std::int64_t site_id);

// The site's projection (managed_target + project_monitor).
[[nodiscard]] store::GwResult<dep::ManagedNodeDeploymentProjection> read_projection(store::Sql& sql,
                                                                                    std::int64_t site_id);

}  // namespace quenvor_crm_gateway::deployments
