/*
 * Matches presented credentials to active users and keeps the rows behind sessions and Google
 * sign-in states. The two find functions hash what the client sent, let SQL drop revoked, expired
 * or inactive rows, and return an Actor whose credential value record_use later takes as the row
 * id. A session is created, found and revoked under the same digest of its id, so those functions
 * must keep hashing alike. A sign-in state is stored once and can then be consumed once. Times are
 * written as fixed-width UTC text, which sorts in time order when compared as strings.
 */
#include "auth_sql.hpp"

#include "quenvor_base/digest.hpp"
#include "quenvor_base/random.hpp"

namespace quenvor_crm_gateway::auth {

using store::args;
using store::Row;
using store::Value;

namespace {

// Replaces each {now} with the SQL time expression, not with a time value, so the database
// evaluates it at every execution and the finished text can be kept in a static. With two markers
// the loop runs twice, skipping the 5 characters of "{now}" each time, and the text after the last
// one is appended at the end.
std::string now_sql(std::string_view statement_with_now) {
  std::string out;
  std::string_view rest = statement_with_now;
  for (auto pos = rest.find("{now}"); pos != std::string_view::npos; pos = rest.find("{now}")) {
    out += rest.substr(0, pos);
    out += kNowSql;
    rest.remove_prefix(pos + 5);
  }
  out += rest;
  return out;
}

// Reads (key or session digest, id, email, role, tenant) from a lookup row; nullopt when the
// row does not read or its digest is not `expected_digest`.
std::optional<AuthenticatedUser> actor_from_row(const Row& row, std::size_t first, const std::string& expected_digest) {
  auto digest = row.text(0);
  auto id = row.integer(first);
  auto email = row.text(first + 1);
  auto role = row.text(first + 2);
  auto tenant = row.opt_integer(first + 3);
  if (!digest || !id || !email || !role || !tenant) return std::nullopt;
  // The index found the row by this digest; compare again without an early exit.
  if (!constant_time_equal(*digest, expected_digest)) return std::nullopt;
  return AuthenticatedUser{*id, *email, *role, *tenant};
}

}  // namespace

DbResult<std::optional<Actor>> find_service_api_key(Sql& sql, std::string_view token) {
  const std::string hash = quenvor_base::digest::sha256_hex(token);
  static const std::string kLookup = now_sql(
      "SELECT k.key_hash, k.id, u.id, u.email, u.role, u.tenant_customer_id FROM service_api_keys k "
      "JOIN users u ON u.id = k.user_id WHERE k.key_hash = ?1 AND k.active = 1 AND k.revoked_at IS NULL "
      "AND (k.expires_at IS NULL OR k.expires_at > {now}) AND u.active = 1 LIMIT 1");
  // A database error is passed on, while a missing row, an unreadable one or a digest mismatch all
  // give an empty optional, which authenticate answers with 401.
  auto row = sql.query_row(kLookup, args(hash));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Actor>{};
  auto key_id = (*row)->integer(1);
  auto user = actor_from_row(**row, 2, hash);
  if (!key_id || !user) return std::optional<Actor>{};
  return std::optional<Actor>{Actor{std::move(*user), AuthSource::kServiceApiKey, Value(*key_id)}};
}

DbResult<std::optional<Actor>> find_user_session(Sql& sql, std::string_view session_id) {
  const std::string hash = oauth_state_hash(session_id);
  static const std::string kLookup = now_sql(
      "SELECT s.id, u.id, u.email, u.role, u.tenant_customer_id FROM user_sessions s "
      "JOIN users u ON u.id = s.user_id WHERE s.id = ?1 AND s.revoked_at IS NULL AND u.active = 1 "
      "AND s.expires_at > {now} LIMIT 1");
  auto row = sql.query_row(kLookup, args(hash));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Actor>{};
  auto user = actor_from_row(**row, 1, hash);
  if (!user) return std::optional<Actor>{};
  // The credential is the digest, which is also the id of the session row, so the raw session id
  // goes no further.
  return std::optional<Actor>{Actor{std::move(*user), AuthSource::kSession, Value(hash)}};
}

DbResult<void> record_use(Sql& sql, const Actor& actor) {
  static const std::string kKeyUsed =
      now_sql("UPDATE service_api_keys SET last_used_at = {now}, updated_at = {now} WHERE id = ?1");
  static const std::string kSessionSeen = now_sql("UPDATE user_sessions SET last_seen_at = {now} WHERE id = ?1");
  // The statement must fit the kind of credential: a key's numeric id for service_api_keys, a
  // digest for user_sessions.
  auto r = sql.execute(actor.source == AuthSource::kServiceApiKey ? kKeyUsed : kSessionSeen, {actor.credential});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::string generate_session_id() {
  return "qvr_sess_" + quenvor_base::digest::to_hex(quenvor_base::random::random_bytes(32));
}

// The raw id exists only in the returned string. The row holds its digest, so an id lost by the
// caller cannot be recovered.
DbResult<std::string> create_user_session(Sql& sql, std::int64_t user_id) {
  std::string id = generate_session_id();
  const std::string hash = oauth_state_hash(id);
  constexpr int kSessionHours = 12;
  // Builds "+12 hours", the modifier that strftime adds to 'now' through ?4. The expiry gets the
  // same text form as the current time, which the string comparison in find_user_session needs.
  std::string lifetime = std::to_string(kSessionHours);
  lifetime.insert(lifetime.begin(), '+');
  lifetime += " hours";
  auto inserted = sql.execute(
      "INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) "
      "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?4))",
      args(hash, user_id, hash, lifetime));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  static const std::string kTouch = now_sql("UPDATE users SET last_login_at = {now} WHERE id = ?1");
  (void)sql.execute(kTouch, args(user_id));  // the session stands without it
  return id;
}

DbResult<void> revoke_user_session(Sql& sql, std::string_view session_id) {
  // The revoked_at test keeps the time of the first revocation. When no row matches, nothing
  // changes and the call still succeeds.
  static const std::string kRevoke =
      now_sql("UPDATE user_sessions SET revoked_at = {now} WHERE id = ?1 AND revoked_at IS NULL");
  auto r = sql.execute(kRevoke, args(oauth_state_hash(session_id)));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

DbResult<std::optional<UserProfile>> get_user_profile_by_id(Sql& sql, std::int64_t user_id) {
  auto row = sql.query_row("SELECT display_name, tenant_customer_id FROM users WHERE id = ?1", args(user_id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<UserProfile>{};
  return std::optional<UserProfile>{UserProfile{(*row)->try_text(0), (*row)->try_integer(1)}};
}

DbResult<void> store_oauth_state(Sql& sql, std::string_view state) {
  // Every login visit leaves a row; the expired ones can never be used again.
  static const std::string kPurge = now_sql("DELETE FROM oauth_states WHERE expires_at <= {now}");
  // A failed purge returns before the insert, so the new state is not stored and the login fails
  // with it.
  if (auto purged = sql.execute(kPurge); !purged) return std::unexpected(std::move(purged.error()));
  auto r = sql.execute(
      "INSERT INTO oauth_states (state, expires_at) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+10 minutes'))",
      args(state));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Check and mark are one statement, so two callbacks with the same state cannot both succeed: the
// first changes 1 row and returns true, the second changes 0 and returns false. Expiry uses > here
// and <= in the purge, so at any moment a row is either usable or removable.
DbResult<bool> consume_oauth_state(Sql& sql, std::string_view state) {
  static const std::string kConsume = now_sql(
      "UPDATE oauth_states SET consumed_at = {now} WHERE state = ?1 AND consumed_at IS NULL AND expires_at > {now}");
  auto r = sql.execute(kConsume, args(state));
  if (!r) return std::unexpected(std::move(r.error()));
  return *r > 0;
}

}  // namespace quenvor_crm_gateway::auth
