/*
 * Writes audit entries for signed-in users and for unattended actors through one store call, and
 * closes archive operations with an entry and a status body.
 */
#include "quenvor_crm_gateway/audit/audit_log.hpp"

#include "quenvor_base/json.hpp"

namespace quenvor_crm_gateway::audit {

namespace json = quenvor_base::json;

store::GwResult<void> record_audit_log(store::Sql& sql, const auth::AuthenticatedUser& actor,
                                       const AuditLogInput& input) {
  return store::insert_audit_log(sql, store::AuditActor{actor.id, actor.email}, input);
}

// With no user behind the action, the actor id is empty and the name goes where a user's email
// would be.
store::GwResult<void> record_unattended_audit_log(store::Sql& sql, std::string_view actor_name,
                                                  const AuditLogInput& input) {
  return store::insert_audit_log(sql, store::AuditActor{std::nullopt, std::string(actor_name)}, input);
}

// The order matters: a database error or an outcome of 0 returns before any entry is written, and
// a failed entry turns the success into an error. An outcome of 1 with status_word "archived"
// gives {"status":"archived"}.
store::GwResult<std::string> finalize_archive_mutation(store::Sql& sql, const auth::AuthenticatedUser& actor,
                                                       const AuditLogInput& input,
                                                       store::DbResult<std::int64_t> outcome,
                                                       std::string_view status_word) {
  if (!outcome) return std::unexpected(store::db_mutation_error(std::move(outcome.error())));
  if (*outcome == 0) return std::unexpected(store::GatewayError::not_found());
  if (auto r = record_audit_log(sql, actor, input); !r) return std::unexpected(std::move(r.error()));
  json::Object body;
  body["status"] = std::string(status_word);
  return json::to_string(json::Value(std::move(body)));
}

}  // namespace quenvor_crm_gateway::audit
