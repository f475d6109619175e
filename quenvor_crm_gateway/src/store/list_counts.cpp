#include "list_counts.hpp"

#include <vector>

#include "schema_session.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// The non-archived rows of `table` counted per value of its `keys` in the `counts` table: a row
// per value the rows have had, NULL kept as '' (no filter value is empty, so neither matches
// one). Each index holds the count, so a total of any filter is a search of a few entries.
struct Counted {
  std::string table;
  std::string counts;
  std::vector<std::string> keys;
  std::vector<std::string> indexes;  // each one's columns before the count

  // The count row of the table's row `row` (NEW or OLD) as a condition on the counts.
  std::string count_row(std::string_view row) const {
    std::string out;
    for (const std::string& k : keys) {
      out += (out.empty() ? "" : " AND ") + k + " = IFNULL(" + std::string(row) + "." + k + ", '')";
    }
    return out;
  }
  std::string key_values(std::string_view row) const {
    std::string out;
    for (const std::string& k : keys) out += (out.empty() ? "IFNULL(" : ", IFNULL(") + std::string(row) + k + ", '')";
    return out;
  }

  // Statements that count the row `row` once more (`by` "+ 1") or once less ("- 1") when `when`
  // holds; the count of its values is made on its first row.
  std::string move_count(std::string_view row, std::string_view by, std::string_view when) const {
    const std::string w(when);
    std::string out;
    if (by.starts_with('+')) {
      out += "INSERT INTO " + counts + " (" + joined(keys) + ", n) SELECT " + key_values(std::string(row) + ".") +
             ", 0 WHERE " + w + " AND NOT EXISTS (SELECT 1 FROM " + counts + " WHERE " + count_row(row) + "); ";
    }
    return out + "UPDATE " + counts + " SET n = n " + std::string(by) + " WHERE " + w + " AND " + count_row(row) + ";";
  }

  std::string create() const {
    std::string out = "CREATE TABLE IF NOT EXISTS " + counts + " (id INTEGER PRIMARY KEY";
    for (const std::string& k : keys) out += ", " + k + " TEXT NOT NULL";
    out += ", n INTEGER NOT NULL);\n";
    for (const std::string& columns : indexes) {
      const std::string first = columns.substr(0, columns.find(','));
      out += "CREATE INDEX IF NOT EXISTS " + counts + "_" + first + "_idx ON " + counts + "(" + columns + ", n);\n";
    }
    return out;
  }
  // Counts the rows anew.
  std::string recount() const {
    return "DELETE FROM " + counts + ";\nINSERT INTO " + counts + " (" + joined(keys) + ", n) SELECT " +
           key_values("") + ", COUNT(*) FROM " + table + " WHERE archived_at IS NULL GROUP BY " + joined(keys) + ";\n";
  }

  static std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
  }
};

const Counted kSiteCounts{"sites",
                          "site_list_counts",
                          {"lifecycle_status", "install_kind", "liveness"},
                          {"lifecycle_status, install_kind, liveness", "install_kind, liveness", "liveness"}};
const Counted kDeviceCounts{"devices", "device_list_counts", {"device_type"}, {"device_type"}};

// Sets the liveness of the site `id` from its monitors; a site whose liveness stays is not written.
std::string refresh_liveness(std::string_view id) {
  return "UPDATE sites SET liveness = (" + std::string(kSiteLivenessStatus) + ") WHERE id = " + std::string(id) +
         " AND liveness IS NOT (" + std::string(kSiteLivenessStatus) + ");";
}

struct Trigger {
  std::string name;
  std::string text;  // everything after the name
};

void add_count_triggers(std::vector<Trigger>& out, const std::string& prefix, const Counted& c) {
  const std::string live = "NEW.archived_at IS NULL";
  std::string changed;
  for (const std::string& k : c.keys) changed += (changed.empty() ? "" : " OR ") + ("OLD." + k + " IS NOT NEW." + k);
  out.push_back({prefix + "_counts_insert", "AFTER INSERT ON " + c.table + " WHEN " + live + " BEGIN " +
                                                c.move_count("NEW", "+ 1", "1") + " END"});
  out.push_back({prefix + "_counts_delete", "AFTER DELETE ON " + c.table + " WHEN OLD.archived_at IS NULL BEGIN " +
                                                c.move_count("OLD", "- 1", "1") + " END"});
  out.push_back({prefix + "_counts_update", "AFTER UPDATE OF " + Counted::joined(c.keys) + ", archived_at ON " +
                                                c.table + " WHEN (OLD.archived_at IS NULL) <> (" + live + ") OR (" +
                                                live + " AND (" + changed + ")) BEGIN " +
                                                c.move_count("OLD", "- 1", "OLD.archived_at IS NULL") + " " +
                                                c.move_count("NEW", "+ 1", live) + " END"});
}

