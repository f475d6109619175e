// The authentication layer and the routes that hand out or end sessions: Google sign-in, the
// development session, logout, and GET /me.

#include <cstdlib>
#include <memory>

#include "auth_sql.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/http_client_async.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/json_value.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/app/config.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/layers.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_gateway/store/user_repo.hpp"

namespace quenvor_crm_gateway::auth {

namespace asio = boost::asio;
namespace json = quenvor_base::json;
namespace log = quenvor_base::log;
using app::SharedState;

// Query records of the public routes.
struct GoogleAuthQuery {
  // The authorization code Google returns; email_from_code exchanges it for an access token.
  std::string code;
  // Optional so that a callback without it reaches oauth_callback, which answers 400 with the code
  // invalid_oauth_state.
  std::optional<std::string> state;
};
// The unnamed Tag parameter carries no data: its type alone selects this overload over the
// DevSessionQuery one. The static is built on the first call, so the returned reference stays
// valid afterwards.
const app::QuerySpec<GoogleAuthQuery>& query_spec(json::Tag<GoogleAuthQuery>) {
  static const app::QuerySpec<GoogleAuthQuery> spec = {app::query_field<&GoogleAuthQuery::code>("code"),
                                                       app::query_field<&GoogleAuthQuery::state>("state")};
  return spec;
}
struct DevSessionQuery {
  // Can only confirm the configured account: dev_session_handler refuses a different address and
  // never signs in the one given here.
  std::optional<std::string> email;
};
const app::QuerySpec<DevSessionQuery>& query_spec(json::Tag<DevSessionQuery>) {
  static const app::QuerySpec<DevSessionQuery> spec = {app::query_field<&DevSessionQuery::email>("email")};
  return spec;
}

namespace {

constexpr std::string_view kAuthTarget = "quenvor_crm_gateway::middleware::auth";

// The developer account the development session signs in when CRM_E2E_EMAIL is unset.
constexpr std::string_view kDefaultE2eEmail = "admin@devkit.quenvor.test";

// Keeps an unset variable (nullopt) apart from one set to empty text (""). The copy matters
// because a later change to the environment may invalidate the pointer getenv returned.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---------------------------------------------------------------------------------------
// The layer.

// Stamps the use of the actor's credential in a closure of its own, queued ahead of the
// request's own work and not awaited: recording the use is best effort, so its failure is only
// logged and never the request's, and the request does not wait for another commit.
void record_use_detached(store::Database& db, const Actor& actor, const asio::any_io_executor& caller) {
  // Captures the actor by value: the closure can still be waiting when authenticate moves
  // actor.user into the request context or when the request has ended.
  auto stamp = [actor](store::Sql& sql) { return record_use(sql, actor); };
  auto logged = [user_id = actor.user.id, source = actor.source](store::DbResult<void> done) {
    if (done) return;
    log::warn(kAuthTarget, "credential last-use time not recorded",
              {log::field("user_id", user_id),
               log::field("credential", source == AuthSource::kSession ? "session" : "service_api_key"),
               log::field("error", done.error().to_string())});
  };
  store::call_detached(db, std::move(stamp), std::move(logged), caller);
}

// Turns a credential into a user in the request context, or answers without calling next. The
// order matters: the lookup supplies the user, the tenant check has to answer before the role
// table, and the user is moved into the context only after the last use of actor.
asio::awaitable<http::Response> authenticate(SharedState state, http::Request& request, const http::Next& next) {
  const auto bearer = bearer_token(request.headers);
  // A presented bearer token decides alone: the cookie is not tried after it.
  const auto cookie = bearer ? std::nullopt : session_cookie_from_headers(request.headers);
  // Without a credential the answer is 401 before any database work is queued.
  if (!bearer && !cookie) co_return status_error_response(request, 401);
  auto find = [bearer, cookie](store::Sql& sql) {
    return bearer ? find_service_api_key(sql, *bearer) : find_user_session(sql, *cookie);
  };
  // A read: the failed writes of other requests in its commit (a full disk) are not its failure.
  auto found = co_await store::read(*state->db, std::move(find));
  // Two layers of result: the outer one fails when the lookup itself failed (503, worth retrying),
  // the inner one is empty when no live credential matched (401). A user with an empty role is
  // treated like no match.
  if (!found) co_return app::api_error(request, 503, "database_unavailable", "Auth service temporarily unavailable");
  if (!*found || (*found)->user.role.empty()) co_return status_error_response(request, 401);
  Actor& actor = **found;
  // Runs before the two refusals below, so a request that ends in 404 or 403 still counts as a use
  // of the credential.
  record_use_detached(*state->db, actor, co_await asio::this_coro::executor);
  // Users tied to a tenant customer are told these paths do not exist. This comes before the role
  // check because that one would let a tenant's admin through, and would answer other roles with
  // 403 on the users paths.
  if (actor.user.tenant_customer_id && (is_users_path(request.path) || is_trust_domain_path(request.path))) {
    co_return app::api_error(request, 404, "not_found", "not found");
  }
  if (auto refusal = authorize_request_with_auth_source(actor.source, actor.user.role, request.method, request.path)) {
    co_return app::api_error(request, refusal->status, refusal->code, refusal->message);
  }
  // Handlers get only the user, through authenticated_user; the source and the credential value
  // stay behind. actor.user is moved from here and must not be read afterwards.
  request.context.set(std::move(actor.user));
  co_return co_await next(request);
}

// ---------------------------------------------------------------------------------------
// Logout and the signed-in user.

asio::awaitable<http::Response> logout_handler(SharedState state, http::Request& request) {
  // Reads the cookie itself and ignores a bearer token. The session is not looked up first, so an
  // expired, unknown or already revoked id still ends in 204 with the cookie cleared.
  auto id = session_cookie_from_headers(request.headers);
  if (!id) co_return status_error_response(request, 401);
  auto revoke = [id = *id](store::Sql& sql) { return revoke_user_session(sql, id); };
  // On failure the cookie is not cleared, so the client still holds the id and can repeat the
  // logout while the session is open.
  if (auto r = co_await store::call(*state->db, std::move(revoke)); !r) {
    app::log_refused_write(request, "database_unavailable", r.error().to_string());
    co_return status_error_response(request, 503);
  }
  http::Response answer = http::Response::empty(204);
  answer.add_header("set-cookie", session_clear_cookie(session_cookie_secure_from_env()));
  co_return answer;
}

// Email, id and role come from the user that authenticate placed in the context; the display name
// and the tenant are read from the database for this answer.
asio::awaitable<http::Response> me_handler(SharedState state, http::Request& request) {
  const AuthenticatedUser* user = authenticated_user(request);
  if (user == nullptr) co_return status_error_response(request, 401);
  auto read = [id = user->id](store::Sql& sql) { return get_user_profile_by_id(sql, id); };
  auto profile = co_await store::read(*state->db, std::move(read));
  UserProfile p = profile && *profile ? **profile : UserProfile{};
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("display_name");
  json::write(w, p.display_name);
  w.key("email");
  w.string(user->email);
  w.key("id");
  w.i64(user->id);
  w.key("role");
  w.string(user->role);
  w.key("tenant_customer_id");
  json::write(w, p.tenant_customer_id);
  w.end_object();
  co_return app::json_response(std::move(body));
}

// Why a sign-in opened no session: the status of its answer, and for 503 the database's words.
struct SignInFailure {
  int status;
  // Stays empty for 401, where there is no database error to log.
  std::string cause;
  explicit SignInFailure(int s) : status(s) {}
  explicit SignInFailure(const store::DbError& e) : status(503), cause(e.to_string()) {}
};

// Looks up the active user with the normalised `email` and opens a session in one closure.
// Returns the session id; 401 when there is no such user, 503 when the database fails.
asio::awaitable<std::expected<std::string, SignInFailure>> sign_in(store::Database& db, std::string email) {
  // The closure returns SignInFailure rather than a plain database error, so that "no such user"
  // (401) and "database failed" (503) travel back through the same result.
  auto job = [email = std::move(email)](store::Sql& sql) -> std::expected<std::string, SignInFailure> {
    auto user = store::get_active_user_id_by_email(sql, email);
    if (!user) return std::unexpected(SignInFailure(user.error()));
    // The query worked but found no active user, so no session row is written.
    if (!*user) return std::unexpected(SignInFailure(401));
    auto id = create_user_session(sql, **user);
    if (!id) return std::unexpected(SignInFailure(id.error()));
    return std::move(*id);
  };
  auto r = co_await store::call(db, std::move(job));
  co_return r;
}

// ---------------------------------------------------------------------------------------
// Development session.

asio::awaitable<http::Response> dev_session_handler(SharedState state, http::Request& request) {
  auto query = app::api_query<DevSessionQuery>(request);
  if (!query) co_return std::move(query.error());
  const char* enabled = std::getenv("QUENVOR_CRM_DEV_SESSION_ENABLED");
  // The server's dev mode and the environment flag must both be on. The null test has to stand
  // before parse_bool_env, which is given the raw pointer.
  const bool on = state->dev_mode && enabled != nullptr && app::parse_bool_env(enabled);
  const auto token = app::normalize_opt(env_text("QUENVOR_CRM_DEV_SESSION_TOKEN"));
  // A missing configured token counts as switched off, so the route never runs without a secret to
  // compare with. The 404 looks the same in each of these cases.
  if (!on || !token) co_return status_error_response(request, 404);
  const std::string* presented = request.header(kDevSessionTokenHeader);
  if (presented == nullptr || !app::is_valid_header_value(*presented) || !constant_time_equal(*presented, *token)) {
    co_return status_error_response(request, 403);
  }
  // The account is chosen by the environment, not by the request. value_or replaces only an unset
  // variable: CRM_E2E_EMAIL set to empty text stays empty and does not fall back to the default
  // account.
  const std::string email = normalize_user_email(env_text("CRM_E2E_EMAIL").value_or(std::string(kDefaultE2eEmail)));
  if (query->email && normalize_user_email(*query->email) != email) co_return status_error_response(request, 403);
  auto session = co_await sign_in(*state->db, email);
  if (!session) {
    // Only a database failure has a cause to log; 401 means that the configured account is missing
    // or inactive.
    if (session.error().status == 503) app::log_refused_write(request, "database_unavailable", session.error().cause);
    co_return status_error_response(request, session.error().status);
  }
  http::Response answer = app::json_response(R"({"status":"ok"})");
  answer.add_header("set-cookie", session_set_cookie(*session, session_cookie_secure_from_env()));
  co_return answer;
}

// ---------------------------------------------------------------------------------------
// Google sign-in.

// What the sign-in routes share: the endpoints, the client settings, the HTTP client and the
// key the PKCE verifiers are derived with.
struct GoogleSignIn {
  GoogleEndpoints endpoints;
  app::OAuthClientConfig client;
  std::shared_ptr<http::Client> http;  // null when it could not be created: no sign-in
  std::string verifier_key;            // 32 random bytes, for this process's lifetime
};

// application/x-www-form-urlencoded text of `value`.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // Where char is signed, a byte above 0x7F would be negative, and the shift below would index
    // before the start of kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The PKCE verifier of a sign-in state: derived from the state with this process's key, so it
// needs no storage and cannot be computed by whoever sees the state in the browser.
std::string pkce_verifier(const GoogleSignIn& g, std::string_view state) {
  // Must give the same text both times it is called for a state: oauth_login hashes it into the
  // challenge, and email_from_code later sends it as the proof. A different key or state in
  // between makes the code exchange fail.
  const auto mac = quenvor_base::digest::hmac_sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(g.verifier_key.data()), g.verifier_key.size()), state);
  return quenvor_base::base64::encode_url(std::span<const std::uint8_t>(mac));
}

