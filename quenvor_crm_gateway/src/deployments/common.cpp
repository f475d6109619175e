/*
 * Supplies the database steps that the deployment handlers build on: reading profile revisions
 * with their approval, reading and appending deployment events, and writing audit rows. The
 * functions work on the Sql handle they are given and begin or end no transaction themselves, so
 * their writes belong to the caller's closure. Events are only appended here, and an intent's
 * state is the type of its event with the highest row id, so insert_event is also what moves an
 * intent to a new state. Database failures are returned as GatewayError values for the caller to
 * pass on.
 */
#include "common.hpp"

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"

namespace quenvor_crm_gateway::deployments {

http::Response admin_required(const http::Request& request) {
  return app::api_error(request, 403, "forbidden", kAdminRequired);
}

std::int64_t now_unix() { return quenvor_base::time::unix_seconds(quenvor_base::time::now_utc()); }

store::GwResult<void> audit(store::Sql& sql, const auth::AuthenticatedUser* actor, std::string_view action,
                            std::string_view resource_type, std::string_view resource_id,
                            std::optional<std::int64_t> site_id, const std::optional<json::Value>& before,
                            const std::optional<json::Value>& after) {
  const store::AuditLogInput input{
      std::string(action), std::string(resource_type), std::string(resource_id), std::nullopt, site_id, before, after};
  // Without a user there is no identity to record, so the entry goes through the unattended path
  // under the name "system".
  if (actor == nullptr) return audit::record_unattended_audit_log(sql, "system", input);
  return audit::record_audit_log(sql, *actor, input);
}

// The subquery joins at most one approval event to each revision, the one with the highest id, so
// no revision appears twice. If event 4 approved a revision and event 9 holds another decision,
// only 9 is joined and the revision reads as not approved. The LEFT JOIN keeps revisions that have
// no decision yet. A null ?2 switches the id filter off.
store::GwResult<std::vector<dep::ProfileRevisionDetail>> read_revisions(store::Sql& sql, std::int64_t site_id,
                                                                        std::optional<std::string_view> revision_id) {
  auto rows = sql.query(
      "SELECT r.id, r.site_id, r.revision_ordinal, r.schema_version, r.git_sha, r.profile_sha256, "
      "r.created_by_user_id, "
      "a.decision, a.actor_user_id, a.created_at, r.created_at, r.profile_toml "
      "FROM installation_profile_revisions r "
      "LEFT JOIN profile_revision_approval_events a ON a.id = "
      "  (SELECT MAX(x.id) FROM profile_revision_approval_events x WHERE x.revision_id = r.id) "
      "WHERE r.site_id = ?1 AND (?2 IS NULL OR r.id = ?2) ORDER BY r.revision_ordinal DESC",
      store::args(site_id, revision_id ? std::optional<std::string>(std::string(*revision_id)) : std::nullopt));
  if (!rows) return std::unexpected(db(std::move(rows.error())));
  std::vector<dep::ProfileRevisionDetail> out;
  out.reserve(rows->size());
  for (const store::Row& r : *rows) {
    dep::ProfileRevisionDetail d;
    dep::ProfileRevision& v = d.revision;
    v.id = r.try_text(0).value_or("");
    v.site_id = r.try_integer(1).value_or(0);
    v.revision_ordinal = static_cast<std::uint64_t>(r.try_integer(2).value_or(0));
    v.schema_version = static_cast<std::uint32_t>(r.try_integer(3).value_or(0));
    v.git_sha = r.try_text(4).value_or("");
    v.profile_sha256 = r.try_text(5).value_or("");
    v.created_by_user_id = r.try_integer(6).value_or(0);
    // An absent decision compares unequal to the text, so approver and time stay unset unless the
    // latest decision is an approval. plan_intent relies on approved_at for this.
    if (r.try_text(7) == "approved") {
      v.approved_by_user_id = r.try_integer(8);
      v.approved_at = r.try_text(9);
    }
    v.created_at = r.try_text(10).value_or("");
    d.profile_toml = r.try_text(11).value_or("");
    out.push_back(std::move(d));
  }
  return out;
}

store::GwResult<dep::ProfileRevisionDetail> read_revision(store::Sql& sql, std::int64_t site_id,
                                                          std::string_view revision_id) {
  auto found = read_revisions(sql, site_id, revision_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // An empty list is a normal result for read_revisions; only here, where one revision was asked
  // for, does it become an error.
  if (found->empty()) return std::unexpected(store::GatewayError::not_found());
  return std::move(found->front());
}

// An intent without events keeps the defaults of LatestEvent, "issued" and 0. An unknown intent id
// gives the same answer, so callers must check first that the intent exists.
store::GwResult<LatestEvent> latest_event(store::Sql& sql, std::string_view intent_id) {
  auto row = sql.query_row(
      "SELECT event_type, CAST(strftime('%s', created_at) AS INTEGER) FROM profile_deployment_events "
      "WHERE intent_id = ?1 ORDER BY id DESC LIMIT 1",
      store::args(intent_id));
  if (!row) return std::unexpected(db(std::move(row.error())));
  LatestEvent e;
  if (*row) {
    e.type = (*row)->try_text(0).value_or("");
    e.at_unix = (*row)->try_integer(1).value_or(0);
  }
  return e;
}

// Columns are read by position, so a query must select them in the order of kEventColumns.
dep::ProfileDeploymentEvent row_to_event(const store::Row& r) {
  dep::ProfileDeploymentEvent e;
  e.event_id = r.try_text(0).value_or("");
  e.intent_id = r.try_text(1).value_or("");
  e.source = r.try_text(2).value_or("");
  e.event_type = r.try_text(3).value_or("");
  e.reported_profile_sha256 = r.try_text(4);
  e.failure_code = r.try_text(5);
  if (auto detail = r.try_text(6)) {
    // Detail text that does not parse, or is JSON null, leaves the field unset instead of failing
    // the whole row.
    if (auto v = json::parse(*detail); v && !v->is_null()) e.detail = std::move(*v);
  }
  e.created_at = r.try_text(7).value_or("");
  return e;
}

store::GwResult<dep::ProfileDeploymentEvent> read_event(store::Sql& sql, std::int64_t row_id) {
  auto row = sql.query_row("SELECT " + std::string(kEventColumns) + " FROM profile_deployment_events e WHERE e.id = ?1",
                           store::args(row_id));
  if (!row) return std::unexpected(db(std::move(row.error())));
  if (!*row) return std::unexpected(store::GatewayError::not_found());
  return row_to_event(**row);
}

store::GwResult<std::int64_t> insert_event(store::Sql& sql, std::string_view event_id, std::string_view intent_id,
                                           std::string_view source, std::string_view type,
                                           const std::optional<std::string>& reported_sha,
                                           const std::optional<std::string>& failure_code,
                                           const std::optional<std::string>& detail_json) {
  // RETURNING hands back the new row id in the same statement, which cancel_intent then uses to
  // read the stored event.
  auto row = sql.query_row(
      "INSERT INTO profile_deployment_events (event_id, intent_id, source, event_type, reported_profile_sha256, "
      "failure_code, detail_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id",
      store::args(event_id, intent_id, source, type, reported_sha, failure_code, detail_json));
  if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
  auto id = *row ? (*row)->try_integer(0) : std::nullopt;
  if (!id) return std::unexpected(db(store::make_error("insert returned no id")));
  return *id;
}

}  // namespace quenvor_crm_gateway::deployments
