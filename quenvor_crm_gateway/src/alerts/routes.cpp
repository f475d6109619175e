// GET /alerts, GET /alerts/{id}, POST /alerts/{id}/retry.
#include "quenvor_crm_gateway/alerts/routes.hpp"

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/store/alert_repo.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::alerts {

namespace {

namespace json = quenvor_base::json;
namespace http = quenvor_base::http;
using Awaitable = boost::asio::awaitable<http::Response>;
using quenvor_crm_shared::models::Alert;
using quenvor_crm_shared::responses::AlertListResponse;

using routes::AlertListQuery;

using app::unauthorized;

// NotFound unless the alert's site belongs to the tenant customer (no tenant: always visible).
store::GwResult<void> visible_to(store::Sql& sql, const std::optional<std::int64_t>& tenant, std::int64_t alert_id) {
  // With no tenant the query is skipped, so an unknown alert id also passes here; the caller's own
  // lookup has to catch it.
  if (!tenant) return {};
  auto row = sql.query_row(
      "SELECT 1 FROM alerts JOIN sites ON sites.id = alerts.site_id WHERE alerts.id = ?1 AND sites.customer_id = ?2",
      store::args(alert_id, *tenant));
  if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
  // An error in row means the query failed, an empty row means no match. If tenant 7 asks for
  // alert 42 on a site of customer 9, the customer filter drops the joined row, so the answer is
  // the same as for an alert that does not exist.
  if (!*row) return std::unexpected(store::GatewayError::not_found());
  return {};
}

// Runs the filtered query through the store and copies one page into the response. The request is
// taken by reference and must outlive the coroutine, while state is a copy held in its frame.
Awaitable list_alerts(http::Request& request, app::SharedState state) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  auto listing = app::list_paging<AlertListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  auto& [query, page] = *listing;
  // The tenant comes from the signed-in user, so the query parameters have no say in it.
  store::AlertFilter filter{query.site_id, query.monitor_id, query.status, query.type, user->tenant_customer_id};
  auto job = [filter, limit = page.limit, offset = page.offset](store::Sql& sql) {
    return store::list_alerts(sql, filter, limit, offset);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  AlertListResponse out;
  out.items = std::move(listed->first);
  out.limit = static_cast<std::uint64_t>(page.limit);
  out.offset = static_cast<std::uint64_t>(page.offset);
  // A negative count is raised to 0 before the cast, because -1 would turn into
  // 18446744073709551615 as an unsigned 64-bit number.
  out.total = static_cast<std::uint64_t>(std::max<std::int64_t>(listed->second, 0));
  co_return app::json_response(json::to_string(out));
}

// Loads the alert and then tests visibility in the same closure, which gives the alert out only
// when both succeed. A lookup error is returned as it is, before the visibility query runs.
Awaitable get_alert(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  auto job = [id, tenant = user->tenant_customer_id](store::Sql& sql) -> store::GwResult<Alert> {
    auto alert = store::get_alert_by_id(sql, id);
    if (!alert) return alert;
    if (auto seen = visible_to(sql, tenant, id); !seen) return std::unexpected(std::move(seen.error()));
    return alert;
  };
  auto found = co_await store::read(*state->db, std::move(job));
  if (!found) co_return app::error_response(request, found.error());
  co_return app::json_response(json::to_string(*found));
}

// Alert and audit entry in one closure, so both commit together. A failed audit entry turns the
// answer into 503 "audit_unavailable" but keeps the reset: the channels are due again either way,
// and a repeated retry then answers 404 as it finds nothing failed.
Awaitable retry_alert(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  struct Outcome {
    Alert alert;
    bool audited = false;
  };
  // The user is copied whole, since the audit entry needs the actor as well as the tenant.
  auto job = [id, actor = *user](store::Sql& sql) -> store::GwResult<Outcome> {
    // Visibility comes before the reset: the other way round, another customer's alert would be
    // touched before the check could refuse.
    if (auto seen = visible_to(sql, actor.tenant_customer_id, id); !seen)
      return std::unexpected(std::move(seen.error()));
    auto alert = store::retry_failed_delivery_channels(sql, id);
    if (!alert) return std::unexpected(std::move(alert.error()));
    // The entry records the alert as it stands after the reset. Its fields are read before the
    // alert is moved into the outcome.
    json::Object after;
    after["id"] = alert->id;
    after["retry_count"] = alert->retry_count;
    after["site_id"] = alert->site_id;
    after["status"] = alert->status;
    audit::AuditLogInput entry{"alert.retry",  "alert",      std::to_string(id),           std::nullopt,
                               alert->site_id, std::nullopt, json::Value(std::move(after))};
    // An audit error becomes a flag and not an error result, so the handler can tell a reset that
    // did not happen from one that lacks its audit entry.
    const bool audited = audit::record_audit_log(sql, actor, entry).has_value();
    return Outcome{std::move(*alert), audited};
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  if (!done->audited) co_return app::error_response(request, store::GatewayError::audit_unavailable());
  co_return app::json_response(json::to_string(done->alert));
}

}  // namespace

// Puts the handlers in the authenticated table, each lambda with its own copy of state, then
// passes the tables on for the audit routes.
void bind_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/alerts", [state](http::Request& q) { return list_alerts(q, state); });
  r.get("/alerts/{id:i64}", [state](http::Request& q) { return get_alert(q, state); });
  r.post("/alerts/{id:i64}/retry", [state](http::Request& q) { return retry_alert(q, state); });
  audit::bind_audit_routes(tables, state);
}

}  // namespace quenvor_crm_gateway::alerts