// Only the columns that move a count fire a trigger: a heartbeat that keeps its monitor's status
// writes none of them.
const std::vector<Trigger>& triggers() {
  static const std::vector<Trigger> list = [] {
    std::vector<Trigger> out;
    add_count_triggers(out, "sites", kSiteCounts);
    add_count_triggers(out, "devices", kDeviceCounts);
    out.push_back({"monitors_liveness_insert",
                   "AFTER INSERT ON monitors WHEN NEW.enabled = 1 AND NEW.archived_at IS "
                   "NULL BEGIN " +
                       refresh_liveness("NEW.site_id") + " END"});
    out.push_back({"monitors_liveness_delete",
                   "AFTER DELETE ON monitors WHEN OLD.enabled = 1 AND OLD.archived_at IS "
                   "NULL BEGIN " +
                       refresh_liveness("OLD.site_id") + " END"});
    out.push_back({"monitors_liveness_update",
                   "AFTER UPDATE OF status, enabled, archived_at, site_id ON monitors WHEN OLD.status IS NOT "
                   "NEW.status OR OLD.enabled IS NOT NEW.enabled OR (OLD.archived_at IS NULL) <> (NEW.archived_at IS "
                   "NULL) OR OLD.site_id IS NOT NEW.site_id BEGIN " +
                       refresh_liveness("OLD.site_id") + " " + refresh_liveness("NEW.site_id") + " END"});
    return out;
  }();
  return list;
}

// Drops the triggers while every liveness and count is set from the rows, then makes them anew.
std::string rebuild(bool has_column) {
  std::string out = has_column ? "" : "ALTER TABLE sites ADD COLUMN liveness TEXT;\n";
  out += kSiteCounts.create() + kDeviceCounts.create();
  for (const Trigger& t : triggers()) out += "DROP TRIGGER IF EXISTS " + t.name + ";\n";
  out += "UPDATE sites SET liveness = (" + std::string(kSiteLivenessStatus) + ") WHERE liveness IS NOT (" +
         std::string(kSiteLivenessStatus) + ");\n";
  out += kSiteCounts.recount() + kDeviceCounts.recount();
  for (const Trigger& t : triggers()) out += "CREATE TRIGGER " + t.name + " " + t.text + ";\n";
  return out;
}

bool has_empty(std::initializer_list<const std::optional<std::string>*> values) {
  for (const auto* v : values) {
    if (*v && (*v)->empty()) return true;
  }
  return false;
}

}  // namespace

DbResult<void> ensure_list_counts(SchemaSession& s) {
  auto has_column = s.has_column("sites", "liveness");
  if (!has_column) return std::unexpected(std::move(has_column.error()));
  bool complete = *has_column;
  for (const Counted* c : {&kSiteCounts, &kDeviceCounts}) {
    auto table = s.table_sql(c->counts);
    if (!table) return std::unexpected(std::move(table.error()));
    complete = complete && table->has_value();
  }
  for (const Trigger& t : triggers()) {
    auto has = s.has_trigger(t.name);
    if (!has) return std::unexpected(std::move(has.error()));
    complete = complete && *has;
  }
  // Sent with the start's last statements; one transaction, as the other rebuilds are.
  if (!complete) s.queue("BEGIN IMMEDIATE;\n" + rebuild(*has_column) + "COMMIT;", SchemaSession::Touches::kTables);
  return {};
}

std::optional<std::string> counted_site_total(const SiteListQuery& q, bool pattern,
                                              std::optional<std::string_view> liveness) {
  if (q.customer_id || pattern || has_empty({&q.lifecycle_status, &q.install_kind})) return std::nullopt;
  std::string out = "SELECT COALESCE(SUM(c.n), 0) FROM site_list_counts c WHERE ?1 IS NULL AND ?4 IS NULL AND " +
                    when_set(q.lifecycle_status.has_value(), "c.lifecycle_status = ?2", "?2") + " AND " +
                    when_set(q.install_kind.has_value(), "c.install_kind = ?3", "?3");
  if (liveness) out += " AND c.liveness = '" + std::string(*liveness) + "'";
  return out;
}

std::optional<std::string> counted_device_total(const DeviceListQuery& q, bool pattern) {
  if (!q.device_type || q.site_id || q.customer_id || pattern || has_empty({&q.device_type})) return std::nullopt;
  return "SELECT COALESCE(SUM(c.n), 0) FROM device_list_counts c WHERE c.device_type = ?1 AND ?2 IS NULL AND ?3 IS "
         "NULL AND ?4 IS NULL";
}

}  // namespace quenvor_crm_gateway::store
