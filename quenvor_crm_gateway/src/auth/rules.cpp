// The text rules of authentication: e-mail normalisation, credential parsing, the role table
// and the session cookie.
#include <openssl/crypto.h>

#include <cstdlib>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/app/config.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/layers.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"

namespace quenvor_crm_gateway::auth {

namespace {

// The fallback applies both when the variable is unset and when trimming and normalising leave
// nothing of it.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::string(fallback);
  std::string base = app::normalize_base_url(quenvor_base::text::trim_ascii_space(v));
  return base.empty() ? std::string(fallback) : base;
}

}  // namespace

std::string normalize_user_email(std::string_view email) {
  return quenvor_base::text::ascii_lower(quenvor_base::text::trim_unicode_space(email));
}

// The session functions derive the row id of a session with this, so changing it would orphan the
// sessions already stored.
std::string oauth_state_hash(std::string_view text) { return quenvor_base::digest::sha256_hex(text); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Digests first, so neither the length nor the place of a difference shows in the time.
  const auto da = quenvor_base::digest::sha256(a);
  // Both digests have the same size, so one length serves the comparison even when a and b differ
  // in length.
  const auto db = quenvor_base::digest::sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// A prefix test, so it covers paths below the collection too, such as /users/7, with or without
// the API prefix.
bool is_users_path(std::string_view path) { return path.starts_with("/api/v1/users") || path.starts_with("/users"); }

bool is_trust_domain_path(std::string_view path) {
  return path.starts_with("/api/v1/deployment-signing-key-events") ||
         path.starts_with("/deployment-signing-key-events");
}

// Nullopt means allowed. The checks run from the narrowest refusal outwards, and roles are
// compared exactly, so an unknown or differently cased role falls through to the last refusal.
std::optional<Refusal> authorize_request_with_auth_source(AuthSource source, std::string_view role,
                                                          std::string_view method, std::string_view path) {
  auto refuse = [](std::string_view message) { return Refusal{403, "forbidden", std::string(message)}; };
  const bool users = is_users_path(path);
  // Has to stand before the admin test: a service key is refused user management even when its
  // owner is an admin.
  if (source == AuthSource::kServiceApiKey && users) return refuse("Service API key cannot perform user management");
  if (role == "admin") return std::nullopt;
  if (users) return refuse("Admin role required");
  if (role == "viewer") {
    // Only GET counts as reading; a viewer's POST, or a HEAD, is refused.
    if (method == "GET") return std::nullopt;
    return refuse("Viewer role is read-only");
  }
  if (role == "maintainer") return std::nullopt;
  return refuse("Insufficient role");
}

std::optional<std::string> bearer_token(const std::vector<http::Header>& headers) {
  const std::string* value = http::find_header(headers, "authorization");
  // "Bearer " is 7 characters long and is matched with exactly this case; the token starts right
  // after it. Another scheme gives nullopt, and authenticate then tries the cookie.
  if (value == nullptr || !app::is_valid_header_value(*value) || value->size() < 7 || !value->starts_with("Bearer ")) {
    return std::nullopt;
  }
  std::string_view token = quenvor_base::text::trim_ascii_space(std::string_view(*value).substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> session_cookie_from_headers(const std::vector<http::Header>& headers) {
  const std::string* value = http::find_header(headers, "cookie");
  if (value == nullptr || !app::is_valid_header_value(*value)) return std::nullopt;
  std::string_view rest = *value;
  // Walks the pieces between semicolons and returns the first session cookie with a value. For
  // "a=1; b=2" the pieces are "a=1" and, once trimmed, "b=2"; on the last piece semi is npos, so
  // substr takes the rest and the loop ends.
  while (true) {
    const auto semi = rest.find(';');
    std::string_view piece = quenvor_base::text::trim_ascii_space(rest.substr(0, semi));
    // The size test skips a cookie with an empty value and keeps the index below in range. The '='
    // test rejects a longer cookie name that merely begins with this one.
    if (piece.size() > kSessionCookieName.size() + 1 && piece.starts_with(kSessionCookieName) &&
        piece[kSessionCookieName.size()] == '=') {
      return std::string(piece.substr(kSessionCookieName.size() + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// Dev mode wins over the cookie variable. Without either the cookie is Secure; once the variable
// is set, only the four listed words, in any case, keep it so.
bool session_cookie_secure_from_env() {
  if (const char* dev = std::getenv("QUENVOR_CRM_DEV_MODE"); dev != nullptr && app::parse_bool_env(dev)) return false;
  const char* v = std::getenv("QUENVOR_CRM_SESSION_COOKIE_SECURE");
  if (v == nullptr) return true;
  const std::string lowered = quenvor_base::text::ascii_lower(v);
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// Sets no Max-Age or Expires, so the browser treats it as a session cookie; the 12-hour limit is
// enforced by the expiry in the database row.
std::string session_set_cookie(std::string_view session_id, bool secure) {
  std::string out = std::string(kSessionCookieName) + "=" + std::string(session_id) + "; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  out += "; Path=/";
  return out;
}

std::string session_clear_cookie(bool secure) {
  // Max-Age=0 makes the browser drop the cookie. Name and path must equal those in
  // session_set_cookie, or the browser would treat it as a different cookie and keep the old one.
  std::string out = std::string(kSessionCookieName) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  if (secure) out += "; Secure";
  return out;
}

// Fills in the code and message for a status. One without a case is still sent unchanged, with the
// generic unexpected_error text.
http::Response status_error_response(const http::Request& request, int status) {
  std::string_view code = "unexpected_error";
  std::string_view message = "unexpected error";
  switch (status) {
    case 400:
      code = "invalid_request";
      message = "invalid request";
      break;
    case 401:
      code = "unauthorized";
      message = "Authentication required";
      break;
    case 403:
      code = "forbidden";
      message = "forbidden";
      break;
    case 404:
      code = "not_found";
      message = "not found";
      break;
    case 429:
      code = "rate_limited";
      message = "rate limited";
      break;
    case 500:
      code = "internal_server_error";
      message = "internal server error";
      break;
    case 503:
      code = "database_unavailable";
      message = "database unavailable";
      break;
    default: break;
  }
  return app::api_error(request, status, code, message);
}

// The environment can replace only the base of each endpoint; the paths are fixed. The three bases
// are independent, so overriding one leaves the other two at Google's hosts.
GoogleEndpoints google_endpoints_from_env() {
  return GoogleEndpoints{env_or("GOOGLE_OAUTH_AUTH_BASE_URL", "https://accounts.google.com") + "/o/oauth2/v2/auth",
                         env_or("GOOGLE_OAUTH_TOKEN_BASE_URL", "https://oauth2.googleapis.com") + "/token",
                         env_or("GOOGLE_USERINFO_BASE_URL", "https://www.googleapis.com") + "/oauth2/v2/userinfo"};
}

}  // namespace quenvor_crm_gateway::auth
