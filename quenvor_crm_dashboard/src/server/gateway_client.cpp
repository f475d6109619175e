/*
 * Sends the dashboard's calls to the gateway over HTTP and turns the answers into typed results.
 * send_request builds and sends one request and hands back the response whatever its status;
 * request_unit adds the status check for calls that have no result body. The endpoint methods
 * build a path, forward the caller's cookie and pick a helper: request for one typed answer,
 * request_all_pages for lists returned as a single vector, request_unit for changes that return
 * nothing. Clients made by for_call share one HTTP client, while the cookie is passed in again on
 * each call.
 */
#include "quenvor_crm_dashboard/gateway_client_async.hpp"

#include <set>

#include "quenvor_base/http_client_async.hpp"
#include "quenvor_crm_dashboard/config.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::gateway {
namespace {

// One HTTP client for the process: it holds no per-call state (the cookie travels as a header
// of each request), so sharing it only saves a transfer thread per call.
std::shared_ptr<const http::Client> shared_client() {
  // Built on the first call; initialisation of a function's static is thread-safe, so concurrent
  // first callers get the same client. The outcome is kept for the life of the process, a failed
  // creation included: the pointer then stays null and send_request answers each call with a
  // transport error.
  static const std::shared_ptr<const http::Client> client = [] {
    http::ClientOptions options;
    options.user_agent = "";
    auto c = http::Client::create(options);
    return c ? std::shared_ptr<const http::Client>(*c) : nullptr;
  }();
  return client;
}

}  // namespace

// Decimal digits, with a minus sign for a negative id, need no escaping in a URL: 42 goes in as
// "42".
std::string path_id(std::int64_t id) { return std::to_string(id); }
// Text must pass through here before it is joined to a path or query. Otherwise a '/', '?' or '&'
// inside a value would be read as URL structure and change which resource or parameter is
// addressed.
std::string path_text(std::string_view text) { return text::percent_encode_strict(text); }

// A null shared client is accepted here; the failure shows only when a request is sent.
GatewayClient GatewayClient::for_call() { return GatewayClient(client::crm_gateway_api_base(), shared_client()); }

// An error from here means that no response was obtained. A 404 or 500 comes back as a value, so
// callers must look at the status themselves. Method, path and cookie are copied into the request
// before the only suspension point and are not read after it.
asio::awaitable<Result<http::ClientResponse>> GatewayClient::send_request(std::string_view method,
                                                                          std::string_view path, const Cookie& cookie,
                                                                          std::optional<std::string> json_body) const {
  if (!client_) co_return std::unexpected(DashboardGatewayError::transport("the HTTP client is unavailable"));
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = client::gateway_api_url_from_base(base_, path);
  req.connect_timeout = kConnectTimeout;
  req.total_timeout = kTotalTimeout;
  // Header and flag are set together, so the HTTP client is told whenever a request bears the
  // cookie. A call without a cookie sends neither.
  if (cookie) {
    req.headers.push_back({"Cookie", *cookie});
    req.carries_credential = true;
  }
  // The content type goes only with a body, so GET, DELETE and the logout POST carry none.
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*json_body);
  }
  auto answer = co_await http::async_send(*client_, std::move(req));
  if (!answer) co_return std::unexpected(DashboardGatewayError::transport(answer.error().message));
  co_return std::move(*answer);
}

