// The server functions of the overview, the signed-in user's logout, user administration, the
// audit view, profile revisions and managed deployments.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "functions.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_dashboard/builders.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::server {

namespace json = quenvor_base::json;
namespace requests = quenvor_crm_shared::requests;
namespace responses = quenvor_crm_shared::responses;
using gateway::GatewayClient;
using gateway::path_id;
using gateway::path_text;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<Result<model::OverviewSummary>> get_overview(const Cookie& cookie) {
  // The three requests run concurrently and all are awaited. A gateway failure is an ordinary
  // Result value, so it does not cancel the others; when several fail, the checks below report
  // sites first, then monitors, then alerts.
  auto gw = GatewayClient::for_call();
  // No structured bindings across co_await: g++ 12 destroys them twice.
  auto all = co_await (gw.get_sites(cookie) && gw.get_monitors(cookie) && gw.get_alerts(5, cookie));
  auto& sites = std::get<0>(all);
  auto& monitors = std::get<1>(all);
  auto& alerts = std::get<2>(all);
  if (!sites) co_return std::unexpected(std::move(sites.error()));
  if (!monitors) co_return std::unexpected(std::move(monitors.error()));
  if (!alerts) co_return std::unexpected(std::move(alerts.error()));
  co_return model::overview_summary(*sites, *monitors, alerts->items);
}

asio::awaitable<Result<http::Response>> logout(const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  auto answer = co_await gw.logout(cookie);
  // A failed gateway logout returns before the redirect is built, so the user is not sent to the
  // login page as if the session had ended.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Status 303 makes the browser follow with a GET, whatever method the logout request used.
  auto r = http::Response::empty(303);
  r.set_header("Location", "/login");
  // Only a value that is plain header text is passed on.
  if (const auto* set_cookie = answer->header("Set-Cookie"); set_cookie && gateway::admissible_cookie(set_cookie)) {
    r.set_header("Set-Cookie", *set_cookie);
  }
  co_return r;
}

// ---- Users -----------------------------------------------------------------------------

asio::awaitable<Result<std::vector<models::User>>> get_users(const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  co_return co_await gw.request_all_pages<responses::UserListResponse>("users", cookie);
}

asio::awaitable<http::Response> add_user(model::NewUserForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  // The body is serialized into its own string before the call, so the request does not depend on
  // the form's fields.
  auto body = json::to_string(gateway::build_add_user_request(form));
  auto outcome = co_await gw.request_unit("POST", "users", cookie, std::move(body));
  co_return redirect_for_result("/users", "/users", outcome);
}

// The gateway's PUT replaces display name, role, active flag and tenant binding together; the
// form carries only the role, so the user is read first and the rest is sent as stored
// (sending null would unbind a tenant user and widen what it may see).
asio::awaitable<http::Response> update_user_role(model::UpdateRoleForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  // The trimmed address is kept as a string in the coroutine frame and used for both the read and
  // the write, so the two requests name the same user even if the form had stray spaces.
  const std::string email(text::trim(form.email));
  auto stored = co_await gw.request<models::User>("GET", "users/" + path_text(email), cookie);
  // Without the stored record there is nothing to fill the other fields from, so a failed read
  // ends here and no PUT is sent.
  if (!stored) co_return redirect_for_result("/users", "/users", std::unexpected(std::move(stored.error())));
  requests::UpdateUserRequest body;
  body.display_name = stored->display_name;
  body.role = std::string(text::trim(form.role));
  body.active = true;
  body.tenant_customer_id = stored->tenant_customer_id;
  auto outcome = co_await gw.update_user_role(email, body, cookie);
  co_return redirect_for_result("/users", "/users", outcome);
}

asio::awaitable<http::Response> deactivate_user(model::DeactivateUserForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  // The trimmed text is a view into form.email. The form is a by-value parameter and so lives in
  // the coroutine frame, which keeps the view valid while the call is suspended.
  auto outcome = co_await gw.deactivate_user(text::trim(form.email), cookie);
  co_return redirect_for_result("/users", "/users", outcome);
}

