// GET /audit-logs and GET /audit-logs/{id}.
#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::audit {

namespace {

namespace json = quenvor_base::json;
namespace http = quenvor_base::http;
using Awaitable = boost::asio::awaitable<http::Response>;
using quenvor_crm_shared::models::AuditLog;

using routes::AuditLogQuery;

using app::unauthorized;

// The user check runs before the query is read, so a request without a user gets 401 even if its
// parameters are also bad.
Awaitable list_audit_logs(http::Request& request, app::SharedState state) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  auto listing = app::list_paging<AuditLogQuery>(request);
  if (!listing) co_return std::move(listing.error());
  auto& [query, page] = *listing;
  // Filled by position, so the order must match the fields of AuditLogListQuery. The tenant comes
  // from the user, and limit and offset from page rather than from the raw query.
  store::AuditLogListQuery filter{query.actor_user_id, query.resource_type, query.resource_id, query.customer_id,
                                  query.site_id,       query.from,          query.to,          user->tenant_customer_id,
                                  page.limit,          page.offset};
  // Captures a copy, so the job needs nothing from this coroutine's frame.
  auto job = [filter](store::Sql& sql) { return store::list_audit_logs(sql, filter); };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  co_return app::json_response(json::to_string(*listed));
}

Awaitable get_audit_log(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  auto job = [id, tenant = user->tenant_customer_id](store::Sql& sql) -> store::GwResult<AuditLog> {
    auto entry = store::get_audit_log(sql, id);
    // A failed lookup is passed on as it is, and a user without a tenant sees any entry. Otherwise
    // the entry's customer must match.
    if (!entry || !tenant || entry->customer_id == tenant) return entry;
    // Outside the tenant unless the entry's site belongs to it.
    if (entry->site_id) {
      // For tenant 7, an entry of customer 9 is still returned if its site belongs to customer 7.
      auto row = sql.query_row("SELECT 1 FROM sites WHERE id = ?1 AND customer_id = ?2",
                               store::args(*entry->site_id, *tenant));
      // A failed query is a database error, kept apart from finding no row, which falls through to
      // not found.
      if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
      if (*row) return entry;
    }
    // Not found rather than forbidden, so the answer does not confirm that the entry exists.
    return std::unexpected(store::GatewayError::not_found());
  };
  auto found = co_await store::read(*state->db, std::move(job));
  if (!found) co_return app::error_response(request, found.error());
  co_return app::json_response(json::to_string(*found));
}

}  // namespace

// The handlers take state by value, so each coroutine holds its own copy across its suspensions.
void bind_audit_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/audit-logs", [state](http::Request& q) { return list_audit_logs(q, state); });
  r.get("/audit-logs/{id:i64}", [state](http::Request& q) { return get_audit_log(q, state); });
}

}  // namespace quenvor_crm_gateway::audit
