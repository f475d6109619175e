// User administration and service API keys, below "/users". The authentication layer lets only
// administrators with a session reach these routes.
//
// Each change is one closure on the database thread, so its checks and its writes form one
// transaction: the last-admin guard cannot be raced by a concurrent demotion, and a rotation
// that fails to make the new key leaves the old one usable. The audit entry is written in the
// same closure after the change; when it fails the change stays and the answer is 503.
#include "auth_sql.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/json_value.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/user_repo.hpp"

namespace quenvor_crm_gateway::auth {

namespace asio = boost::asio;
namespace json = quenvor_base::json;
namespace models = quenvor_crm_shared::models;
namespace requests = quenvor_crm_shared::requests;
namespace responses = quenvor_crm_shared::responses;
using app::SharedState;
using store::args;
using store::GatewayError;

using routes::UserListQuery;

namespace {

// Why a user or key change was refused.
struct UserFailure {
  // An empty error is a meaning of its own here, not a missing value: failure_response turns it
  // into the 403 for the last active admin.
  std::optional<GatewayError> error;                    // none: the change would leave no active admin
  // Implicit on purpose of use: the closures below return std::unexpected holding a plain
  // GatewayError, and this conversion turns it into the UserFailure of UserResult. Making it
  // explicit would break those returns.
  UserFailure(GatewayError e) : error(std::move(e)) {}  // NOLINT
  UserFailure(const store::DbError& e) : error(GatewayError::database(e)) {}  // NOLINT
  static UserFailure last_active_admin() {
    // There is no default constructor, so a placeholder error is put in and cleared at once. The
    // not_found value does not reach a caller.
    UserFailure f(GatewayError::not_found());
    f.error.reset();
    return f;
  }
};

// Success value or refusal. A closure that returns the unexpected side gives up its transaction,
// so writes made earlier in it are undone.
template <class T>
using UserResult = std::expected<T, UserFailure>;

// A change made, and whether its audit entry was written.
template <class T>
struct Changed {
  // A lost audit entry travels as a flag inside a success, not as an error. As an error it would
  // undo the change that is meant to stay.
  T value;
  bool audited = true;
};

// Maps the empty error to a fixed 403 answer and leaves each other failure to the shared error
// mapping.
http::Response failure_response(const http::Request& request, const UserFailure& f) {
  if (!f.error) {
    return app::api_error(request, 403, "last_active_admin", "Cannot remove or downgrade the last active admin");
  }
  return app::error_response(request, *f.error);
}

// The answer of a change: 503 "audit_unavailable" when its entry is missing, else `status` with
// `body`.
template <class T>
http::Response changed_response(const http::Request& request, const UserResult<Changed<T>>& r, int status,
                                std::string body) {
  // The order matters: the value may be read only once r is known to hold one, and the audit flag
  // is looked at before the success body is used. With audited false the prepared body is dropped
  // and the status argument plays no part.
  if (!r) return failure_response(request, r.error());
  if (!r->audited) return app::error_response(request, GatewayError::audit_unavailable());
  return app::json_response(std::move(body), status);
}

// The caller as the audit writer records it.
AuthenticatedUser actor_of(const http::Request& request) {
  // Returns a copy, because the closures carry the actor to the database thread and must not
  // depend on the request there. A request without a user gives a default-constructed actor, not a
  // null dereference.
  const AuthenticatedUser* user = authenticated_user(request);
  if (user == nullptr) return AuthenticatedUser{};
  return *user;
}

// Writes one entry through the caller's own Sql handle, so it belongs to the same transaction as
// the change. The reason for a failure is reduced to false, which the callers store in
// Changed::audited.
bool audit(store::Sql& sql, const AuthenticatedUser& actor, std::string action, std::string resource_type,
           std::string resource_id, std::optional<json::Value> before, json::Value after) {
  // The fields are filled by position. The two empty ones between the resource id and the before
  // state are the customer and site links that the customer and device handlers fill; user entries
  // have neither.
  store::AuditLogInput input{std::move(action), std::move(resource_type), std::move(resource_id), std::nullopt,
                             std::nullopt,      std::move(before),        std::move(after)};
  return audit::record_audit_log(sql, actor, input).has_value();
}

// Writes an absent value as an explicit JSON null, so the key stays present in the audit object.
template <class T>
json::Value opt_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The word is pasted into the JSON without escaping, so pass only plain literals such as
// "created", which gives {"status":"created"}.
std::string status_body(std::string_view word) { return R"({"status":")" + std::string(word) + R"("})"; }

// Gives SQL text, not a time: the statements below splice it in and the database evaluates it. It
// cannot be bound as a parameter, since it would then be stored as a string. The static is built
// once, and its initialisation is thread-safe.
const std::string& now() {
  static const std::string text(kNowSql);
  return text;
}

// ---------------------------------------------------------------------------------------
// Users.

asio::awaitable<http::Response> list_users(SharedState state, http::Request& request) {
  // On bad paging input the error side already holds the finished answer, which is sent as it is.
  auto listing = app::list_paging<UserListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  const app::ListPagination& page = listing->page;
  // The paging values are copied into the closure because it runs on the database thread, apart
  // from this coroutine's locals.
  auto job = [p = page](store::Sql& sql) { return store::list_users(sql, p.limit, p.offset); };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return status_error_response(request, 503);
  co_return app::json_response(json::to_string(*listed));
}

// Looks a user up by the address in the path. The result has two layers: a failed query is the
// outer error and gives 503, while an empty inner optional means no such row and gives 404.
asio::awaitable<http::Response> get_user(SharedState state, http::Request& request) {
  auto job = [email = normalize_user_email(request.param_text("email"))](
                 store::Sql& sql) -> store::DbResult<std::optional<models::User>> {
    // The columns come from kUserColumns because user_from_row reads the same row; change the two
    // together. LOWER() is applied to the column only, so the match relies on normalize_user_email
    // having put the bound address into the same form.
    auto row = sql.query_row("SELECT " + std::string(store::kUserColumns) + " FROM users WHERE LOWER(email) = ?1",
                             args(email));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<models::User>{};
    return store::user_from_row(**row);
  };
  auto user = co_await store::read(*state->db, std::move(job));
  if (!user) co_return status_error_response(request, 503);
  if (!*user) co_return status_error_response(request, 404);
  co_return app::json_response(json::to_string(**user));
}

// Inserts the user and answers 201 with a bare status; the new id goes to the audit entry, not to
// the client.
asio::awaitable<http::Response> create_user(SharedState state, http::Request& request) {
  auto body = app::api_json<requests::CreateUserRequest>(request);
  if (!body) co_return std::move(body.error());
  // The body is moved and the actor copied into the closure, so nothing in it refers back to the
  // request.
  auto job = [b = std::move(*body), actor = actor_of(request)](store::Sql& sql) -> UserResult<Changed<std::int64_t>> {
    const std::string email = normalize_user_email(b.email);
    auto row = sql.query_row(
        "INSERT INTO users (email, display_name, role, active, tenant_customer_id, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, " +
            now() + ") RETURNING id",
        args(email, b.display_name, b.role, b.active, b.tenant_customer_id));
    // Insert failures go through db_mutation_error and not the plain database error, so that a
    // refused write can be told apart from a broken database.
    if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
    // Covers two cases in one step: no row returned, or a first column that is not an integer.
    // Either way the closure fails and the insert is undone, because the entry needs the id.
    auto id = *row ? (*row)->try_integer(0) : std::nullopt;
    if (!id) return std::unexpected(GatewayError::database(store::make_error("insert returned no id")));
    json::Object after{{"active", b.active}, {"display_name", opt_value(b.display_name)},
                       {"email", email},     {"id", *id},
                       {"role", b.role},     {"tenant_customer_id", opt_value(b.tenant_customer_id)}};
    return Changed<std::int64_t>{
        *id, audit(sql, actor, "user.create", "user", std::to_string(*id), std::nullopt, std::move(after))};
  };
  auto r = co_await store::call(*state->db, std::move(job));
  co_return changed_response(request, r, 201, status_body("created"));
}

// Replaces the editable fields of a user as a whole. The address in the path picks the row and is
// not itself changed.
asio::awaitable<http::Response> update_user(SharedState state, http::Request& request) {
  auto body = app::api_json<requests::UpdateUserRequest>(request);
  if (!body) co_return std::move(body.error());
  auto job = [b = std::move(*body), email = normalize_user_email(request.param_text("email")),
              actor = actor_of(request)](store::Sql& sql) -> UserResult<Changed<bool>> {
    // Must run before the UPDATE, as it judges the role and active flag the request would leave
    // behind. For example, setting the only active admin to "viewer" ends in the 403 below with
    // nothing written.
    auto last = store::would_remove_last_active_admin(sql, email, b.role, b.active);
    if (!last) return std::unexpected(UserFailure(last.error()));
    if (*last) return std::unexpected(UserFailure::last_active_admin());
    // Each column is set from the request, so an omitted display_name or tenant_customer_id is
    // cleared and does not keep its old value.
    auto changed = sql.execute(
        "UPDATE users SET display_name = ?1, role = ?2, active = ?3, tenant_customer_id = ?4, "
        "updated_at = " +
            now() + " WHERE LOWER(email) = ?5",
        args(b.display_name, b.role, b.active, b.tenant_customer_id, email));
    if (!changed) return std::unexpected(store::db_mutation_error(std::move(changed.error())));
    // No row matched the address, so there is nothing to audit and the answer is 404.
    if (*changed == 0) return std::unexpected(GatewayError::not_found());
    json::Object after{{"active", b.active},
                       {"display_name", opt_value(b.display_name)},
                       {"email", email},
                       {"role", b.role},
                       {"tenant_customer_id", opt_value(b.tenant_customer_id)}};
    // The entry is filed under the address, while user.create files under the numeric id; a search
    // of the log for one user has to look for both.
    return Changed<bool>{true, audit(sql, actor, "user.update", "user", email, std::nullopt, std::move(after))};
  };
  auto r = co_await store::call(*state->db, std::move(job));
  co_return changed_response(request, r, 200, status_body("updated"));
}

// Deactivates the user and keeps the row, so the address remains taken in the table and
// update_user can set active again.
asio::awaitable<http::Response> delete_user(SharedState state, http::Request& request) {
  auto job = [email = normalize_user_email(request.param_text("email")),
              actor = actor_of(request)](store::Sql& sql) -> UserResult<Changed<bool>> {
    // Asks the same guard as update_user, with a role and flag that describe a user who no longer
    // counts as an active admin.
    auto last = store::would_remove_last_active_admin(sql, email, "viewer", false);
    if (!last) return std::unexpected(UserFailure(last.error()));
    if (*last) return std::unexpected(UserFailure::last_active_admin());
    // The active = 1 condition makes a repeated delete match no row: the second call gets 404,
    // leaves updated_at alone and adds no second audit entry.
    auto changed = sql.execute(
        "UPDATE users SET active = 0, updated_at = " + now() + " WHERE LOWER(email) = ?1 AND active = 1", args(email));
    if (!changed) return std::unexpected(store::db_mutation_error(std::move(changed.error())));
    if (*changed == 0) return std::unexpected(GatewayError::not_found());
    json::Object after{{"active", false}, {"email", email}};
    return Changed<bool>{true, audit(sql, actor, "user.deactivate", "user", email, std::nullopt, std::move(after))};
  };
  auto r = co_await store::call(*state->db, std::move(job));
  co_return changed_response(request, r, 200, status_body("deactivated"));
}

// ---------------------------------------------------------------------------------------
// Service API keys.

constexpr std::string_view kKeyResource = "user_service_api_key";

// The id of the active user the path names: NotFound when there is none.
UserResult<std::int64_t> key_owner(store::Sql& sql, const std::string& email) {
  // Shared first step of the key handlers. It runs inside their closures, so the owner it finds
  // and the key rows they touch belong to one transaction. A deactivated user counts as absent, so
  // even listing that user's keys gives 404.
  auto id = store::get_active_user_id_by_email(sql, email);
  if (!id) return std::unexpected(UserFailure(id.error()));
  if (!*id) return std::unexpected(GatewayError::not_found());
  return **id;
}

// Treats a name of nothing but ASCII white space like a missing one; rotation uses this to choose
// between two names.
bool has_visible_text(const std::optional<std::string>& s) {
  return s && !quenvor_base::text::trim_ascii_space(*s).empty();
}

// An answer carrying a plain key: never cached.
http::Response key_answer(const http::Request& request,
                          const UserResult<Changed<responses::ServiceApiKeyCreateResponse>>& r) {
  // The body is serialised only on success, since r has no value otherwise. When the audit entry
  // is missing, changed_response discards this body, so the 503 does not carry the key.
  http::Response answer = changed_response(request, r, 201, r ? json::to_string(r->value) : std::string());
  if (r) answer.set_header("cache-control", "no-store");
  return answer;
}

asio::awaitable<http::Response> list_service_api_keys(SharedState state, http::Request& request) {
  auto listing = app::list_paging<UserListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  const app::ListPagination& page = listing->page;
  // Two steps in one read: resolve the owner, then list by that id. An unknown user is therefore a
  // 404 and not an empty list.
  auto job = [p = page, email = normalize_user_email(request.param_text("email"))](
                 store::Sql& sql) -> UserResult<responses::ServiceApiKeyListResponse> {
    auto owner = key_owner(sql, email);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto listed = store::list_service_keys(sql, *owner, p.limit, p.offset);
    if (!listed) return std::unexpected(UserFailure(listed.error()));
    return std::move(*listed);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return failure_response(request, listed.error());
  co_return app::json_response(json::to_string(*listed));
}

// Creates a key for the user in the path and returns the repository's response, the one place
// where the client gets the plain key for this call.
asio::awaitable<http::Response> create_service_api_key(SharedState state, http::Request& request) {
  auto body = app::api_json<requests::ServiceApiKeyCreateRequest>(request);
  if (!body) co_return std::move(body.error());
  auto job = [b = std::move(*body), email = normalize_user_email(request.param_text("email")),
              actor =
                  actor_of(request)](store::Sql& sql) -> UserResult<Changed<responses::ServiceApiKeyCreateResponse>> {
    auto owner = key_owner(sql, email);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto created = store::create_service_api_key_metadata(sql, *owner, b);
    if (!created) return std::unexpected(UserFailure(created.error()));
    // Records the prefix, name and expiry so the key can be recognised later; the plain key is
    // left out of the log.
    json::Object after{{"expires_at", opt_value(created->expires_at)},
                       {"name", opt_value(created->name)},
                       {"prefix", created->prefix},
                       {"user_email", email},
                       {"user_id", *owner}};
    // Has to come before the return, because created is moved there and its key_id is still needed
    // here.
    const bool audited = audit(sql, actor, "user.service_api_key.create", std::string(kKeyResource),
                               std::to_string(created->key_id), std::nullopt, std::move(after));
    return Changed<responses::ServiceApiKeyCreateResponse>{std::move(*created), audited};
  };
  auto r = co_await store::call(*state->db, std::move(job));
  co_return key_answer(request, r);
}

// Replaces a key in one transaction: read the old name and expiry, revoke the old row, create a
// new key, then audit. The new key has its own id, so clients must use the id and key from the
// answer afterwards.
asio::awaitable<http::Response> rotate_service_api_key_handler(SharedState state, http::Request& request) {
  auto body = app::api_json<requests::ServiceApiKeyCreateRequest>(request);
  if (!body) co_return std::move(body.error());
  auto job = [b = std::move(*body), email = normalize_user_email(request.param_text("email")),
              key_id = request.param_i64("key_id"), actor = actor_of(request)](
                 store::Sql& sql) -> UserResult<Changed<responses::ServiceApiKeyCreateResponse>> {
    auto owner = key_owner(sql, email);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // Matching user_id as well as id ties the key to the user in the path; a key id that belongs
    // to another user gives 404. The columns are read by position below: 0 is the name, 1 the
    // expiry.
    auto old = sql.query_row("SELECT name, expires_at FROM service_api_keys WHERE id = ?1 AND user_id = ?2",
                             args(key_id, *owner));
    if (!old) return std::unexpected(UserFailure(old.error()));
    if (!*old) return std::unexpected(GatewayError::not_found());
    auto revoked = sql.execute("UPDATE service_api_keys SET active = 0, revoked_at = " + now() +
                                   ", updated_at = " + now() + " WHERE id = ?1 AND user_id = ?2",
                               args(key_id, *owner));
    if (!revoked) return std::unexpected(UserFailure(revoked.error()));
    if (*revoked == 0) return std::unexpected(GatewayError::not_found());
    requests::ServiceApiKeyCreateRequest next;
    const auto old_name = (*old)->try_text(0);
    // The request's name wins, then the old one, then none. With a request name of "  " and an old
    // name "nightly" the new key is called "nightly"; if both are blank it has no name.
    next.name = has_visible_text(b.name) ? b.name : has_visible_text(old_name) ? old_name : std::nullopt;
    // A rotation keeps the old key's expiry unless the request sets one: it never extends a
    // key's life by accident.
    next.expires_at = b.expires_at ? b.expires_at : (*old)->try_text(1);
    auto created = store::create_service_api_key_metadata(sql, *owner, next);
    if (!created) return std::unexpected(UserFailure(created.error()));  // rolls the revocation back
    // The before object carries the old key's id and the after object the new one's, so this
    // single entry links the two keys.
    json::Object before{{"id", key_id}, {"user_email", email}, {"user_id", *owner}};
    json::Object after{
        {"id", created->key_id}, {"name", opt_value(created->name)}, {"user_email", email}, {"user_id", *owner}};
    const bool audited = audit(sql, actor, "user.service_api_key.rotate", std::string(kKeyResource),
                               std::to_string(created->key_id), json::Value(std::move(before)), std::move(after));
    return Changed<responses::ServiceApiKeyCreateResponse>{std::move(*created), audited};
  };
  auto r = co_await store::call(*state->db, std::move(job));
  co_return key_answer(request, r);
}

// Turns a key off for good measure of record: the row stays, with active cleared and revoked_at
// set.
asio::awaitable<http::Response> revoke_service_api_key_handler(SharedState state, http::Request& request) {
  auto job = [email = normalize_user_email(request.param_text("email")), key_id = request.param_i64("key_id"),
              actor = actor_of(request)](store::Sql& sql) -> UserResult<Changed<bool>> {
    auto owner = key_owner(sql, email);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The active = 1 condition keeps the first revoked_at: revoking again matches no row and gives
    // 404. A key of another user is refused the same way.
    auto revoked = sql.execute("UPDATE service_api_keys SET active = 0, revoked_at = " + now() +
                                   ", updated_at = " + now() + " WHERE id = ?1 AND user_id = ?2 AND active = 1",
                               args(key_id, *owner));
    if (!revoked) return std::unexpected(UserFailure(revoked.error()));
    if (*revoked == 0) return std::unexpected(GatewayError::not_found());
    // These states are written down without reading the row. That holds because the UPDATE matched
    // only a row with active = 1 and set it to 0.
    json::Object before{{"active", true}, {"id", key_id}, {"user_email", email}, {"user_id", *owner}};
    json::Object after{{"active", false}, {"id", key_id}, {"user_email", email}, {"user_id", *owner}};
    return Changed<bool>{true, audit(sql, actor, "user.service_api_key.revoke", std::string(kKeyResource),
                                     std::to_string(key_id), json::Value(std::move(before)), std::move(after))};
  };
  auto r = co_await store::call(*state->db, std::move(job));
  co_return changed_response(request, r, 200, status_body("revoked"));
}

}  // namespace

// The placeholder names in the paths are what the handlers ask for with param_text("email") and
// param_i64("key_id"), so rename both sides together. Each lambda keeps its own copy of the state
// and hands a further copy to the coroutine, while the request is passed by reference and must
// outlive it.
void bind_user_routes(app::RouteTables& tables, const SharedState& state) {
  auto& t = tables.authenticated;
  t.get("/users", [state](http::Request& r) { return list_users(state, r); });
  t.post("/users", [state](http::Request& r) { return create_user(state, r); });
  t.get("/users/{email}/api-keys", [state](http::Request& r) { return list_service_api_keys(state, r); });
  t.post("/users/{email}/api-keys", [state](http::Request& r) { return create_service_api_key(state, r); });
  t.post("/users/{email}/api-keys/{key_id:i64}/rotate",
         [state](http::Request& r) { return rotate_service_api_key_handler(state, r); });
  t.post("/users/{email}/api-keys/{key_id:i64}/revoke",
         [state](http::Request& r) { return revoke_service_api_key_handler(state, r); });
  t.get("/users/{email}", [state](http::Request& r) { return get_user(state, r); });
  t.put("/users/{email}", [state](http::Request& r) { return update_user(state, r); });
  t.del("/users/{email}", [state](http::Request& r) { return delete_user(state, r); });
}

}  // namespace quenvor_crm_gateway::auth
