/*
 * Ties a SQLite transaction to a scope: construction begins it, commit ends it, and destruction
 * without a commit rolls it back. SQLite itself is asked whether a transaction is still open. A
 * separate lookup turns column type codes into names.
 */
#include "quenvor_base/sqlite.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace quenvor_base::db {

bool transaction_open(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

Transaction::Transaction(SQLite::Database& db, TransactionMode mode) : db_(db) {
  db_.exec(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // SQLite can roll back by itself after some errors, such as a full disk, and a second ROLLBACK
  // would then fail.
  if (committed_ || !transaction_open(db_)) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // Nothing more to undo.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Set after COMMIT has succeeded: if exec throws, the flag stays false and the destructor still
  // rolls back.
  committed_ = true;
}

std::string_view column_type_name(int sqlite_type, TypeNameCase name_case) {
  // Capitalized, lower and upper case of each type.
  static constexpr std::string_view kNames[][3] = {{"Null", "null", "NULL"},
                                                   {"Integer", "integer", "INTEGER"},
                                                   {"Real", "real", "REAL"},
                                                   {"Text", "text", "TEXT"},
                                                   {"Blob", "blob", "BLOB"}};
  // SQLITE_NULL and unknown codes both stay on row 0.
  std::size_t type = 0;
  switch (sqlite_type) {
    case SQLITE_INTEGER: type = 1; break;
    case SQLITE_FLOAT: type = 2; break;
    case SQLITE_TEXT: type = 3; break;
    case SQLITE_BLOB: type = 4; break;
    default: break;
  }
  return kNames[type][static_cast<std::size_t>(name_case)];
}

}  // namespace quenvor_base::db
