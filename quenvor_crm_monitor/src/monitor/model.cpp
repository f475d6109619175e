/*
 * Turns one reading of the node into the requests sent to the gateway, and ties message types to
 * their JSON keys. A snapshot is created with its time and capabilities, filled by
 * apply_node_state, and then copied into a heartbeat and a telemetry request; the copies leave it
 * unchanged, so one snapshot serves both. A missing number stays an empty optional along the way
 * rather than becoming zero. The json_spec overloads at the end are per-type tables for the JSON
 * code, each built once and shared.
 */
#include "quenvor_crm_monitor/model.hpp"

#include "quenvor_base/time.hpp"

namespace quenvor_crm_monitor::model {

// Starts with the capabilities common to all snapshots; the runtime appends ha_probe_v1 when that
// probe is configured. Readings stay at their defaults until they are filled in later.
TelemetrySnapshot TelemetrySnapshot::create(std::string observed_at) {
  TelemetrySnapshot s;
  s.observed_at = std::move(observed_at);
  s.capabilities = {"heartbeat_v1", "telemetry_v1", "export_control_state_v1"};
  return s;
}

// Keeps one diagnostic only: a second call replaces the first, so the last problem recorded is the
// one reported.
void TelemetrySnapshot::record_error(std::string code, std::string message) {
  last_error = MonitorDiagnostic{std::move(code), std::move(message)};
}

// Leaves the power and battery readings out. The runtime afterwards overwrites last_error in the
// result, so that an error of the ha probe takes precedence over the snapshot's own.
HeartbeatRequest TelemetrySnapshot::heartbeat_request(std::string_view monitor_version, std::int64_t site_id,
                                                      std::uint64_t uptime_seconds) const {
  HeartbeatRequest r;
  r.site_id = site_id;
  r.monitor_version = std::string(monitor_version);
  r.uptime_seconds = uptime_seconds;
  r.capabilities = capabilities;
  r.last_error = last_error;
  r.quenvor_version = quenvor_version;
  return r;
}

TelemetryRequest TelemetrySnapshot::telemetry_request(std::int64_t site_id,
                                                      std::optional<std::int64_t> device_id) const {
  TelemetryRequest r;
  r.site_id = site_id;
  r.device_id = device_id;
  r.observed_at = observed_at;
  r.capabilities = capabilities;
  r.battery_soc_percent = battery_soc_percent;
  r.inverter_mode = inverter_mode;
  r.export_limit_w = export_limit_w;
  r.grid_power_w = grid_power_w;
  r.export_control_state = export_control_state;
  r.export_control_margin_w = export_control_margin_w;
  r.pv_power_w = pv_power_w;
  r.house_load_w = house_load_w;
  // With nothing raw to report, the request field keeps its default instead of carrying an empty
  // JSON value.
  if (!raw_json.empty()) r.raw_json = json::Value(raw_json);
  r.last_error = last_error;
  return r;
}

// Overwrites each field it handles, also with an empty value, so a reading the node stopped
// sending does not linger from an earlier call. Names change on the way: solar_power becomes
// pv_power_w and operation_mode becomes inverter_mode. The state is taken by value so that its
// strings can be moved out.
void apply_node_state(TelemetrySnapshot& s, NodeStateResponse state) {
  // Two levels may be missing, the battery object and the percentage in it; both end as an empty
  // optional, while a charge of 0 stays 0.
  s.battery_soc_percent = state.battery_state ? state.battery_state->soc_percent : std::nullopt;
  s.inverter_mode = std::move(state.operation_mode);
  s.grid_power_w = state.grid_power;
  s.export_limit_w = state.export_limit_w;
  if (state.export_control_state) {
    s.export_control_state = std::move(state.export_control_state);
  } else {
    // A text value goes out instead of a gap, and the diagnostic tells that the node did not
    // supply it. It replaces a diagnostic recorded earlier in this snapshot.
    s.export_control_state = "unknown";
    s.record_error("quenvor_node_export_control_state_missing",
                   "node state omitted export_control_state; reported as unknown");
  }
  s.export_control_margin_w = state.export_control_margin_w;
  s.pv_power_w = state.solar_power;
  s.house_load_w = state.house_load;
}

std::string now_rfc3339() {
  using namespace quenvor_base::time;
  return format_rfc3339(now_utc(), Offset::PlusZero, Fraction::Auto);
}

std::string to_pretty_string(std::string_view in) { return quenvor_base::json::indent(in); }

// Gives the code followed by its reason phrase: 404 becomes "404 Not Found". A code outside the
// table, such as 418, gives the bare number without a trailing space.
std::string status_text(int status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out.push_back(' ');
    out += reason;
  }
  return out;
}

// ---- declarations ----

const json::RecordSpec<TelemetryRequest>& json_spec(json::Tag<TelemetryRequest>) {
  using R = TelemetryRequest;
  // Built on the first call and then shared; C++ runs the initialiser of a local static once even
  // when threads arrive together, so the returned reference can be kept. The strings are the JSON
  // keys: renaming a member leaves the format alone, while changing a string breaks it for the
  // other side.
  static const auto spec =
      json::record<R>("TelemetryRequest", {
                                              json::field<&R::site_id>("site_id"),
                                              json::field<&R::device_id>("device_id"),
                                              json::field<&R::observed_at>("observed_at"),
                                              json::field<&R::capabilities>("capabilities", std::vector<std::string>{}),
                                              json::field<&R::battery_soc_percent>("battery_soc_percent"),
                                              json::field<&R::inverter_mode>("inverter_mode"),
                                              json::field<&R::export_limit_w>("export_limit_w"),
                                              json::field<&R::grid_power_w>("grid_power_w"),
                                              json::field<&R::export_control_state>("export_control_state"),
                                              json::field<&R::export_control_margin_w>("export_control_margin_w"),
                                              json::field<&R::pv_power_w>("pv_power_w"),
                                              json::field<&R::house_load_w>("house_load_w"),
                                              json::field<&R::raw_json>("raw_json"),
                                              json::field<&R::last_error>("last_error"),
                                          });
  return spec;
}

