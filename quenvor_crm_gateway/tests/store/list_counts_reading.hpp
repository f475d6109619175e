// What the tests read of the list counts: as stored, and as a plain reading of the rows gives
// them. Each site row is "lifecycle|kind|liveness=sites", NULL and no liveness as ''.
#pragma once

namespace list_counts_reading {

// Every count that is not zero, as stored.
inline constexpr const char* kStored =
    "SELECT lifecycle_status || '|' || install_kind || '|' || liveness || '=' || n FROM site_list_counts WHERE n <> 0 "
    "ORDER BY 1";
// The same from the rows: each non-archived site under the best status of its enabled,
// non-archived monitors, read from the monitors themselves.
inline constexpr const char* kCounted =
    "SELECT k || '=' || COUNT(*) FROM (SELECT IFNULL(s.lifecycle_status, '') || '|' || IFNULL(s.install_kind, '') || "
    "'|' || IFNULL((SELECT CASE MIN(CASE m.status WHEN 'online' THEN 1 WHEN 'stale' THEN 2 WHEN 'offline' THEN 3 "
    "WHEN 'unknown' THEN 4 END) WHEN 1 THEN 'online' WHEN 2 THEN 'stale' WHEN 3 THEN 'offline' WHEN 4 THEN 'unknown' "
    "END FROM monitors m WHERE m.site_id = s.id AND m.enabled = 1 AND m.archived_at IS NULL), '') AS k "
    "FROM sites s WHERE s.archived_at IS NULL) GROUP BY k ORDER BY 1";

// "type=devices" for every device count that is not zero, as stored, and from the rows.
inline constexpr const char* kStoredDevices =
    "SELECT device_type || '=' || n FROM device_list_counts WHERE n <> 0 ORDER BY 1";
inline constexpr const char* kCountedDevices =
    "SELECT k || '=' || COUNT(*) FROM (SELECT IFNULL(device_type, '') AS k FROM devices WHERE archived_at IS NULL) "
    "GROUP BY k ORDER BY 1";

}  // namespace list_counts_reading
