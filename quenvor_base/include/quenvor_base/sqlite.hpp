// Helpers for code that runs on a connection's thread (inside a database closure): one way of
// running a transaction, and the names of SQLite's column types for error texts.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

namespace SQLite {
class Database;
}

namespace quenvor_base::db {

// How a transaction takes its locks. `Deferred` ("BEGIN DEFERRED") takes them as statements
// need them; `Immediate` ("BEGIN IMMEDIATE") takes the write lock at once, so that a writer
// waits (busy timeout) at the start rather than failing half-way on a lock upgrade.
enum class TransactionMode { Deferred, Immediate };

// True when `db` has a transaction open (it is not in autocommit mode).
[[nodiscard]] bool transaction_open(SQLite::Database& db);

// A transaction on `db`, rolled back unless committed. Not thread-safe: it lives on the
// connection's thread, inside one closure.
class Transaction {
 public:
  // Starts the transaction; throws SQLite::Exception when BEGIN fails.
  explicit Transaction(SQLite::Database& db, TransactionMode mode = TransactionMode::Deferred);
  // Rolls back when not committed and still open (also after a failed COMMIT); a failed
  // rollback is ignored, the failure that got here is the one worth reporting.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; throws SQLite::Exception when COMMIT fails (the destructor then rolls back).
  void commit();

 private:
  SQLite::Database& db_;
  bool committed_ = false;
};

// Runs `body()` (which returns a std::expected) inside a transaction: commits when it returns
// a value, rolls back when it returns an error or throws, or when COMMIT fails. Returns body's
// result; an exception from BEGIN, the body or COMMIT propagates after the rollback.
template <class F>
[[nodiscard]] std::invoke_result_t<F&> in_transaction(SQLite::Database& db, F&& body,
                                                      TransactionMode mode = TransactionMode::Deferred) {
  Transaction tx(db, mode);
  std::invoke_result_t<F&> result = body();
  if (result) tx.commit();
  return result;
}

// How a column-type name is written in an error text.
enum class TypeNameCase { Capitalized, Lower, Upper };

// The name of SQLite's column type `sqlite_type` (SQLITE_INTEGER, ...): "Integer", "Real",
// "Text", "Blob" or "Null" ("integer", ... with `Lower`; "INTEGER", ... with `Upper`, SQL's own
// spelling). An unknown code reads as "Null".
[[nodiscard]] std::string_view column_type_name(int sqlite_type, TypeNameCase name_case = TypeNameCase::Capitalized);

}  // namespace quenvor_base::db
