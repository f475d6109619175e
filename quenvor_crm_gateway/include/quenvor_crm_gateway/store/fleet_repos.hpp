// Sites, devices, monitors and their telemetry and heartbeats: the row mappings and reads the
// site, device, monitor and telemetry routes share, and the monitor status-event writer.
//
// Functions run on the database thread with its `Sql`; encrypted columns (site address, device
// serial) are decrypted with the field cipher's fallback to the stored text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::store {

namespace models = quenvor_crm_shared::models;
namespace responses = quenvor_crm_shared::responses;

// A page of items and the number of all that match.
template <class T>
struct Page {
  std::vector<T> items;
  std::int64_t total = 0;
};

// --- sites -------------------------------------------------------------------------------

inline constexpr std::string_view kSiteColumns =
    "id, customer_id, name, address, latitude, longitude, install_kind AS type, lifecycle_status, timezone, notes, "
    "created_at, updated_at, archived_at, max_export_limit_w, managed_installation_id";

enum class LivenessFilter { kNone, kOnline, kStale, kOffline, kUnknown, kUnmatched };

struct SiteListQuery {
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> lifecycle_status;
  std::optional<std::string> install_kind;
  std::optional<std::string> q;
  LivenessFilter liveness = LivenessFilter::kNone;
};

// Returns the site of a row of the site column list, or the error of the first unreadable column.
[[nodiscard]] DbResult<models::Site> site_from_row(const Row& row, const FieldCipher& cipher);
// The same with the liveness status and last-seen time in columns 15 and 16.
[[nodiscard]] DbResult<models::Site> site_from_row_with_liveness(const Row& row, const FieldCipher& cipher);
[[nodiscard]] DbResult<bool> site_exists(Sql& sql, std::int64_t site_id);
// The `customer_id` of a site (archived ones too); none when there is no such site.
[[nodiscard]] DbResult<std::optional<std::int64_t>> site_customer_id(Sql& sql, std::int64_t site_id);
// Non-archived sites by ascending id with their liveness, and the total.
[[nodiscard]] DbResult<Page<models::Site>> list_sites(Sql& sql, const FieldCipher& cipher, const SiteListQuery& query,
                                                      std::int64_t limit, std::int64_t offset);
// The site (archived too), or none.
[[nodiscard]] DbResult<std::optional<models::Site>> get_site(Sql& sql, const FieldCipher& cipher, std::int64_t id);
// site id -> (liveness status, last-seen time) over non-archived monitors; all sites when none.
using SiteLiveness = std::pair<std::optional<std::string>, std::optional<std::string>>;
[[nodiscard]] DbResult<std::map<std::int64_t, SiteLiveness>> list_site_monitor_liveness(
    Sql& sql, std::optional<std::int64_t> site_id);

// --- telemetry ---------------------------------------------------------------------------

inline constexpr std::string_view kTelemetryColumns =
    "id, site_id, device_id, monitor_id, observed_at, received_at, battery_soc_percent, inverter_mode, export_limit_w, "
    "grid_power_w, export_control_state, export_control_margin_w, pv_power_w, house_load_w, raw_json";

[[nodiscard]] DbResult<responses::TelemetryReading> row_to_telemetry_reading(const Row& row);
// Newest first (observed_at, then id, descending).
[[nodiscard]] DbResult<Page<responses::TelemetryReading>> list_site_telemetry(Sql& sql, std::int64_t site_id,
                                                                              std::int64_t limit, std::int64_t offset);
[[nodiscard]] DbResult<Page<responses::TelemetryReading>> list_device_telemetry(Sql& sql, std::int64_t device_id,
                                                                                std::int64_t limit,
                                                                                std::int64_t offset);