// Starts a sign-in: makes a random state, stores it, and sends the browser to Google with the
// state and the PKCE challenge.
asio::awaitable<http::Response> oauth_login(SharedState state, std::shared_ptr<const GoogleSignIn> g,
                                            http::Request& request) {
  // 16 random bytes, so 128 bits. The one value is stored in the database, sent through the
  // browser, and used as the input of the verifier.
  std::string value = quenvor_base::base64::encode_url(quenvor_base::random::random_bytes(16));
  // The S256 method: the challenge is the base64url form of the SHA-256 of the verifier's text.
  // Only this hash goes through the browser; the verifier itself is sent later, straight to the
  // token endpoint.
  const auto digest = quenvor_base::digest::sha256(pkce_verifier(*g, value));
  const std::string challenge = quenvor_base::base64::encode_url(std::span<const std::uint8_t>(digest));
  // Lets a configured endpoint that already has a query string be extended: with a '?' present the
  // parameters continue with '&'.
  const char sep = g->endpoints.authorization_url.find('?') == std::string::npos ? '?' : '&';
  // The '+' in the scope is an encoded space, so two scopes are asked for: email and profile.
  std::string location = g->endpoints.authorization_url + sep +
                         "response_type=code&client_id=" + form_encode(g->client.client_id) +
                         "&state=" + form_encode(value) + "&redirect_uri=" + form_encode(g->client.redirect_url) +
                         "&scope=email+profile&code_challenge=" + challenge + "&code_challenge_method=S256";
  auto store_job = [value](store::Sql& sql) { return store_oauth_state(sql, value); };
  // The row has to exist before the browser gets the redirect, because the callback accepts only a
  // stored state. If the write fails, no redirect is sent.
  if (auto stored = co_await store::call(*state->db, std::move(store_job)); !stored) {
    app::log_refused_write(request, "oauth_state_unavailable", stored.error().to_string());
    co_return app::api_error(request, 503, "oauth_state_unavailable", "oauth state unavailable");
  }
  http::Response answer = http::Response::empty(303);
  answer.set_header("location", location);
  co_return answer;
}

