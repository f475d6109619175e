/*
 * Checks the SQLite helpers against a real database file: how a transaction ends after success, an
 * error value, an exception or a failed commit, and when it takes the write lock. The fixture
 * gives a test its own file with an empty table, and row counts show what was kept. The last test
 * needs no database and checks the names of column types.
 */
#include "quenvor_base/sqlite.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <expected>
#include <stdexcept>
#include <string>

#include "quenvor_test_support.hpp"

namespace db = quenvor_base::db;

namespace {

class SqliteHelpers : public ::testing::Test {
 protected:
  SqliteHelpers() : conn_((dir_ / "t.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    conn_.exec("CREATE TABLE t (v INTEGER)");
  }
  // Counts on the same connection, so it would also see uncommitted rows; the transaction_open
  // checks rule that out after a rollback.
  int rows() { return conn_.execAndGet("SELECT count(*) FROM t").getInt(); }

  // Must stay declared before `conn_`: the path is needed to open the file, and the connection
  // closes before the directory is removed.
  quenvor_test::TempDir dir_;
  SQLite::Database conn_;
};

TEST_F(SqliteHelpers, InTransactionCommitsValuesAndRollsBackErrorsAndExceptions) {
  using Result = std::expected<int, std::string>;
  auto ok = db::in_transaction(conn_, [&]() -> Result {
    conn_.exec("INSERT INTO t VALUES (1)");
    return 1;
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(rows(), 1);

  // The insert itself succeeds; the returned error is what undoes it, so the count stays at 1.
  auto refused = db::in_transaction(conn_, [&]() -> Result {
    conn_.exec("INSERT INTO t VALUES (2)");
    return std::unexpected("no");
  });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(db::transaction_open(conn_));

  EXPECT_THROW((void)db::in_transaction(conn_,
                                        [&]() -> Result {
                                          conn_.exec("INSERT INTO t VALUES (3)");
                                          throw std::runtime_error("boom");
                                        }),
               std::runtime_error);
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(db::transaction_open(conn_));
}

TEST_F(SqliteHelpers, TransactionRollsBackAfterAFailedCommit) {
  conn_.exec("PRAGMA foreign_keys = ON");
  conn_.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  conn_.exec("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    db::Transaction tx(conn_);
    conn_.exec("INSERT INTO child VALUES (9)");  // checked at COMMIT
    // A COMMIT refused for a deferred foreign key leaves the transaction open in SQLite. The
    // destructor then rolls it back at the end of the block.
    EXPECT_THROW(tx.commit(), SQLite::Exception);
    EXPECT_TRUE(db::transaction_open(conn_));
  }
  EXPECT_FALSE(db::transaction_open(conn_));
  EXPECT_EQ(conn_.execAndGet("SELECT count(*) FROM child").getInt(), 0);
}

TEST_F(SqliteHelpers, ImmediateTakesTheWriteLockAtOnceDeferredDoesNot) {
  // The zero busy timeout makes a blocked write fail at once instead of waiting for the lock.
  SQLite::Database other((dir_ / "t.db").string(), SQLite::OPEN_READWRITE, 0);
  {
    // A deferred BEGIN takes no lock until the first statement that touches the database, so the
    // other connection can write.
    db::Transaction deferred(conn_, db::TransactionMode::Deferred);
    EXPECT_NO_THROW(other.exec("INSERT INTO t VALUES (1)"));
  }
  {
    db::Transaction immediate(conn_, db::TransactionMode::Immediate);
    try {
      other.exec("INSERT INTO t VALUES (2)");
      ADD_FAILURE() << "the other connection wrote during an immediate transaction";
    } catch (const SQLite::Exception& e) { EXPECT_EQ(e.getErrorCode(), SQLITE_BUSY); }
  }
  // Only the insert made during the deferred transaction was kept.
  EXPECT_EQ(rows(), 1);
}

TEST(ColumnTypeName, NamesEveryStorageClassInBothSpellings) {
  struct Case {
    int type;
    const char* capitalized;
    const char* lower;
  };
  for (const Case& c :
       {Case{SQLITE_INTEGER, "Integer", "integer"}, Case{SQLITE_FLOAT, "Real", "real"},
        Case{SQLITE_TEXT, "Text", "text"}, Case{SQLITE_BLOB, "Blob", "blob"}, Case{SQLITE_NULL, "Null", "null"}}) {
    EXPECT_EQ(db::column_type_name(c.type), c.capitalized);
    EXPECT_EQ(db::column_type_name(c.type, db::TypeNameCase::Lower), c.lower);
  }
}

}  // namespace
