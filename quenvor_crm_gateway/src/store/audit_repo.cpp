/*
 * Reads and writes the audit trail through a caller's Sql connection. Both readers select the same
 * column list and turn each row into an AuditLog with one shared mapper, while the list call runs
 * its filter twice, once for the total and once for the page. The writer stores the before and
 * after states as JSON text, which the mapper parses again on reading. Failures come back as
 * GatewayError values.
 */
#include "quenvor_crm_gateway/store/audit_repo.hpp"

#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/random.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

namespace json = quenvor_base::json;
using quenvor_crm_shared::models::AuditLog;

namespace {

// row_to_audit_log reads these by position, 0 to 11, so a change of order here must be made there
// too.
constexpr std::string_view kColumns =
    "id, actor_user_id, actor_email, action, resource_type, resource_id, customer_id, site_id, request_id, "
    "created_at, before_json, after_json";

// A NULL argument switches its condition off. ?8 confines the result to one customer's own entries
// and those of its sites, on top of the other filters: with ?4 = 5 and ?8 = 7, only entries of
// customer 5 on a site of customer 7 remain.
constexpr std::string_view kConditions =
    " WHERE (?1 IS NULL OR actor_user_id = ?1) AND (?2 IS NULL OR resource_type = ?2) AND "
    "(?3 IS NULL OR resource_id = ?3) AND (?4 IS NULL OR customer_id = ?4) AND (?5 IS NULL OR site_id = ?5) AND "
    "(?6 IS NULL OR created_at >= ?6) AND (?7 IS NULL OR created_at <= ?7) AND "
    "(?8 IS NULL OR customer_id = ?8 OR site_id IN (SELECT id FROM sites WHERE customer_id = ?8))";

// A ten-character date becomes the first or last instant of that UTC day, written exactly as
// stored times are ("%Y-%m-%dT%H:%M:%fZ"), so the text comparison keeps the day's first and
// last millisecond.
std::optional<std::string> bound(const std::optional<std::string>& v, const char* day_suffix) {
  if (!v) return std::nullopt;
  // Trimmed before measuring, so " 2024-03-05 " counts as ten characters; text of another length
  // is compared as given.
  std::string t = trim_text(*v);
  if (t.size() == 10) t += day_suffix;
  return t;
}

// Text that does not parse reads as absent, so one damaged state does not hide its entry.
std::optional<json::Value> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

AuditLog row_to_audit_log(const Row& row) {
  AuditLog a;
  a.id = row.try_integer(0).value_or(0);
  a.actor_user_id = row.try_integer(1);
  a.actor_email = row.try_text(2).value_or("");
  a.action = row.try_text(3).value_or("");
  a.resource_type = row.try_text(4).value_or("");
  a.resource_id = row.try_text(5).value_or("");
  a.customer_id = row.try_integer(6);
  a.site_id = row.try_integer(7);
  a.request_id = row.try_text(8).value_or("");
  a.created_at = row.try_text(9).value_or("");
  a.before = parse_json(row.try_text(10));
  a.after = parse_json(row.try_text(11));
  return a;
}

GwResult<quenvor_crm_shared::responses::AuditLogListResponse> list_audit_logs(Sql& sql, const AuditLogListQuery& q) {
  // The order gives the placeholders ?1 to ?8 of kConditions.
  Args filter = args(q.actor_user_id, q.resource_type, q.resource_id, q.customer_id, q.site_id,
                     bound(q.from, "T00:00:00.000Z"), bound(q.to, "T23:59:59.999Z"), q.tenant_customer_id);
  auto count = sql.query_row("SELECT COUNT(*) FROM audit_logs" + std::string(kConditions), filter);
  if (!count) return std::unexpected(GatewayError::database(std::move(count.error())));
  quenvor_crm_shared::responses::AuditLogListResponse out;
  const std::int64_t total = *count ? (*count)->try_integer(0).value_or(0) : 0;
  out.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  out.limit = static_cast<std::uint64_t>(q.limit);
  out.offset = static_cast<std::uint64_t>(q.offset);
  // Added only after the count has run, since its statement ends at ?8; these become ?9 and ?10.
  filter.push_back(arg(q.limit));
  filter.push_back(arg(q.offset));
  // The id settles the order of entries with the same time, which keeps page borders steady.
  auto rows = sql.query("SELECT " + std::string(kColumns) + " FROM audit_logs" + std::string(kConditions) +
                            " ORDER BY created_at DESC, id DESC LIMIT ?9 OFFSET ?10",
                        filter);
  if (!rows) return std::unexpected(GatewayError::database(std::move(rows.error())));
  for (const Row& r : *rows) out.items.push_back(row_to_audit_log(r));
  return out;
}

GwResult<AuditLog> get_audit_log(Sql& sql, std::int64_t id) {
  auto row = sql.query_row("SELECT " + std::string(kColumns) + " FROM audit_logs WHERE id = ?1", args(id));
  if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
  if (!*row) return std::unexpected(GatewayError::not_found());
  return row_to_audit_log(**row);
}

// Sixteen random bytes give 32 hex digits, 36 characters with the prefix.
std::string audit_request_id() { return "req_" + quenvor_base::digest::to_hex(quenvor_base::random::random_bytes(16)); }

// The time is not passed, so the table has to supply created_at. A failed insert is reported as
// audit_unavailable, without the database's own error.
GwResult<void> insert_audit_log(Sql& sql, const AuditActor& actor, const AuditLogInput& in) {
  std::optional<std::string> before, after;
  if (in.before) before = json::to_string(*in.before);
  if (in.after) after = json::to_string(*in.after);
  auto r = sql.execute(
      "INSERT INTO audit_logs (actor_user_id, actor_email, action, resource_type, resource_id, customer_id, site_id, "
      "request_id, before_json, after_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      args(actor.user_id, actor.email, in.action, in.resource_type, in.resource_id, in.customer_id, in.site_id,
           audit_request_id(), before, after));
  if (!r) return std::unexpected(GatewayError::audit_unavailable());
  return {};
}

}  // namespace quenvor_crm_gateway::store