// The JSON object of a 2xx answer, or nullopt.
std::optional<json::Value> object_of_success(const http::ClientResult& answer) {
  // A failed request has no status to read, so that test comes first.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Exchanges the code for an access token and reads the account's verified address. Returns the
// address as Google gave it, or nullopt for any failure.
asio::awaitable<std::optional<std::string>> email_from_code(const GoogleSignIn& g, std::string code,
                                                            std::string state) {
  // The routes are bound even when no HTTP client could be created; a callback then ends here and
  // its caller redirects to the login page.
  if (!g.http) co_return std::nullopt;
  http::ClientRequest token;
  token.method = "POST";
  token.url = g.endpoints.token_url;
  token.carries_credential = true;
  // Applies to this request alone; the userinfo request has its own 15 seconds, so the two
  // together can take up to about 30.
  token.total_timeout = std::chrono::seconds(15);
  // Id and secret are encoded separately before they are joined: a ':' inside the id becomes %3A
  // and cannot be taken for the separator of Basic credentials.
  token.headers = {{"authorization", "Basic " + quenvor_base::base64::encode(form_encode(g.client.client_id) + ":" +
                                                                             form_encode(g.client.client_secret))},
                   {"content-type", "application/x-www-form-urlencoded"},
                   {"accept", "application/json"}};
  // OAuth requires the redirect_uri to equal the one sent by oauth_login, so both read
  // client.redirect_url. The verifier is recomputed from the state instead of being loaded.
  token.body = "grant_type=authorization_code&code=" + form_encode(code) +
               "&redirect_uri=" + form_encode(g.client.redirect_url) +
               "&code_verifier=" + form_encode(pkce_verifier(g, state));
  auto token_answer = object_of_success(co_await http::async_send(*g.http, std::move(token)));
  if (!token_answer) co_return std::nullopt;
  // Both pointers refer into token_answer, which has to stay alive until the access token has been
  // copied into the Bearer header below.
  const json::Value* access = token_answer->find("access_token");
  const json::Value* type = token_answer->find("token_type");
  if (access == nullptr || !access->is_string() || access->as_string().empty() || type == nullptr ||
      !type->is_string()) {
    co_return std::nullopt;
  }

  http::ClientRequest info;
  info.url = g.endpoints.userinfo_url;
  info.carries_credential = true;
  info.total_timeout = std::chrono::seconds(15);
  info.headers = {{"authorization", "Bearer " + access->as_string()}, {"accept", "application/json"}};
  auto profile = object_of_success(co_await http::async_send(*g.http, std::move(info)));
  if (!profile) co_return std::nullopt;
  const json::Value* email = profile->find("email");
  if (email == nullptr || !email->is_string()) co_return std::nullopt;
  // Only an address Google has verified names its owner.
  auto verified = [&](std::string_view key) {
    // Only a JSON true counts. A missing key, false, or the string "true" leaves the address
    // unverified.
    const json::Value* v = profile->find(key);
    return v != nullptr && v->kind() == json::Value::Kind::Bool && v->as_bool();
  };
  // The flag is accepted under either of two key names, and one of them being true is enough.
  if (!verified("verified_email") && !verified("email_verified")) co_return std::nullopt;
  co_return email->as_string();
}

// Finishes a sign-in in a fixed order: spend the state, exchange the code for a verified address,
// open a session for the matching user, then redirect to the dashboard with the cookie. No account
// is created for an unknown address.
asio::awaitable<http::Response> oauth_callback(SharedState state, std::shared_ptr<const GoogleSignIn> g,
                                               http::Request& request) {
  auto query = app::api_query<GoogleAuthQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!query->state) co_return app::api_error(request, 400, "invalid_oauth_state", "missing oauth state");
  // The shared ending for failures after the state checks: a redirect to the login page that does
  // not tell a Google failure, an unverified address and an unknown user apart.
  auto unauthorized = [&] {
    http::Response r = http::Response::empty(303);
    r.set_header("location", state->dashboard_url + "/login?error=unauthorized");
    return r;
  };
  auto consume = [s = *query->state](store::Sql& sql) { return consume_oauth_state(sql, s); };
  // Consumed before Google is contacted, so a repeated callback with the same state gets 403 and
  // never reaches the exchange. The state stays spent when a later step fails, and the user has to
  // start again from the login route.
  auto consumed = co_await store::call(*state->db, std::move(consume));
  if (!consumed) co_return unauthorized();
  if (!*consumed) co_return app::api_error(request, 403, "invalid_oauth_state", "invalid oauth state");
  auto email = co_await email_from_code(*g, query->code, *query->state);
  if (!email) co_return unauthorized();
  // Google's spelling of the address is normalised first, because sign_in looks up exactly the
  // text it is given.
  auto session = co_await sign_in(*state->db, normalize_user_email(*email));
  if (!session) co_return unauthorized();
  http::Response answer = http::Response::empty(303);
  answer.set_header("location", state->dashboard_url + "/");
  answer.add_header("set-cookie", session_set_cookie(*session, session_cookie_secure_from_env()));
  co_return answer;
}

}  // namespace

