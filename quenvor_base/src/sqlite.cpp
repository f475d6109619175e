#include "quenvor_base/sqlite.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace quenvor_base::db {

bool transaction_open(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

Transaction::Transaction(SQLite::Database& db, TransactionMode mode) : db_(db) {
  db_.exec(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (committed_ || !transaction_open(db_)) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // Nothing more to undo.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  committed_ = true;
}

std::string_view column_type_name(int sqlite_type, TypeNameCase name_case) {
  const bool lower = name_case == TypeNameCase::Lower;
  switch (sqlite_type) {
    case SQLITE_INTEGER: return lower ? "integer" : "Integer";
    case SQLITE_FLOAT: return lower ? "real" : "Real";
    case SQLITE_TEXT: return lower ? "text" : "Text";
    case SQLITE_BLOB: return lower ? "blob" : "Blob";
    default: return lower ? "null" : "Null";
  }
}

}  // namespace quenvor_base::db