// ---- Audit and profile revisions -------------------------------------------------------

asio::awaitable<Result<std::vector<model::AuditLogRow>>> get_audit_logs(
    const quenvor_crm_shared::server_args::AuditLogArgs& args, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  // Resource type and date range are passed to the gateway here. Matching on actor and action is
  // not part of this call; model::filter_audit_rows implements it on finished rows.
  auto page = co_await gw.get_audit_logs(args.resource_type, args.from, args.to, cookie);
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::vector<model::AuditLogRow> rows;
  rows.reserve(page->items.size());
  for (const auto& entry : page->items) rows.push_back(model::audit_log_row(entry));
  co_return rows;
}

asio::awaitable<Result<deployments::ProfileRevisionDetail>> get_profile_revision_detail(
    const quenvor_crm_shared::server_args::ProfileRevisionDetailArgs& args, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  co_return co_await gw.get_profile_revision(args.site_id, args.revision_id, cookie);
}

asio::awaitable<Result<deployments::ProfileRevisionDiff>> get_profile_revision_diff(
    const quenvor_crm_shared::server_args::ProfileRevisionDiffArgs& args, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  // The order of from and to is passed on unchanged, so it sets the direction of the diff.
  co_return co_await gw.get_profile_diff(args.site_id, args.from, args.to, cookie);
}

// ---- Managed deployments ---------------------------------------------------------------

asio::awaitable<Result<read_models::ManagedProfileSiteData>> get_managed_profile_site(std::int64_t site_id,
                                                                                      const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  // The chained && operators flatten into one tuple of four, in the order written, so the std::get
  // indexes below must change together with this expression. These four results are all required:
  // the first failure in that order ends the load.
  auto all = co_await (gw.get_profile_revisions(site_id, cookie) && gw.get_deployment_intents(site_id, cookie) &&
                       gw.get_deployment_events(site_id, cookie) && gw.get_me(cookie));
  auto& revisions = std::get<0>(all);
  auto& intents = std::get<1>(all);
  auto& events = std::get<2>(all);
  auto& me = std::get<3>(all);
  if (!revisions) co_return std::unexpected(std::move(revisions.error()));
  if (!intents) co_return std::unexpected(std::move(intents.error()));
  if (!events) co_return std::unexpected(std::move(events.error()));
  if (!me) co_return std::unexpected(std::move(me.error()));
  read_models::ManagedProfileSiteData data;
  // A site without an entitlement record, and one whose node the gateway cannot project, are
  // states the card shows; any other failure fails the load.
  auto entitlement = co_await gw.get_managed_deployment_entitlement(site_id, cookie);
  if (entitlement) data.entitlement = std::move(*entitlement);
  else if (entitlement.error().status != 404) co_return std::unexpected(std::move(entitlement.error()));
  auto projection = co_await gw.get_managed_node_deployment_projection(site_id, cookie);
  // A 404 or 409 leaves the projection at its default and keeps the gateway's message for display.
  // The entitlement's 404 above leaves no message, only a default entitlement.
  if (projection) data.projection = std::move(*projection);
  else if (projection.error().status == 404 || projection.error().status == 409)
    data.projection_error = projection.error().message;
  else co_return std::unexpected(std::move(projection.error()));
  // The lists are moved out only after every check has passed, so a failed load returns an error
  // and never partly filled data.
  data.revisions = std::move(*revisions);
  data.intents = std::move(*intents);
  data.events = std::move(*events);
  data.actor_role = std::move(me->role);
  co_return data;
}

DashboardGatewayError deployment_contract_error(std::string code, std::string message) {
  // The status is fixed at 409 Conflict, so callers supply only the code and the message.
  return {std::move(code), std::move(message), 409};
}

