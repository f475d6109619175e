// The audit log: entries written by handlers, read by the audit routes. Entries are never
// changed or removed.
//
// Functions run on the database thread with its `Sql`; they keep no state and may be called
// from any closure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json_value.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::store {

// Filters of the audit list; limit and offset already validated.
struct AuditLogListQuery {
  std::optional<std::int64_t> actor_user_id;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> site_id;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// One entry a handler records.
struct AuditLogInput {
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> site_id;
  std::optional<quenvor_base::json::Value> before;
  std::optional<quenvor_base::json::Value> after;
};

// Who acted: the authenticated user's id and e-mail.
struct AuditActor {
  std::optional<std::int64_t> user_id;
  std::string email;
};

// Maps a row of the audit column list; never fails (unreadable columns take defaults).
[[nodiscard]] quenvor_crm_shared::models::AuditLog row_to_audit_log(const Row& row);

// Returns the page newest first (created_at, then id, descending) and the total, or Database.
[[nodiscard]] GwResult<quenvor_crm_shared::responses::AuditLogListResponse> list_audit_logs(Sql& sql, const AuditLogListQuery& query);

// Returns the entry, NotFound, or Database.
[[nodiscard]] GwResult<quenvor_crm_shared::models::AuditLog> get_audit_log(Sql& sql, std::int64_t id);

// Inserts one entry with a fresh audit request id. Returns nothing or AuditUnavailable.
[[nodiscard]] GwResult<void> record_audit_log(Sql& sql, const AuditActor& actor, const AuditLogInput& input);

// "req_" and 32 lower-case hex digits of fresh random bytes.
[[nodiscard]] std::string audit_request_id();

// The last step of archiving or deleting one row, in the same closure as the write: the write's
// failure mapped by `db_mutation_error`, NotFound when it changed no row, else the audit entry
// is recorded and the answer body {"status": <status_word>} returned. When the audit entry
// cannot be written the error is AuditUnavailable and, since the closure fails, the write is
// rolled back with it.
[[nodiscard]] GwResult<std::string> finalize_archive_mutation(Sql& sql, const AuditActor& actor, const AuditLogInput& input,
                                                             DbResult<std::int64_t> outcome, std::string_view status_word);

}  // namespace quenvor_crm_gateway::store
