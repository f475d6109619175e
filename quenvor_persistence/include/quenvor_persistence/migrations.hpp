// Opening, backing up and migrating the node database `chat.db`.
//
// The node's main service shares the file, so the schema the migration list produces is an
// external interface. Databases made before `schema_migrations` existed are recognised by their
// shape, and the migrations they already contain are recorded instead of run again.
//
// Functions that take a `SQLite::Database&` run on the connection thread (inside a closure given
// to `quenvor_base::db::Connection`); functions that take a `Connection&` submit their own closures
// and wait for them. All are stateless and thread-safe in that sense.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "quenvor_base/db.hpp"

namespace quenvor_persistence::migrations {

using quenvor_base::db::Connection;
using quenvor_base::db::DbError;
using quenvor_base::db::DbResult;

// One entry of the migration list: a three-digit version ("001") and its batch of statements.
struct Migration {
  std::string_view version;
  std::string_view sql;
};

// The 31 migrations, in the order they are applied.
std::span<const Migration> migration_list();

// Creates `data_dir` (with missing parents; a failure there surfaces as the open failure) and
// opens and migrates data_dir/chat.db. Returns the connection, or the error of init_db_at_path.
[[nodiscard]] DbResult<std::shared_ptr<Connection>> init_db(const std::filesystem::path& data_dir);

// What a caller may ask of init_db_at_path beyond the defaults.
struct OpenOptions {
  // Polled while the start-up statements run (the quick check, the backup copy, the
  // migrations), every 1000 SQLite steps and every 20 ms; once it returns true the running
  // statement stops and the open fails with SQLite's "interrupted". Called on the connection
  // thread and on a thread of the open's own; must be thread-safe.
  std::function<bool()> stop_requested;
};

// Opens the database at `path` (creating it); for an existing file runs SQLite's quick check,
// backs the file up when a migration is pending, and applies the pending migrations. Returns
// the connection, with foreign keys on. Fails with "failed to open SQLite database {path}",
// "SQLite database {path} is damaged" (code SQLITE_CORRUPT, the check's first findings as the
// message), a backup error, or "failed to migrate SQLite database {path}" around the error.
[[nodiscard]] DbResult<std::shared_ptr<Connection>> init_db_at_path(const std::filesystem::path& path,
                                                                    const OpenOptions& options = {});

// Runs "PRAGMA quick_check" on `db`. Returns success when it reports "ok"; otherwise an error
// with code SQLITE_CORRUPT whose message holds its first findings (at most five, each bounded),
// or the error of the check itself (a file that is not a database, an interruption).
[[nodiscard]] DbResult<void> quick_check(SQLite::Database& db);

// Returns the first version of the list that is not applied (from `schema_migrations`, or by
// legacy detection when that table is missing); nullopt when all are applied. Fails only when
// `schema_migrations` exists but cannot be read.
[[nodiscard]] DbResult<std::optional<std::string>> first_pending_migration(SQLite::Database& db);

// Copies the database at `path` to "{name}.pre-{version}.bak" beside it (full WAL checkpoint,
// then VACUUM INTO a temporary file renamed into place) with the database file's permission bits,
// then prunes old backups; a copy that fails (a full disk, an interruption) deletes its
// temporary file. Returns success, also when there is no file to copy, or an error
// "failed to back up {path} to {backup}", "failed to replace backup {backup}",
// "failed to promote backup {tmp} to {backup}" or a pruning error.
[[nodiscard]] DbResult<void> backup_database(Connection& conn, const std::filesystem::path& path,
                                             std::string_view version);

// Deletes the temporary copies a backup of `path` leaves when it is interrupted
// ("{name}.pre-{version}.bak.tmp-..."). Call it only while no backup of this database runs
// (the worker holds its single-instance lock). Returns the number deleted, or
// "database path must include a UTF-8 file name", "failed to list backup directory {dir}" or
// "failed to delete temporary backup {file}".
[[nodiscard]] DbResult<std::size_t> remove_backup_temporaries(const std::filesystem::path& path);

// Keeps the three backups of `path` whose names sort last and deletes the others. Returns
// success, or "database path must have a parent", "database path must include a UTF-8 file
// name", "failed to list backup directory {dir}" or "failed to prune old backup {file}".
[[nodiscard]] DbResult<void> prune_old_backups(const std::filesystem::path& path);

// Creates `schema_migrations`, records legacy versions into an empty one, applies every
// pending migration in one transaction each and switches foreign keys on. Returns success, or
// the error of the step that failed; migrations before it stay applied and recorded.
[[nodiscard]] DbResult<void> run_migrations(SQLite::Database& db);

// Returns every version recorded in `schema_migrations`, or the database error.
[[nodiscard]] DbResult<std::set<std::string>> applied_versions(SQLite::Database& db);

// Returns the versions a database without bookkeeping already contains, judged by the older
// `schema_version` table and by which tables and columns exist. Never fails.
std::set<std::string> legacy_applied_versions(SQLite::Database& db);

// True when a table of that name exists; false when not or on any error.
bool table_exists(SQLite::Database& db, std::string_view table);

// True when `table` has a column named exactly `column`. Names other than ASCII letters, digits
// and underscores give false without touching the database; so does any error.
bool has_column(SQLite::Database& db, std::string_view table, std::string_view column);

// True when the stored creation text of `table` contains `needle` (case-sensitive); false when
// there is no such table, its text is NULL, or on any error.
bool table_sql_contains(SQLite::Database& db, std::string_view table, std::string_view needle);

// Returns a migration's sql without its own transaction and foreign-key statement lines, which
// the runner replaces with its own.
std::string migration_body(std::string_view sql);

// True when the migration must run with foreign keys off (its sql names PRAGMA FOREIGN_KEYS).
bool migration_disables_foreign_keys(std::string_view sql);

}  // namespace quenvor_persistence::migrations
