// What the monitor agent sends the gateway (heartbeats, telemetry, enrollment) and what the
// gateway answers, as the gateway reads and writes them.
//
// Declared once with the JSON layer (`json_spec`): read with `json::from_str<T>` (unknown keys
// skipped, null as absent for optional values, object or positional form), written with
// `json::to_string` (every key in declared order, absent values and non-finite numbers as null).
// Plain value types; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_base/json_value.hpp"

namespace quenvor_crm_shared::monitoring {

namespace json = quenvor_base::json;

// An error the monitor reports as its `last_error`.
struct MonitorDiagnostic {
  std::string code;
  std::string message;
};

// `monitor_version` is also read from "version".
struct HeartbeatRequest {
  std::int64_t site_id = 0;
  std::string monitor_version;
  std::uint64_t uptime_seconds = 0;
  std::vector<std::string> capabilities;
  std::optional<MonitorDiagnostic> last_error;
  std::optional<std::string> quenvor_version;
};

struct TelemetryRequest {
  std::int64_t site_id = 0;
  std::optional<std::int64_t> device_id;
  std::string observed_at;
  std::vector<std::string> capabilities;
  std::optional<double> battery_soc_percent;
  std::optional<std::string> inverter_mode;
  std::optional<double> export_limit_w;
  std::optional<double> grid_power_w;
  std::optional<std::string> export_control_state;
  std::optional<double> export_control_margin_w;
  std::optional<double> pv_power_w;
  std::optional<double> house_load_w;
  std::optional<json::Value> raw_json;
  std::optional<MonitorDiagnostic> last_error;
};

struct CreateEnrollmentClaimRequest {
  std::optional<std::string> monitor_name;
  std::optional<std::uint64_t> ttl_seconds;
};

struct RedeemEnrollmentClaimRequest {
  std::string claim_code;
  std::optional<std::string> monitor_version;
  std::optional<std::string> quenvor_version;
};

struct HeartbeatResponse {
  std::string status;
  std::string server_time;
  std::uint64_t next_heartbeat_after_seconds = 0;
};

struct TelemetryResponse {
  std::string status;
  std::int64_t telemetry_id = 0;
  std::int64_t site_id = 0;
  std::optional<std::int64_t> device_id;
  std::string observed_at;
};

struct EnrollmentClaimResponse {
  std::int64_t claim_id = 0;
  std::int64_t site_id = 0;
  std::string claim_code;
  std::string expires_at;
};

struct RedeemEnrollmentClaimResponse {
  std::int64_t site_id = 0;
  std::int64_t monitor_id = 0;
  std::string node_id;
  std::string api_key;
};

const json::RecordSpec<MonitorDiagnostic>& json_spec(json::Tag<MonitorDiagnostic>);
const json::RecordSpec<HeartbeatRequest>& json_spec(json::Tag<HeartbeatRequest>);
const json::RecordSpec<TelemetryRequest>& json_spec(json::Tag<TelemetryRequest>);
const json::RecordSpec<CreateEnrollmentClaimRequest>& json_spec(json::Tag<CreateEnrollmentClaimRequest>);
const json::RecordSpec<RedeemEnrollmentClaimRequest>& json_spec(json::Tag<RedeemEnrollmentClaimRequest>);
const json::RecordSpec<HeartbeatResponse>& json_spec(json::Tag<HeartbeatResponse>);
const json::RecordSpec<TelemetryResponse>& json_spec(json::Tag<TelemetryResponse>);
const json::RecordSpec<EnrollmentClaimResponse>& json_spec(json::Tag<EnrollmentClaimResponse>);
const json::RecordSpec<RedeemEnrollmentClaimResponse>& json_spec(json::Tag<RedeemEnrollmentClaimResponse>);

}  // namespace quenvor_crm_shared::monitoring
