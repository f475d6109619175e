// The dashboard's access to the gateway: one client per server-function call, which sends the
// operator's forwarded cookie with each request and turns every failure into a
// DashboardGatewayError.
//
// Requests go only to the configured base URL: paths are relative to it and every value placed
// in a path or query is percent-encoded, so no value can change the host, add segments or a
// query. A request with a cookie counts as carrying a credential: no proxy, and over plain
// http only to a loopback host. Redirects are never followed; every request has a connect and
// a total time-out. The client is used from one coroutine (several of its operations may be in
// flight at once there); the HTTP client underneath is thread-safe.
//
// Includes Asio: include only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/gateway.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"
#include "quenvor_crm_shared/deployments.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_dashboard::gateway {

namespace asio = boost::asio;
namespace http = quenvor_base::http;
namespace models = quenvor_crm_shared::models;
namespace deployments = quenvor_crm_shared::deployments;

template <class T>
using Result = std::expected<T, DashboardGatewayError>;
using Cookie = std::optional<std::string>;

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kTotalTimeout{20000};

class GatewayClient {
 public:
  GatewayClient(std::string base, std::shared_ptr<const http::Client> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  // A client for one call: the base read anew from CRM_GATEWAY_URL, the process's HTTP client.
  static GatewayClient for_call();

  const std::string& base() const { return base_; }

  // Sends one request; returns the answer of any status, or a transport error.
  [[nodiscard]] asio::awaitable<Result<http::ClientResponse>> send_request(
      std::string_view method, std::string_view path, const Cookie& cookie,
      std::optional<std::string> json_body = std::nullopt) const;

  // A 2xx answer decoded as T; "decode_error" when it does not read, the gateway's error else.
  template <class T>
  [[nodiscard]] asio::awaitable<Result<T>> request(std::string_view method, std::string_view path, const Cookie& cookie,
                                                   std::optional<std::string> json_body = std::nullopt) const {
    auto answer = co_await send_request(method, path, cookie, std::move(json_body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode<T>(*answer);
  }

  // Success on any 2xx answer; its body is not read.
  [[nodiscard]] asio::awaitable<Result<void>> request_unit(std::string_view method, std::string_view path,
                                                           const Cookie& cookie,
                                                           std::optional<std::string> json_body = std::nullopt) const;

  // Every item of a list route, read in pages of 200 until `total` is reached or a page is
  // empty. One failed page fails the whole read.
  template <class ListResponse>
  [[nodiscard]] asio::awaitable<Result<decltype(ListResponse::items)>> request_all_pages(std::string_view path,
                                                                                         const Cookie& cookie) const {
    decltype(ListResponse::items) all;
    std::uint64_t offset = 0;
    while (true) {
      auto page = co_await request<ListResponse>("GET", page_path(path, offset), cookie);
      if (!page) co_return std::unexpected(std::move(page.error()));
      if (page->items.empty()) break;
      offset += page->items.size();
      for (auto& item : page->items) all.push_back(std::move(item));
      if (all.size() >= page->total) break;
    }
    co_return all;
  }

  // The summaries of the given sites that have a reading; any failure gives an empty list.
  [[nodiscard]] asio::awaitable<std::vector<model::SiteTelemetrySummary>> fetch_latest_site_telemetry_for_sites(
      const std::vector<models::Site>& sites, const Cookie& cookie) const;

  [[nodiscard]] asio::awaitable<Result<std::vector<models::Site>>> get_sites(const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<models::Monitor>>> get_monitors(const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<models::Site>> get_site(std::int64_t id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<models::Device>>> get_site_devices(std::int64_t site_id,
                                                                                      const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<models::Monitor>>> get_site_monitors(std::int64_t id,
                                                                                        const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<models::Site>>> get_customer_sites(std::int64_t id,
                                                                                      const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<model::MeResponse>> get_me(const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<void>> update_site(std::int64_t id,
                                                          const quenvor_crm_shared::requests::CreateSiteRequest& body,
                                                          const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<void>> delete_site(std::int64_t id, const Cookie& cookie) const;
  // One page of the newest alerts ("alerts?limit=N").
  [[nodiscard]] asio::awaitable<Result<responses::AlertListResponse>> get_alerts(std::uint64_t limit,
                                                                                 const Cookie& cookie) const;
  // One page of 200 audit entries; each filter only when not blank (trimmed, percent-encoded).
  [[nodiscard]] asio::awaitable<Result<responses::AuditLogListResponse>> get_audit_logs(
      std::optional<std::string> resource_type, std::optional<std::string> from, std::optional<std::string> to,
      const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<deployments::ProfileRevision>>> get_profile_revisions(
      std::int64_t site_id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<deployments::ProfileRevisionDetail>> get_profile_revision(
      std::int64_t site_id, std::string_view revision_id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<deployments::ProfileRevisionDiff>> get_profile_diff(std::int64_t site_id,
                                                                                           std::string_view from,
                                                                                           std::string_view to,
                                                                                           const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<deployments::DeploymentIntentSummary>>> get_deployment_intents(
      std::int64_t site_id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<deployments::ProfileDeploymentEvent>>> get_deployment_events(
      std::int64_t site_id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<deployments::ManagedDeploymentEntitlement>> get_managed_deployment_entitlement(
      std::int64_t site_id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<deployments::ManagedNodeDeploymentProjection>>
  get_managed_node_deployment_projection(std::int64_t site_id, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<deployments::SignedDeploymentIntent>> issue_deployment_intent(
      std::int64_t site_id, const deployments::CreateDeploymentIntentRequest& body, const Cookie& cookie) const;
  // The e-mail address stays one path segment whatever it holds.
  [[nodiscard]] asio::awaitable<Result<void>> update_user_role(
      std::string_view email, const quenvor_crm_shared::requests::UpdateUserRequest& body, const Cookie& cookie) const;
  [[nodiscard]] asio::awaitable<Result<void>> deactivate_user(std::string_view email, const Cookie& cookie) const;
  // The gateway's raw answer, whatever its status.
  [[nodiscard]] asio::awaitable<Result<http::ClientResponse>> logout(const Cookie& cookie) const;

 private:
  template <class T>
  static Result<T> decode(const http::ClientResponse& answer) {
    if (answer.status < 200 || answer.status > 299) {
      return std::unexpected(DashboardGatewayError::from_error_response(answer.status, answer.body));
    }
    auto value = quenvor_base::json::from_str<T>(answer.body);
    if (!value) return std::unexpected(DashboardGatewayError::decode(answer.status, value.error().to_string()));
    return std::move(*value);
  }

  std::string base_;
  std::shared_ptr<const http::Client> client_;
};

// An id as a path segment ("-4").
std::string path_id(std::int64_t id);
// A text as one path segment or query value: every byte but letters and digits as "%XX".
std::string path_text(std::string_view text);

}  // namespace quenvor_crm_dashboard::gateway