// One site of the latest-telemetry view: the site, its newest reading (greatest observed_at
// text, then greatest id; none without readings), its maximum export limit (0 when missing)
// and whether that reading's export limit is above it. Plain value, written as JSON.
struct LatestSiteTelemetrySummary {
  std::int64_t site_id = 0;
  std::int64_t customer_id = 0;
  std::string site_name;
  std::optional<responses::TelemetryReading> latest;
  float max_export_limit_w = 0;
  bool export_limit_exceeded = false;
};
struct LatestSiteTelemetryResponse {
  std::vector<LatestSiteTelemetrySummary> items;
  std::uint64_t total = 0;
};
const quenvor_base::json::RecordSpec<LatestSiteTelemetrySummary>& json_spec(
    quenvor_base::json::Tag<LatestSiteTelemetrySummary>);
const quenvor_base::json::RecordSpec<LatestSiteTelemetryResponse>& json_spec(
    quenvor_base::json::Tag<LatestSiteTelemetryResponse>);

// Every site (archived ones too; only `customer_id`'s when given) by ascending id with its
// newest reading, one index lookup per site. Sites whose own columns cannot be read are left
// out; a reading that cannot be read leaves `latest` none. Database on a failing statement.
[[nodiscard]] DbResult<LatestSiteTelemetryResponse> list_latest_site_telemetry(Sql& sql,
                                                                               std::optional<std::int64_t> customer_id);

// --- devices -----------------------------------------------------------------------------

inline constexpr std::string_view kDeviceColumns =
    "id, site_id, name, device_type AS type, serial, model, vendor, firmware, role, created_at, updated_at, "
    "archived_at";

struct DeviceListQuery {
  std::optional<std::string> device_type;
  std::optional<std::string> q;
  std::optional<std::int64_t> site_id;
  std::optional<std::int64_t> customer_id;  // only the devices of this customer's sites (a tenant's list)
};

[[nodiscard]] DbResult<models::Device> device_from_row(const Row& row, const FieldCipher& cipher);
[[nodiscard]] DbResult<Page<models::Device>> list_devices(Sql& sql, const FieldCipher& cipher,
                                                          const DeviceListQuery& query, std::int64_t limit,
                                                          std::int64_t offset);
[[nodiscard]] DbResult<std::optional<models::Device>> get_device(Sql& sql, const FieldCipher& cipher, std::int64_t id);
[[nodiscard]] DbResult<bool> device_exists(Sql& sql, std::int64_t device_id);

// --- monitors ----------------------------------------------------------------------------

// The 19 columns every monitor query selects, and the source clause with the newest alert of
// each monitor at its own site: "SELECT " + kMonitorColumns + " " + kMonitorSource + " WHERE ...".
extern const std::string_view kMonitorColumns;
extern const std::string_view kMonitorSource;

// The monitor of a row, or none when it cannot be mapped.
[[nodiscard]] std::optional<models::Monitor> row_to_monitor(const Row& row);
// The heartbeat of a row of id, monitor_id, site_id, received_at, monitor_version,
// quenvor_version, uptime_seconds, capabilities_json, error_code, error_message; or none.
[[nodiscard]] std::optional<responses::MonitorHeartbeat> row_to_monitor_heartbeat(const Row& row);
// Returns the monitor (archived too), NotFound or Database.
[[nodiscard]] GwResult<models::Monitor> get_monitor_by_id(Sql& sql, std::int64_t id);
// One page of monitors by ascending id, of one site or (none) of all, archived ones included,
// and the total of the same filter; unmappable rows are left out. Database on a failing
// statement.
[[nodiscard]] DbResult<Page<models::Monitor>> list_monitors_from_db(Sql& sql, std::optional<std::int64_t> site_id,
                                                                    std::int64_t limit, std::int64_t offset);
// One page of a monitor's heartbeats, newest first (received_at, then id), and their total;
// unmappable rows are left out. Database on a failing statement.
[[nodiscard]] DbResult<Page<responses::MonitorHeartbeat>> list_monitor_heartbeats_from_db(Sql& sql,
                                                                                          std::int64_t monitor_id,
                                                                                          std::int64_t limit,
                                                                                          std::int64_t offset);
[[nodiscard]] DbResult<void> write_status_event(Sql& sql, std::int64_t monitor_id, std::int64_t site_id,
                                                const std::optional<std::string>& from_status,
                                                std::string_view to_status, std::string_view reason);

}  // namespace quenvor_crm_gateway::store
