/*
 * Reads monitors and their heartbeats out of the database and appends to the history of monitor
 * status changes. Both monitor reads build their statement from the same two SQL texts and hand
 * each row to one converter, which picks columns by position, so the column list and the converter
 * must change together. The list functions first count the matching rows, then fetch one page in a
 * fixed order. A row that cannot be converted is left out of the page but still counted in the
 * total, so a page can be shorter than its limit before the end.
 */
#include <algorithm>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

// The position of each name here is the index row_to_monitor reads, from 0 for monitors.id to 18
// for monitors.node_id. Inserting a column anywhere but at the end shifts the later ones. The
// latest_alert names resolve only together with kMonitorSource.
const std::string_view kMonitorColumns =
    "monitors.id, monitors.site_id, monitors.name, monitors.enabled, monitors.monitor_version, monitors.last_seen_at, "
    "monitors.status, monitors.quenvor_version, monitors.capabilities_json, monitors.consecutive_failures, "
    "monitors.created_at, monitors.archived_at, latest_alert.alert_type, latest_alert.severity, latest_alert.status, "
    "latest_alert.created_at, latest_alert.sent_at, latest_alert.last_error, monitors.node_id";

// Numbers the alerts of each monitor and site pair from the newest and joins only number 1, so a
// monitor with many alerts still gives one row and LIMIT counts monitors. Equal times are settled
// by the higher id. The LEFT JOIN keeps monitors without alerts, with NULL in the alert columns.
const std::string_view kMonitorSource =
    "FROM monitors LEFT JOIN (SELECT monitor_id, site_id, alert_type, severity, status, created_at, sent_at, "
    "last_error "
    "FROM (SELECT monitor_id, site_id, alert_type, severity, status, created_at, sent_at, last_error, "
    "ROW_NUMBER() OVER (PARTITION BY monitor_id, site_id ORDER BY datetime(created_at) DESC, id DESC) AS row_num "
    "FROM alerts WHERE monitor_id IS NOT NULL) WHERE row_num = 1) AS latest_alert "
    "ON latest_alert.monitor_id = monitors.id AND latest_alert.site_id = monitors.site_id";

