// The operator's monitor routes and enrollment-claim creation: each request's checks, write and
// audit entry are one database closure (one transaction), so a rotated key is refused from the
// very next request and a change without its audit entry never stays.
#include "answers.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/monitors/enrollment.hpp"
#include "quenvor_crm_gateway/monitors/monitor_records.hpp"
#include "quenvor_crm_gateway/monitors/routes.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::monitors {

namespace {

namespace http = quenvor_base::http;
namespace json = quenvor_base::json;
using quenvor_crm_shared::requests::CreateMonitorRequest;
using Awaitable = boost::asio::awaitable<http::Response>;
using store::GatewayError;

// Packs tenant first and actor second, the order in which Operator is initialised. The write
// handlers call it while building their closure, so the closure holds its own Operator and does
// not reach back into the caller.
Operator operator_of(const auth::Caller& c) { return Operator{c.tenant_customer_id, c.actor()}; }

// Serves both listing routes: the /sites/{id}/monitors binding passes the site from its path,
// while /monitors passes nullopt. The request is taken by reference and must outlive the
// coroutine; state is taken by value, so the coroutine frame keeps its own handle across the
// co_await. The other handlers follow the same pattern.
Awaitable list_monitors_handler(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_site) {
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  auto listing = app::list_paging<routes::MonitorListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  auto& [query, paging] = *listing;
  // A site in the path wins over the query value: GET /sites/7/monitors?site_id=9 lists site 7,
  // while GET /monitors?site_id=9 lists site 9.
  auto job = [tenant = caller->tenant_customer_id, site = path_site ? path_site : query.site_id,
              p = paging](store::Sql& sql) { return list_monitors(sql, tenant, site, p.limit, p.offset); };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  co_return page_answer(std::move(*listed), paging);
}

Awaitable get_monitor_handler(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  // The tenant goes into the lookup itself, so the handler makes no ownership check of its own and
  // answers with whatever error the lookup returns.
  auto job = [tenant = caller->tenant_customer_id, id](store::Sql& sql) { return accessible_monitor(sql, tenant, id); };
  auto found = co_await store::read(*state->db, std::move(job));
  if (!found) co_return app::error_response(request, found.error());
  co_return app::json_response(json::to_string(*found));
}

Awaitable create_monitor_handler(http::Request& request, app::SharedState state) {
  auto caller = auth::caller_of(request);
  // The caller is checked before the body is parsed, so an unauthenticated request gets the
  // unauthorized answer even when its JSON is broken.
  if (!caller) co_return app::unauthorized(request);
  auto body = app::api_json<CreateMonitorRequest>(request);
  if (!body) co_return std::move(body.error());
  // The closure owns the operator and the parsed body, which is moved in and must not be read from
  // the handler afterwards. The time is taken when the closure runs, not when the request arrives,
  // so any wait before that is not counted.
  auto job = [op = operator_of(*caller), req = std::move(*body)](store::Sql& sql) {
    return create_monitor(sql, op, req, quenvor_base::time::now_utc());
  };
  auto created = co_await store::call(*state->db, std::move(job));
  if (!created) {
    // Here a not-found error can only be about the site, since the route names no monitor, so it
    // gets its own message. Other kinds take the general mapping below.
    if (created.error().kind() == GatewayError::Kind::kNotFound) {
      co_return app::api_error(request, 404, "not_found", "site not found");
    }
    co_return app::error_response(request, created.error());
  }
  // Create, rotate and claim answer through secret_answer with 201, whereas reads, updates and
  // enable or disable use the plain json_response. Keep that split when adding a route.
  co_return secret_answer(json::to_string(*created), 201);
}

Awaitable update_monitor_handler(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  auto body = app::api_json<UpdateMonitorRequest>(request);
  if (!body) co_return std::move(body.error());
  // The id comes from the path and travels beside the body, so the path decides which monitor is
  // updated.
  auto job = [op = operator_of(*caller), id, req = std::move(*body)](store::Sql& sql) {
    return update_monitor(sql, op, id, req, quenvor_base::time::now_utc());
  };
  auto updated = co_await store::call(*state->db, std::move(job));
  if (!updated) co_return app::error_response(request, updated.error());
  co_return app::json_response(json::to_string(*updated));
}

// One handler for both switches: the route binding fixes the flag, false for /disable and true for
// /enable, and no request body is read.
Awaitable set_enabled_handler(http::Request& request, app::SharedState state, bool enabled) {
  const std::int64_t id = request.param_i64("id");
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  auto job = [op = operator_of(*caller), id, enabled](store::Sql& sql) {
    return change_monitor_enabled(sql, op, id, enabled);
  };
  auto changed = co_await store::call(*state->db, std::move(job));
  if (!changed) co_return app::error_response(request, changed.error());
  co_return app::json_response(json::to_string(*changed));
}

// Takes no body: the path id and the operator are all that the rotation needs. Success is 201
// rather than 200, like the other answers sent through secret_answer.
Awaitable rotate_key_handler(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  auto job = [op = operator_of(*caller), id](store::Sql& sql) {
    return rotate_monitor_key(sql, op, id, quenvor_base::time::now_utc());
  };
  auto rotated = co_await store::call(*state->db, std::move(job));
  if (!rotated) co_return app::error_response(request, rotated.error());
  co_return secret_answer(json::to_string(*rotated), 201);
}

Awaitable list_heartbeats_handler(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  auto listing = app::list_paging<routes::TelemetryListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  // This reference points into listing, which lives in the coroutine frame and so is still valid
  // after the co_await. The closure takes its own copy as p.
  const app::ListPagination& paging = listing->page;
  auto job = [tenant = caller->tenant_customer_id, id, p = paging](store::Sql& sql) {
    return list_monitor_heartbeats(sql, tenant, id, p.limit, p.offset);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  co_return page_answer(std::move(*listed), paging);
}

Awaitable create_claim_handler(http::Request& request, app::SharedState state) {
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  // This route names its parameter site_id, not id as the monitor routes do; the string must match
  // the pattern bound for /enrollment-claims below.
  const std::int64_t site_id = request.param_i64("site_id");
  auto body = app::api_json<quenvor_crm_shared::monitoring::CreateEnrollmentClaimRequest>(request);
  if (!body) co_return std::move(body.error());
  // Copies the whole caller instead of building an Operator, because create_enrollment_claim takes
  // the tenant and the actor as separate arguments.
  auto job = [c = *caller, site_id, req = std::move(*body)](store::Sql& sql) {
    return create_enrollment_claim(sql, c.tenant_customer_id, c.actor(), site_id, req, quenvor_base::time::now_utc());
  };
  auto created = co_await store::call(*state->db, std::move(job));
  if (!created) co_return app::error_response(request, created.error());
  co_return secret_answer(json::to_string(*created), 201);
}

}  // namespace

// All of these go into the authenticated table, yet each handler still checks for a caller itself.
// Each lambda captures state by copy, so it does not depend on the reference passed in here.
// Parameter names in the patterns must match the param_i64 calls in the handlers.
void bind_monitor_operator_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/monitors", [state](http::Request& q) { return list_monitors_handler(q, state, std::nullopt); });
  r.post("/monitors", [state](http::Request& q) { return create_monitor_handler(q, state); });
  r.get("/monitors/{id:i64}", [state](http::Request& q) { return get_monitor_handler(q, state); });
  r.put("/monitors/{id:i64}", [state](http::Request& q) { return update_monitor_handler(q, state); });
  r.get("/monitors/{id:i64}/heartbeats", [state](http::Request& q) { return list_heartbeats_handler(q, state); });
  r.post("/monitors/{id:i64}/rotate-key", [state](http::Request& q) { return rotate_key_handler(q, state); });
  r.post("/monitors/{id:i64}/disable", [state](http::Request& q) { return set_enabled_handler(q, state, false); });
  r.post("/monitors/{id:i64}/enable", [state](http::Request& q) { return set_enabled_handler(q, state, true); });
  // The id here is the site's, not a monitor's; it is read at this point and passed on as
  // path_site.
  r.get("/sites/{id:i64}/monitors",
        [state](http::Request& q) { return list_monitors_handler(q, state, q.param_i64("id")); });
  r.post("/sites/{site_id:i64}/enrollment-claims",
         [state](http::Request& q) { return create_claim_handler(q, state); });
}

}  // namespace quenvor_crm_gateway::monitors
