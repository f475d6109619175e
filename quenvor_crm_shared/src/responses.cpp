/*
 * Builds the JSON field tables for server replies: paged lists, errors, monitor enrollment,
 * telemetry readings, heartbeats and service API keys. One template describes every list envelope
 * and takes its message name from list_name, which usually reads it from the item's own spec. The
 * template body lives in this source file, so the explicit instantiations below it are what give
 * other source files something to link against. The remaining overloads each return a static table
 * built on first use.
 */
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_shared::responses {

namespace {
// The envelope's name in messages: its item record's name followed by "ListResponse".
template <class Item>
std::string list_name() {
  // Removes the leading word from the item's text so that only the bare record name is joined to
  // the suffix. For example, "struct MonitorHeartbeat" loses its first 7 characters and gives
  // "MonitorHeartbeatListResponse". Text without this prefix is used whole.
  constexpr std::string_view kPrefix = "struct ";
  // This view does not own its characters. It stays valid because the item's spec is returned by
  // reference and lives on after the call; the final std::string makes an owned copy before
  // returning.
  std::string_view item = json_spec(json::Tag<Item>{}).expecting;
  if (item.starts_with(kPrefix)) item.remove_prefix(kPrefix.size());
  return std::string(item) + "ListResponse";
}
// Two envelopes carry names of their own.
template <>
std::string list_name<TelemetryReading>() {
  // The general rule would give "TelemetryReadingListResponse". This specialisation, like the next
  // one, must be declared before anything instantiates list_name for its type, so keep both above
  // the json_spec template.
  return "TelemetryListResponse";
}
template <>
std::string list_name<ServiceApiKeyMetadata>() {
  // Replaces the "ServiceApiKeyMetadataListResponse" that the general rule would produce.
  return "ServiceApiKeyListResponse";
}
}  // namespace

// Each Item type gets its own instantiation and so its own static table. The four envelope keys
// are the same for all of them, and a change here reaches every list reply at once.
template <class Item>
const json::RecordSpec<ListResponse<Item>>& json_spec(json::Tag<ListResponse<Item>>) {
  using L = ListResponse<Item>;
  // Building this table calls list_name, which in the general case calls the item's json_spec and
  // so builds that table first. An item's spec must not call back into its list's spec while being
  // built, since re-entering the initialisation of a static is undefined behaviour.
  static const auto spec = json::record<L>(list_name<Item>(), {
                                                                  json::field<&L::items>("items"),
                                                                  json::field<&L::limit>("limit"),
                                                                  json::field<&L::offset>("offset"),
                                                                  json::field<&L::total>("total"),
                                                              });
  return spec;
}

// These lines emit the template for each list type. A new list type needs its own line here, or
// code in other source files that asks for its spec will fail at link time. The item's json_spec
// must also be declared where the template can find it, unless list_name is specialised for that
// item.
template const json::RecordSpec<AlertListResponse>& json_spec(json::Tag<AlertListResponse>);
template const json::RecordSpec<AuditLogListResponse>& json_spec(json::Tag<AuditLogListResponse>);
template const json::RecordSpec<CustomerListResponse>& json_spec(json::Tag<CustomerListResponse>);
template const json::RecordSpec<DeviceListResponse>& json_spec(json::Tag<DeviceListResponse>);
template const json::RecordSpec<MonitorListResponse>& json_spec(json::Tag<MonitorListResponse>);
template const json::RecordSpec<SiteListResponse>& json_spec(json::Tag<SiteListResponse>);
template const json::RecordSpec<UserListResponse>& json_spec(json::Tag<UserListResponse>);
template const json::RecordSpec<TelemetryListResponse>& json_spec(json::Tag<TelemetryListResponse>);
template const json::RecordSpec<MonitorHeartbeatListResponse>& json_spec(json::Tag<MonitorHeartbeatListResponse>);
template const json::RecordSpec<ServiceApiKeyListResponse>& json_spec(json::Tag<ServiceApiKeyListResponse>);

// Code and message have no fallback, but request_id does, so an error can be described without an
// identifier for the request.
const json::RecordSpec<ApiError>& json_spec(json::Tag<ApiError>) {
  static const auto spec =
      json::record<ApiError>("ApiError", {
                                             json::field<&ApiError::code>("code"),
                                             json::field<&ApiError::message>("message"),
                                             json::field<&ApiError::request_id>("request_id", std::nullopt),
                                         });
  return spec;
}

// Wraps the error one level down, giving the shape {"error": {"code": ..., "message": ...}}.
// Readers have to go through "error" and will not find the code at the top level.
const json::RecordSpec<ApiErrorEnvelope>& json_spec(json::Tag<ApiErrorEnvelope>) {
  static const auto spec =
      json::record<ApiErrorEnvelope>("ApiErrorEnvelope", {
                                                             json::field<&ApiErrorEnvelope::error>("error"),
                                                         });
  return spec;
}

// Returns the monitor record together with its api_key as a sibling field, so the credential is
// not part of the nested monitor object.
const json::RecordSpec<MonitorEnrollmentResponse>& json_spec(json::Tag<MonitorEnrollmentResponse>) {
  static const auto spec = json::record<MonitorEnrollmentResponse>(
      "MonitorEnrollmentResponse", {
                                       json::field<&MonitorEnrollmentResponse::monitor>("monitor"),
                                       json::field<&MonitorEnrollmentResponse::api_key>("api_key"),
                                   });
  return spec;
}

// Uses the same keys as TelemetryRequest for the eight measurements and raw_json, and adds id,
// monitor_id and received_at. It leaves out capabilities and last_error. Keep the shared spellings
// aligned when renaming a measurement. Unlike in the request, raw_json has no fallback here.
const json::RecordSpec<TelemetryReading>& json_spec(json::Tag<TelemetryReading>) {
  static const auto spec = json::record<TelemetryReading>(
      "TelemetryReading", {
                              json::field<&TelemetryReading::id>("id"),
                              json::field<&TelemetryReading::site_id>("site_id"),
                              json::field<&TelemetryReading::device_id>("device_id"),
                              json::field<&TelemetryReading::monitor_id>("monitor_id"),
                              json::field<&TelemetryReading::observed_at>("observed_at"),
                              json::field<&TelemetryReading::received_at>("received_at"),
                              json::field<&TelemetryReading::battery_soc_percent>("battery_soc_percent"),
                              json::field<&TelemetryReading::inverter_mode>("inverter_mode"),
                              json::field<&TelemetryReading::export_limit_w>("export_limit_w"),
                              json::field<&TelemetryReading::grid_power_w>("grid_power_w"),
                              json::field<&TelemetryReading::export_control_state>("export_control_state"),
                              json::field<&TelemetryReading::export_control_margin_w>("export_control_margin_w"),
                              json::field<&TelemetryReading::pv_power_w>("pv_power_w"),
                              json::field<&TelemetryReading::house_load_w>("house_load_w"),
                              json::field<&TelemetryReading::raw_json>("raw_json"),
                          });
  return spec;
}

// Errors appear as two flat fields, error_code and error_message, where HeartbeatRequest has a
// single last_error. The capabilities list has no empty fallback here, and monitor_version has no
// "version" alias, so the request's leniency does not carry over.
const json::RecordSpec<MonitorHeartbeat>& json_spec(json::Tag<MonitorHeartbeat>) {
  static const auto spec = json::record<MonitorHeartbeat>(
      "MonitorHeartbeat", {
                              json::field<&MonitorHeartbeat::id>("id"),
                              json::field<&MonitorHeartbeat::monitor_id>("monitor_id"),
                              json::field<&MonitorHeartbeat::site_id>("site_id"),
                              json::field<&MonitorHeartbeat::received_at>("received_at"),
                              json::field<&MonitorHeartbeat::monitor_version>("monitor_version"),
                              json::field<&MonitorHeartbeat::quenvor_version>("quenvor_version"),
                              json::field<&MonitorHeartbeat::uptime_seconds>("uptime_seconds"),
                              json::field<&MonitorHeartbeat::capabilities>("capabilities"),
                              json::field<&MonitorHeartbeat::error_code>("error_code"),
                              json::field<&MonitorHeartbeat::error_message>("error_message"),
                          });
  return spec;
}
// Describes a key by its prefix, state and timestamps and has no field for the key itself. Lists
// of service API keys are built from this record, so adding such a field would expose it in every
// listing.
const json::RecordSpec<ServiceApiKeyMetadata>& json_spec(json::Tag<ServiceApiKeyMetadata>) {
  static const auto spec = json::record<ServiceApiKeyMetadata>(
      "ServiceApiKeyMetadata", {
                                   json::field<&ServiceApiKeyMetadata::id>("id"),
                                   json::field<&ServiceApiKeyMetadata::name>("name"),
                                   json::field<&ServiceApiKeyMetadata::prefix>("prefix"),
                                   json::field<&ServiceApiKeyMetadata::active>("active"),
                                   json::field<&ServiceApiKeyMetadata::created_at>("created_at"),
                                   json::field<&ServiceApiKeyMetadata::last_used_at>("last_used_at"),
                                   json::field<&ServiceApiKeyMetadata::revoked_at>("revoked_at"),
                                   json::field<&ServiceApiKeyMetadata::expires_at>("expires_at"),
                               });
  return spec;
}
// Unlike the metadata record, this one carries the full key beside its prefix. The identifier is
// spelled "key_id" here but "id" in the metadata, so code that handles both records cannot use one
// key name for it.
const json::RecordSpec<ServiceApiKeyCreateResponse>& json_spec(json::Tag<ServiceApiKeyCreateResponse>) {
  static const auto spec = json::record<ServiceApiKeyCreateResponse>(
      "ServiceApiKeyCreateResponse", {
                                         json::field<&ServiceApiKeyCreateResponse::key>("key"),
                                         json::field<&ServiceApiKeyCreateResponse::key_id>("key_id"),
                                         json::field<&ServiceApiKeyCreateResponse::name>("name"),
                                         json::field<&ServiceApiKeyCreateResponse::prefix>("prefix"),
                                         json::field<&ServiceApiKeyCreateResponse::created_at>("created_at"),
                                         json::field<&ServiceApiKeyCreateResponse::expires_at>("expires_at"),
                                     });
  return spec;
}
}  // namespace quenvor_crm_shared::responses
