// In-place upgrades: bring any older layout of the fleet database to the current one, keeping
// its rows. Every step is repeatable, so an interrupted upgrade is finished by the next start.
#include <array>

#include "list_counts.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/schema.hpp"
#include "quenvor_crm_gateway/store/value_digests.hpp"
#include "schema_session.hpp"
#include "schema_text.hpp"

namespace quenvor_crm_gateway::store {

namespace {

using Touches = SchemaSession::Touches;

#define NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

struct ColumnAdd {
  const char* table;
  const char* column;
  const char* definition;
};

// Rows 1..33, 34..46 and 47..65 of the upgrade's column list.
constexpr std::array<ColumnAdd, 33> kColumnsFirst = {{
    {"telemetry_readings", "export_control_state", "TEXT"},
    {"telemetry_readings", "export_control_margin_w", "REAL"},
    {"monitors", "name", "TEXT NOT NULL DEFAULT 'Primary monitor'"},
    {"monitors", "enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"monitors", "status", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"monitors", "key_rotated_at", "TEXT"},
    {"monitors", "last_heartbeat_id", "INTEGER"},
    {"monitors", "last_seen_at", "TEXT"},
    {"monitors", "monitor_version", "TEXT"},
    {"monitors", "quenvor_version", "TEXT"},
    {"monitors", "capabilities_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"monitors", "last_error_code", "TEXT"},
    {"monitors", "last_error_message", "TEXT"},
    {"monitors", "consecutive_failures", "INTEGER NOT NULL DEFAULT 0"},
    {"monitors", "created_at", "TEXT"},
    {"monitors", "updated_at", "TEXT"},
    {"monitors", "node_id", "TEXT"},
    {"customers", "status", "TEXT NOT NULL DEFAULT 'active'"},
    {"customers", "archived_at", "TEXT"},
    {"customers", "notes", "TEXT"},
    {"customers", "updated_at", "TEXT"},
    {"customers", "email", "TEXT"},
    {"customers", "phone", "TEXT"},
    {"customers", "company", "TEXT"},
    {"sites", "install_kind", "TEXT"},
    {"sites", "archived_at", "TEXT"},
    {"sites", "lifecycle_status", "TEXT NOT NULL DEFAULT 'active'"},
    {"sites", "timezone", "TEXT NOT NULL DEFAULT 'Europe/Prague'"},
    {"sites", "notes", "TEXT"},
    {"sites", "max_export_limit_w", "REAL NOT NULL DEFAULT 0"},
    {"sites", "updated_at", "TEXT"},
    {"sites", "notification_email", "TEXT"},
    {"sites", "managed_installation_id", "TEXT"},
}};

constexpr std::array<ColumnAdd, 13> kColumnsSecond = {{
    {"devices", "device_type", "TEXT"},
    {"devices", "archived_at", "TEXT"},
    {"devices", "vendor", "TEXT"},
    {"devices", "role", "TEXT"},
    {"devices", "updated_at", "TEXT"},
    {"monitors", "archived_at", "TEXT"},
    {"oauth_states", "expires_at", "TEXT"},
    {"oauth_states", "redirect_after_login", "TEXT"},
    {"users", "display_name", "TEXT"},
    {"users", "active", "INTEGER NOT NULL DEFAULT 1"},
    {"users", "tenant_customer_id", "INTEGER"},
    {"users", "updated_at", "TEXT"},
    {"users", "last_login_at", "TEXT"},
}};

constexpr std::array<ColumnAdd, 19> kColumnsThird = {{
    {"alerts", "site_id", "INTEGER"},
    {"alerts", "severity", "TEXT NOT NULL DEFAULT 'warning'"},
    {"alerts", "dedupe_key", "TEXT"},
    {"alerts", "title", "TEXT NOT NULL DEFAULT ''"},
    {"alerts", "retry_count", "INTEGER NOT NULL DEFAULT 0"},
    {"alerts", "next_attempt_at", "TEXT"},
    {"alerts", "sent_at", "TEXT"},
    {"alerts", "last_error", "TEXT"},
    {"alerts", "mattermost_status", "TEXT"},
    {"alerts", "mattermost_retry_count", "INTEGER"},
    {"alerts", "mattermost_next_attempt_at", "TEXT"},
    {"alerts", "mattermost_sent_at", "TEXT"},
    {"alerts", "mattermost_last_error", "TEXT"},
    {"alerts", "email_status", "TEXT"},
    {"alerts", "email_retry_count", "INTEGER"},
    {"alerts", "email_next_attempt_at", "TEXT"},
    {"alerts", "email_sent_at", "TEXT"},
    {"alerts", "email_last_error", "TEXT"},
    {"alerts", "updated_at", "TEXT"},
}};

// What merging new readings into a stored 5-minute row needs: the newest reading it holds and
// how many of its readings had each metric. Rows written before these columns existed (or by an
// older gateway) leave them NULL and are recomputed from their readings instead. A daily row
// keeps, per metric, the sum and weight of its finite 5-minute contributions and how many were
// +inf and -inf, so that a changed 5-minute row moves it by the difference; rows from before
// these columns get them from their mean and sample count when they first change.
constexpr std::array<ColumnAdd, 31> kAggregateMergeColumns = {{
    {"telemetry_5m_aggregates", "last_reading_id", "INTEGER"},
    {"telemetry_5m_aggregates", "count_battery_soc_percent", "INTEGER"},
    {"telemetry_5m_aggregates", "count_export_limit_w", "INTEGER"},
    {"telemetry_5m_aggregates", "count_grid_power_w", "INTEGER"},
    {"telemetry_5m_aggregates", "count_export_control_margin_w", "INTEGER"},
    {"telemetry_5m_aggregates", "count_pv_power_w", "INTEGER"},
    {"telemetry_5m_aggregates", "count_house_load_w", "INTEGER"},
    {"telemetry_daily_aggregates", "sum_battery_soc_percent", "REAL"},
    {"telemetry_daily_aggregates", "weight_battery_soc_percent", "INTEGER"},
    {"telemetry_daily_aggregates", "pos_inf_battery_soc_percent", "INTEGER"},
    {"telemetry_daily_aggregates", "neg_inf_battery_soc_percent", "INTEGER"},
    {"telemetry_daily_aggregates", "sum_export_limit_w", "REAL"},
    {"telemetry_daily_aggregates", "weight_export_limit_w", "INTEGER"},
    {"telemetry_daily_aggregates", "pos_inf_export_limit_w", "INTEGER"},
    {"telemetry_daily_aggregates", "neg_inf_export_limit_w", "INTEGER"},
    {"telemetry_daily_aggregates", "sum_grid_power_w", "REAL"},
    {"telemetry_daily_aggregates", "weight_grid_power_w", "INTEGER"},
    {"telemetry_daily_aggregates", "pos_inf_grid_power_w", "INTEGER"},
    {"telemetry_daily_aggregates", "neg_inf_grid_power_w", "INTEGER"},
    {"telemetry_daily_aggregates", "sum_export_control_margin_w", "REAL"},
    {"telemetry_daily_aggregates", "weight_export_control_margin_w", "INTEGER"},
    {"telemetry_daily_aggregates", "pos_inf_export_control_margin_w", "INTEGER"},
    {"telemetry_daily_aggregates", "neg_inf_export_control_margin_w", "INTEGER"},
    {"telemetry_daily_aggregates", "sum_pv_power_w", "REAL"},
    {"telemetry_daily_aggregates", "weight_pv_power_w", "INTEGER"},
    {"telemetry_daily_aggregates", "pos_inf_pv_power_w", "INTEGER"},
    {"telemetry_daily_aggregates", "neg_inf_pv_power_w", "INTEGER"},
    {"telemetry_daily_aggregates", "sum_house_load_w", "REAL"},
    {"telemetry_daily_aggregates", "weight_house_load_w", "INTEGER"},
    {"telemetry_daily_aggregates", "pos_inf_house_load_w", "INTEGER"},
    {"telemetry_daily_aggregates", "neg_inf_house_load_w", "INTEGER"},
}};

// Adds the columns of `list` that are missing. No column of a list depends on another of it, so
// all are checked against one reading of the catalogue.
template <std::size_t N>
DbResult<void> ensure_columns(SchemaSession& s, const std::array<ColumnAdd, N>& list) {
  std::string added;
  for (const ColumnAdd& c : list) {
    auto exists = s.has_column(c.table, c.column);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) {
      added += "ALTER TABLE " + std::string(c.table) + " ADD COLUMN " + c.column + " " + c.definition + ";\n";
    }
  }
  if (!added.empty()) s.queue(added, Touches::kTables);
  return {};
}

constexpr std::string_view kManagedIdIndexes =
    "CREATE UNIQUE INDEX IF NOT EXISTS sites_managed_installation_unique_idx ON sites(managed_installation_id) "
    "WHERE managed_installation_id IS NOT NULL;\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS monitors_node_unique_idx ON monitors(node_id) WHERE node_id IS NOT NULL;";

struct Assignment {
  const char* column;
  const char* value;  // reads the row as it was before the statement
  // A condition without the clock or other tables that holds on every row this assignment
  // changes; none: the exact test, `column IS NOT value`.
  const char* scope = nullptr;
};

// One UPDATE that sets every column to its value, only on the rows where one of them would
// change (`due`): run at every start, it leaves a current table untouched.
struct Normalization {
  std::string set;    // "col = value, ..."
  std::string due;    // the exact test of a row this changes
  std::string scope;  // a test every such row passes, fit for a partial index
};

Normalization normalization(std::initializer_list<Assignment> assignments) {
  Normalization out;
  for (const Assignment& a : assignments) {
    const std::string exact = std::string(a.column) + " IS NOT " + a.value;
    if (!out.set.empty()) {
      out.set += ", ";
      out.due += " OR ";
      out.scope += " OR ";
    }
    out.set += std::string(a.column) + " = " + a.value;
    out.due += exact;
    if (a.scope != nullptr) {
      // Appended piecewise: g++ 12 takes `"(" + std::string(...)` for an overlapping copy.
      out.scope += '(';
      out.scope += a.scope;
      out.scope += ')';
    } else {
      out.scope += exact;
    }
  }
  return out;
}

constexpr const char* kBlankCreatedAt = "created_at IS NULL OR NULLIF(TRIM(created_at), '') IS NOT created_at";

// The chat channel takes the summary's values only on rows from before the channel columns,
// which have no chat status of their own; a current row's channel stays as its delivery left it.
#define CHAT_PREDATES "NULLIF(TRIM(mattermost_status), '') IS NULL"

const Normalization kAlertsNormalize = normalization({
    {"site_id", "COALESCE(site_id, (SELECT m.site_id FROM monitors m WHERE m.id = alerts.monitor_id))",
     "site_id IS NULL"},
    {"alert_type", "COALESCE(NULLIF(TRIM(alert_type), ''), 'monitor_offline')"},
    {"severity", "COALESCE(NULLIF(TRIM(severity), ''), 'warning')"},
    {"title", "COALESCE(NULLIF(TRIM(title), ''), NULLIF(TRIM(message), ''), 'Monitor alert')"},
    {"message", "COALESCE(NULLIF(TRIM(message), ''), 'Monitor alert')"},
    {"status", "COALESCE(NULLIF(TRIM(status), ''), 'pending')"},
    {"retry_count", "COALESCE(retry_count, 0)"},
    {"dedupe_key",
     "COALESCE(NULLIF(TRIM(dedupe_key), ''), COALESCE(alert_type, 'monitor_offline') || ':monitor:' || monitor_id)"},
    {"mattermost_status", "COALESCE(NULLIF(TRIM(mattermost_status), ''), NULLIF(TRIM(status), ''), 'pending')"},
    {"mattermost_retry_count", "COALESCE(mattermost_retry_count, retry_count, 0)"},
    {"mattermost_next_attempt_at",
     "CASE WHEN " CHAT_PREDATES
     " THEN COALESCE(mattermost_next_attempt_at, next_attempt_at) ELSE mattermost_next_attempt_at END"},
    {"mattermost_sent_at",
     "CASE WHEN " CHAT_PREDATES " THEN COALESCE(mattermost_sent_at, sent_at) ELSE mattermost_sent_at END"},
    {"mattermost_last_error",
     "CASE WHEN " CHAT_PREDATES " THEN COALESCE(mattermost_last_error, last_error) ELSE mattermost_last_error END"},
    {"email_status", "COALESCE(NULLIF(TRIM(email_status), ''), 'suppressed')"},
    {"email_retry_count", "COALESCE(email_retry_count, 0)"},
    {"updated_at", "COALESCE(updated_at, created_at, " NOW ")", "updated_at IS NULL"},
    {"created_at", "COALESCE(created_at, " NOW ")", "created_at IS NULL"},
});

#undef CHAT_PREDATES

constexpr std::string_view kAlertsChannelIndexes =
    "CREATE INDEX IF NOT EXISTS alerts_mattermost_status_next_attempt_idx "
    "ON alerts(mattermost_status, mattermost_next_attempt_at);\n"
    "CREATE INDEX IF NOT EXISTS alerts_email_status_next_attempt_idx ON alerts(email_status, email_next_attempt_at);";

const Normalization kSitesNormalize = normalization({
    {"install_kind", "COALESCE(NULLIF(TRIM(install_kind), ''), 'new')"},
    {"lifecycle_status", "COALESCE(NULLIF(TRIM(lifecycle_status), ''), 'active')"},
    {"timezone", "COALESCE(NULLIF(TRIM(timezone), ''), 'Europe/Prague')"},
    {"updated_at", "COALESCE(updated_at, created_at, " NOW ")", "updated_at IS NULL"},
});

const Normalization kDevicesNormalize = normalization({
    {"device_type", "COALESCE(NULLIF(TRIM(device_type), ''), 'other')"},
    {"updated_at", "COALESCE(updated_at, created_at, " NOW ")", "updated_at IS NULL"},
});

const Normalization kMonitorsNormalizeFirst = normalization({
    {"name", "COALESCE(NULLIF(TRIM(name), ''), 'Primary monitor')"},
    {"enabled", "COALESCE(enabled, 1)"},
    {"status", "COALESCE(NULLIF(TRIM(status), ''), 'unknown')"},
    {"key_rotated_at", "COALESCE(key_rotated_at, " NOW ")", "key_rotated_at IS NULL"},
    {"monitor_version", "NULLIF(TRIM(monitor_version), '')"},
    {"capabilities_json", "COALESCE(NULLIF(TRIM(capabilities_json), ''), '[]')"},
    {"created_at", "COALESCE(NULLIF(TRIM(created_at), ''), " NOW ")", kBlankCreatedAt},
    {"updated_at", "COALESCE(updated_at, created_at, " NOW ")", "updated_at IS NULL"},
});

const Normalization kMonitorsDefaults = normalization({
    {"capabilities_json", "COALESCE(capabilities_json, '[]')"},
    {"consecutive_failures", "COALESCE(consecutive_failures, 0)"},
});

const Normalization kMonitorsNormalizeSecond = normalization({
    {"updated_at", "COALESCE(updated_at, created_at, " NOW ")", "updated_at IS NULL"},
    {"capabilities_json", "COALESCE(NULLIF(TRIM(capabilities_json), ''), '[]')"},
    {"status", "COALESCE(NULLIF(TRIM(status), ''), 'unknown')"},
    {"created_at", "COALESCE(NULLIF(TRIM(created_at), ''), " NOW ")", kBlankCreatedAt},
});

const Normalization kSitesFromLegacyType = normalization({{"install_kind", "COALESCE(install_kind, type, 'new')"}});
const Normalization kDevicesFromLegacyType = normalization({{"device_type", "COALESCE(device_type, type, 'other')"}});

// The rows of one table that an upgrade step may still change, held by a partial index: a start
// on a current fleet finds none of them without reading the table. Statements repeat the index's
// condition word for word, so that the database uses the index for them.
struct DueRows {
  std::string table;
  std::string index;
  std::string scope;

  std::string create() const {
    return "CREATE INDEX IF NOT EXISTS " + index + " ON " + table + "(id) WHERE " + scope + ";";
  }
  std::string update(const Normalization& n) const {
    return "UPDATE " + table + " SET " + n.set + " WHERE " + scope + " AND (" + n.due + ")";
  }
  // The ids of the rows that also meet `condition`, after a first column holding `tag`.
  std::string select_ids(std::string_view tag, std::string_view condition) const {
    return "SELECT " + std::string(tag) + ", id FROM " + table + " WHERE " + scope + " AND " + std::string(condition);
  }
};

const DueRows kSitesDue{"sites", "sites_upgrade_due_idx",
                        "(managed_installation_id IS NULL OR " + kSitesNormalize.scope + ")"};
const DueRows kDevicesDue{"devices", "devices_upgrade_due_idx", "(" + kDevicesNormalize.scope + ")"};
const DueRows kMonitorsDue{"monitors", "monitors_upgrade_due_idx",
                           "(node_id IS NULL OR " + kMonitorsNormalizeFirst.scope + " OR " + kMonitorsDefaults.scope +
                               " OR " + kMonitorsNormalizeSecond.scope + ")"};
const DueRows kAlertsDue{"alerts", "alerts_upgrade_due_idx", "(" + kAlertsNormalize.scope + ")"};

// A whole-table form, for the steps that run only on layouts with a legacy column.
std::string update_all(std::string_view table, const Normalization& n) {
  return "UPDATE " + std::string(table) + " SET " + n.set + " WHERE " + n.due;
}

struct LegacyMonitorColumn {
  const char* column;
  const char* first_pass;
  const char* second_pass;
};

constexpr LegacyMonitorColumn kLastSeen{
    "last_seen", "UPDATE monitors SET last_seen_at = COALESCE(last_seen_at, last_seen)",
    "UPDATE monitors SET last_seen_at = last_seen WHERE last_seen_at IS NULL AND last_seen IS NOT NULL"};
constexpr LegacyMonitorColumn kVersion{
    "version", "UPDATE monitors SET monitor_version = COALESCE(monitor_version, version)",
    "UPDATE monitors SET monitor_version = version WHERE monitor_version IS NULL AND version IS NOT NULL"};
constexpr LegacyMonitorColumn kApiCapabilities{
    "api_capabilities",
    "UPDATE monitors SET capabilities_json = CASE WHEN capabilities_json IS NULL OR capabilities_json = '[]' "
    "THEN COALESCE(NULLIF(TRIM(api_capabilities), ''), '[]') ELSE capabilities_json END",
    "UPDATE monitors SET capabilities_json = CASE WHEN NULLIF(TRIM(api_capabilities), '') IS NOT NULL AND "
    "(capabilities_json IS NULL OR TRIM(capabilities_json) = '' OR capabilities_json = '[]') THEN api_capabilities "
    "ELSE COALESCE(NULLIF(TRIM(capabilities_json), ''), '[]') END"};
constexpr LegacyMonitorColumn kConsecutiveMissed{
    "consecutive_missed",
    "UPDATE monitors SET consecutive_failures = CASE WHEN consecutive_failures = 0 "
    "THEN COALESCE(consecutive_missed, 0) "
    "ELSE consecutive_failures END",
    "UPDATE monitors SET consecutive_failures = consecutive_missed WHERE COALESCE(consecutive_failures, 0) = 0 "
    "AND COALESCE(consecutive_missed, 0) != 0"};

constexpr const char* kLegacyMonitorColumns[] = {"version", "last_seen", "api_capabilities", "consecutive_missed"};

DbResult<bool> legacy_monitor_columns_exist(SchemaSession& s) {
  for (const char* legacy : kLegacyMonitorColumns) {
    auto e = s.has_column("monitors", legacy);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) return true;
  }
  return false;
}

DbResult<void> legacy_pass(SchemaSession& s, std::initializer_list<const LegacyMonitorColumn*> order, bool first) {
  for (const LegacyMonitorColumn* c : order) {
    auto exists = s.has_column("monitors", c->column);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) s.queue(first ? c->first_pass : c->second_pass, Touches::kRows);
  }
  return {};
}

// The index batch. Three of its indexes replace any index of their name that an older layout had
// on another column; one that already is as created here stays, so no start sorts a whole table
// again.
struct ReplacedIndex {
  const char* name;
  const char* create;
};

constexpr ReplacedIndex kSitesInstallKindIdx{"sites_install_kind_idx",
                                             "CREATE INDEX sites_install_kind_idx ON sites(install_kind)"};
constexpr ReplacedIndex kDevicesTypeIdx{"devices_type_idx", "CREATE INDEX devices_type_idx ON devices(device_type)"};
constexpr ReplacedIndex kMonitorsLastSeenIdx{"monitors_last_seen_idx",
                                             "CREATE INDEX monitors_last_seen_idx ON monitors(last_seen_at)"};

DbResult<void> append_replaced_index(SchemaSession& s, std::string& batch, const ReplacedIndex& index) {
  auto stored = s.index_sql(index.name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored == std::optional<std::string>(index.create)) return {};
  batch += "DROP INDEX IF EXISTS " + std::string(index.name) + ";\n" + index.create + ";\n";
  return {};
}

DbResult<void> run_index_batch(SchemaSession& s) {
  std::string batch =
      "CREATE UNIQUE INDEX IF NOT EXISTS customers_email_unique ON customers(LOWER(email)) "
      "WHERE email IS NOT NULL AND archived_at IS NULL;\n"
      "CREATE INDEX IF NOT EXISTS customers_status_idx ON customers(status);\n"
      "CREATE INDEX IF NOT EXISTS sites_customer_idx ON sites(customer_id);\n"
      "CREATE INDEX IF NOT EXISTS sites_lifecycle_status_idx ON sites(lifecycle_status);\n";
  if (auto r = append_replaced_index(s, batch, kSitesInstallKindIdx); !r) return r;
  batch += "CREATE INDEX IF NOT EXISTS devices_site_idx ON devices(site_id);\n";
  if (auto r = append_replaced_index(s, batch, kDevicesTypeIdx); !r) return r;
  batch +=
      "CREATE UNIQUE INDEX IF NOT EXISTS devices_site_serial_unique ON devices(site_id, LOWER(serial)) "
      "WHERE serial IS NOT NULL AND archived_at IS NULL;\n"
      "CREATE INDEX IF NOT EXISTS monitors_site_idx ON monitors(site_id);\n"
      "CREATE INDEX IF NOT EXISTS monitors_status_idx ON monitors(status);\n";
  if (auto r = append_replaced_index(s, batch, kMonitorsLastSeenIdx); !r) return r;
  s.queue(batch, Touches::kIndexes);
  return {};
}

constexpr std::string_view kMonitorIndexes =
    "CREATE INDEX IF NOT EXISTS monitors_site_idx ON monitors(site_id);\n"
    "CREATE INDEX IF NOT EXISTS monitors_status_idx ON monitors(status);\n"
    "CREATE INDEX IF NOT EXISTS monitors_last_seen_idx ON monitors(last_seen_at);";

// What the list pages read besides their rows. Each total is counted from an index: the archived
// rows alone (all rows but these are the unarchived ones), or every column a list's filters test.
// A lifecycle, install kind or device type gives its rows in id order from its own index, and a
// monitor status its sites from the monitors of that status. Users are paged in e-mail order, the
// liveness of a site comes from its monitors' entries. Created after the steps that rebuild
// tables, which drop the indexes of the table they replace.
constexpr std::string_view kListIndexes =
    "CREATE INDEX IF NOT EXISTS customers_archived_idx ON customers(archived_at) WHERE archived_at IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS customers_list_idx ON customers(status, archived_at, phone);\n"
    "CREATE INDEX IF NOT EXISTS sites_archived_idx ON sites(archived_at) WHERE archived_at IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS sites_list_idx ON sites(customer_id, archived_at, lifecycle_status, install_kind, "
    "name);\n"
    "CREATE INDEX IF NOT EXISTS sites_lifecycle_list_idx ON sites(lifecycle_status, archived_at);\n"
    "CREATE INDEX IF NOT EXISTS sites_lifecycle_kind_list_idx ON sites(lifecycle_status, install_kind, archived_at);\n"
    "CREATE INDEX IF NOT EXISTS sites_kind_list_idx ON sites(install_kind, archived_at);\n"
    "CREATE INDEX IF NOT EXISTS devices_archived_idx ON devices(archived_at) WHERE archived_at IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS devices_list_idx ON devices(site_id, archived_at, device_type, name, model, vendor);\n"
    "CREATE INDEX IF NOT EXISTS devices_type_list_idx ON devices(device_type, archived_at);\n"
    "CREATE INDEX IF NOT EXISTS monitors_site_liveness_idx ON monitors(site_id, status, enabled, archived_at);\n"
    "CREATE INDEX IF NOT EXISTS monitors_liveness_idx ON monitors(status, enabled, archived_at, site_id);\n"
    "CREATE INDEX IF NOT EXISTS users_email_idx ON users(email);";

DbResult<void> normalize_users_schema(SchemaSession& s) {
  auto cols = s.columns("users");
  if (!cols) return std::unexpected(std::move(cols.error()));
  if (users_schema_matches_data_model(*cols)) return {};
  std::string batch =
      "PRAGMA foreign_keys=OFF;\nBEGIN IMMEDIATE;\nDROP TABLE IF EXISTS users__new;\nCREATE TABLE users__new";
  batch += schema_text::kUsersTable;
  batch +=
      ";\nINSERT INTO users__new (id, email, display_name, role, active, tenant_customer_id, created_at, "
      "updated_at, last_login_at)\n"
      "SELECT id, LOWER(TRIM(email)), display_name, "
      "CASE WHEN role IN ('admin', 'maintainer', 'viewer') THEN role ELSE 'viewer' END, "
      "CASE WHEN active IN (0, 1) THEN active ELSE 1 END, tenant_customer_id, "
      "COALESCE(NULLIF(TRIM(CAST(created_at AS TEXT)), ''), " NOW
      "), "
      "COALESCE(NULLIF(TRIM(updated_at), ''), NULLIF(TRIM(CAST(created_at AS TEXT)), ''), " NOW
      "), "
      "NULLIF(TRIM(last_login_at), '') FROM users;\n"
      "DROP TABLE users;\nALTER TABLE users__new RENAME TO users;\n"
      "CREATE UNIQUE INDEX users_email_lower_unique_idx ON users(LOWER(email));\n"
      "CREATE INDEX users_active_idx ON users(active);\n"
      "CREATE INDEX users_tenant_customer_idx ON users(tenant_customer_id);\n"
      "COMMIT;\nPRAGMA foreign_keys=ON;";
  s.queue(batch, Touches::kTables);
  return {};
}

DbResult<void> ensure_alerts_accept(SchemaSession& s, std::string_view word, std::string_view types) {
  auto stored = s.table_sql("alerts");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  if ((*stored)->find(word) != std::string::npos) return {};
  static constexpr std::string_view kCols =
      "id, monitor_id, site_id, alert_type, severity, dedupe_key, title, message, status, retry_count, "
      "next_attempt_at, sent_at, last_error, mattermost_status, mattermost_retry_count, "
      "mattermost_next_attempt_at, mattermost_sent_at, mattermost_last_error, email_status, email_retry_count, "
      "email_next_attempt_at, email_sent_at, email_last_error, created_at, updated_at";
  // Foreign keys are off while the rows move, as in the other rebuilds: a row that refers to a
  // monitor deleted while enforcement was off must not stop the upgrade.
  std::string batch =
      "PRAGMA foreign_keys=OFF;\nBEGIN;\nALTER TABLE alerts RENAME TO alerts_legacy;\nCREATE TABLE alerts";
  batch += schema_text::alerts_table(types);
  batch += ";\nINSERT INTO alerts (" + std::string(kCols) + ") SELECT " + std::string(kCols) + " FROM alerts_legacy;\n";
  batch +=
      "DROP TABLE alerts_legacy;\n"
      "CREATE INDEX alerts_status_next_attempt_idx ON alerts(status, next_attempt_at);\n"
      "CREATE INDEX alerts_site_created_idx ON alerts(site_id, created_at DESC, id DESC);\n"
      "CREATE INDEX alerts_monitor_created_idx ON alerts(monitor_id, created_at DESC, id DESC);\n"
      "CREATE INDEX alerts_dedupe_idx ON alerts(dedupe_key, created_at DESC, id DESC);\n"
      "CREATE INDEX alerts_mattermost_status_next_attempt_idx "
      "ON alerts(mattermost_status, mattermost_next_attempt_at);\n"
      "CREATE INDEX alerts_email_status_next_attempt_idx ON alerts(email_status, email_next_attempt_at);\n"
      "COMMIT;\nPRAGMA foreign_keys=ON;";
  s.queue(batch, Touches::kTables);
  return {};
}

DbResult<void> normalize_oauth_states_schema(SchemaSession& s) {
  auto cols = s.columns("oauth_states");
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto indexes = s.indexes("oauth_states");
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  bool has_index = false;
  for (const IndexInfo& i : *indexes) has_index = has_index || i.name == "oauth_states_expires_idx";
  if (has_index && oauth_states_schema_matches_data_model(*cols)) return {};
  bool has_state_hash = false;
  for (const auto& c : *cols) has_state_hash = has_state_hash || c.name == "state_hash";
  std::string batch = "BEGIN IMMEDIATE;\nDROP TABLE IF EXISTS oauth_states__new;\nCREATE TABLE oauth_states__new";
  batch += schema_text::kOauthStatesTable;
  batch += ";\n";
  if (!has_state_hash) {
    batch +=
        "INSERT INTO oauth_states__new (state, created_at, expires_at, consumed_at, redirect_after_login)\n"
        "SELECT state, COALESCE(NULLIF(TRIM(created_at), ''), " NOW "), COALESCE(NULLIF(TRIM(expires_at), ''), " NOW
        "), "
        "NULLIF(TRIM(consumed_at), ''), NULLIF(TRIM(redirect_after_login), '') FROM oauth_states "
        "WHERE NULLIF(TRIM(state), '') IS NOT NULL;\n";
  }
  batch +=
      "DROP TABLE oauth_states;\nALTER TABLE oauth_states__new RENAME TO oauth_states;\n"
      "CREATE INDEX oauth_states_expires_idx ON oauth_states(expires_at);\nCOMMIT;";
  s.queue(batch, Touches::kTables);
  return {};
}

bool is_exact_text(const std::optional<TableColumnInfo>& c) { return c && c->declared_type == "TEXT"; }

bool time_column_ok(const std::optional<TableColumnInfo>& c) {
  return is_exact_text(c) && c->not_null && c->default_value &&
         c->default_value->find("strftime(") != std::string::npos;
}

DbResult<void> rebuild_monitors_table(SchemaSession& s) {
  // Run now, not queued: foreign keys go back on even when the copy fails.
  auto now = s.now(Touches::kTables);
  if (!now) return std::unexpected(std::move(now.error()));
  Sql& sql = **now;
  if (auto r = sql.execute_batch("PRAGMA foreign_keys=OFF;"); !r) return r;
  std::string batch = "DROP TABLE IF EXISTS monitors__rebuilt;\nCREATE TABLE monitors__rebuilt";
  batch += schema_text::monitors_table();
  batch +=
      ";\nINSERT INTO monitors__rebuilt (id, site_id, name, api_key_hash, key_rotated_at, enabled, status, "
      "last_seen_at, last_heartbeat_id, monitor_version, quenvor_version, capabilities_json, last_error_code, "
      "last_error_message, consecutive_failures, created_at, updated_at, archived_at, node_id)\n"
      "SELECT id, site_id, COALESCE(NULLIF(TRIM(name), ''), 'Primary monitor'), api_key_hash, "
      "COALESCE(NULLIF(TRIM(key_rotated_at), ''), " NOW
      "), CASE WHEN enabled = 0 THEN 0 ELSE 1 END, "
      "CASE WHEN TRIM(status) IN ('online', 'stale', 'offline', 'unknown', 'disabled') THEN TRIM(status) "
      "ELSE 'unknown' END, "
      "last_seen_at, last_heartbeat_id, monitor_version, quenvor_version, "
      "COALESCE(NULLIF(TRIM(capabilities_json), ''), '[]'), NULLIF(TRIM(last_error_code), ''), "
      "NULLIF(TRIM(last_error_message), ''), COALESCE(consecutive_failures, 0), "
      "COALESCE(NULLIF(TRIM(created_at), ''), " NOW
      "), "
      "COALESCE(NULLIF(TRIM(updated_at), ''), NULLIF(TRIM(created_at), ''), " NOW
      "), "
      "NULLIF(TRIM(archived_at), ''), node_id FROM monitors;\n"
      "DROP TABLE monitors;\nALTER TABLE monitors__rebuilt RENAME TO monitors;\n"
      "CREATE UNIQUE INDEX monitors_id_site_unique_idx ON monitors(id, site_id);\n"
      "CREATE UNIQUE INDEX monitors_node_unique_idx ON monitors(node_id) WHERE node_id IS NOT NULL;";
  auto copied = sql.execute_batch(batch);
  auto restored = sql.execute_batch("PRAGMA foreign_keys=ON;");
  if (!copied) return copied;
  return restored;
}

DbResult<bool> monitors_table_needs_rebuild(SchemaSession& s) {
  auto legacy = legacy_monitor_columns_exist(s);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (*legacy) return true;
  auto info = [&](const char* col) { return s.column("monitors", col); };
  auto key = info("api_key_hash");
  if (!key) return std::unexpected(std::move(key.error()));
  if (!is_exact_text(*key) || !(*key)->not_null || (*key)->default_value) return true;
  for (const char* col : {"key_rotated_at"}) {
    auto c = info(col);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!time_column_ok(*c)) return true;
  }
  auto status = info("status");
  if (!status) return std::unexpected(std::move(status.error()));
  if (!is_exact_text(*status) || !(*status)->not_null ||
      (*status)->default_value != std::optional<std::string>("'unknown'")) {
    return true;
  }
  for (const char* col : {"created_at", "updated_at"}) {
    auto c = info(col);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!time_column_ok(*c)) return true;
  }
  auto archived = info("archived_at");
  if (!archived) return std::unexpected(std::move(archived.error()));
  if (!is_exact_text(*archived) || (*archived)->not_null || (*archived)->default_value) return true;

  auto fks = s.foreign_keys("monitors");
  if (!fks) return std::unexpected(std::move(fks.error()));
  bool cascade = false;
  for (const ForeignKeyInfo& fk : *fks) {
    cascade = cascade ||
              (fk.table == std::optional<std::string>("sites") && fk.from == std::optional<std::string>("site_id") &&
               fk.to == std::optional<std::string>("id") && fk.on_delete == std::optional<std::string>("CASCADE"));
  }
  if (!cascade) return true;

  auto indexes = s.indexes("monitors");
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  for (const IndexInfo& idx : *indexes) {
    if (!idx.unique) continue;
    if (idx.columns.size() == 1 && idx.columns[0] == std::optional<std::string>("api_key_hash")) return false;
  }
  return true;
}

