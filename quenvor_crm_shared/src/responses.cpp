#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_shared::responses {

namespace {
// The envelope's name in messages: its item record's name followed by "ListResponse".
template <class Item>
std::string list_name() {
  constexpr std::string_view kPrefix = "struct ";
  std::string_view item = json_spec(json::Tag<Item>{}).expecting;
  if (item.starts_with(kPrefix)) item.remove_prefix(kPrefix.size());
  return std::string(item) + "ListResponse";
}
}  // namespace

template <class Item>
const json::RecordSpec<ListResponse<Item>>& json_spec(json::Tag<ListResponse<Item>>) {
  using L = ListResponse<Item>;
  static const auto spec = json::record<L>(list_name<Item>(), {
      json::field<&L::items>("items"),
      json::field<&L::limit>("limit"),
      json::field<&L::offset>("offset"),
      json::field<&L::total>("total"),
  });
  return spec;
}

template const json::RecordSpec<AlertListResponse>& json_spec(json::Tag<AlertListResponse>);
template const json::RecordSpec<AuditLogListResponse>& json_spec(json::Tag<AuditLogListResponse>);
template const json::RecordSpec<CustomerListResponse>& json_spec(json::Tag<CustomerListResponse>);
template const json::RecordSpec<DeviceListResponse>& json_spec(json::Tag<DeviceListResponse>);
template const json::RecordSpec<MonitorListResponse>& json_spec(json::Tag<MonitorListResponse>);
template const json::RecordSpec<SiteListResponse>& json_spec(json::Tag<SiteListResponse>);
template const json::RecordSpec<UserListResponse>& json_spec(json::Tag<UserListResponse>);

const json::RecordSpec<ApiError>& json_spec(json::Tag<ApiError>) {
  static const auto spec = json::record<ApiError>("ApiError", {
      json::field<&ApiError::code>("code"),
      json::field<&ApiError::message>("message"),
      json::field<&ApiError::request_id>("request_id", std::nullopt),
  });
  return spec;
}

const json::RecordSpec<ApiErrorEnvelope>& json_spec(json::Tag<ApiErrorEnvelope>) {
  static const auto spec = json::record<ApiErrorEnvelope>("ApiErrorEnvelope", {
      json::field<&ApiErrorEnvelope::error>("error"),
  });
  return spec;
}

const json::RecordSpec<MonitorEnrollmentResponse>& json_spec(json::Tag<MonitorEnrollmentResponse>) {
  static const auto spec = json::record<MonitorEnrollmentResponse>("MonitorEnrollmentResponse", {
      json::field<&MonitorEnrollmentResponse::monitor>("monitor"),
      json::field<&MonitorEnrollmentResponse::api_key>("api_key"),
  });
  return spec;
}

const json::RecordSpec<TelemetryReading>& json_spec(json::Tag<TelemetryReading>) {
  static const auto spec = json::record<TelemetryReading>("TelemetryReading", {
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

}  // namespace quenvor_crm_shared::responses
