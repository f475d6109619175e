// The audit log's table: the statement that writes an entry, and the reads of the audit routes.
// Entries are never changed or removed. Handlers record entries through the audit writer
// (quenvor_crm_gateway/audit/audit_log.hpp), which runs `insert_audit_log`; nothing else does.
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
  // A tenant caller's customer: only entries of that customer, by customer_id or by the site.
  std::optional<std::int64_t> tenant_customer_id;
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
[[nodiscard]] GwResult<quenvor_crm_shared::responses::AuditLogListResponse> list_audit_logs(
    Sql& sql, const AuditLogListQuery& query);

// Returns the entry, NotFound, or Database.
[[nodiscard]] GwResult<quenvor_crm_shared::models::AuditLog> get_audit_log(Sql& sql, std::int64_t id);

// The writer's one statement: inserts the entry with a fresh audit request id, `before` and
// `after` as compact JSON with sorted keys (NULL when absent). Returns nothing or
// AuditUnavailable (the cause is dropped).
[[nodiscard]] GwResult<void> insert_audit_log(Sql& sql, const AuditActor& actor, const AuditLogInput& input);

// "req_" and 32 lower-case hex digits of fresh random bytes.
[[nodiscard]] std::string audit_request_id();

}  // namespace quenvor_crm_gateway::store
