/*
 * Batches schema statements and answers questions about the schema from a cached copy of the
 * catalogue, which saves round trips. Statements are queued together with what they touch, and
 * that marks the cached tables or indexes stale. A lookup that needs stale data first sends the
 * queue and then rereads the whole catalogue in one query; other lookups are served from memory
 * and leave the queue waiting. Work still queued after the last lookup therefore needs an explicit
 * flush.
 */
#include "schema_session.hpp"

#include <utility>

namespace quenvor_crm_gateway::store {

namespace {

// Every table's columns, indexes with their key columns and foreign keys, and the definitions
// of tables and indexes, in one read. Rows: kind, owner, order, order within, then the PRAGMA's
// own columns from position 4 on.
constexpr std::string_view kCatalogue =
    "SELECT 'column', m.name, p.cid, 0, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk "
    "FROM sqlite_master AS m, pragma_table_info(m.name) AS p WHERE m.type = 'table' "
    "UNION ALL SELECT 'object', m.name, 0, 0, m.type, m.sql, NULL, NULL, NULL "
    "FROM sqlite_master AS m WHERE m.type IN ('table', 'index', 'trigger') "
    "UNION ALL SELECT 'index', m.name, l.seq, i.seqno, l.name, l.\"unique\", i.name, NULL, NULL "
    "FROM sqlite_master AS m, pragma_index_list(m.name) AS l, pragma_index_info(l.name) AS i "
    "WHERE m.type = 'table' "
    "UNION ALL SELECT 'foreign', m.name, f.id, f.seq, f.\"table\", f.\"from\", f.\"to\", f.on_delete, NULL "
    "FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f WHERE m.type = 'table' "
    "ORDER BY 1, 2, 3, 4";

// Blank text counts as ended, so queue() adds no stray semicolon after it.
bool ends_statement(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos || text[last] == ';';
}

}  // namespace

TableColumnInfo column_from_row(const Row& row, std::size_t first) {
  TableColumnInfo c;
  c.name = row.try_text(first).value_or("");
  c.declared_type = row.try_text(first + 1).value_or("");
  c.not_null = row.try_integer(first + 2).value_or(0) != 0;
  c.default_value = row.try_text(first + 3);
  // SQLite numbers the key columns from 1, so in a two-column key the values 1 and 2 both mean
  // part of the key.
  c.primary_key = row.try_integer(first + 4).value_or(0) != 0;
  return c;
}

// Nothing runs yet, so an error in the text surfaces at a later flush. The flags are set now,
// which forces the next affected lookup to send the queue before it reads.
void SchemaSession::queue(std::string_view text, Touches touches) {
  queued_ += text;
  queued_ += ends_statement(text) ? "\n" : ";\n";
  if (touches == Touches::kTables) tables_stale_ = true;
  // kTables sets both flags, since changing a table can also change its indexes and triggers;
  // kRows sets neither.
  if (touches != Touches::kRows) indexes_stale_ = true;
}

DbResult<void> SchemaSession::flush() {
  if (queued_.empty()) return {};
  // The queue is emptied before the batch runs, so a failed batch is not sent again by the next
  // flush.
  const std::string text = std::exchange(queued_, std::string());
  return sql_.execute_batch(text);
}

// Gives direct access to the connection for statements that can't wait. The queue goes first to
// keep statements in order, and the flags are set in advance for what the caller is about to run.
DbResult<Sql*> SchemaSession::now(Touches touches) {
  if (auto sent = flush(); !sent) return std::unexpected(std::move(sent.error()));
  if (touches == Touches::kTables) tables_stale_ = true;
  if (touches != Touches::kRows) indexes_stale_ = true;
  return &sql_;
}

DbResult<void> SchemaSession::read() {
  // Without this the catalogue would miss the effect of the queued statements.
  if (auto sent = flush(); !sent) return sent;
  auto rows = sql_.query(kCatalogue);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Cleared only after the query succeeded, so a failed read leaves the old cache and its stale
  // flags as they were.
  tables_.clear();
  index_sql_.clear();
  triggers_.clear();
  // Rows of one index come together, ordered by its place in the list and then by key column.
  std::string last_table;
  std::optional<std::int64_t> last_index;
  for (const Row& row : *rows) {
    const std::string kind = row.try_text(0).value_or("");
    const std::string owner = row.try_text(1).value_or("");
    if (kind == "object") {
      if (row.try_text(4) == std::optional<std::string>("table")) {
        // Engages sql even when the text is null, because table() takes an empty optional to mean
        // that the table doesn't exist.
        tables_[owner].sql = row.try_text(5).value_or("");
      } else if (row.try_text(4) == std::optional<std::string>("trigger")) {
        triggers_.insert(owner);
      } else {
        // Indexes that SQLite creates itself for UNIQUE or PRIMARY KEY have no SQL, so they are
        // stored with nullopt.
        index_sql_[owner] = row.try_text(5);
      }
    } else if (kind == "column") {
      tables_[owner].columns.push_back(column_from_row(row, 4));
    } else if (kind == "index") {
      auto& list = tables_[owner].indexes;
      const auto seq = row.try_integer(2);
      // A new entry starts when the table or list position changes. Rows (0, a), (0, b), (1, c) of
      // one table become two indexes, with columns a, b and c. The empty check also guards the
      // back() call below.
      if (list.empty() || owner != last_table || seq != last_index) {
        list.push_back(IndexInfo{row.try_text(4).value_or(""), row.try_integer(5).value_or(0) == 1, {}});
      }
      // The name is null for an expression key, and keeping it preserves the column count and
      // order.
      list.back().columns.push_back(row.try_text(6));
      last_table = owner;
      last_index = seq;
    } else if (kind == "foreign") {
      tables_[owner].foreign_keys.push_back(
          ForeignKeyInfo{row.try_text(4), row.try_text(5), row.try_text(6), row.try_text(7)});
    }
  }
  tables_stale_ = false;
  indexes_stale_ = false;
  return {};
}

// The pointer leads into tables_ and is valid until the next read() clears it, which is why the
// public lookups return copies. A missing table gives nullptr, not an error. Without
// needs_indexes, a stale index list alone causes no reread.
DbResult<const SchemaSession::Table*> SchemaSession::table(std::string_view name, bool needs_indexes) {
  if (tables_stale_ || (needs_indexes && indexes_stale_)) {
    if (auto r = read(); !r) return std::unexpected(std::move(r.error()));
  }
  auto it = tables_.find(name);
  if (it == tables_.end() || !it->second.sql) return nullptr;
  return &it->second;
}

DbResult<std::vector<TableColumnInfo>> SchemaSession::columns(std::string_view name) {
  auto t = table(name, false);
  if (!t) return std::unexpected(std::move(t.error()));
  return *t ? (*t)->columns : std::vector<TableColumnInfo>{};
}

DbResult<std::optional<TableColumnInfo>> SchemaSession::column(std::string_view name, std::string_view column) {
  auto t = table(name, false);
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t) {
    for (const TableColumnInfo& c : (*t)->columns) {
      if (c.name == column) return std::optional(c);
    }
  }
  return std::optional<TableColumnInfo>{};
}

