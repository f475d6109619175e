// The operator's telemetry reads: one site's readings page by page, newest first, and the
// newest reading of every site with its export-limit flag. Tenant users see only their
// customer's sites; another customer's site answers as a missing one.
#include "answers.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/monitors/routes.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::monitors {

namespace {

namespace http = quenvor_base::http;
namespace json = quenvor_base::json;
using Awaitable = boost::asio::awaitable<http::Response>;
using store::GatewayError;

Awaitable list_site_telemetry_handler(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  auto listing = app::list_paging<routes::TelemetryListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  const app::ListPagination& paging = listing->page;
  // The return type is spelled out because the branches return different types, an unexpected
  // error or a page. The whole caller is copied in, since outside() is needed once the owner is
  // known.
  auto job = [c = *caller, id,
              p = paging](store::Sql& sql) -> store::GwResult<store::Page<store::responses::TelemetryReading>> {
    // Archived sites still have their readings listed.
    auto owner = store::site_customer_id(sql, id);
    if (!owner) return std::unexpected(GatewayError::database(std::move(owner.error())));
    // There are two layers here: the outer result, tested above, says whether the query worked,
    // and the inner optional is empty when no customer was found for the site. This test must come
    // before the listing, which takes no tenant and does not filter by customer.
    if (!*owner || c.outside(**owner)) return std::unexpected(GatewayError::not_found());
    auto page = store::list_site_telemetry(sql, id, p.limit, p.offset);
    if (!page) return std::unexpected(GatewayError::database(std::move(page.error())));
    return std::move(*page);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  co_return page_answer(std::move(*listed), paging);
}

Awaitable list_latest_handler(http::Request& request, app::SharedState state) {
  auto caller = auth::caller_of(request);
  if (!caller) co_return app::unauthorized(request);
  // The tenant is passed to the query, which does the scoping, so no check per site follows.
  auto job = [tenant = caller->tenant_customer_id](store::Sql& sql) {
    return store::list_latest_site_telemetry(sql, tenant);
  };
  auto latest = co_await store::read(*state->db, std::move(job));
  // This closure returns the store's result unconverted, so its error is wrapped here; the site
  // listing wraps inside its closure.
  if (!latest) co_return app::error_response(request, GatewayError::database(std::move(latest.error())));
  co_return app::json_response(json::to_string(*latest));
}

}  // namespace

void bind_telemetry_read_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/sites/{id:i64}/telemetry", [state](http::Request& q) { return list_site_telemetry_handler(q, state); });
  // Cannot be confused with the route above: the last segment is latest here and telemetry there.
  r.get("/sites/telemetry/latest", [state](http::Request& q) { return list_latest_handler(q, state); });
}

}  // namespace quenvor_crm_gateway::monitors
