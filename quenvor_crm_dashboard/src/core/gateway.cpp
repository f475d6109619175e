/*
 * Converts what the gateway answers into the dashboard's own values and prepares pieces of the
 * requests sent to it. Failures of three kinds, an error status, an undecodable body and a failed
 * transport, become one error type with a code, a message and a status. Latest telemetry is
 * decoded through the record specs and then reduced to summaries for the sites the caller asks
 * for. The remaining helpers add paging to a path, check a cookie value and name HTTP statuses.
 */
#include "quenvor_crm_dashboard/gateway.hpp"

#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::gateway {

std::string DashboardGatewayError::to_string() const { return code + " (" + message + ")"; }

// Uses the best description available: the gateway's error envelope, else the body's text, else
// the status's standard phrase. A 503 with a blank body gives "http_error" with "Service
// Unavailable", and a 599 with a blank body gives "gateway_error" as its message.
DashboardGatewayError DashboardGatewayError::from_error_response(int status, std::string_view body) {
  // The local variable does not get in the way of the text:: calls below, because a name before
  // "::" is looked up only among namespaces and types.
  std::string text = text::utf8_lossy(body);
  auto status16 = static_cast<std::uint16_t>(status);
  if (auto env = json::from_str<responses::ApiErrorEnvelope>(text)) {
    return {env->error.code, env->error.message, status16};
  }
  std::string message;
  if (!text::trim(text).empty()) {
    // Trimming only decides whether there is anything to show; the message keeps the body's own
    // white space.
    message = text;
  } else {
    auto reason = reason_phrase(status);
    message = reason.empty() ? "gateway_error" : std::string(reason);
  }
  return {"http_error", std::move(message), status16};
}

DashboardGatewayError DashboardGatewayError::decode(int status, std::string message) {
  return {"decode_error", std::move(message), static_cast<std::uint16_t>(status)};
}

// Status 0 marks an error for which there is no HTTP status.
DashboardGatewayError DashboardGatewayError::transport(std::string message) {
  return {"transport_error", std::move(message), 0};
}

// The static spec is built on the first call, so the returned reference stays valid. The last two
// fields carry a default; the first two do not.
const json::RecordSpec<LatestSiteTelemetryItem>& json_spec(json::Tag<LatestSiteTelemetryItem>) {
  using T = LatestSiteTelemetryItem;
  static const auto spec = json::record<T>(
      "LatestSiteTelemetryItem", {json::field<&T::site_id>("site_id"), json::field<&T::latest>("latest"),
                                  json::field<&T::max_export_limit_w>("max_export_limit_w", std::optional<float>()),
                                  json::field<&T::export_limit_exceeded>("export_limit_exceeded", false)});
  return spec;
}

const json::RecordSpec<LatestSiteTelemetryResponse>& json_spec(json::Tag<LatestSiteTelemetryResponse>) {
  using T = LatestSiteTelemetryResponse;
  static const auto spec = json::record<T>("LatestSiteTelemetryResponse", {json::field<&T::items>("items")});
  return spec;
}

// Keeps the answer's order and skips items for other sites or without a reading, so the result can
// be shorter than site_ids. The answer is taken by value so that its readings can be moved out.
std::vector<model::SiteTelemetrySummary> summaries_from_latest(LatestSiteTelemetryResponse answer,
                                                               const std::set<std::int64_t>& site_ids) {
  std::vector<model::SiteTelemetrySummary> out;
  for (auto& item : answer.items) {
    if (!site_ids.contains(item.site_id) || !item.latest) continue;
    auto s = model::site_telemetry_summary_from_reading(item.site_id, std::move(*item.latest));
    // The reading does not supply these two values, so they are copied from the item after the
    // summary is built.
    s.max_export_limit_w = item.max_export_limit_w;
    s.export_limit_exceeded = item.export_limit_exceeded;
    out.push_back(std::move(s));
  }
  return out;
}

// Extends an existing query with '&' or starts one with '?': "alerts?status=pending" at offset 100
// ends in "&limit=N&offset=100", with N being kPageSize. The path is not encoded here.
std::string page_path(std::string_view path, std::uint64_t offset) {
  std::string out(path);
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "limit=" + std::to_string(kPageSize) + "&offset=" + std::to_string(offset);
  return out;
}

// Lets through tab and printable ASCII only; a single other byte, such as CR, LF or part of a
// non-ASCII character, drops the whole value. An empty string passes and is distinct from none.
std::optional<std::string> admissible_cookie(const std::string* value) {
  if (!value) return std::nullopt;
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return *value;
}

// Returns an empty view for a status not listed, which from_error_response takes as its cue for
// the fallback message.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace quenvor_crm_dashboard::gateway
