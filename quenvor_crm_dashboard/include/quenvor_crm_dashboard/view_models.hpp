// The dashboard's own records that pages display, and the pure functions that build them from
// the gateway's records: overview counters, monitor badges, audit change texts, site telemetry
// summaries, the signed-in user, audit rows, and the one-time monitor-key page.
//
// Each record is declared once with the JSON layer: `json::to_string` gives the server
// function's answer, `json::to_cbor` the hydration form, both with the same keys in the same
// order and absent values as null. Plain value types; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_dashboard::model {

namespace json = quenvor_base::json;
namespace models = quenvor_crm_shared::models;
namespace responses = quenvor_crm_shared::responses;

// Status colours shared by the monitor badge and the sites table.
inline constexpr std::string_view kColorOnline = "#3fb950";
inline constexpr std::string_view kColorStale = "#d29922";
inline constexpr std::string_view kColorOffline = "#f85149";
inline constexpr std::string_view kColorOther = "#8b949e";

struct OverviewSummary {
  std::uint64_t total_sites = 0;
  std::uint64_t online_monitors = 0;
  std::uint64_t stale_monitors = 0;
  std::uint64_t offline_monitors = 0;
  std::uint64_t pending_alerts = 0;
  std::vector<models::Alert> recent_alerts;
};

struct SiteTelemetrySummary {
  std::int64_t site_id = 0;
  std::string observed_at;
  std::optional<float> battery_soc_percent;
  std::optional<std::string> inverter_mode;
  std::optional<float> export_limit_w;
  std::optional<float> max_export_limit_w;
  bool export_limit_exceeded = false;
  std::optional<float> grid_power_w;
  std::optional<std::string> export_control_state;
  std::optional<float> export_control_margin_w;
  std::optional<float> pv_power_w;
  std::optional<float> house_load_w;
  std::optional<std::string> forecast_state;
  std::optional<std::string> scheduler_state;
  std::optional<std::string> connector_health;
  std::optional<std::uint64_t> manual_fixed_slots;
  std::optional<std::uint64_t> confirmed_proposal_slots;
  std::optional<bool> charge_inhibited;
  std::optional<bool> discharge_inhibited;
  std::optional<std::uint64_t> pending_proposals;
  std::optional<std::uint64_t> pending_peak_discharge_proposals;
  std::optional<std::uint64_t> applying_proposals;
};

// The signed-in user; every key may be missing when read (empty text or none).
struct MeResponse {
  std::string email;
  std::optional<std::string> display_name;
  std::string role;
  std::optional<std::int64_t> tenant_customer_id;
};

struct AuditLogRow {
  std::int64_t id = 0;
  std::string created_at;
  std::string actor_email;
  std::string action;
  std::string resource_type;
  std::string resource;
  std::string changes;
};

const json::RecordSpec<OverviewSummary>& json_spec(json::Tag<OverviewSummary>);
const json::RecordSpec<SiteTelemetrySummary>& json_spec(json::Tag<SiteTelemetrySummary>);
const json::RecordSpec<MeResponse>& json_spec(json::Tag<MeResponse>);
const json::RecordSpec<AuditLogRow>& json_spec(json::Tag<AuditLogRow>);

// Counts the sites, the enabled monitors per status ("online", "stale", "offline", exact) and
// the "pending" alerts; copies the alerts.
OverviewSummary overview_summary(const std::vector<models::Site>& sites, const std::vector<models::Monitor>& monitors,
                                 const std::vector<models::Alert>& alerts);

// Returns (label, colour): "disabled" for a disabled monitor, else its status with the
// status's colour (grey for anything but online, stale and offline).
std::pair<std::string, std::string_view> monitor_status_badge(const models::Monitor& monitor);

// "no field diff", the compact JSON of the one value present, or "before -> after".
std::string audit_change_summary(const models::AuditLog& entry);

// The audit page's row of one entry: resource "{type} #{id}", changes as audit_change_summary.
AuditLogRow audit_log_row(const models::AuditLog& entry);

// The rows passing every filter, in order (an empty filter passes all): resource type equal
// byte for byte; actor and action trimmed, lower-cased and found in the lower-cased field; the
// row's date (the first 10 bytes of created_at, else empty) not before `from`, not after `to`.
// Lower-casing folds ASCII letters only.
std::vector<AuditLogRow> filter_audit_rows(std::vector<AuditLogRow> rows, std::string_view resource_type,
                                           std::string_view actor, std::string_view action, std::string_view from,
                                           std::string_view to);

// The summary of one reading for `site_id`: its values, and the node states found in its raw
// JSON (below "payload" first). `max_export_limit_w` none, `export_limit_exceeded` false.
SiteTelemetrySummary site_telemetry_summary_from_reading(std::int64_t site_id, responses::TelemetryReading reading);

// The standalone HTML page that shows a newly issued monitor key once (every value escaped).
std::string monitor_key_page(std::string_view title, const responses::MonitorEnrollmentResponse& enrollment);

}  // namespace quenvor_crm_dashboard::model