#undef NOW

// Sites without a managed installation id (0) and monitors without a node id (1).
const std::string kIdentitiesDue = kSitesDue.select_ids("0", "managed_installation_id IS NULL") + " UNION ALL " +
                                   kMonitorsDue.select_ids("1", "node_id IS NULL");
constexpr const char* kAssignIdentity[] = {
    "UPDATE sites SET managed_installation_id = ?1 WHERE id = ?2 AND managed_installation_id IS NULL",
    "UPDATE monitors SET node_id = ?1 WHERE id = ?2 AND node_id IS NULL"};

// The keyed digests beside the encrypted values that must be unique among active rows
// (store/value_digests.hpp): their columns, and the indexes and triggers that keep them true,
// which every start then fills. The unique indexes on the lower-cased values themselves never
// refused anything (each write stores a cipher text of its own), so under their names they now
// compare the digests: the refusal they promised, for the cost of one index each.
constexpr std::array<ColumnAdd, 6> kValueDigestColumns = {{
    {"customers", "email_digest", "TEXT"},
    {"devices", "serial_digest", "TEXT"},
    {"customers", "email_digest_for", "TEXT"},
    {"customers", "email_digest_waiting", "TEXT"},
    {"devices", "serial_digest_for", "TEXT"},
    {"devices", "serial_digest_waiting", "TEXT"},
}};

