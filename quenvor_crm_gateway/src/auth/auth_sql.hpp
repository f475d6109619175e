// The statements of sessions, sign-in states and service-key lookups (private to auth).
//
// Functions run on the database thread with its `Sql`. Session ids and keys reach the database
// only as their SHA-256 digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::auth {

using store::DbError;
using store::DbResult;
using store::Sql;

// The database's current time in the fleet database's time form.
inline constexpr std::string_view kNowSql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

struct Actor {
  AuthenticatedUser user;
  AuthSource source = AuthSource::kSession;
  // What `record_use` stamps: the key's id or the session's digest.
  store::Value credential;
};

// The owner of the live service key `token` (looked up by its digest); nullopt when no live key
// of an active owner has it. Writes nothing; only a failed lookup is an error.
[[nodiscard]] DbResult<std::optional<Actor>> find_service_api_key(Sql& sql, std::string_view token);
// The user of the live session `session_id`, as above.
[[nodiscard]] DbResult<std::optional<Actor>> find_user_session(Sql& sql, std::string_view session_id);
// Stamps the use of the actor's credential (a key's last use, a session's last sight). Returns
// nothing, or the database error.
[[nodiscard]] DbResult<void> record_use(Sql& sql, const Actor& actor);

// "qvr_sess_" and 64 lower-case hex digits of 32 random bytes.
std::string generate_session_id();
// Stores a 12-hour session of the user (its digest) and stamps the user's last login (a failure
// of that is ignored). Returns the session id, or the insert's error.
[[nodiscard]] DbResult<std::string> create_user_session(Sql& sql, std::int64_t user_id);
// Ends the session if it is open. Returns nothing, or the database error.
[[nodiscard]] DbResult<void> revoke_user_session(Sql& sql, std::string_view session_id);

struct UserProfile {
  std::optional<std::string> display_name;
  std::optional<std::int64_t> tenant_customer_id;
};
// The user's display name and tenant, nullopt when there is no such row.
[[nodiscard]] DbResult<std::optional<UserProfile>> get_user_profile_by_id(Sql& sql, std::int64_t user_id);

// Removes expired sign-in states, then stores `state` for 10 minutes. Returns nothing, or the
// database error (a duplicate state is one).
[[nodiscard]] DbResult<void> store_oauth_state(Sql& sql, std::string_view state);
// Marks the open, unexpired `state` used. Returns whether it was such a state.
[[nodiscard]] DbResult<bool> consume_oauth_state(Sql& sql, std::string_view state);

}  // namespace quenvor_crm_gateway::auth
