/*
 * Manages monitor records for operators: listing, creating, updating, switching on and off, and
 * rotating keys. The calls that take a tenant or operator together with a monitor id go through
 * reach, which loads the row and checks its site, so access follows the site's customer. The
 * functions that take an operator then write, read the row back and record an audit entry,
 * returning an error if a step fails. They open no transaction, so the caller decides whether a
 * failed audit also undoes the change.
 */
#include "quenvor_crm_gateway/monitors/monitor_records.hpp"

#include "quenvor_base/text.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"

namespace quenvor_crm_gateway::monitors {

namespace json = quenvor_base::json;
namespace qtime = quenvor_base::time;
using store::args;
using store::GatewayError;
using store::GwResult;
using store::Sql;

// An omitted key leaves its member empty, which update_monitor reads as "keep the current value".
// The spec is a function-local static, built once on the first call and handed out by reference.
const json::RecordSpec<UpdateMonitorRequest>& json_spec(json::Tag<UpdateMonitorRequest>) {
  static const auto spec = json::record<UpdateMonitorRequest>(
      "UpdateMonitorRequest", {
                                  json::field<&UpdateMonitorRequest::name>("name", std::nullopt),
                                  json::field<&UpdateMonitorRequest::enabled>("enabled", std::nullopt),
                              });
  return spec;
}

// Absent, empty and all-blank names give the default; others are returned without their outer
// spaces.
std::string normalized_monitor_name(const std::optional<std::string>& name) {
  if (name) {
    std::string t(quenvor_base::text::trim_ascii_space(*name));
    if (!t.empty()) return t;
  }
  return std::string(kDefaultMonitorName);
}

// Returns the site's customer id, which the audit entries need. An empty tenant means no customer
// restriction, so such a caller reaches any site that is not archived.
GwResult<std::int64_t> ensure_site_access(Sql& sql, std::optional<std::int64_t> tenant, std::int64_t site_id) {
  auto row = sql.query_row("SELECT customer_id FROM sites WHERE id = ?1 AND archived_at IS NULL", args(site_id));
  if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
  const std::optional<std::int64_t> customer = *row ? (*row)->try_integer(0) : std::nullopt;
  // A missing or archived site and one of another customer look the same to the caller: tenant 7
  // asking for a site of customer 9 gets not_found, which does not reveal that the site exists.
  if (!customer || (tenant && *customer != *tenant)) return std::unexpected(GatewayError::not_found());
  return *customer;
}

namespace {

// A reachable monitor and its site's customer (for the audit entry).
struct Reached {
  models::Monitor monitor;
  std::int64_t customer_id = 0;
};

// Loads first and checks second, because the site to check is known only from the monitor's row.
GwResult<Reached> reach(Sql& sql, std::optional<std::int64_t> tenant, std::int64_t id) {
  auto monitor = store::get_monitor_by_id(sql, id);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  auto customer = ensure_site_access(sql, tenant, monitor->site_id);
  if (!customer) return std::unexpected(std::move(customer.error()));
  return Reached{std::move(*monitor), *customer};
}

// What an audit entry keeps of a monitor (never its key or digest).
json::Value audit_snapshot(const models::Monitor& m) {
  json::Object o;
  o["id"] = m.id;
  o["site_id"] = m.site_id;
  o["name"] = m.name;
  o["enabled"] = m.enabled;
  o["status"] = m.status;
  return json::Value(std::move(o));
}

// The entry is filled by position, so the order must follow AuditLogInput's members: action,
// resource type, resource id, customer, site, before, after.
GwResult<void> audit(Sql& sql, const Operator& op, std::string_view action, const Reached& r,
                     std::optional<json::Value> before, std::optional<json::Value> after) {
  store::AuditLogInput entry{std::string(action), "monitor",         std::to_string(r.monitor.id),
                             r.customer_id,       r.monitor.site_id, std::move(before),
                             std::move(after)};
  return audit::record_audit_log(sql, op.actor, entry);
}

}  // namespace

GwResult<models::Monitor> accessible_monitor(Sql& sql, std::optional<std::int64_t> tenant, std::int64_t id) {
  auto r = reach(sql, tenant, id);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->monitor);
}

// Does no access check and writes no audit entry; change_monitor_enabled wraps it with both.
// Status is reset even when the flag is unchanged, so enabling a monitor that is online turns it
// to unknown until its next heartbeat.
GwResult<models::Monitor> set_monitor_enabled(Sql& sql, std::int64_t id, bool enabled) {
  auto changed = sql.execute(
      "UPDATE monitors SET enabled = ?2, status = ?3, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
      args(id, enabled, enabled ? "unknown" : "disabled"));
  if (!changed) return std::unexpected(GatewayError::database(std::move(changed.error())));
  return store::get_monitor_by_id(sql, id);
}

GwResult<store::Page<models::Monitor>> list_monitors(Sql& sql, std::optional<std::int64_t> tenant,
                                                     std::optional<std::int64_t> site_id, std::int64_t limit,
                                                     std::int64_t offset) {
  // With a site, access to it is checked before the query. Without one, a caller that has no
  // tenant passes no site filter.
  if (site_id) {
    auto access = ensure_site_access(sql, tenant, *site_id);
    if (!access) return std::unexpected(std::move(access.error()));
  } else if (tenant) {
    return std::unexpected(GatewayError::not_found());  // tenant users name their site
  }
  auto page = store::list_monitors_from_db(sql, site_id, limit, offset);
  if (!page) return std::unexpected(GatewayError::database(std::move(page.error())));
  return std::move(*page);
}