DbResult<bool> SchemaSession::has_column(std::string_view name, std::string_view column) {
  auto c = this->column(name, column);
  if (!c) return std::unexpected(std::move(c.error()));
  return c->has_value();
}

DbResult<std::optional<std::string>> SchemaSession::table_sql(std::string_view name) {
  auto t = table(name, false);
  if (!t) return std::unexpected(std::move(t.error()));
  return *t ? (*t)->sql : std::nullopt;
}

// Returns nullopt both for an unknown index and for an automatic one without SQL.
DbResult<std::optional<std::string>> SchemaSession::index_sql(std::string_view index) {
  if (tables_stale_ || indexes_stale_) {
    if (auto r = read(); !r) return std::unexpected(std::move(r.error()));
  }
  auto it = index_sql_.find(index);
  return it == index_sql_.end() ? std::nullopt : it->second;
}

DbResult<bool> SchemaSession::has_trigger(std::string_view trigger) {
  // Triggers come and go with the statements that touch indexes or tables.
  if (tables_stale_ || indexes_stale_) {
    if (auto r = read(); !r) return std::unexpected(std::move(r.error()));
  }
  return triggers_.contains(trigger);
}

// Unlike the other table lookups, this one asks for fresh indexes, so a queued CREATE INDEX is
// sent and seen.
DbResult<std::vector<IndexInfo>> SchemaSession::indexes(std::string_view name) {
  auto t = table(name, true);
  if (!t) return std::unexpected(std::move(t.error()));
  return *t ? (*t)->indexes : std::vector<IndexInfo>{};
}

DbResult<std::vector<ForeignKeyInfo>> SchemaSession::foreign_keys(std::string_view name) {
  auto t = table(name, false);
  if (!t) return std::unexpected(std::move(t.error()));
  return *t ? (*t)->foreign_keys : std::vector<ForeignKeyInfo>{};
}

}  // namespace quenvor_crm_gateway::store
