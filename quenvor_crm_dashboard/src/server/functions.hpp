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
#include "quenvor_crm_shared/server_args.hpp"

namespace quenvor_crm_dashboard::server {

namespace asio = boost::asio;
namespace http = quenvor_base::http;
namespace models = quenvor_crm_shared::models;
namespace deployments = quenvor_crm_shared::deployments;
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
[[nodiscard]] asio::awaitable<Result<std::vector<models::Site>>> get_customer_sites(std::int64_t customer_id,
                                                                                    const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<SitesData>> get_sites_with_gateway(const gateway::GatewayClient& gw,
                                                                        const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<SitesData>> get_sites(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<models::Site>> get_site(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<SiteDetailData>> get_site_detail(std::int64_t id, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Device>>> get_site_devices(std::int64_t site_id,
                                                                                    const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::Monitor>>> get_site_monitors(std::int64_t site_id,
                                                                                      const Cookie& cookie);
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

// Overview, users, audit, profile revisions and managed deployments (fleet_functions.cpp).
[[nodiscard]] asio::awaitable<Result<model::OverviewSummary>> get_overview(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<models::User>>> get_users(const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<std::vector<model::AuditLogRow>>> get_audit_logs(
    const quenvor_crm_shared::server_args::AuditLogArgs& args, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<deployments::ProfileRevisionDetail>> get_profile_revision_detail(
    const quenvor_crm_shared::server_args::ProfileRevisionDetailArgs& args, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<deployments::ProfileRevisionDiff>> get_profile_revision_diff(
    const quenvor_crm_shared::server_args::ProfileRevisionDiffArgs& args, const Cookie& cookie);
[[nodiscard]] asio::awaitable<Result<read_models::ManagedProfileSiteData>> get_managed_profile_site(
    std::int64_t site_id, const Cookie& cookie);
// Passes when the signed-in user's role is exactly "admin" and the site's entitlement is in
// force now; a failed read comes back unchanged, else "forbidden" or
// "managed_deployment_not_entitled" (403).
[[nodiscard]] asio::awaitable<Result<void>> require_managed_deployment_admin(const gateway::GatewayClient& gw,
                                                                             std::int64_t site_id,
                                                                             const Cookie& cookie);
// A DashboardGatewayError with this code and message and status 409.
DashboardGatewayError deployment_contract_error(std::string code, std::string message);

// 303 to "/login" with the gateway's first admissible set-cookie; a transport failure is the
// error (the error answer).
[[nodiscard]] asio::awaitable<Result<http::Response>> logout(const Cookie& cookie);
[[nodiscard]] asio::awaitable<http::Response> add_user(model::NewUserForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> update_user_role(model::UpdateRoleForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> deactivate_user(model::DeactivateUserForm form, Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> issue_profile_deployment(model::ProfileDeploymentForm form,
                                                                       Cookie cookie);
[[nodiscard]] asio::awaitable<http::Response> cancel_profile_deployment(std::int64_t site_id, std::string intent_id,
                                                                        Cookie cookie);

// The failure path with "?" or "&", "error=" and the value, every byte but letters and digits
// percent-encoded.
std::string form_redirect(std::string_view path, std::string_view value);
// 303 to the success path, or to form_redirect(failure path, the error's code).
http::Response redirect_for_result(std::string_view success, std::string_view failure, const Result<void>& outcome);

// The display text of a loader's server error ("error running server function: ...").
std::string server_error_display(const DashboardGatewayError& e);

}  // namespace quenvor_crm_dashboard::server
