// The schema steps' view of the database (internal to the store): what they read of its
// catalogue, read whole in one query and kept until a statement may have changed it, and the
// statements they write, queued and sent as one batch before anything is read again. On the
// remote backend each statement outside a transaction is a round trip; this way a start on a
// current schema reads the catalogue a few times instead of once per column it checks.
//
// Not thread-safe: used on the database thread, outside any transaction, by the migration
// runner and the upgrades.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_crm_gateway/store/schema.hpp"

namespace quenvor_crm_gateway::store {

// One index of a table, as PRAGMA index_list and index_info report it.
struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::optional<std::string>> columns;  // in key order; none for an expression
};

// One column pair of a table's foreign key, as PRAGMA foreign_key_list reports it.
struct ForeignKeyInfo {
  std::optional<std::string> table, from, to, on_delete;
};

// The columns of a PRAGMA table_info row (or a row laid out like one from position `first` on:
// name, type, not-null, default, primary key).
[[nodiscard]] TableColumnInfo column_from_row(const Row& row, std::size_t first);

class SchemaSession {
 public:
  // What a queued statement may change of the catalogue: rows only, indexes, or tables (their
  // columns, definitions, keys and indexes).
  enum class Touches { kRows, kIndexes, kTables };

  explicit SchemaSession(Sql& sql) : sql_(sql) {}

  // Queues a text of statements without arguments; it runs before anything read next.
  void queue(std::string_view text, Touches touches);
  // Sends what is queued. Returns nothing or the first failure (statements before it stay
  // applied, those after it do not run).
  [[nodiscard]] DbResult<void> flush();
  // Sends what is queued and gives the connection for statements that must run now; they may
  // change what `touches` says. Returns the connection or the failure of the queued statements.
  [[nodiscard]] DbResult<Sql*> now(Touches touches);

  // The catalogue as it is after everything queued (sent first when it may have changed what is
  // asked). Each returns the answer or the failure of a statement sent or of the read.
  // A table's columns in their order; none for a table that does not exist.
  [[nodiscard]] DbResult<std::vector<TableColumnInfo>> columns(std::string_view table);
  [[nodiscard]] DbResult<std::optional<TableColumnInfo>> column(std::string_view table, std::string_view column);
  [[nodiscard]] DbResult<bool> has_column(std::string_view table, std::string_view column);
  // A table's definition (empty when the catalogue holds none), or none for no such table.
  [[nodiscard]] DbResult<std::optional<std::string>> table_sql(std::string_view table);
  // An index's definition, or none for no such index (or one without text, a key's own).
  [[nodiscard]] DbResult<std::optional<std::string>> index_sql(std::string_view index);
  [[nodiscard]] DbResult<std::vector<IndexInfo>> indexes(std::string_view table);
  // Whether a trigger of that name exists.
  [[nodiscard]] DbResult<bool> has_trigger(std::string_view trigger);
  [[nodiscard]] DbResult<std::vector<ForeignKeyInfo>> foreign_keys(std::string_view table);

 private:
  struct Table {
    std::optional<std::string> sql;
    std::vector<TableColumnInfo> columns;
    std::vector<IndexInfo> indexes;
    std::vector<ForeignKeyInfo> foreign_keys;
  };

  // The table's entry after reading the catalogue again when needed (null for no such table).
  DbResult<const Table*> table(std::string_view name, bool needs_indexes);
  DbResult<void> read();

  Sql& sql_;
  std::string queued_;
  // What the statements sent or queued since the last read may have changed.
  bool tables_stale_ = true;
  bool indexes_stale_ = true;
  std::map<std::string, Table, std::less<>> tables_;
  std::map<std::string, std::optional<std::string>, std::less<>> index_sql_;
  std::set<std::string, std::less<>> triggers_;
};

}  // namespace quenvor_crm_gateway::store
