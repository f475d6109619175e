// The server functions of the dashboard, callable in-process by the pages (loaders) and mounted
// on the HTTP router by the registry (frame.cpp). Each call builds its own gateway client and
// keeps nothing after it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quenvor_base/http_server.hpp"
#include "quenvor_crm_dashboard/forms.hpp"
#include "quenvor_crm_dashboard/gateway_client_async.hpp"
#include "quenvor_crm_dashboard/read_models.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"

namespace quenvor_crm_dashboard::server {

namespace asio = boost::asio;
namespace http = quenvor_base::http;
namespace models = quenvor_crm_shared::models;
using gateway::Cookie;
using gateway::DashboardGatewayError;
using gateway::Result;

// get_sites: (sites, monitors, summaries), written as an array of three arrays.
struct SitesData {
  std::vector<models::Site> sites;
  std::vector<models::Monitor> monitors;
  std::vector<model::SiteTelemetrySummary> summaries;
};
// get_site_detail: (site, devices, monitors, summary or null), an array of four members.
struct SiteDetailData {
  models::Site site;
  std::vector<models::Device> devices;
  std::vector<models::Monitor> monitors;
  std::optional<model::SiteTelemetrySummary> summary;
};
void write(quenvor_base::json::Writer& w, const SitesData& v);
void write(quenvor_base::json::Writer& w, const SiteDetailData& v);

// Loaders.
[[nodiscard]] asio::awaitable<Result<std::vector<models::Customer>>> get_customers(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<models::Customer>> get_customer(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Site>>> get_customer_sites(std::int64_t customer_id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<SitesData>> get_sites_with_gateway(const gateway::GatewayClient& gw, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<SitesData>> get_sites(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<models::Site>> get_site(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<SiteDetailData>> get_site_detail(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Device>>> get_site_devices(std::int64_t site_id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Monitor>>> get_site_monitors(std::int64_t site_id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<read_models::SiteTableRow>>> get_sites_table(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Device>>> get_devices(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<models::Device>> get_device(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Monitor>>> get_monitors(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<models::Monitor>> get_monitor(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<model::MeResponse>> get_me(const Cookie& cookie);

// Form functions: each answers the browser (303, or the key page).
[[nodiscard]] asio::awaitable<http::Response> add_customer(model::CustomerForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> update_customer(model::CustomerEditForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> delete_customer(std::int64_t id, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> add_site(model::SiteForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> update_site(model::SiteEditForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> delete_site(std::int64_t id, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> add_device(model::DeviceForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> update_device(model::DeviceEditForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> delete_device(std::int64_t id, std::int64_t site_id, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> add_monitor(model::AddMonitorForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> enable_monitor(std::int64_t id, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> disable_monitor(std::int64_t id, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> rotate_monitor_key(std::int64_t id, Cookie cookie);

// The failure path with "?" or "&", "error=" and the value, every byte but letters and digits
// percent-encoded.
std::string form_redirect(std::string_view path, std::string_view value);
// 303 to the success path, or to form_redirect(failure path, the error's code).
http::Response redirect_for_result(std::string_view success, std::string_view failure, const Result<void>& outcome);

// The display text of a loader's server error ("error running server function: ...").
std::string server_error_display(const DashboardGatewayError& e);

}  // namespace quenvor_crm_dashboard::server
