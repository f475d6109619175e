// What the dashboard makes of the gateway's answers: the one error of a gateway call, the
// latest-telemetry answer and its summaries, and the paging and path rules of the client.
// The client that sends the requests is in "quenvor_crm_dashboard/gateway_client.hpp".
//
// Plain value types and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_dashboard::gateway {

namespace json = quenvor_base::json;
namespace responses = quenvor_crm_shared::responses;

// The error of one gateway call: the gateway's code, or "http_error", "decode_error",
// "transport_error"; status 0 when no answer arrived.
struct DashboardGatewayError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;

  // "not_found (not found)".
  std::string to_string() const;

  // From an answer whose status is not 2xx: the gateway's error body when it reads, else
  // "http_error" with the body text (or the status's reason phrase when the body is blank).
  static DashboardGatewayError from_error_response(int status, std::string_view body);
  static DashboardGatewayError decode(int status, std::string message);
  static DashboardGatewayError transport(std::string message);
};

// One site's entry of the latest-telemetry answer.
struct LatestSiteTelemetryItem {
  std::int64_t site_id = 0;
  std::optional<responses::TelemetryReading> latest;
  std::optional<float> max_export_limit_w;
  bool export_limit_exceeded = false;
};

struct LatestSiteTelemetryResponse {
  std::vector<LatestSiteTelemetryItem> items;
};

const json::RecordSpec<LatestSiteTelemetryItem>& json_spec(json::Tag<LatestSiteTelemetryItem>);
const json::RecordSpec<LatestSiteTelemetryResponse>& json_spec(json::Tag<LatestSiteTelemetryResponse>);

// The summaries of the items whose site is in `site_ids` and that have a reading, in item
// order, each with the item's maximum and exceeded flag.
std::vector<model::SiteTelemetrySummary> summaries_from_latest(LatestSiteTelemetryResponse answer,
                                                               const std::set<std::int64_t>& site_ids);

// The page request of a list: path + ('&' if it holds '?', else '?') + "limit=200&offset=N".
std::string page_path(std::string_view path, std::uint64_t offset);
inline constexpr std::uint64_t kPageSize = 200;

// The Cookie header value to forward: the value when every byte is TAB or 0x20..0x7E, else none.
std::optional<std::string> admissible_cookie(const std::string* header_value);

// The standard reason phrase of an HTTP status ("Not Found"), or empty when it has none.
std::string_view reason_phrase(int status);

}  // namespace quenvor_crm_dashboard::gateway
