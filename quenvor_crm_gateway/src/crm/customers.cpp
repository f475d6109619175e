// Customers: list, read, create, update, archive and hard delete.
#include "common.hpp"
#include "quenvor_crm_gateway/crm/routes.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::crm {

namespace {

using quenvor_crm_shared::models::Customer;
using quenvor_crm_shared::requests::CreateCustomerRequest;
using quenvor_crm_shared::requests::UpdateCustomerRequest;
using quenvor_crm_shared::responses::CustomerListResponse;
using Awaitable = boost::asio::awaitable<http::Response>;

using routes::CustomerListQuery;

// Trims and lower-cases before comparing, so " Archived " selects kArchived. A missing, blank or
// unknown word falls back to kActive and is not an error.
store::CustomerStatusFilter status_kind(const std::optional<std::string>& status) {
  const std::string s = ascii_lower(trimmed(status).value_or(""));
  if (s == "archived") return store::CustomerStatusFilter::kArchived;
  if (s == "any") return store::CustomerStatusFilter::kAny;
  return store::CustomerStatusFilter::kActive;
}

// Builds the audit log's after state from the requested values, not from a fresh read of the row.
// Create passes with_status as false because its request has no status to record.
json::Value after_object(std::int64_t id, const UpdateCustomerRequest& r, bool with_status) {
  json::Object o;
  o["id"] = id;
  o["name"] = r.name;
  o["email"] = opt_value(r.email);
  o["phone"] = opt_value(r.phone);
  o["company"] = opt_value(r.company);
  if (with_status) o["status"] = opt_value(r.status);
  return o;
}

// Takes one of two paths. A tenant caller gets its own customer read by id and filtered here in
// memory; other callers get the repository's filtered and paged query.
Awaitable list_customers(http::Request& request, app::SharedState state) {
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto listing = app::list_paging<CustomerListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  // These names refer into listing, which has to stay alive for as long as query and page are
  // used, also across the co_await below.
  auto& [query, page] = *listing;
  store::CustomerListFilter filter;
  filter.status = status_kind(query.status);
  // A blank search is dropped, so it does not narrow the list. The text is lower-cased here
  // because the comparison is made in lower case.
  if (auto q = trimmed(query.q)) filter.search = ascii_lower(*q);
  filter.limit = page.limit;
  filter.offset = page.offset;

  if (caller->tenant_customer_id) {
    // A tenant's list holds at most its own customer.
    auto job = [cipher = state->encryption, id = *caller->tenant_customer_id](store::Sql& sql) {
      return store::get_customer(sql, *cipher, id);
    };
    auto own = co_await store::read(*state->db, std::move(job));
    // For a tenant whose customer does not exist, not found means an empty list, so only the other
    // errors are returned.
    if (!own && own.error().kind() != store::GatewayError::Kind::kNotFound) {
      co_return app::error_response(request, own.error());
    }
    CustomerListResponse out;
    out.limit = static_cast<std::uint64_t>(filter.limit);
    out.offset = static_cast<std::uint64_t>(filter.offset);
    bool match = own.has_value();
    if (match && filter.status == store::CustomerStatusFilter::kActive) match = !own->archived_at;
    if (match && filter.status == store::CustomerStatusFilter::kArchived) match = own->status == "archived";
    if (match && filter.search)
      match = own->phone && ascii_lower(*own->phone).find(*filter.search) != std::string::npos;
    // The total counts the match whatever the offset is. With offset 1 and a matching customer the
    // answer has total 1 and no items, as a second page should.
    out.total = match ? 1 : 0;
    if (match && filter.offset == 0) out.items.push_back(std::move(*own));
    co_return app::json_response(json::to_string(out));
  }
  auto job = [cipher = state->encryption, filter](store::Sql& sql) {
    return store::list_customers(sql, *cipher, filter);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  co_return app::json_response(json::to_string(*listed));
}

Awaitable get_customer(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  // Decided from the id alone, before any database work. The caller gets 404 and not 403, so the
  // answer does not tell whether that customer exists.
  if (caller->outside(id)) co_return app::api_error(request, 404, "not_found", "not found");
  auto job = [cipher = state->encryption, id](store::Sql& sql) { return store::get_customer(sql, *cipher, id); };
  auto found = co_await store::read(*state->db, std::move(job));
  if (!found) co_return app::error_response(request, found.error());
  co_return app::json_response(json::to_string(*found));
}

// Checks run from the caller to the body to the tenant rule, so a tenant with a malformed body
// gets the parse error before the 404 that refuses creation to all tenants.
Awaitable create_customer(http::Request& request, app::SharedState state) {
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto body = app::api_json<CreateCustomerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (caller->tenant_customer_id) co_return app::api_error(request, 404, "not_found", "not found");
  auto job = [cipher = state->encryption, req = std::move(*body),
              actor = caller->actor()](store::Sql& sql) -> store::GwResult<void> {
    auto id = store::create_customer(sql, *cipher, req);
    if (!id) return std::unexpected(std::move(id.error()));
    // Repacks the create request by position so that after_object serves both writes. The last
    // field, the status, is empty and is left out of the entry.
    UpdateCustomerRequest as_update{req.name, req.email, req.phone, req.company, req.notes, std::nullopt};
    store::AuditLogInput entry{"customer.create",
                               "customer",
                               std::to_string(*id),
                               *id,
                               std::nullopt,
                               std::nullopt,
                               after_object(*id, as_update, false)};
    // The audit result is the closure's own result. If the entry cannot be written the insert is
    // undone with it, unlike the user routes, where the change stays.
    return audit::record_audit_log(sql, actor, entry);
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return status_answer(201, "created");
}

Awaitable update_customer(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto body = app::api_json<UpdateCustomerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (caller->outside(id)) co_return app::api_error(request, 404, "not_found", "not found");
  auto job = [cipher = state->encryption, req = std::move(*body), id,
              actor = caller->actor()](store::Sql& sql) -> store::GwResult<void> {
    // The repository returns the state from before the update, which becomes the entry's before
    // side. A failure leaves here without an audit entry.
    auto before = store::update_customer(sql, *cipher, id, req);
    if (!before) return std::unexpected(std::move(before.error()));
    store::AuditLogInput entry{"customer.update", "customer",         std::to_string(id),         id,
                               std::nullopt,      std::move(*before), after_object(id, req, true)};
    return audit::record_audit_log(sql, actor, entry);
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return status_answer(200, "updated");
}

// Archives by default and removes the row when the query asks for a hard delete. The tenant check
// comes first, so a caller outside the customer sees 404 even for a hard delete; the admin rule
// answers 403 only after that.
Awaitable delete_customer(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto query = app::api_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  if (caller->outside(id)) co_return app::api_error(request, 404, "not_found", "not found");
  const bool hard = query->hard;
  if (hard && !caller->is_admin()) co_return app::api_error(request, 403, "forbidden", "Hard delete requires admin");
  auto job = [cipher = state->encryption, id, hard, actor = caller->actor()](store::Sql& sql) -> store::GwResult<void> {
    auto before = store::delete_customer(sql, *cipher, id, hard);
    if (!before) return std::unexpected(std::move(before.error()));
    // After a hard delete the customer is gone, so the entry's customer link stays empty and only
    // the resource id still names it. An archived customer keeps the link.
    store::AuditLogInput entry{hard ? "customer.delete" : "customer.archive",
                               "customer",
                               std::to_string(id),
                               hard ? std::nullopt : std::optional<std::int64_t>(id),
                               std::nullopt,
                               std::move(*before),
                               std::nullopt};
    // Only an archive has a state afterwards. A hard delete leaves the after side empty, with the
    // deleted data in before.
    if (!hard) {
      json::Object after;
      after["status"] = "archived";
      entry.after = json::Value(std::move(after));
    }
    return audit::record_audit_log(sql, actor, entry);
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return status_answer(200, hard ? "deleted" : "archived");
}

}  // namespace

// Each handler takes the state by value, so its coroutine holds a copy of its own, while the
// request is a reference that must outlive the coroutine. The handlers read "id" by the name used
// in these paths.
void bind_customer_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/customers", [state](http::Request& q) { return list_customers(q, state); });
  r.post("/customers", [state](http::Request& q) { return create_customer(q, state); });
  r.get("/customers/{id:i64}", [state](http::Request& q) { return get_customer(q, state); });
  r.put("/customers/{id:i64}", [state](http::Request& q) { return update_customer(q, state); });
  r.del("/customers/{id:i64}", [state](http::Request& q) { return delete_customer(q, state); });
}

}  // namespace quenvor_crm_gateway::crm