// Admits a caller only with the admin role and an entitlement in force now. A missing entitlement
// record is an error here, although get_managed_profile_site treats it as a state to display.
// Lookup errors are reported before the role is judged, so a non-admin on a site without a record
// gets the lookup error and not "forbidden".
asio::awaitable<Result<void>> require_managed_deployment_admin(const GatewayClient& gw, std::int64_t site_id,
                                                               const Cookie& cookie) {
  auto both = co_await (gw.get_me(cookie) && gw.get_managed_deployment_entitlement(site_id, cookie));
  auto& me = std::get<0>(both);
  auto& entitlement = std::get<1>(both);
  if (!me) co_return std::unexpected(std::move(me.error()));
  if (!entitlement) co_return std::unexpected(std::move(entitlement.error()));
  if (me->role != "admin")
    co_return std::unexpected(DashboardGatewayError{"forbidden", "administrator role required", 403});
  // The clock is read after both requests have finished, so time spent waiting for the gateway
  // counts against the validity window.
  const auto now = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  if (!read_models::entitlement_is_effective(*entitlement, now)) {
    co_return std::unexpected(
        DashboardGatewayError{"managed_deployment_not_entitled",
                              "managed deployment entitlement is disabled or outside its validity window", 403});
  }
  co_return Result<void>{};
}

namespace {

asio::awaitable<Result<void>> issue(const GatewayClient& gw, const model::ProfileDeploymentForm& form,
                                    const Cookie& cookie) {
  // Admission comes before any planning, so a refused caller causes no projection or revision
  // reads and no intent is issued.
  auto admitted = co_await require_managed_deployment_admin(gw, form.site_id, cookie);
  if (!admitted) co_return admitted;
  auto both = co_await (gw.get_managed_node_deployment_projection(form.site_id, cookie) &&
                        gw.get_profile_revisions(form.site_id, cookie));
  auto& projection = std::get<0>(both);
  auto& revisions = std::get<1>(both);
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  if (!revisions) co_return std::unexpected(std::move(revisions.error()));
  // The plan is computed from the projection and revisions just read, not from anything the
  // browser sent except the target revision id. A planning error ends the call before the gateway
  // is asked to issue.
  auto request = read_models::plan_profile_deployment(*revisions, *projection, form.target_revision_id);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The id is generated on each call, after planning has succeeded, so submitting the same form
  // twice produces two different intent ids.
  request->intent_id = quenvor_base::uuid::new_v7();
  auto signed_intent = co_await gw.issue_deployment_intent(form.site_id, *request, cookie);
  if (!signed_intent) co_return std::unexpected(std::move(signed_intent.error()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<http::Response> issue_profile_deployment(model::ProfileDeploymentForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  const std::string site_page = "/sites/" + path_id(form.site_id);
  // The form, cookie and gateway client all live in this frame until issue completes, which is
  // what lets issue take them by reference. The site page is the target for both outcomes.
  co_return redirect_for_result(site_page, site_page, co_await issue(gw, form, cookie));
}

asio::awaitable<http::Response> cancel_profile_deployment(std::int64_t site_id, std::string intent_id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  const std::string site_page = "/sites/" + path_id(site_id);
  auto admitted = co_await require_managed_deployment_admin(gw, site_id, cookie);
  if (!admitted) co_return redirect_for_result(site_page, site_page, admitted);
  auto event = co_await gw.request<deployments::ProfileDeploymentEvent>(
      "POST", "sites/" + path_id(site_id) + "/deployment-intents/" + path_text(intent_id) + "/cancel", cookie);
  // Starts out as success and is overwritten only on failure. The returned event is not used,
  // since the redirect needs just the outcome.
  Result<void> outcome;
  if (!event) outcome = std::unexpected(std::move(event.error()));
  co_return redirect_for_result(site_page, site_page, outcome);
}

}  // namespace quenvor_crm_dashboard::server
