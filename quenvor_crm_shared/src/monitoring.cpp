/*
 * Builds the JSON field tables for the records a monitor exchanges with the server: diagnostics,
 * heartbeats, telemetry and enrollment claims, as requests and as responses. Each json_spec
 * overload is picked by its Tag argument and returns a reference to one function-local static
 * table, built on the first call and shared by later callers. A table pairs a pointer to a struct
 * member with its JSON key; a second argument to json::field supplies a fallback value. The
 * overloads hold no other state and can be called in any order.
 */
#include "quenvor_crm_shared/monitoring.hpp"

namespace quenvor_crm_shared::monitoring {

// The unnamed Tag parameter carries no data and serves only to select the overload.
// Argument-dependent lookup searches the namespace of the tagged type, so an overload should stay
// in the same namespace as its record.
const json::RecordSpec<MonitorDiagnostic>& json_spec(json::Tag<MonitorDiagnostic>) {
  // A function-local static is initialised once, even when several threads arrive together, and it
  // outlives the call. That is what makes returning a reference to it valid; a plain local would
  // leave the caller with a dangling reference.
  static const auto spec =
      json::record<MonitorDiagnostic>("MonitorDiagnostic", {
                                                               json::field<&MonitorDiagnostic::code>("code"),
                                                               json::field<&MonitorDiagnostic::message>("message"),
                                                           });
  return spec;
}

// The first three fields have no fallback, unlike the last three. Without a "capabilities" key the
// fallback is an empty list, so code reading the record sees zero entries rather than an absent
// value.
const json::RecordSpec<HeartbeatRequest>& json_spec(json::Tag<HeartbeatRequest>) {
  // The alias lets monitor_version also be supplied under the key "version". Dropping it would cut
  // off senders that still use that key.
  static const auto spec = json::record<HeartbeatRequest>(
      "HeartbeatRequest", {
                              json::field<&HeartbeatRequest::site_id>("site_id"),
                              json::field<&HeartbeatRequest::monitor_version>("monitor_version").alias("version"),
                              json::field<&HeartbeatRequest::uptime_seconds>("uptime_seconds"),
                              json::field<&HeartbeatRequest::capabilities>("capabilities", std::vector<std::string>{}),
                              json::field<&HeartbeatRequest::last_error>("last_error", std::nullopt),
                              json::field<&HeartbeatRequest::quenvor_version>("quenvor_version", std::nullopt),
                          });
  return spec;
}

// Only capabilities, raw_json and last_error have fallbacks. The measurements have none at this
// level, so adding a default to one of them changes what the spec says about an incomplete
// reading.
const json::RecordSpec<TelemetryRequest>& json_spec(json::Tag<TelemetryRequest>) {
  static const auto spec = json::record<TelemetryRequest>(
      "TelemetryRequest", {
                              json::field<&TelemetryRequest::site_id>("site_id"),
                              json::field<&TelemetryRequest::device_id>("device_id"),
                              json::field<&TelemetryRequest::observed_at>("observed_at"),
                              json::field<&TelemetryRequest::capabilities>("capabilities", std::vector<std::string>{}),
                              json::field<&TelemetryRequest::battery_soc_percent>("battery_soc_percent"),
                              json::field<&TelemetryRequest::inverter_mode>("inverter_mode"),
                              json::field<&TelemetryRequest::export_limit_w>("export_limit_w"),
                              json::field<&TelemetryRequest::grid_power_w>("grid_power_w"),
                              json::field<&TelemetryRequest::export_control_state>("export_control_state"),
                              json::field<&TelemetryRequest::export_control_margin_w>("export_control_margin_w"),
                              json::field<&TelemetryRequest::pv_power_w>("pv_power_w"),
                              json::field<&TelemetryRequest::house_load_w>("house_load_w"),
                              json::field<&TelemetryRequest::raw_json>("raw_json", std::nullopt),
                              json::field<&TelemetryRequest::last_error>("last_error", std::nullopt),
                          });
  return spec;
}

// Both fields fall back to nullopt, so an empty object names neither a monitor nor a lifetime. For
// ttl_seconds, nullopt stays distinct from an explicit 0, and a consumer has to handle the two
// separately.
const json::RecordSpec<CreateEnrollmentClaimRequest>& json_spec(json::Tag<CreateEnrollmentClaimRequest>) {
  static const auto spec = json::record<CreateEnrollmentClaimRequest>(
      "CreateEnrollmentClaimRequest",
      {
          json::field<&CreateEnrollmentClaimRequest::monitor_name>("monitor_name", std::nullopt),
          json::field<&CreateEnrollmentClaimRequest::ttl_seconds>("ttl_seconds", std::nullopt),
      });
  return spec;
}

// The claim code has no fallback, while both versions may be left out. Here monitor_version is
// optional and answers to its own key alone, whereas HeartbeatRequest gives it no fallback but
// accepts "version" too.
const json::RecordSpec<RedeemEnrollmentClaimRequest>& json_spec(json::Tag<RedeemEnrollmentClaimRequest>) {
  static const auto spec = json::record<RedeemEnrollmentClaimRequest>(
      "RedeemEnrollmentClaimRequest",
      {
          json::field<&RedeemEnrollmentClaimRequest::claim_code>("claim_code"),
          json::field<&RedeemEnrollmentClaimRequest::monitor_version>("monitor_version", std::nullopt),
          json::field<&RedeemEnrollmentClaimRequest::quenvor_version>("quenvor_version", std::nullopt),
      });
  return spec;
}

// No field has a fallback, so the spec describes the reply with its status, server time and next
// interval together.
const json::RecordSpec<HeartbeatResponse>& json_spec(json::Tag<HeartbeatResponse>) {
  static const auto spec = json::record<HeartbeatResponse>(
      "HeartbeatResponse",
      {
          json::field<&HeartbeatResponse::status>("status"),
          json::field<&HeartbeatResponse::server_time>("server_time"),
          json::field<&HeartbeatResponse::next_heartbeat_after_seconds>("next_heartbeat_after_seconds"),
      });
  return spec;
}

// Repeats the site_id, device_id and observed_at keys of TelemetryRequest beside the new
// telemetry_id, and returns none of the measurements.
const json::RecordSpec<TelemetryResponse>& json_spec(json::Tag<TelemetryResponse>) {
  static const auto spec = json::record<TelemetryResponse>(
      "TelemetryResponse", {
                               json::field<&TelemetryResponse::status>("status"),
                               json::field<&TelemetryResponse::telemetry_id>("telemetry_id"),
                               json::field<&TelemetryResponse::site_id>("site_id"),
                               json::field<&TelemetryResponse::device_id>("device_id"),
                               json::field<&TelemetryResponse::observed_at>("observed_at"),
                           });
  return spec;
}

// The "claim_code" key is spelled as in RedeemEnrollmentClaimRequest, so a code can be carried
// from this reply into the redeem call under the same name. Keep the two spellings in step.
const json::RecordSpec<EnrollmentClaimResponse>& json_spec(json::Tag<EnrollmentClaimResponse>) {
  static const auto spec = json::record<EnrollmentClaimResponse>(
      "EnrollmentClaimResponse", {
                                     json::field<&EnrollmentClaimResponse::claim_id>("claim_id"),
                                     json::field<&EnrollmentClaimResponse::site_id>("site_id"),
                                     json::field<&EnrollmentClaimResponse::claim_code>("claim_code"),
                                     json::field<&EnrollmentClaimResponse::expires_at>("expires_at"),
                                 });
  return spec;
}

// The record includes api_key as an ordinary field, so any full serialised copy of this reply
// contains the credential. Keep that in mind before logging or storing it.
const json::RecordSpec<RedeemEnrollmentClaimResponse>& json_spec(json::Tag<RedeemEnrollmentClaimResponse>) {
  static const auto spec = json::record<RedeemEnrollmentClaimResponse>(
      "RedeemEnrollmentClaimResponse", {
                                           json::field<&RedeemEnrollmentClaimResponse::site_id>("site_id"),
                                           json::field<&RedeemEnrollmentClaimResponse::monitor_id>("monitor_id"),
                                           json::field<&RedeemEnrollmentClaimResponse::node_id>("node_id"),
                                           json::field<&RedeemEnrollmentClaimResponse::api_key>("api_key"),
                                       });
  return spec;
}

}  // namespace quenvor_crm_shared::monitoring
