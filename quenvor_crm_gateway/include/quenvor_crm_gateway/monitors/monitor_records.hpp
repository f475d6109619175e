// Monitor records as operators manage them: the tenant-scoped site and monitor checks, the
// monitor list, create, update, enable and disable, key rotation and the heartbeat list.
//
// Every write records its audit entry in the same closure, so a change whose entry cannot be
// written is rolled back with it (AuditUnavailable). Functions run on the database thread with
// its `Sql` (one closure per request); not thread-safe beyond that. Pure helpers are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::monitors {

namespace models = quenvor_crm_shared::models;
namespace responses = quenvor_crm_shared::responses;

// Who asks: the tenant scope (none: every customer) and the actor of audit entries.
struct Operator {
  std::optional<std::int64_t> tenant_customer_id;
  auth::AuthenticatedUser actor;
};

// Body of PUT "/monitors/{id}": JSON null counts as absent; other keys are ignored.
struct UpdateMonitorRequest {
  std::optional<std::string> name;
  std::optional<bool> enabled;
};
const quenvor_base::json::RecordSpec<UpdateMonitorRequest>& json_spec(quenvor_base::json::Tag<UpdateMonitorRequest>);

inline constexpr std::string_view kDefaultMonitorName = "Primary monitor";

// The trimmed name, or "Primary monitor" when absent or blank.
std::string normalized_monitor_name(const std::optional<std::string>& name);

// Returns the site's customer id when the site exists, is not archived and lies within the
// tenant (none: any customer); NotFound otherwise, Database on a failing statement.
[[nodiscard]] store::GwResult<std::int64_t> ensure_site_access(store::Sql& sql, std::optional<std::int64_t> tenant,
                                                               std::int64_t site_id);

// Returns the monitor (archived ones too) when its site passes `ensure_site_access`; NotFound
// for a missing monitor or a site out of reach, Database on a failing statement.
[[nodiscard]] store::GwResult<models::Monitor> accessible_monitor(store::Sql& sql, std::optional<std::int64_t> tenant,
                                                                  std::int64_t id);

// Sets `enabled` and the status ("unknown" when enabling, "disabled" when disabling), keeps
// `last_seen_at`, and returns the reloaded monitor; NotFound or Database.
[[nodiscard]] store::GwResult<models::Monitor> set_monitor_enabled(store::Sql& sql, std::int64_t id, bool enabled);

// One page of monitors by ascending id, of one site or (site_id none) of all, with the total
// of the same filter. Tenant users must name a site of their customer (else NotFound).
// Unmappable rows are left out. NotFound or Database.
[[nodiscard]] store::GwResult<store::Page<models::Monitor>> list_monitors(store::Sql& sql,
                                                                          std::optional<std::int64_t> tenant,
                                                                          std::optional<std::int64_t> site_id,
                                                                          std::int64_t limit, std::int64_t offset);

// Creates an enabled monitor (status "unknown", a new node id and key) on a reachable site and
// records "monitor.create". Returns the monitor with its plain key (the only time it is
// shown); NotFound (the site), Database or AuditUnavailable.
[[nodiscard]] store::GwResult<responses::MonitorEnrollmentResponse> create_monitor(
    store::Sql& sql, const Operator& op, const quenvor_crm_shared::requests::CreateMonitorRequest& request,
    quenvor_base::time::UtcTime now);

// Renames (normalized name) and/or enables or disables the monitor as `set_monitor_enabled`
// does (the status changes only when the flag does); records "monitor.update". Returns the
// reloaded monitor; NotFound, Database or AuditUnavailable.
[[nodiscard]] store::GwResult<models::Monitor> update_monitor(store::Sql& sql, const Operator& op, std::int64_t id,
                                                              const UpdateMonitorRequest& request,
                                                              quenvor_base::time::UtcTime now);

// `set_monitor_enabled` on a reachable monitor, recording "monitor.enable" or
// "monitor.disable". Returns the reloaded monitor; NotFound, Database or AuditUnavailable.
[[nodiscard]] store::GwResult<models::Monitor> change_monitor_enabled(store::Sql& sql, const Operator& op,
                                                                      std::int64_t id, bool enabled);

// Gives a reachable monitor a new key (the stored digest replaced, `key_rotated_at` set; the
// old key stops authenticating with this commit) and records "monitor.rotate_key". Returns
// the monitor with its new plain key; NotFound, Database or AuditUnavailable.
[[nodiscard]] store::GwResult<responses::MonitorEnrollmentResponse> rotate_monitor_key(store::Sql& sql,
                                                                                       const Operator& op,
                                                                                       std::int64_t id,
                                                                                       quenvor_base::time::UtcTime now);

// One page of a reachable monitor's heartbeats, newest first (received_at, then id), and
// their total; unmappable rows left out. NotFound or Database.
[[nodiscard]] store::GwResult<store::Page<responses::MonitorHeartbeat>> list_monitor_heartbeats(
    store::Sql& sql, std::optional<std::int64_t> tenant, std::int64_t id, std::int64_t limit, std::int64_t offset);

}  // namespace quenvor_crm_gateway::monitors