constexpr ReplacedIndex kCustomersEmailUnique{"customers_email_unique",
                                              "CREATE UNIQUE INDEX customers_email_unique ON customers(email_digest) "
                                              "WHERE email_digest IS NOT NULL AND archived_at IS NULL"};
constexpr ReplacedIndex kDevicesSiteSerialUnique{
    "devices_site_serial_unique",
    "CREATE UNIQUE INDEX devices_site_serial_unique ON devices(site_id, serial_digest) "
    "WHERE serial_digest IS NOT NULL AND archived_at IS NULL"};

DbResult<void> ensure_value_digests(SchemaSession& s) {
  if (auto r = ensure_columns(s, kValueDigestColumns); !r) return r;
  std::string batch;
  if (auto r = append_replaced_index(s, batch, kCustomersEmailUnique); !r) return r;
  if (auto r = append_replaced_index(s, batch, kDevicesSiteSerialUnique); !r) return r;
  s.queue(batch + value_digest_schema(), Touches::kIndexes);
  return {};
}

}  // namespace

DbResult<bool> monitors_table_needs_rebuild(Sql& sql) {
  SchemaSession s(sql);
  return monitors_table_needs_rebuild(s);
}

DbResult<void> assign_managed_identities(Sql& sql) {
  auto rows = sql.query(kIdentitiesDue);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& r : *rows) {
    auto kind = r.integer(0);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto id = r.integer(1);
    if (!id) return std::unexpected(std::move(id.error()));
    auto done = sql.execute(kAssignIdentity[*kind == 0 ? 0 : 1], args(quenvor_base::uuid::new_v7(), *id));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

DbResult<void> backfill_managed_identities(Sql& sql) {
  // A current fleet has nothing to assign: one read, and no transaction.
  auto due = sql.query(kIdentitiesDue);
  if (!due) return std::unexpected(std::move(due.error()));
  if (due->empty()) return {};
  // A fleet stored by an older build gets all its ids at once: one commit, not one per row.
  if (auto r = sql.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  auto assigned = assign_managed_identities(sql);
  if (!assigned) {
    (void)sql.execute("ROLLBACK");
    return assigned;
  }
  if (auto r = sql.execute("COMMIT"); !r) {
    (void)sql.execute("ROLLBACK");
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

DbResult<void> apply_baseline_schema(Sql& sql) {
  SchemaSession s(sql);
  s.queue(schema_text::baseline(), Touches::kTables);           // 1
  if (auto r = ensure_columns(s, kColumnsFirst); !r) return r;  // 2
  s.queue(kManagedIdIndexes, Touches::kIndexes);                // 3
  s.queue(kSitesDue.create() + "\n" + kMonitorsDue.create(), Touches::kIndexes);
  auto backfill = s.now(Touches::kRows);  // 4
  if (!backfill) return std::unexpected(std::move(backfill.error()));
  if (auto r = backfill_managed_identities(**backfill); !r) return r;
  if (auto r = ensure_columns(s, kColumnsSecond); !r) return r;  // 5
  if (auto r = normalize_users_schema(s); !r) return r;          // 6
  if (auto r = ensure_columns(s, kColumnsThird); !r) return r;   // 7
  // The baseline's indexes on columns that the steps above may only just have added.
  s.queue(schema_text::kBaselineLateIndexes, Touches::kIndexes);
  s.queue(kAlertsDue.update(kAlertsNormalize), Touches::kRows);  // 8
  s.queue(kAlertsChannelIndexes, Touches::kIndexes);             // 9
  if (auto r = ensure_alerts_accept(s, "export_limit_exceeded",  // 10
                                    schema_text::kBaselineAlertTypes);
      !r) {
    return r;
  }
  if (auto r = ensure_alerts_accept(s, "export_power_violation",  // 11
                                    "'monitor_offline', 'monitor_recovered', 'monitor_error', 'export_limit_exceeded', "
                                    "'export_power_violation'");
      !r) {
    return r;
  }
  // After the rebuilds above, which drop the indexes of the table they replace.
  s.queue(kAlertsDue.create(), Touches::kIndexes);
  auto sites_type = s.has_column("sites", "type");  // 12
  if (!sites_type) return std::unexpected(std::move(sites_type.error()));
  if (*sites_type) s.queue(update_all("sites", kSitesFromLegacyType), Touches::kRows);
  s.queue(kSitesDue.update(kSitesNormalize), Touches::kRows);  // 13
  auto devices_type = s.has_column("devices", "type");         // 14
  if (!devices_type) return std::unexpected(std::move(devices_type.error()));
  if (*devices_type) s.queue(update_all("devices", kDevicesFromLegacyType), Touches::kRows);
  s.queue(kDevicesDue.create(), Touches::kIndexes);
  s.queue(kDevicesDue.update(kDevicesNormalize), Touches::kRows);         // 15
  s.queue(kMonitorsDue.update(kMonitorsNormalizeFirst), Touches::kRows);  // 16
  if (auto r = normalize_oauth_states_schema(s); !r) return r;            // 17
  if (auto r = legacy_pass(s, {&kLastSeen, &kVersion, &kApiCapabilities, &kConsecutiveMissed}, true); !r)
    return r;                                                       // 18
  s.queue(kMonitorsDue.update(kMonitorsDefaults), Touches::kRows);  // 19
  if (auto r = run_index_batch(s); !r) return r;                    // 20
  if (auto r = legacy_pass(s, {&kVersion, &kLastSeen, &kApiCapabilities, &kConsecutiveMissed}, false); !r)
    return r;                                                              // 21
  s.queue(kMonitorsDue.update(kMonitorsNormalizeSecond), Touches::kRows);  // 22
  auto rebuild = monitors_table_needs_rebuild(s);                          // 23
  if (!rebuild) return std::unexpected(std::move(rebuild.error()));
  if (*rebuild) {
    if (auto r = rebuild_monitors_table(s); !r) return r;
  }
  // After the index batch, on the catalogue the rebuild check has just read.
  if (auto r = ensure_value_digests(s); !r) return r;
  s.queue(std::string(kMonitorIndexes) + "\n" + kMonitorsDue.create(), Touches::kIndexes);  // 24
  s.queue(kListIndexes, Touches::kIndexes);
  // After the monitors' rebuild, which drops the triggers of the table it replaces.
  if (auto r = ensure_list_counts(s); !r) return r;
  if (auto r = ensure_columns(s, kAggregateMergeColumns); !r) return r;
  return s.flush();
}

}  // namespace quenvor_crm_gateway::store
