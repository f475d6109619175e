// The fleet database's schema: the migration runner, the in-place upgrades of older layouts
// and the schema-inspection helpers they use.
//
// Everything here runs on the database thread, outside any transaction (through
// `Database::call_alone_sync`), before anything else uses the database. The runner and the
// upgrades read the catalogue whole, in one query, and send the statements between two reads
// as one batch; the column helpers below read one table each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

// The versioned migrations after the baseline, in order: (version, SQL batch).
using Migration = std::pair<std::string_view, std::string_view>;
[[nodiscard]] const std::vector<Migration>& versioned_migrations();

inline constexpr std::string_view kBaselineVersion = "001_baseline";

// Why the runner stopped. Plain value.
struct SchemaError {
  enum class Kind { kSql, kUnknownMigrations };
  Kind kind = Kind::kSql;
  DbError sql;                       // kSql
  std::vector<std::string> unknown;  // kUnknownMigrations, sorted by bytes
  // `Sql(...)` or `UnknownMigrations { unknown: ["003_future"] }`.
  [[nodiscard]] std::string debug() const;
};

// Sets the connection's pragmas (WAL, foreign keys, busy timeout 5000 ms), creates
// `schema_migrations`, refuses recorded versions it does not know, runs the baseline and the
// upgrades, and runs and records the missing versioned migrations. Returns nothing or the first
// failure (statements before it stay applied).
[[nodiscard]] std::expected<void, SchemaError> apply_schema_with(Sql& sql, const std::vector<Migration>& migrations);

// The baseline text and then every in-place upgrade step. Returns nothing or the first failure
// (statements before it stay applied).
[[nodiscard]] DbResult<void> apply_baseline_schema(Sql& sql);

// Fails with kUnknownMigrations when `applied` holds versions neither the baseline nor a
// migration of the list.
[[nodiscard]] std::expected<void, SchemaError> guard_against_unknown_migrations(
    const std::vector<std::string>& applied, const std::vector<Migration>& migrations);

// One column as PRAGMA table_info reports it.
struct TableColumnInfo {
  std::string name;
  std::string declared_type;
  bool not_null = false;
  std::optional<std::string> default_value;
  bool primary_key = false;
};

// Table and column names below go into the statement text: pass fixed names of the schema only.
[[nodiscard]] DbResult<std::vector<TableColumnInfo>> table_columns(Sql& sql, std::string_view table);
[[nodiscard]] DbResult<std::optional<TableColumnInfo>> column_info(Sql& sql, std::string_view table,
                                                                   std::string_view column);
[[nodiscard]] DbResult<bool> column_exists(Sql& sql, std::string_view table, std::string_view column);
[[nodiscard]] DbResult<void> ensure_column(Sql& sql, std::string_view table, std::string_view column,
                                           std::string_view definition);
[[nodiscard]] bool users_schema_matches_data_model(const std::vector<TableColumnInfo>& columns);
[[nodiscard]] bool oauth_states_schema_matches_data_model(const std::vector<TableColumnInfo>& columns);
[[nodiscard]] DbResult<bool> monitors_table_needs_rebuild(Sql& sql);
// Gives every site without a managed installation id and every monitor without a node id a
// new UUID version 7, in one transaction of its own (call it outside any), opened only when a
// first read finds such rows. Returns nothing, or the first failure, with nothing written.
[[nodiscard]] DbResult<void> backfill_managed_identities(Sql& sql);
// The same inside the caller's transaction. Returns nothing or the first failure (the caller
// rolls back).
[[nodiscard]] DbResult<void> assign_managed_identities(Sql& sql);

}  // namespace quenvor_crm_gateway::store
