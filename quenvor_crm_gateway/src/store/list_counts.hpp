// The counts that the totals of the site and device lists read (internal to the store): the
// non-archived sites per lifecycle status, install kind and liveness, and the non-archived
// devices per type. Triggers in the database keep them in the transaction of every write that
// moves them, whichever build writes: each site's liveness (sites.liveness) follows its
// monitors, and the counts follow the sites and devices.
//
// Thread-safe: constants and functions without state; the statements run on the caller's
// connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/fleet_repos.hpp"

namespace quenvor_crm_gateway::store {

class SchemaSession;

// The liveness of the row's site from its own monitors (an index lookup per status): the first
// status of its enabled, non-archived monitors in the order online, stale, offline, unknown;
// NULL for none. `sites` is the row's table.
inline constexpr std::string_view kSiteLivenessStatus =
    "CASE WHEN EXISTS (SELECT 1 FROM monitors m WHERE m.site_id = sites.id AND m.status = 'online' AND m.enabled = 1 "
    "AND m.archived_at IS NULL) THEN 'online' "
    "WHEN EXISTS (SELECT 1 FROM monitors m WHERE m.site_id = sites.id AND m.status = 'stale' AND m.enabled = 1 "
    "AND m.archived_at IS NULL) THEN 'stale' "
    "WHEN EXISTS (SELECT 1 FROM monitors m WHERE m.site_id = sites.id AND m.status = 'offline' AND m.enabled = 1 "
    "AND m.archived_at IS NULL) THEN 'offline' "
    "WHEN EXISTS (SELECT 1 FROM monitors m WHERE m.site_id = sites.id AND m.status = 'unknown' AND m.enabled = 1 "
    "AND m.archived_at IS NULL) THEN 'unknown' ELSE NULL END";

// Where the liveness column, a count table or a trigger is missing (a new database, or one an
// older build made), queues one transaction that adds them, sets every site's liveness and counts
// the sites and devices; a database that has them all gets nothing. Returns nothing, or the
// failure of reading the catalogue. A transaction that fails leaves nothing: the next start
// queues it again.
[[nodiscard]] DbResult<void> ensure_list_counts(SchemaSession& s);

// The statement that gives the total of `q` from the counts, with the parameters as list_sites
// binds them (?1 customer, ?2 lifecycle, ?3 kind, ?4 name pattern); `liveness` is the status the
// sites must have, none for any. None when the counts cannot answer: a customer's sites, a name
// search, or a filter value the counts would not tell apart (an empty text).
[[nodiscard]] std::optional<std::string> counted_site_total(const SiteListQuery& q, bool pattern,
                                                            std::optional<std::string_view> liveness);

// The same for a device type alone, as list_devices binds it (?1 type, ?2 pattern, ?3 site,
// ?4 customer); none for any other filter.
[[nodiscard]] std::optional<std::string> counted_device_total(const DeviceListQuery& q, bool pattern);

}  // namespace quenvor_crm_gateway::store
