// Who is calling the gateway: the authentication layer of the authenticated routes, the
// session cookie, the role and tenant rules, and the route groups of sign-in, sessions, users
// and service API keys.
//
// Credentials are looked up in the database on every request (no cache), so a revoked key, an
// ended session or a deactivated user is refused at once. The database keeps only SHA-256
// digests of session ids and service keys. All functions are thread-safe; the text rules are
// pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/http_server.hpp"
#include "quenvor_crm_gateway/app/routes.hpp"
#include "quenvor_crm_gateway/app/state.hpp"

namespace quenvor_crm_gateway::auth {

namespace http = quenvor_base::http;

// The caller of an authenticated route, put into the request's context by `auth_layer`. For a
// service key it is the key's owner; it does not say which credential was used.
struct AuthenticatedUser {
  std::int64_t id = 0;
  std::string email;
  std::string role;  // "admin", "maintainer" or "viewer"
  std::optional<std::int64_t> tenant_customer_id;
};

// The credential that authenticated a request (an input of the role rules only).
enum class AuthSource { kSession, kServiceApiKey };

inline constexpr std::string_view kSessionCookieName = "quenvor_crm_session";
inline constexpr std::string_view kDevSessionTokenHeader = "x-quenvor-crm-dev-session-token";

// ---------------------------------------------------------------------------------------
// Text rules.

// Trims Unicode white space at both ends, then lower-cases ASCII A-Z; other bytes unchanged.
std::string normalize_user_email(std::string_view email);
// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string oauth_state_hash(std::string_view text);
// True when `a` and `b` are equal; the time taken does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// True when `path` begins with "/api/v1/users" or "/users" (byte-wise, so "/usersettings" too).
bool is_users_path(std::string_view path);
// True for the paths of what binds the whole trust domain rather than one customer (the
// deployment signing-key events); tenant users are kept out of them as out of user management.
bool is_trust_domain_path(std::string_view path);

struct Refusal {
  int status = 403;
  std::string code;
  std::string message;
};
// The role rules: nullopt when the request may proceed, else the 403 "forbidden" refusal.
std::optional<Refusal> authorize_request_with_auth_source(AuthSource source, std::string_view role,
                                                          std::string_view method, std::string_view path);

// The bearer token of the first Authorization header ("Bearer " exactly, printable ASCII and
// tabs only, token trimmed and not empty), or nullopt.
std::optional<std::string> bearer_token(const std::vector<http::Header>& headers);
// The session id of the first Cookie header (first non-empty "quenvor_crm_session=" piece), or
// nullopt.
std::optional<std::string> session_cookie_from_headers(const std::vector<http::Header>& headers);

// Whether the session cookie carries Secure, from QUENVOR_CRM_DEV_MODE and
// QUENVOR_CRM_SESSION_COOKIE_SECURE as they are now.
bool session_cookie_secure_from_env();
// "quenvor_crm_session=<id>; HttpOnly; SameSite=Lax[; Secure]; Path=/".
std::string session_set_cookie(std::string_view session_id, bool secure);
// "quenvor_crm_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0[; Secure]".
std::string session_clear_cookie(bool secure);

// The error answer for a bare status (400, 401, 403, 404, 429, 500, 503, else "unexpected_error").
http::Response status_error_response(const http::Request& request, int status);

// ---------------------------------------------------------------------------------------
// Google endpoints. Base URLs are settings (GOOGLE_OAUTH_AUTH_BASE_URL, GOOGLE_OAUTH_TOKEN_BASE_URL,
// GOOGLE_USERINFO_BASE_URL; trailing '/' removed) defaulting to Google's own hosts; the paths
// are fixed.
struct GoogleEndpoints {
  std::string authorization_url;  // base + "/o/oauth2/v2/auth"
  std::string token_url;          // base + "/token"
  std::string userinfo_url;       // base + "/oauth2/v2/userinfo"
};
GoogleEndpoints google_endpoints_from_env();

// ---------------------------------------------------------------------------------------
// Layer and routes.

// The caller that `auth_layer` stored, or nullptr outside an authenticated route.
const AuthenticatedUser* authenticated_user(const http::Request& request);

// The caller of an authenticated route, as the authentication layer resolved it, with the
// rules the handlers apply to it. Plain value.
struct Caller {
  std::int64_t id = 0;
  std::string email;
  std::string role;
  std::optional<std::int64_t> tenant_customer_id;

  bool is_admin() const { return role == "admin"; }
  // True when the tenant scope keeps this caller away from `customer_id`'s records.
  bool outside(std::optional<std::int64_t> customer_id) const {
    return tenant_customer_id && customer_id != tenant_customer_id;
  }
  AuthenticatedUser actor() const { return {id, email, role, tenant_customer_id}; }
};

// The caller `auth_layer` stored, or none (the route then answers 401 with app::unauthorized).
std::optional<Caller> caller_of(const http::Request& request);

// The route layer of the authenticated routes (resolve the credential, touch its last use, apply
// the tenant and role rules, store the `AuthenticatedUser`).
http::Layer auth_layer(const app::SharedState& state);

// Sign-in, logout, the development session and GET /me.
void bind_auth_routes(app::RouteTables& tables, const app::SharedState& state);
// User administration and service API keys (all below "/users").
void bind_user_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::auth
