// Sites: lists with their monitor liveness, one site, create, update, archive and hard delete.
#include <cmath>
#include <limits>

#include "common.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/crm/routes.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::crm {

namespace {

using quenvor_crm_shared::requests::CreateSiteRequest;
using quenvor_crm_shared::requests::UpdateSiteRequest;
using quenvor_crm_shared::responses::SiteListResponse;
using Awaitable = boost::asio::awaitable<http::Response>;

using routes::SiteListQuery;

// Matching ignores case and surrounding blanks, so " Online " gives kOnline. Missing or blank text
// and "any" all mean no filter. Any other text gives kUnmatched instead of kNone, so a misspelled
// status stays distinct from an absent one.
store::LivenessFilter liveness_filter(const std::optional<std::string>& text) {
  const std::string s = ascii_lower(trimmed(text).value_or(""));
  if (s.empty() || s == "any") return store::LivenessFilter::kNone;
  if (s == "online") return store::LivenessFilter::kOnline;
  if (s == "stale") return store::LivenessFilter::kStale;
  if (s == "offline") return store::LivenessFilter::kOffline;
  if (s == "unknown") return store::LivenessFilter::kUnknown;
  return store::LivenessFilter::kUnmatched;
}

http::Response not_found(const http::Request& request) {
  return app::api_error(request, 404, "not_found", "not found");
}

// Finite and not below zero (negative zero passes).
bool valid_export_limit(float v) { return std::isfinite(v) && v >= 0.0f; }

// Takes the request id instead of the request because update_site calls it inside its database
// job, which captures the id and not the request.
http::Response invalid_export_limit(const std::optional<std::string>& request_id) {
  return app::api_error(400, "invalid_site", "max_export_limit_w must be a non-negative number", request_id);
}

// The stored form of a site body: address encrypted, defaults applied.
struct SiteValues {
  // Empty when the body has no address; the insert or update then binds the empty value, so an
  // update without an address does not keep the stored one.
  std::optional<std::string> address_cipher;
  std::string install_kind;
  std::string lifecycle_status;
  std::string timezone;
};

// Create and update bodies have the same fields.
template <class Body>
SiteValues site_values(const store::FieldCipher& cipher, const Body& r) {
  // The defaults apply to updates as well: an update that omits timezone writes "Europe/Prague"
  // over whatever the row held. The export limit is not part of this struct because the two
  // callers treat a missing limit differently.
  SiteValues v;
  if (r.address) v.address_cipher = cipher.encrypt(*r.address);
  v.install_kind = r.install_kind.value_or("new");
  v.lifecycle_status = r.lifecycle_status.value_or("active");
  v.timezone = r.timezone.value_or("Europe/Prague");
  return v;
}

// Builds the audit entry's picture of the site from the same values that are bound to the SQL,
// without reading the row back. The defaults therefore appear as stored, and install_kind goes
// under the key "type". create_site adds the managed installation id afterwards, since an update
// does not touch that column.
template <class Body>
json::Object site_after(std::int64_t id, const Body& r, const SiteValues& v, float limit) {
  json::Object o;
  o["address"] = opt_value(r.address);
  o["customer_id"] = r.customer_id;
  o["id"] = id;
  o["latitude"] = opt_value(r.latitude);
  o["lifecycle_status"] = v.lifecycle_status;
  o["longitude"] = opt_value(r.longitude);
  o["max_export_limit_w"] = static_cast<double>(limit);
  o["name"] = r.name;
  o["notes"] = opt_value(r.notes);
  o["timezone"] = v.timezone;
  o["type"] = v.install_kind;
  return o;
}

// Serves both list routes: path_customer is set for the route under a customer and empty for the
// plain one. The request is held by reference across the co_await, so it must outlive the
// coroutine, while state is held by value.
Awaitable list_sites(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_customer) {
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  // A customer in the path that the caller may not see is answered as not found, whereas the same
  // customer in the query string gets an empty page further down.
  if (path_customer && caller->outside(path_customer)) co_return not_found(request);
  auto listing = app::list_paging<SiteListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  auto& [query, page] = *listing;
  store::SiteListQuery filter;
  // The path wins: when it names a customer, a customer_id in the query string is ignored.
  filter.customer_id = path_customer ? path_customer : query.customer_id;
  SiteListResponse out;
  out.limit = static_cast<std::uint64_t>(page.limit);
  out.offset = static_cast<std::uint64_t>(page.offset);
  // A caller tied to a customer never lists without a customer filter. For a caller tied to
  // customer 7, no customer_id becomes 7, while a customer_id outside the caller's reach returns
  // an empty page with limit and offset filled in and no database read.
  if (caller->tenant_customer_id) {
    if (!filter.customer_id) filter.customer_id = caller->tenant_customer_id;
    if (caller->outside(filter.customer_id)) co_return app::json_response(json::to_string(out));
  }
  filter.lifecycle_status = trimmed(query.status);
  filter.install_kind = trimmed(query.install_kind);
  // Lowered here, so the store receives the search text in lower case; blank text leaves the
  // filter unset.
  if (auto q = trimmed(query.q)) filter.q = ascii_lower(*q);
  filter.liveness = liveness_filter(query.monitor_status);
  // Everything the job needs is captured by value, so it does not depend on references into this
  // coroutine or the request.
  auto job = [cipher = state->encryption, filter, limit = page.limit, offset = page.offset](store::Sql& sql) {
    return store::list_sites(sql, *cipher, filter, limit, offset);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, store::GatewayError::database(std::move(listed.error())));
  out.items = std::move(listed->items);
  out.total = static_cast<std::uint64_t>(listed->total);
  co_return app::json_response(json::to_string(out));
}

Awaitable get_site(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  // The result has three outcomes: an error when the query fails, an empty optional when the
  // caller is to see no site, and otherwise the site already serialised to JSON.
  auto job = [cipher = state->encryption, id,
              c = *caller](store::Sql& sql) -> store::GwResult<std::optional<std::string>> {
    // Two levels to check: the outer result fails on a database error, the inner one is empty when
    // no row has this id.
    auto row =
        sql.query_row("SELECT " + std::string(store::kSiteColumns) + " FROM sites WHERE id = ?1", store::args(id));
    if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
    if (!*row) return std::optional<std::string>{};
    // A row the mapper rejects counts as absent.
    auto site = store::site_from_row(**row, *cipher);
    // A site outside the caller's reach gives the same empty result as a missing one, so the
    // answer does not reveal that it exists.
    if (!site || c.outside(site->customer_id)) return std::optional<std::string>{};
    // The liveness is best effort: a failure leaves it null.
    if (auto live = store::list_site_monitor_liveness(sql, id); live) {
      // The map is keyed by site id, and its pair holds the status first and the last seen time
      // second. Without an entry for this site both fields stay as the mapper left them.
      if (auto it = live->find(id); it != live->end()) {
        site->monitor_status = it->second.first;
        site->last_seen_at = it->second.second;
      }
    }
    return std::optional<std::string>(json::to_string(*site));
  };
  auto found = co_await store::read(*state->db, std::move(job));
  if (!found) co_return app::error_response(request, found.error());
  co_return app::respond_get_entity_result(request, *found);
}

Awaitable create_site(http::Request& request, app::SharedState state) {
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto body = app::api_json<CreateSiteRequest>(request);
  if (!body) co_return std::move(body.error());
  if (caller->outside(body->customer_id)) co_return not_found(request);
  // A missing limit is stored as 0, so this insert never leaves the column null.
  const float limit = body->max_export_limit_w.value_or(0.0f);
  if (!valid_export_limit(limit)) co_return invalid_export_limit(app::current_request_id(request));
  const SiteValues values = site_values(*state->encryption, *body);
  const std::string managed_id = quenvor_base::uuid::new_v7();
  // The body is moved into the job here, so the customer check, the limit and the encrypted values
  // must all be taken from it before this line. The insert and its audit entry run in the one job,
  // and a failed audit becomes the job's own error.
  auto job = [req = std::move(*body), values, limit, managed_id,
              actor = caller->actor()](store::Sql& sql) -> store::GwResult<void> {
    auto row = sql.query_row(
        "INSERT INTO sites (customer_id, name, address, latitude, longitude, install_kind, lifecycle_status, timezone, "
        "notes, max_export_limit_w, managed_installation_id, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, " +
            std::string(kNow) + ") RETURNING id",
        store::args(req.customer_id, req.name, values.address_cipher, req.latitude, req.longitude, values.install_kind,
                    values.lifecycle_status, values.timezone, req.notes, limit, managed_id));
    if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
    // RETURNING gives the new id as column 0. Without it the job fails, because the audit entry
    // needs the id.
    auto id = *row ? (*row)->try_integer(0) : std::nullopt;
    if (!id) return std::unexpected(store::GatewayError::database(store::make_error("insert returned no id")));
    json::Object after = site_after(*id, req, values, limit);
    after["managed_installation_id"] = managed_id;
    store::AuditLogInput entry{"site.create", "site",       std::to_string(*id),          req.customer_id,
                               *id,           std::nullopt, json::Value(std::move(after))};
    return audit::record_audit_log(sql, actor, entry);
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return status_answer(201, "created");
}

Awaitable update_site(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto body = app::api_json<UpdateSiteRequest>(request);
  if (!body) co_return std::move(body.error());
  const SiteValues values = site_values(*state->encryption, *body);
  // An error maps to an error response, a filled optional is a ready response to send as it is,
  // and an empty optional means the update went through.
  auto job = [req = std::move(*body), values, id, c = *caller, rid = app::current_request_id(request)](
                 store::Sql& sql) -> store::GwResult<std::optional<http::Response>> {
    auto stored = site_customer_id(sql, id);
    if (!stored) return std::unexpected(store::GatewayError::database(std::move(stored.error())));
    if (!*stored) return std::unexpected(store::GatewayError::not_found());
    // Both the current and the requested customer must be within the caller's reach, otherwise the
    // site could be taken from, or handed to, a customer the caller cannot see. This comes before
    // the admin check, so the 403 reaches only callers who may see both.
    if (c.outside(**stored) || c.outside(req.customer_id)) return std::unexpected(store::GatewayError::not_found());
    // Moving a site from customer 5 to customer 8 needs an admin even when the caller can reach
    // both; sending the unchanged customer_id does not.
    if (req.customer_id != **stored && !c.is_admin()) {
      return std::unexpected(store::GatewayError::forbidden("Changing a site's customer requires admin"));
    }
    float limit = 0.0f;
    if (req.max_export_limit_w) {
      // Returned as a value and not as an error, to keep its own code and message. It comes before
      // the UPDATE, so nothing has been written.
      if (!valid_export_limit(*req.max_export_limit_w)) return std::optional(invalid_export_limit(rid));
      limit = *req.max_export_limit_w;
    } else {
      // An omitted limit keeps the stored one, unlike the other optional fields. The UPDATE always
      // writes the column, so the current value is read first; a stored null reads as 0 and is
      // written back as 0.
      auto row = sql.query_row("SELECT COALESCE(max_export_limit_w, 0) FROM sites WHERE id = ?1", store::args(id));
      if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
      if (!*row) return std::unexpected(store::GatewayError::not_found());
      limit = static_cast<float>((*row)->try_real(0).value_or(0.0));
    }
    auto changed = sql.execute(
        "UPDATE sites SET customer_id = ?1, name = ?2, address = ?3, latitude = ?4, longitude = ?5, install_kind = ?6, "
        "lifecycle_status = ?7, timezone = ?8, notes = ?9, max_export_limit_w = ?10, updated_at = " +
            std::string(kNow) + " WHERE id = ?11",
        store::args(req.customer_id, req.name, values.address_cipher, req.latitude, req.longitude, values.install_kind,
                    values.lifecycle_status, values.timezone, req.notes, limit, id));
    if (!changed) return std::unexpected(store::db_mutation_error(std::move(changed.error())));
    if (*changed == 0) return std::unexpected(store::GatewayError::not_found());
    // Recorded under the customer from the body, which is the new owner when the site has moved.
    store::AuditLogInput entry{"site.update",
                               "site",
                               std::to_string(id),
                               req.customer_id,
                               id,
                               std::nullopt,
                               json::Value(site_after(id, req, values, limit))};
    if (auto r = audit::record_audit_log(sql, c.actor(), entry); !r) return std::unexpected(std::move(r.error()));
    return std::optional<http::Response>{};
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  if (*done) co_return std::move(**done);
  co_return status_answer(200, "updated");
}

Awaitable delete_site(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto query = app::api_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  const bool hard = query->hard;
  // Decided before any job is queued, so a caller who is not an admin gets 403 whether or not the
  // site exists.
  if (hard && !caller->is_admin()) co_return app::api_error(request, 403, "forbidden", "Hard delete requires admin");
  auto job = [id, hard, c = *caller](store::Sql& sql) -> store::GwResult<std::string> {
    // Only callers tied to a customer need the ownership lookup. For the others an unknown id
    // shows up as zero changed rows, which is passed on to finalize_archive_mutation.
    if (c.tenant_customer_id) {
      auto stored = site_customer_id(sql, id);
      if (!stored) return std::unexpected(store::GatewayError::database(std::move(stored.error())));
      if (!*stored || c.outside(**stored)) return std::unexpected(store::GatewayError::not_found());
    }
    if (!hard) {
      json::Object after;
      after["archived"] = true;
      store::AuditLogInput entry{
          "site.archive", "site", std::to_string(id), std::nullopt, id, std::nullopt, json::Value(std::move(after))};
      // The archived_at condition keeps the first archive time: archiving the same site again
      // changes zero rows.
      auto changed =
          sql.execute("UPDATE sites SET archived_at = " + std::string(kNow) + " WHERE id = ?1 AND archived_at IS NULL",
                      store::args(id));
      // The raw result is handed over unchecked, so a failed statement and the row count are both
      // dealt with there, together with the audit entry.
      return audit::finalize_archive_mutation(sql, c.actor(), entry, std::move(changed), "archived");
    }
    // Only enabled monitors block a hard delete: a site with two disabled monitors counts 0 and
    // goes on to the DELETE. Archiving skips this check.
    auto monitors = store::count_by_id(sql, "SELECT COUNT(*) FROM monitors WHERE site_id = ?1 AND enabled = 1", id);
    if (!monitors) return std::unexpected(store::GatewayError::database(std::move(monitors.error())));
    if (*monitors > 0)
      return std::unexpected(store::GatewayError::conflict("Site has an active monitor; disable it first"));
    // Here the site is named only by its text id; the numeric site field that the archive entry
    // fills is left empty.
    store::AuditLogInput entry{"site.delete", "site",       std::to_string(id), std::nullopt,
                               std::nullopt,  std::nullopt, std::nullopt};
    auto deleted = sql.execute("DELETE FROM sites WHERE id = ?1", store::args(id));
    return audit::finalize_archive_mutation(sql, c.actor(), entry, std::move(deleted), "deleted");
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return body_answer(200, std::move(*done));
}

}  // namespace

// Each handler captures its own copy of state and passes it by value into the coroutine. The id
// placeholder must keep its name and integer type, since the handlers read it with
// param_i64("id").
void bind_site_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/sites", [state](http::Request& q) { return list_sites(q, state, std::nullopt); });
  r.post("/sites", [state](http::Request& q) { return create_site(q, state); });
  r.get("/sites/{id:i64}", [state](http::Request& q) { return get_site(q, state); });
  r.put("/sites/{id:i64}", [state](http::Request& q) { return update_site(q, state); });
  r.del("/sites/{id:i64}", [state](http::Request& q) { return delete_site(q, state); });
  r.get("/customers/{id:i64}/sites", [state](http::Request& q) { return list_sites(q, state, q.param_i64("id")); });
}

}  // namespace quenvor_crm_gateway::crm
