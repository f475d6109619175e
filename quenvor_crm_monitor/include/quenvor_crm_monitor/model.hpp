// The monitor agent's records: what it sends the gateway (heartbeat, telemetry, diagnostics),
// what it relays between gateway and node (deployment bundles and events), what it reads from
// the node's local API, and the probe snapshot the requests are built from.
//
// Records are declared once with the JSON layer (`json_spec`): `json::to_string` writes every
// key in declared order with absent values as null; `json::from_str<T>` reads them. The
// heartbeat and telemetry records skip unknown keys; the deployment records refuse them.
// `json::to_indented_string` gives the two-space indented form the state file and health answer use.
//
// Plain value types; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_shared/deployments.hpp"
#include "quenvor_crm_shared/monitoring.hpp"

namespace quenvor_crm_monitor::model {

namespace json = quenvor_base::json;

// The agent's own version, sent in the enrollment claim and every heartbeat.
inline constexpr std::string_view kAgentVersion = "0.4.197";

// The heartbeat, its answer and the diagnostic are the gateway's own records.
using quenvor_crm_shared::monitoring::HeartbeatRequest;
using quenvor_crm_shared::monitoring::HeartbeatResponse;
using quenvor_crm_shared::monitoring::MonitorDiagnostic;

// The body of a telemetry post and the payload of a buffer line. The agent's own record: its
// measurements are 32-bit floats, written in their shortest form.
struct TelemetryRequest {
  std::int64_t site_id = 0;
  std::optional<std::int64_t> device_id;
  std::string observed_at;
  std::vector<std::string> capabilities;
  std::optional<float> battery_soc_percent;
  std::optional<std::string> inverter_mode;
  std::optional<float> export_limit_w;
  std::optional<float> grid_power_w;
  std::optional<std::string> export_control_state;
  std::optional<float> export_control_margin_w;
  std::optional<float> pv_power_w;
  std::optional<float> house_load_w;
  std::optional<json::Value> raw_json;
  std::optional<MonitorDiagnostic> last_error;
};

// ---- deployment relay (strict records: undeclared keys make a record unreadable) ----

using quenvor_crm_shared::deployments::DeploymentArtifactKind;
using quenvor_crm_shared::deployments::DeploymentIntentPayload;
using quenvor_crm_shared::deployments::SignedDeploymentIntent;
// The bundle a node receives, the gateway's claim answer (204 without body means none), the
// node's event types and reports: the shared records.
using quenvor_crm_shared::deployments::ClaimNodeDeploymentResponse;
using quenvor_crm_shared::deployments::NodeDeploymentBundle;
using quenvor_crm_shared::deployments::NodeDeploymentEventReport;
using quenvor_crm_shared::deployments::NodeDeploymentEventType;

// The node's answer to a submitted bundle.
struct SubmitNodeDeploymentResponse {
  std::string intent_id;
  bool accepted = false;
  bool replayed = false;
  std::string status;
};

// One entry of the node's list of events not yet acknowledged.
struct PendingNodeDeploymentEvent {
  std::string intent_id;
  NodeDeploymentEventReport report;
};

struct PendingNodeDeploymentEventsResponse {
  std::vector<PendingNodeDeploymentEvent> events;
};

// The gateway's answer to an event report. The agent reads it strictly (an undeclared key makes
// it unreadable), where the shared record skips unknown keys.
struct NodeDeploymentEventAck {
  std::string event_id;
  bool duplicate = false;
};

// The agent's acknowledgement of one event to the node.
struct AckNodeDeploymentEventRequest {
  std::string event_id;
};

// ---- the node's local API answers (unknown keys skipped) ----

struct NodeHealthResponse {
  std::optional<std::string> version;
};

struct NodeBatteryState {
  std::optional<float> soc_percent;
};

struct NodeStateResponse {
  std::optional<NodeBatteryState> battery_state;
  std::optional<float> solar_power;
  std::optional<float> house_load;
  std::optional<float> grid_power;
  std::optional<std::string> operation_mode;
  std::optional<float> export_limit_w;
  std::optional<std::string> export_control_state;
  std::optional<float> export_control_margin_w;
};

struct NodeControlSettings {
  std::optional<std::uint32_t> max_export_power_w;
};

struct NodeSettingsResponse {
  NodeControlSettings control;
};

// ---- probe snapshot ----

// One probe cycle's view of the node. Owned by the cycle; not synchronised.
struct TelemetrySnapshot {
  std::string observed_at;
  std::optional<std::string> quenvor_version;
  std::optional<std::string> inverter_mode;
  std::optional<std::string> export_control_state;
  json::Object raw_json;
  std::vector<std::string> capabilities;
  std::optional<MonitorDiagnostic> last_error;
  std::optional<float> battery_soc_percent;
  std::optional<float> export_limit_w;
  std::optional<float> grid_power_w;
  std::optional<float> export_control_margin_w;
  std::optional<float> pv_power_w;
  std::optional<float> house_load_w;

  // Returns a snapshot taken at `observed_at` with the three fixed capabilities.
  static TelemetrySnapshot create(std::string observed_at);
  // Replaces the diagnostic.
  void record_error(std::string code, std::string message);
  // Returns the heartbeat for this snapshot (its diagnostic and node version copied).
  HeartbeatRequest heartbeat_request(std::string_view monitor_version, std::int64_t site_id,
                                     std::uint64_t uptime_seconds) const;
  // Returns the telemetry request; `raw_json` only when at least one probe answered.
  TelemetryRequest telemetry_request(std::int64_t site_id, std::optional<std::int64_t> device_id) const;
};

// Copies the node's state answer into the snapshot; a missing export-control state becomes
// "unknown" with the "quenvor_node_export_control_state_missing" diagnostic.
void apply_node_state(TelemetrySnapshot& snapshot, NodeStateResponse state);

// Returns the current UTC time as RFC 3339 with "+00:00" and 0/3/6/9 fraction digits.
std::string now_rfc3339();

// Returns compact JSON text re-indented with two spaces (`quenvor_base::json::indent`): one
// member per line, ": " after keys, empty containers as "{}"/"[]", no final newline.
std::string to_pretty_string(std::string_view compact);

// Returns "404 Not Found" style text for an HTTP status (the number alone when unnamed).
std::string status_text(int status);

const json::RecordSpec<TelemetryRequest>& json_spec(json::Tag<TelemetryRequest>);
const json::RecordSpec<SubmitNodeDeploymentResponse>& json_spec(json::Tag<SubmitNodeDeploymentResponse>);
const json::RecordSpec<PendingNodeDeploymentEvent>& json_spec(json::Tag<PendingNodeDeploymentEvent>);
const json::RecordSpec<PendingNodeDeploymentEventsResponse>& json_spec(json::Tag<PendingNodeDeploymentEventsResponse>);
const json::RecordSpec<NodeDeploymentEventAck>& json_spec(json::Tag<NodeDeploymentEventAck>);
const json::RecordSpec<AckNodeDeploymentEventRequest>& json_spec(json::Tag<AckNodeDeploymentEventRequest>);
const json::RecordSpec<NodeHealthResponse>& json_spec(json::Tag<NodeHealthResponse>);
const json::RecordSpec<NodeBatteryState>& json_spec(json::Tag<NodeBatteryState>);
const json::RecordSpec<NodeStateResponse>& json_spec(json::Tag<NodeStateResponse>);
const json::RecordSpec<NodeControlSettings>& json_spec(json::Tag<NodeControlSettings>);
const json::RecordSpec<NodeSettingsResponse>& json_spec(json::Tag<NodeSettingsResponse>);

}  // namespace quenvor_crm_monitor::model