GwResult<responses::MonitorEnrollmentResponse> create_monitor(
    Sql& sql, const Operator& op, const quenvor_crm_shared::requests::CreateMonitorRequest& request,
    qtime::UtcTime now) {
  auto customer = ensure_site_access(sql, op.tenant_customer_id, request.site_id);
  if (!customer) return std::unexpected(std::move(customer.error()));
  const std::string now_text = qtime::format_db_utc_millis(now);
  responses::MonitorEnrollmentResponse out;
  // The plain key leaves in this response alone; the row gets its digest, so a lost key can be
  // replaced by rotation but not read back.
  out.api_key = generate_monitor_api_key();
  auto row = sql.query_row(
      "INSERT INTO monitors (site_id, name, api_key_hash, key_rotated_at, enabled, status, capabilities_json, node_id, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, 'unknown', '[]', ?5, ?4, ?4) RETURNING id",
      args(request.site_id, normalized_monitor_name(request.name), monitor_token_hash(out.api_key), now_text,
           quenvor_base::uuid::new_v7()));
  if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
  auto id = *row ? (*row)->try_integer(0) : std::nullopt;
  if (!id) return std::unexpected(GatewayError::database(store::make_error("insert returned no id")));
  // Read back so that the response and the audit entry show the row as stored, including columns
  // the insert did not name.
  auto monitor = store::get_monitor_by_id(sql, *id);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  out.monitor = std::move(*monitor);
  auto recorded =
      audit(sql, op, "monitor.create", Reached{out.monitor, *customer}, std::nullopt, audit_snapshot(out.monitor));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return out;
}

GwResult<models::Monitor> update_monitor(Sql& sql, const Operator& op, std::int64_t id,
                                         const UpdateMonitorRequest& request, qtime::UtcTime now) {
  auto r = reach(sql, op.tenant_customer_id, id);
  if (!r) return std::unexpected(std::move(r.error()));
  // Taken before the write, since r->monitor is replaced by the new row further down.
  const json::Value before = audit_snapshot(r->monitor);
  // A name that is sent but blank resets to the default; one that is omitted keeps the stored
  // name.
  const std::string name = request.name ? normalized_monitor_name(request.name) : r->monitor.name;
  const bool enabled = request.enabled.value_or(r->monitor.enabled);
  // The status follows the flag only when the flag changes: re-sending "enabled": true keeps
  // an online monitor online.
  std::string status = r->monitor.status;
  if (enabled != r->monitor.enabled) status = enabled ? "unknown" : "disabled";
  auto changed = sql.execute("UPDATE monitors SET name = ?2, enabled = ?3, status = ?4, updated_at = ?5 WHERE id = ?1",
                             args(id, name, enabled, status, qtime::format_db_utc_millis(now)));
  if (!changed) return std::unexpected(store::db_mutation_error(std::move(changed.error())));
  auto monitor = store::get_monitor_by_id(sql, id);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  r->monitor = std::move(*monitor);
  auto recorded = audit(sql, op, "monitor.update", *r, before, audit_snapshot(r->monitor));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return std::move(r->monitor);
}

GwResult<models::Monitor> change_monitor_enabled(Sql& sql, const Operator& op, std::int64_t id, bool enabled) {
  // Has to come first, because set_monitor_enabled would change whatever id it is given.
  auto r = reach(sql, op.tenant_customer_id, id);
  if (!r) return std::unexpected(std::move(r.error()));
  const json::Value before = audit_snapshot(r->monitor);
  auto monitor = set_monitor_enabled(sql, id, enabled);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  r->monitor = std::move(*monitor);
  auto recorded =
      audit(sql, op, enabled ? "monitor.enable" : "monitor.disable", *r, before, audit_snapshot(r->monitor));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return std::move(r->monitor);
}

GwResult<responses::MonitorEnrollmentResponse> rotate_monitor_key(Sql& sql, const Operator& op, std::int64_t id,
                                                                  qtime::UtcTime now) {
  auto r = reach(sql, op.tenant_customer_id, id);
  if (!r) return std::unexpected(std::move(r.error()));
  responses::MonitorEnrollmentResponse out;
  out.api_key = generate_monitor_api_key();
  const std::string now_text = qtime::format_db_utc_millis(now);
  // Overwriting the digest ends the old key at once, as monitors are looked up by this column when
  // they present a key.
  auto changed =
      sql.execute("UPDATE monitors SET api_key_hash = ?2, key_rotated_at = ?3, updated_at = ?3 WHERE id = ?1",
                  args(id, monitor_token_hash(out.api_key), now_text));
  if (!changed) return std::unexpected(store::db_mutation_error(std::move(changed.error())));
  // reach found the monitor, so zero changed rows means it was removed in between; the new key was
  // then stored nowhere and must not be returned.
  if (*changed == 0) return std::unexpected(GatewayError::not_found());
  auto monitor = store::get_monitor_by_id(sql, id);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  out.monitor = std::move(*monitor);
  json::Object after;
  // The entry records when the key changed, with neither the key nor its digest.
  after["key_rotated_at"] = now_text;
  auto recorded = audit(sql, op, "monitor.rotate_key", Reached{out.monitor, r->customer_id}, std::nullopt,
                        json::Value(std::move(after)));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return out;
}

GwResult<store::Page<responses::MonitorHeartbeat>> list_monitor_heartbeats(Sql& sql, std::optional<std::int64_t> tenant,
                                                                           std::int64_t id, std::int64_t limit,
                                                                           std::int64_t offset) {
  // Heartbeats are read by monitor id alone, so this check is what keeps one tenant from another's
  // history.
  auto r = reach(sql, tenant, id);
  if (!r) return std::unexpected(std::move(r.error()));
  auto page = store::list_monitor_heartbeats_from_db(sql, id, limit, offset);
  if (!page) return std::unexpected(GatewayError::database(std::move(page.error())));
  return std::move(*page);
}

}  // namespace quenvor_crm_gateway::monitors
