/*
 * Exercises a SQLite connection that runs submitted closures on a thread of its own. Work reaches
 * that thread by submit, which does not wait, by call_sync, which blocks for a DbResult, or by the
 * awaitable call used from coroutines. Failures inside a closure come back as error values, and
 * the tests also cover what happens to queued work when the last handle is dropped. Closures
 * capture test locals by reference, so each test has to wait for its closures before those locals
 * go out of scope.
 */
#include "quenvor_base/db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_base/db_async.hpp"
#include "quenvor_test_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quenvor_base::db::Connection;
using quenvor_base::db::DbError;
using quenvor_base::db::DbResult;

namespace {

// Gives each test its own temporary directory. Connections are locals of the test body, so they
// are released before the directory member is destroyed.
class DbTest : public ::testing::Test {
 protected:
  // A failed open is recorded without stopping the test and yields null, which is why callers
  // follow with ASSERT_TRUE before using the pointer.
  std::shared_ptr<Connection> open() {
    auto conn = Connection::open(dir_ / "test.db");
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
    return conn ? *conn : nullptr;
  }

  quenvor_test::TempDir dir_;
};

TEST_F(DbTest, ClosuresRunInSubmissionOrderOnOneThread) {
  auto conn = open();
  ASSERT_TRUE(conn);
  std::vector<int> seen;  // only touched on the connection thread until the final call_sync
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 200; ++i) {
    conn->submit([&, i](SQLite::Database&) {
      seen.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  // This call queues behind the 200 closures, so its return proves they have all run. That is also
  // what makes reading both vectors from the test thread free of a race.
  auto done = conn->call_sync([&](SQLite::Database&) { return seen.size(); });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(DbTest, BusyTimeoutIsFiveSeconds) {
  auto conn = open();
  ASSERT_TRUE(conn);
  // The busy timeout belongs to a single SQLite connection, so it has to be read through conn; a
  // second connection to the file would report its own value.
  auto timeout = conn->call_sync([](SQLite::Database& db) { return db.execAndGet("PRAGMA busy_timeout").getInt(); });
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(*timeout, 5000);
}

TEST_F(DbTest, ExceptionsAndOwnErrorsBecomeErrorValues) {
  auto conn = open();
  ASSERT_TRUE(conn);

  // A closure returning void still yields a result that can hold an error. SQLite failures keep
  // their SQLite code, while the plain runtime_error below is given code 0.
  auto sql_error = conn->call_sync([](SQLite::Database& db) { db.exec("SELECT * FROM missing"); });
  ASSERT_FALSE(sql_error.has_value());
  EXPECT_EQ(sql_error.error().message, "no such table: missing");
  EXPECT_EQ(sql_error.error().code, SQLITE_ERROR);

  auto thrown = conn->call_sync([](SQLite::Database&) -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "boom");
  EXPECT_EQ(thrown.error().code, 0);

  // A closure's own DbResult is passed through, not wrapped twice.
  auto own = conn->call_sync(
      [](SQLite::Database&) -> DbResult<int> { return std::unexpected(quenvor_base::db::make_error("refused")); });
  // Without flattening, the type here would be DbResult<DbResult<int>>, and has_value would be
  // true even though the closure refused.
  static_assert(std::is_same_v<decltype(own), DbResult<int>>);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message, "refused");

  // The connection keeps working after failures.
  auto ok = conn->call_sync([](SQLite::Database& db) { return db.execAndGet("SELECT 41 + 1").getInt(); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
}

TEST_F(DbTest, ErrorTextChainsContextsOutermostFirst) {
  DbError e = quenvor_base::db::make_error("database is locked");
  // Each with_context puts its text in front, so the last one applied is printed first. It returns
  // a new error, and e still prints only its own message afterwards.
  DbError wrapped = e.with_context("failed to migrate SQLite database /d/chat.db")
                        .with_context("Failed to initialize worker database schema");
  EXPECT_EQ(wrapped.to_string(),
            "Failed to initialize worker database schema: failed to migrate SQLite database "
            "/d/chat.db: database is locked");
  EXPECT_EQ(e.to_string(), "database is locked");
}

TEST_F(DbTest, OpenFailureIsReported) {
  // SQLite can create a missing database file but not the missing directories above it, so this
  // open has to fail.
  auto conn = Connection::open(dir_ / "no" / "such" / "dir" / "x.db");
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().code, 0);
  EXPECT_FALSE(conn.error().message.empty());
}

TEST_F(DbTest, CallSyncInsideAClosureRunsInline) {
  auto conn = open();
  ASSERT_TRUE(conn);
  auto outer = conn->call_sync([&](SQLite::Database&) {
    EXPECT_TRUE(conn->on_connection_thread());
    // Queueing this inner call would deadlock, because the thread that should run it is the one
    // waiting for it. The closure returns a DbResult itself, so outer holds the 7 directly.
    return conn->call_sync([](SQLite::Database& db) { return db.execAndGet("SELECT 7").getInt(); });
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, 7);
  EXPECT_FALSE(conn->on_connection_thread());
}

TEST_F(DbTest, DroppingTheLastHandleRunsQueuedClosuresFirst) {
  // A plain int is enough: it is written on the connection thread and read only after releasing
  // the handle has waited for the queue. It is declared outside the block so that it outlives
  // those closures.
  int ran = 0;
  {
    auto conn = open();
    ASSERT_TRUE(conn);
    (void)conn->call_sync([](SQLite::Database& db) { db.exec("CREATE TABLE t (x INTEGER)"); });
    for (int i = 0; i < 50; ++i) {
      conn->submit([&ran, i](SQLite::Database& db) {
        SQLite::Statement insert(db, "INSERT INTO t (x) VALUES (?1)");
        insert.bind(1, i);
        insert.exec();
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 50);
  // An independent connection sees only committed rows, so a count of 50 shows that the inserts
  // reached the database and not just that the closures ran.
  SQLite::Database check((dir_ / "test.db").string());
  EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM t").getInt(), 50);
}

TEST_F(DbTest, HandleDroppedOnTheConnectionThreadDoesNotDeadlock) {
  auto conn = open();
  ASSERT_TRUE(conn);
  std::promise<void> finished;
  // The raw pointer is taken first because conn is null once the closure has taken over the
  // handle.
  auto raw = conn.get();
  // The closure owns the last handle; it is released on the connection thread itself.
  raw->submit([keep = std::move(conn), &finished](SQLite::Database&) mutable {
    // Releasing the handle here makes the connection shut down from its own thread, where waiting
    // for that thread to end would hang. The promise is fulfilled only if reset returns.
    keep.reset();
    finished.set_value();
  });
  finished.get_future().wait();
}

TEST_F(DbTest, CoroutinesAwaitResultsInOrder) {
  auto conn = open();
  ASSERT_TRUE(conn);
  asio::io_context io;
  std::vector<std::string> log;
  std::thread::id io_thread;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        auto created = co_await quenvor_base::db::call(
            *conn, [](SQLite::Database& db) { db.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)"); });
        EXPECT_TRUE(created.has_value());
        for (int i = 0; i < 10; ++i) {
          // i is captured by value because the closure runs on another thread. A successful insert
          // returns 1 changed row, and value_or(-1) keeps a failure from looking like a row count.
          auto inserted = co_await quenvor_base::db::call(*conn, [i](SQLite::Database& db) {
            SQLite::Statement insert(db, "INSERT INTO kv (k, v) VALUES (?1, ?2)");
            insert.bind(1, "k" + std::to_string(i));
            insert.bind(2, i);
            return insert.exec();
          });
          EXPECT_EQ(inserted.value_or(-1), 1);
          // Resumed on the io_context's thread, not the connection's.
          EXPECT_EQ(std::this_thread::get_id(), io_thread);
        }
        // The ten rows hold 0 to 9, so the sum is 45.
        auto total = co_await quenvor_base::db::call(
            *conn, [](SQLite::Database& db) { return db.execAndGet("SELECT SUM(v) FROM kv").getInt(); });
        EXPECT_EQ(total.value_or(-1), 45);
        // The loop already inserted k0, so the primary key rejects this row. The error comes back
        // as a value, and the coroutine goes on to log "done" after the message.
        auto failed = co_await quenvor_base::db::call(
            *conn, [](SQLite::Database& db) { db.exec("INSERT INTO kv (k, v) VALUES ('k0', 0)"); });
        EXPECT_FALSE(failed.has_value());
        if (!failed) log.push_back(failed.error().message);
        log.push_back("done");
      },
      asio::detached);
  io.run();  // returns only once the coroutine finished: in-flight calls keep it busy

  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "UNIQUE constraint failed: kv.k");
  EXPECT_EQ(log[1], "done");
}

TEST_F(DbTest, NamedClosuresOwningMemoryAreAwaitedSafely) {
  auto conn = open();
  ASSERT_TRUE(conn);
  asio::io_context io;
  std::size_t total = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          // At 64 characters or more the key is normally too long for a string's internal buffer,
          // so the closure owns heap memory. A closure copied bitwise or destroyed twice on its
          // way to the connection thread would then corrupt or free that memory wrongly.
          std::string key(64 + i, 'k');
          auto job = [key](SQLite::Database&) { return key.size(); };
          auto r = co_await quenvor_base::db::call(*conn, std::move(job));
          total += r.value_or(0);
        }
      },
      asio::detached);
  io.run();
  // The key lengths run from 64 to 68, so the total is 64 * 5 plus 0 + 1 + 2 + 3 + 4, or 330.
  EXPECT_EQ(total, 64u * 5 + 10);
}

TEST_F(DbTest, ManyThreadsSubmitConcurrently) {
  auto conn = open();
  ASSERT_TRUE(conn);
  (void)conn->call_sync([](SQLite::Database& db) { db.exec("CREATE TABLE n (v INTEGER)"); });
  asio::thread_pool pool(4);
  // The coroutines resume on any of the four pool threads, so this counter must be atomic. The
  // inserts need no lock, since they run one at a time on the connection thread.
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await quenvor_base::db::call(*conn, [i](SQLite::Database& db) {
            SQLite::Statement insert(db, "INSERT INTO n (v) VALUES (?1)");
            insert.bind(1, i);
            insert.exec();
          });
          if (r) ++done;
        },
        asio::detached);
  }
  // join returns once the pool has no outstanding work, including coroutines still waiting for the
  // database. Only then are done and the row count final.
  pool.join();
  EXPECT_EQ(done.load(), 40);
  auto count = conn->call_sync([](SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM n").getInt(); });
  EXPECT_EQ(count.value_or(-1), 40);
}

}  // namespace