asio::awaitable<Result<void>> GatewayClient::request_unit(std::string_view method, std::string_view path,
                                                          const Cookie& cookie,
                                                          std::optional<std::string> json_body) const {
  auto answer = co_await send_request(method, path, cookie, std::move(json_body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The 2xx range is success and its body is dropped: 204 passes, while 304 or 404 becomes an
  // error built from the status and the gateway's body.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(DashboardGatewayError::from_error_response(answer->status, answer->body));
  }
  co_return Result<void>();
}

asio::awaitable<std::vector<model::SiteTelemetrySummary>> GatewayClient::fetch_latest_site_telemetry_for_sites(
    const std::vector<models::Site>& sites, const Cookie& cookie) const {
  // The request below names no sites, so this set is what ties the answer to the caller's list
  // when the summaries are built. Repeated site ids collapse into one.
  std::set<std::int64_t> ids;
  for (const auto& s : sites) ids.insert(s.id);
  // With no sites there is nothing to match, so the gateway is not called.
  if (ids.empty()) co_return std::vector<model::SiteTelemetrySummary>{};
  auto answer = co_await request<LatestSiteTelemetryResponse>("GET", "sites/telemetry/latest", cookie);
  // The return type has no room for an error: a failed fetch becomes an empty list, which callers
  // cannot tell from sites without telemetry.
  if (!answer) co_return std::vector<model::SiteTelemetrySummary>{};
  co_return summaries_from_latest(std::move(*answer), ids);
}

asio::awaitable<Result<std::vector<models::Site>>> GatewayClient::get_sites(const Cookie& cookie) const {
  co_return co_await request_all_pages<responses::SiteListResponse>("sites", cookie);
}
asio::awaitable<Result<std::vector<models::Monitor>>> GatewayClient::get_monitors(const Cookie& cookie) const {
  co_return co_await request_all_pages<responses::MonitorListResponse>("monitors", cookie);
}
asio::awaitable<Result<models::Site>> GatewayClient::get_site(std::int64_t id, const Cookie& cookie) const {
  co_return co_await request<models::Site>("GET", "sites/" + path_id(id), cookie);
}
asio::awaitable<Result<std::vector<models::Device>>> GatewayClient::get_site_devices(std::int64_t site_id,
                                                                                     const Cookie& cookie) const {
  co_return co_await request_all_pages<responses::DeviceListResponse>("sites/" + path_id(site_id) + "/devices", cookie);
}
asio::awaitable<Result<std::vector<models::Monitor>>> GatewayClient::get_site_monitors(std::int64_t id,
                                                                                       const Cookie& cookie) const {
  co_return co_await request_all_pages<responses::MonitorListResponse>("sites/" + path_id(id) + "/monitors", cookie);
}
asio::awaitable<Result<std::vector<models::Site>>> GatewayClient::get_customer_sites(std::int64_t id,
                                                                                     const Cookie& cookie) const {
  co_return co_await request_all_pages<responses::SiteListResponse>("customers/" + path_id(id) + "/sites", cookie);
}
asio::awaitable<Result<model::MeResponse>> GatewayClient::get_me(const Cookie& cookie) const {
  co_return co_await request<model::MeResponse>("GET", "me", cookie);
}
asio::awaitable<Result<void>> GatewayClient::update_site(std::int64_t id,
                                                         const quenvor_crm_shared::requests::CreateSiteRequest& body,
                                                         const Cookie& cookie) const {
  // The path is a view of a temporary string, and an awaitable starts running only when awaited.
  // Building the string and awaiting in one expression keeps it alive until the request is done;
  // storing the awaitable and awaiting it later would leave the view dangling.
  co_return co_await request_unit("PUT", "sites/" + path_id(id), cookie, quenvor_base::json::to_string(body));
}
asio::awaitable<Result<void>> GatewayClient::delete_site(std::int64_t id, const Cookie& cookie) const {
  co_return co_await request_unit("DELETE", "sites/" + path_id(id), cookie);
}

asio::awaitable<Result<responses::AlertListResponse>> GatewayClient::get_alerts(std::uint64_t limit,
                                                                                const Cookie& cookie) const {
  // One request, not a walk through pages: with limit 50 the path is "alerts?limit=50", and the
  // caller's limit is what bounds the list.
  co_return co_await request<responses::AlertListResponse>("GET", "alerts?limit=" + std::to_string(limit), cookie);
}

asio::awaitable<Result<responses::AuditLogListResponse>> GatewayClient::get_audit_logs(
    std::optional<std::string> resource_type, std::optional<std::string> from, std::optional<std::string> to,
    const Cookie& cookie) const {
  // The path already holds its first parameter, so each filter can start with '&' without checking
  // whether it is the first.
  std::string path = "audit-logs?limit=200";
  auto filter = [&path](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    auto t = text::trim(*value);
    // Unset and blank filters are left out rather than sent empty. For resource_type " site ", no
    // from and to "5", the path becomes "audit-logs?limit=200&resource_type=site&to=5".
    if (t.empty()) return;
    path += "&";
    path += key;
    path += "=" + path_text(t);
  };
  filter("resource_type", resource_type);
  filter("from", from);
  filter("to", to);
  co_return co_await request<responses::AuditLogListResponse>("GET", path, cookie);
}

asio::awaitable<Result<std::vector<deployments::ProfileRevision>>> GatewayClient::get_profile_revisions(
    std::int64_t site_id, const Cookie& cookie) const {
  co_return co_await request<std::vector<deployments::ProfileRevision>>(
      "GET", "sites/" + path_id(site_id) + "/profile-revisions", cookie);
}

asio::awaitable<Result<deployments::ProfileRevisionDetail>> GatewayClient::get_profile_revision(
    std::int64_t site_id, std::string_view revision_id, const Cookie& cookie) const {
  co_return co_await request<deployments::ProfileRevisionDetail>(
      "GET", "sites/" + path_id(site_id) + "/profile-revisions/" + path_text(revision_id), cookie);
}

asio::awaitable<Result<deployments::ProfileRevisionDiff>> GatewayClient::get_profile_diff(std::int64_t site_id,
                                                                                          std::string_view from,
                                                                                          std::string_view to,
                                                                                          const Cookie& cookie) const {
  // The two revisions are encoded one by one; encoding the joined query would also escape the '&'
  // and '=' that separate them.
  co_return co_await request<deployments::ProfileRevisionDiff>(
      "GET", "sites/" + path_id(site_id) + "/profile-diff?from=" + path_text(from) + "&to=" + path_text(to), cookie);
}

asio::awaitable<Result<std::vector<deployments::DeploymentIntentSummary>>> GatewayClient::get_deployment_intents(
    std::int64_t site_id, const Cookie& cookie) const {
  co_return co_await request<std::vector<deployments::DeploymentIntentSummary>>(
      "GET", "sites/" + path_id(site_id) + "/deployment-intents", cookie);
}

asio::awaitable<Result<std::vector<deployments::ProfileDeploymentEvent>>> GatewayClient::get_deployment_events(
    std::int64_t site_id, const Cookie& cookie) const {
  co_return co_await request<std::vector<deployments::ProfileDeploymentEvent>>(
      "GET", "sites/" + path_id(site_id) + "/deployment-events", cookie);
}

asio::awaitable<Result<deployments::ManagedDeploymentEntitlement>> GatewayClient::get_managed_deployment_entitlement(
    std::int64_t site_id, const Cookie& cookie) const {
  co_return co_await request<deployments::ManagedDeploymentEntitlement>(
      "GET", "sites/" + path_id(site_id) + "/managed-deployment-entitlement", cookie);
}

asio::awaitable<Result<deployments::ManagedNodeDeploymentProjection>>
GatewayClient::get_managed_node_deployment_projection(std::int64_t site_id, const Cookie& cookie) const {
  co_return co_await request<deployments::ManagedNodeDeploymentProjection>(
      "GET", "sites/" + path_id(site_id) + "/managed-node-deployment", cookie);
}

asio::awaitable<Result<deployments::SignedDeploymentIntent>> GatewayClient::issue_deployment_intent(
    std::int64_t site_id, const deployments::CreateDeploymentIntentRequest& body, const Cookie& cookie) const {
  // Posts to the same path that get_deployment_intents reads, so the method alone tells issuing
  // from listing. It uses request rather than request_unit because the signed intent in the answer
  // is the result.
  co_return co_await request<deployments::SignedDeploymentIntent>(
      "POST", "sites/" + path_id(site_id) + "/deployment-intents", cookie, quenvor_base::json::to_string(body));
}

asio::awaitable<Result<void>> GatewayClient::update_user_role(
    std::string_view email, const quenvor_crm_shared::requests::UpdateUserRequest& body, const Cookie& cookie) const {
  // The email is the key of the user's path and is text, so it is encoded, unlike the numeric ids.
  co_return co_await request_unit("PUT", "users/" + path_text(email), cookie, quenvor_base::json::to_string(body));
}

asio::awaitable<Result<void>> GatewayClient::deactivate_user(std::string_view email, const Cookie& cookie) const {
  co_return co_await request_unit("DELETE", "users/" + path_text(email), cookie);
}

asio::awaitable<Result<http::ClientResponse>> GatewayClient::logout(const Cookie& cookie) const {
  // Skips the status check of request_unit, so the caller receives the whole response, even one
  // with an error status, and has to judge it.
  co_return co_await send_request("POST", "auth/logout", cookie);
}

}  // namespace quenvor_crm_dashboard::gateway