// intent_id ties the answer to the bundle that was submitted: the relay fails when the two differ.
const json::RecordSpec<SubmitNodeDeploymentResponse>& json_spec(json::Tag<SubmitNodeDeploymentResponse>) {
  using R = SubmitNodeDeploymentResponse;
  // The deployment messages here use strict_record, while telemetry and the node's health, state
  // and settings use record.
  static const auto spec =
      json::strict_record<R>("SubmitNodeDeploymentResponse", {
                                                                 json::field<&R::intent_id>("intent_id"),
                                                                 json::field<&R::accepted>("accepted"),
                                                                 json::field<&R::replayed>("replayed"),
                                                                 json::field<&R::status>("status"),
                                                             });
  return spec;
}

// The event's own id sits inside report, not beside it; the relay compares that id with the
// gateway's acknowledgement.
const json::RecordSpec<PendingNodeDeploymentEvent>& json_spec(json::Tag<PendingNodeDeploymentEvent>) {
  using R = PendingNodeDeploymentEvent;
  static const auto spec =
      json::strict_record<R>("PendingNodeDeploymentEvent", {
                                                               json::field<&R::intent_id>("intent_id"),
                                                               json::field<&R::report>("report"),
                                                           });
  return spec;
}

const json::RecordSpec<PendingNodeDeploymentEventsResponse>& json_spec(json::Tag<PendingNodeDeploymentEventsResponse>) {
  using R = PendingNodeDeploymentEventsResponse;
  static const auto spec =
      json::strict_record<R>("PendingNodeDeploymentEventsResponse", {
                                                                        json::field<&R::events>("events"),
                                                                    });
  return spec;
}

// The relay does not look at duplicate: an event reported twice, for example because acknowledging
// it to the node failed the first time, is still acknowledged to the node.
const json::RecordSpec<NodeDeploymentEventAck>& json_spec(json::Tag<NodeDeploymentEventAck>) {
  using R = NodeDeploymentEventAck;
  static const auto spec = json::strict_record<R>("NodeDeploymentEventAck", {
                                                                                json::field<&R::event_id>("event_id"),
                                                                                json::field<&R::duplicate>("duplicate"),
                                                                            });
  return spec;
}

// Carries the id the gateway confirmed, which the relay has already matched with the reported
// event.
const json::RecordSpec<AckNodeDeploymentEventRequest>& json_spec(json::Tag<AckNodeDeploymentEventRequest>) {
  using R = AckNodeDeploymentEventRequest;
  static const auto spec =
      json::strict_record<R>("AckNodeDeploymentEventRequest", {
                                                                  json::field<&R::event_id>("event_id"),
                                                              });
  return spec;
}

const json::RecordSpec<NodeHealthResponse>& json_spec(json::Tag<NodeHealthResponse>) {
  using R = NodeHealthResponse;
  static const auto spec = json::record<R>("NodeHealthResponse", {json::field<&R::version>("version")});
  return spec;
}

const json::RecordSpec<NodeBatteryState>& json_spec(json::Tag<NodeBatteryState>) {
  using R = NodeBatteryState;
  static const auto spec = json::record<R>("NodeBatteryState", {json::field<&R::soc_percent>("soc_percent")});
  return spec;
}

// Keys follow the node's naming, without a _w suffix on solar_power, house_load and grid_power. A
// new reading needs an entry here, a line in apply_node_state, and one in telemetry_request and
// its table to reach the gateway.
const json::RecordSpec<NodeStateResponse>& json_spec(json::Tag<NodeStateResponse>) {
  using R = NodeStateResponse;
  static const auto spec =
      json::record<R>("NodeStateResponse", {
                                               json::field<&R::battery_state>("battery_state"),
                                               json::field<&R::solar_power>("solar_power"),
                                               json::field<&R::house_load>("house_load"),
                                               json::field<&R::grid_power>("grid_power"),
                                               json::field<&R::operation_mode>("operation_mode"),
                                               json::field<&R::export_limit_w>("export_limit_w"),
                                               json::field<&R::export_control_state>("export_control_state"),
                                               json::field<&R::export_control_margin_w>("export_control_margin_w"),
                                           });
  return spec;
}

// This limit is separate from export_limit_w in the node state, which is the one apply_node_state
// copies into the snapshot.
const json::RecordSpec<NodeControlSettings>& json_spec(json::Tag<NodeControlSettings>) {
  using R = NodeControlSettings;
  static const auto spec =
      json::record<R>("NodeControlSettings", {
                                                 json::field<&R::max_export_power_w>("max_export_power_w"),
                                             });
  return spec;
}

const json::RecordSpec<NodeSettingsResponse>& json_spec(json::Tag<NodeSettingsResponse>) {
  using R = NodeSettingsResponse;
  static const auto spec = json::record<R>("NodeSettingsResponse", {json::field<&R::control>("control")});
  return spec;
}

}  // namespace quenvor_crm_monitor::model