namespace {

// A JSON array of texts, or none.
std::optional<std::vector<std::string>> string_array(const std::string& text) {
  auto v = quenvor_base::json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    // One item that is not a text rejects the whole array: ["a",1] gives none, while [] gives an
    // empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// Empty pieces are dropped: "a,,b" gives a and b, and an empty text gives an empty list. After a
// trailing comma pos equals the text's size, which substr still accepts.
std::vector<std::string> comma_split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto comma = text.find(',', pos);
    std::string piece =
        trim_text(std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

std::optional<models::Monitor> row_to_monitor(const Row& row) {
  auto id = row.integer(0);
  auto site = row.integer(1);
  auto name = row.text(2);
  auto enabled = row.integer(3);
  auto version = row.opt_text(4);
  auto seen = row.opt_text(5);
  auto status = row.text(6);
  auto qversion = row.opt_text(7);
  auto caps = row.opt_text(8);
  auto failures = row.integer(9);
  auto created = row.opt_text(10);
  auto archived = row.opt_text(11);
  // Nullable columns carry two levels: the outer one is empty when the column could not be read,
  // the inner one when it is NULL. Only the outer one rejects the row here.
  if (!id || !site || !name || !enabled || !version || !seen || !status || !qversion || !caps || !failures ||
      !created || !archived) {
    return std::nullopt;
  }
  models::Monitor m;
  m.id = *id;
  m.site_id = *site;
  m.name = *name;
  m.enabled = *enabled != 0;
  m.monitor_version = *version;
  m.last_seen_at = *seen;
  m.status = *status;
  m.quenvor_version = *qversion;
  if (*caps) {
    auto list = string_array(**caps);
    // Capabilities may be stored as a JSON array or as comma-separated text: ["a","b"] and a,b
    // both give two entries.
    m.capabilities = list ? std::move(*list) : comma_split(**caps);
  }
  m.consecutive_failures = *failures;
  m.created_at = created->value_or("");
  m.archived_at = *archived;
  auto type = row.try_text(12), severity = row.try_text(13), astatus = row.try_text(14), acreated = row.try_text(15);
  // Without a joined alert these four are NULL and alert_state stays unset. The sent time and last
  // error may be missing from an alert that is there.
  if (type && severity && astatus && acreated) {
    m.alert_state =
        models::MonitorAlertState{*type, *severity, *astatus, *acreated, row.try_text(16), row.try_text(17)};
  }
  m.node_id = row.try_text(18);
  return m;
}

// Indexes follow the SELECT list in list_monitor_heartbeats_from_db.
std::optional<responses::MonitorHeartbeat> row_to_monitor_heartbeat(const Row& row) {
  auto id = row.integer(0);
  auto monitor = row.integer(1);
  auto site = row.integer(2);
  auto received = row.text(3);
  auto version = row.text(4);
  auto qversion = row.opt_text(5);
  auto uptime = row.integer(6);
  auto caps = row.text(7);
  auto code = row.opt_text(8);
  auto message = row.opt_text(9);
  if (!id || !monitor || !site || !received || !version || !qversion || !uptime || !caps || !code || !message) {
    return std::nullopt;
  }
  responses::MonitorHeartbeat h;
  h.id = *id;
  h.monitor_id = *monitor;
  h.site_id = *site;
  h.received_at = *received;
  h.monitor_version = *version;
  h.quenvor_version = *qversion;
  // A negative value becomes 0 before the cast, since -1 would turn into the largest 64-bit
  // number.
  h.uptime_seconds = *uptime > 0 ? static_cast<std::uint64_t>(*uptime) : 0;
  h.capabilities = string_array(*caps).value_or(std::vector<std::string>{});
  h.error_code = *code;
  h.error_message = *message;
  return h;
}

GwResult<models::Monitor> get_monitor_by_id(Sql& sql, std::int64_t id) {
  auto row = sql.query_row(
      "SELECT " + std::string(kMonitorColumns) + " " + std::string(kMonitorSource) + " WHERE monitors.id = ?1",
      args(id));
  if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
  if (!*row) return std::unexpected(GatewayError::not_found());
  auto m = row_to_monitor(**row);
  // A row that exists but cannot be converted is answered as not found, the same as a missing one.
  if (!m) return std::unexpected(GatewayError::not_found());
  return std::move(*m);
}

DbResult<Page<models::Monitor>> list_monitors_from_db(Sql& sql, std::optional<std::int64_t> site_id, std::int64_t limit,
                                                      std::int64_t offset) {
  // A NULL ?1 makes the condition true for every row, so one statement serves both a single site
  // and all sites. The page query below must keep the same condition for the total to match.
  auto count = sql.query_row("SELECT COUNT(*) FROM monitors WHERE ?1 IS NULL OR site_id = ?1", args(site_id));
  if (!count) return std::unexpected(std::move(count.error()));
  Page<models::Monitor> page;
  page.total = std::max<std::int64_t>(*count ? (*count)->try_integer(0).value_or(0) : 0, 0);
  auto rows = sql.query("SELECT " + std::string(kMonitorColumns) + " " + std::string(kMonitorSource) +
                            " WHERE ?1 IS NULL OR monitors.site_id = ?1 ORDER BY monitors.id ASC LIMIT ?2 OFFSET ?3",
                        args(site_id, limit, offset));
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& r : *rows) {
    if (auto m = row_to_monitor(r)) page.items.push_back(std::move(*m));
  }
  return page;
}

DbResult<Page<responses::MonitorHeartbeat>> list_monitor_heartbeats_from_db(Sql& sql, std::int64_t monitor_id,
                                                                            std::int64_t limit, std::int64_t offset) {
  auto count = sql.query_row("SELECT COUNT(*) FROM monitor_heartbeats WHERE monitor_id = ?1", args(monitor_id));
  if (!count) return std::unexpected(std::move(count.error()));
  Page<responses::MonitorHeartbeat> page;
  page.total = std::max<std::int64_t>(*count ? (*count)->try_integer(0).value_or(0) : 0, 0);
  // The id settles heartbeats received at the same time; without it their order could differ
  // between calls, and a row could show up on two pages or on none.
  auto rows = sql.query(
      "SELECT id, monitor_id, site_id, received_at, monitor_version, quenvor_version, uptime_seconds, "
      "capabilities_json, "
      "error_code, error_message FROM monitor_heartbeats WHERE monitor_id = ?1 ORDER BY received_at DESC, id DESC "
      "LIMIT ?2 OFFSET ?3",
      args(monitor_id, limit, offset));
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& r : *rows) {
    if (auto h = row_to_monitor_heartbeat(r)) page.items.push_back(std::move(*h));
  }
  return page;
}

DbResult<void> write_status_event(Sql& sql, std::int64_t monitor_id, std::int64_t site_id,
                                  const std::optional<std::string>& from_status, std::string_view to_status,
                                  std::string_view reason) {
  // Only the history row is written; monitors.status is left to the caller.
  auto r = sql.execute(
      "INSERT INTO monitor_status_events (monitor_id, site_id, from_status, to_status, reason)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      args(monitor_id, site_id, from_status, to_status, reason));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace quenvor_crm_gateway::store
