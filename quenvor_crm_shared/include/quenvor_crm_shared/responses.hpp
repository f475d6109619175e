// Gateway answers around the fleet records: list pages, the error body, the enrollment
// answer and stored telemetry readings.
//
// Declared once with the JSON layer (`json_spec`): read with `json::from_str<T>` (object or
// positional form, unknown keys skipped), written with `json::to_string` / `json::to_cbor`
// (every key in declared order, none as null).
//
// Plain value types that own their contents; distinct objects may be used from distinct
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_shared/models.hpp"

namespace quenvor_crm_shared::responses {

namespace json = quenvor_base::json;

// One page of a gateway list: the page's items, the page size applied, the number of
// entries skipped and the number of all matching entries. Nothing checks that they agree.
// Each envelope is its own type, so that it carries its own name in messages.
template <class Item>
struct ListResponse {
  std::vector<Item> items;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};

using AlertListResponse = ListResponse<models::Alert>;
using AuditLogListResponse = ListResponse<models::AuditLog>;
using CustomerListResponse = ListResponse<models::Customer>;
using DeviceListResponse = ListResponse<models::Device>;
using MonitorListResponse = ListResponse<models::Monitor>;
using SiteListResponse = ListResponse<models::Site>;
using UserListResponse = ListResponse<models::User>;

// The error of a failed gateway request: stable code, message, request id when known.
struct ApiError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
};

// The body of every error answer of the gateway.
struct ApiErrorEnvelope {
  ApiError error;
};

// The answer to creating a monitor or rotating its key: the monitor and its new credential.
struct MonitorEnrollmentResponse {
  models::Monitor monitor;
  std::string api_key;
};

// One stored telemetry sample of a site, with the raw JSON the monitor sent.
struct TelemetryReading {
  std::int64_t id = 0;
  std::int64_t site_id = 0;
  std::optional<std::int64_t> device_id;
  std::optional<std::int64_t> monitor_id;
  std::string observed_at;
  std::string received_at;
  std::optional<float> battery_soc_percent;
  std::optional<std::string> inverter_mode;
  std::optional<float> export_limit_w;
  std::optional<float> grid_power_w;  // negative while exporting
  std::optional<std::string> export_control_state;
  std::optional<float> export_control_margin_w;
  std::optional<float> pv_power_w;
  std::optional<float> house_load_w;
  std::optional<json::Value> raw_json;
};

// One accepted heartbeat of a monitor, as the heartbeat list writes it.
struct MonitorHeartbeat {
  std::int64_t id = 0;
  std::int64_t monitor_id = 0;
  std::int64_t site_id = 0;
  std::string received_at;
  std::string monitor_version;
  std::optional<std::string> quenvor_version;
  std::uint64_t uptime_seconds = 0;
  std::vector<std::string> capabilities;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

// A service API key without its secret.
struct ServiceApiKeyMetadata {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::string prefix;
  bool active = false;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> expires_at;
};

// The answer to creating or rotating a service key: the only one that carries the key.
struct ServiceApiKeyCreateResponse {
  std::string key;
  std::int64_t key_id = 0;
  std::optional<std::string> name;
  std::string prefix;
  std::string created_at;
  std::optional<std::string> expires_at;
};

using TelemetryListResponse = ListResponse<TelemetryReading>;
using MonitorHeartbeatListResponse = ListResponse<MonitorHeartbeat>;
using ServiceApiKeyListResponse = ListResponse<ServiceApiKeyMetadata>;

const json::RecordSpec<MonitorHeartbeat>& json_spec(json::Tag<MonitorHeartbeat>);
const json::RecordSpec<ServiceApiKeyMetadata>& json_spec(json::Tag<ServiceApiKeyMetadata>);
const json::RecordSpec<ServiceApiKeyCreateResponse>& json_spec(json::Tag<ServiceApiKeyCreateResponse>);
// Defined for the list envelopes above, each under its own name ("AlertListResponse", ...).
template <class Item>
const json::RecordSpec<ListResponse<Item>>& json_spec(json::Tag<ListResponse<Item>>);
const json::RecordSpec<ApiError>& json_spec(json::Tag<ApiError>);
const json::RecordSpec<ApiErrorEnvelope>& json_spec(json::Tag<ApiErrorEnvelope>);
const json::RecordSpec<MonitorEnrollmentResponse>& json_spec(json::Tag<MonitorEnrollmentResponse>);
const json::RecordSpec<TelemetryReading>& json_spec(json::Tag<TelemetryReading>);

}  // namespace quenvor_crm_shared::responses
