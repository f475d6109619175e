// The audit writer: the one way a change made through the gateway leaves its entry in the audit
// log, and the audit-log routes that read the entries back.
//
// The writer runs inside the caller's database closure, on the connection (or transaction) the
// closure was given, so a change and its entry commit together; a closure that fails after the
// entry could not be written rolls its change back with it. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "quenvor_crm_gateway/app/routes.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/store/audit_repo.hpp"

namespace quenvor_crm_gateway::audit {

using store::AuditLogInput;
// "req_" and 32 lower-case hex digits of fresh random bytes (never the request's own id).
using store::audit_request_id;

// Records `input` as done by `actor` (its id and e-mail). Returns nothing, or AuditUnavailable
// when the entry could not be written (the cause is dropped).
[[nodiscard]] store::GwResult<void> record_audit_log(store::Sql& sql, const auth::AuthenticatedUser& actor,
                                                     const AuditLogInput& input);

// The same for a change no user made (an agent's enrollment): no actor id, `actor_name` in
// place of the e-mail.
[[nodiscard]] store::GwResult<void> record_unattended_audit_log(store::Sql& sql, std::string_view actor_name,
                                                                const AuditLogInput& input);

// The last step of archiving or deleting one row, in the same closure as the write: the write's
// failure mapped by `db_mutation_error`, NotFound when it changed no row, else the entry is
// recorded and the answer body {"status": <status_word>} returned. When the entry cannot be
// written the error is AuditUnavailable and, since the closure fails, the write is undone.
[[nodiscard]] store::GwResult<std::string> finalize_archive_mutation(store::Sql& sql,
                                                                     const auth::AuthenticatedUser& actor,
                                                                     const AuditLogInput& input,
                                                                     store::DbResult<std::int64_t> outcome,
                                                                     std::string_view status_word);

// GET "/audit-logs" and GET "/audit-logs/{id}" (authenticated; every role; a tenant caller sees
// only its customer's entries).
void bind_audit_routes(app::RouteTables& tables, const app::SharedState& state);

}  // namespace quenvor_crm_gateway::audit