// Null when authenticate has not stored a user for this request. The pointer refers into the
// request's context, so it must not be kept beyond the request.
const AuthenticatedUser* authenticated_user(const http::Request& request) {
  return request.context.get<AuthenticatedUser>();
}

std::optional<Caller> caller_of(const http::Request& request) {
  if (const AuthenticatedUser* u = authenticated_user(request)) {
    return Caller{u->id, u->email, u->role, u->tenant_customer_id};
  }
  return std::nullopt;
}

// The lambda is no coroutine itself: it passes a copy of state into authenticate's own frame.
// request and next go by reference and must outlive the returned awaitable.
http::Layer auth_layer(const SharedState& state) {
  return [state](http::Request& request, const http::Next& next) { return authenticate(state, request, next); };
}

// Run at start-up: endpoints, client settings and key are read or made once here, and the handlers
// share them.
void bind_auth_routes(app::RouteTables& tables, const SharedState& state) {
  auto g = std::make_shared<GoogleSignIn>();
  g->endpoints = google_endpoints_from_env();
  g->client = state->oauth_client;
  // A failure here leaves http null and is not fatal: the other routes work without it.
  if (auto client = http::Client::create(); client) g->http = std::move(*client);
  // A new key for each start, so a sign-in begun before a restart, or in another process, gets a
  // different verifier at its callback and fails at the code exchange.
  g->verifier_key = quenvor_base::random::random_bytes(32);
  // Made const before it is shared, so concurrent requests only read it. Login and callback must
  // hold the same object, since both derive the verifier from its key.
  std::shared_ptr<const GoogleSignIn> shared = std::move(g);

  tables.public_routes.get("/auth/google/login",
                           [state, shared](http::Request& r) { return oauth_login(state, shared, r); });
  tables.public_routes.get("/auth/google/callback",
                           [state, shared](http::Request& r) { return oauth_callback(state, shared, r); });
  tables.public_routes.post("/auth/logout", [state](http::Request& r) { return logout_handler(state, r); });
  tables.public_routes.post("/auth/dev-session", [state](http::Request& r) { return dev_session_handler(state, r); });
  // Belongs to the authenticated table because me_handler answers 401 unless a user is already in
  // the request context.
  tables.authenticated.get("/me", [state](http::Request& r) { return me_handler(state, r); });
}

}  // namespace quenvor_crm_gateway::auth
