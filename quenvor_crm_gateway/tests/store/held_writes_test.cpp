// Writes whose results a closure does not read, in one group of closures, on every backend: the
// remote one holds them and sends them with a later closure's read or the commit, and a failure
// found there fails only the closure that wrote it.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "quenvor_crm_gateway/store/error.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::Database;
using store::GatewayError;
using store::Sql;

class HeldWrites : public DbTest {};

TEST_P(HeldWrites, AConstraintViolationFoundInALaterRoundTripFailsOnlyItsOwnClosure) {
  exec("INSERT INTO users (email, role) VALUES ('taken@example.com', 'viewer')");
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  struct Answer {
    bool ok = false;
    int status = 0;
    std::string message;
    std::int64_t seen = -1;
  };
  std::vector<Answer> answers(4);
  auto write = [](Sql& s, const std::string& email) -> store::GwResult<std::int64_t> {
    auto r = s.execute("INSERT INTO users (email, role) VALUES (?1, 'viewer')", store::args(email));
    if (!r) return std::unexpected(store::db_mutation_error(r.error()));
    return 0;
  };
  std::vector<std::function<store::GwResult<std::int64_t>(Sql&)>> closures = {
      [&](Sql& s) { return write(s, "a@example.com"); },
      [&](Sql& s) { return write(s, "taken@example.com"); },
      // Writes, then reads: the read's round trip carries the writes before it.
      [&](Sql& s) -> store::GwResult<std::int64_t> {
        if (auto w = write(s, "c@example.com"); !w) return w;
        auto n = s.query_row("SELECT COUNT(*) FROM users");
        if (!n || !*n) return std::unexpected(GatewayError::not_found());
        return (*n)->try_integer(0).value_or(-1);
      },
      [&](Sql& s) { return write(s, "d@example.com"); },
  };
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < closures.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = db_->call_sync([&](Sql& s) { return closures[i](s); });
      answers[i].ok = r.has_value();
      if (r) {
        answers[i].seen = *r;
      } else {
        answers[i].status = r.error().status();
        answers[i].message = r.error().client_message();
      }
    });
    // Queue in a known order.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  release.count_down();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(answers[0].ok);
  ASSERT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].status, 422);
  EXPECT_EQ(answers[1].message, "UNIQUE constraint failed: index 'users_email_lower_unique_idx'");
  ASSERT_TRUE(answers[2].ok) << answers[2].message;
  EXPECT_EQ(answers[2].seen, 3) << "the taken address, a and c; not the refused one";
  EXPECT_TRUE(answers[3].ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE email IN ('a@example.com', 'c@example.com', 'd@example.com')"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 4);
}

TEST_P(HeldWrites, AWriteWhoseResultGoesUnreadFailsWithoutStoppingItsClosure) {
  exec("INSERT INTO users (email, role) VALUES ('taken@example.com', 'viewer')");
  auto r = run([](Sql& s) -> store::DbResult<std::int64_t> {
    (void)s.execute("INSERT INTO users (email, role) VALUES ('taken@example.com', 'viewer')");
    auto w = s.execute("INSERT INTO users (email, role) VALUES ('after@example.com', 'viewer')");
    if (!w) return std::unexpected(w.error());
    // Reading the count sends what is held and answers it.
    return *w;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
}

// A COMMIT that SQLite refuses (a deferred foreign key) fails every closure of its group and
// leaves nothing open: the next group runs on a clean connection.
TEST_P(HeldWrites, ARefusedCommitFailsItsGroupAndTheNextGroupRunsClean) {
  exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE child (v TEXT NOT NULL, p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  std::vector<std::string> outcome(2);
  const char* statements[2] = {"INSERT INTO child (v) VALUES ('fine')",
                               "INSERT INTO child (v, p) VALUES ('orphan', 42)"};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      auto r = db_->call_sync([&](Sql& s) -> store::DbResult<void> {
        if (auto w = s.execute(statements[i]); !w) return std::unexpected(w.error());
        return {};
      });
      outcome[static_cast<std::size_t>(i)] = r ? "ok" : r.error().to_string();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  release.count_down();
  for (auto& t : callers) t.join();
  EXPECT_NE(outcome[0].find("FOREIGN KEY"), std::string::npos) << outcome[0];
  EXPECT_NE(outcome[1].find("FOREIGN KEY"), std::string::npos) << outcome[1];
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM child"), 0);
  exec("INSERT INTO child (v) VALUES ('after')");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM child"), 1);
}

// Another connection holds the write lock for a moment and writes: a closure that reads and
// then writes waits for it and succeeds, instead of failing on the upgrade of its read.
TEST_P(HeldWrites, AClosureThatReadsThenWritesWaitsForAnotherWriter) {
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "no other connection reaches a private database";
  exec("CREATE TABLE counter (n INTEGER NOT NULL)");
  exec("INSERT INTO counter VALUES (0)");
  auto other = store::open_local(place_->file());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->execute_batch("PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE; UPDATE counter SET n = n + 1;"));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE((*other)->execute_batch("COMMIT;"));
  });
  auto r = run([](Sql& s) -> store::DbResult<std::int64_t> {
    auto n = s.query_row("SELECT n FROM counter");
    if (!n || !*n) return std::unexpected(n ? store::make_error("no row") : n.error());
    auto w = s.execute("UPDATE counter SET n = ?1", store::args((*n)->try_integer(0).value_or(-1) + 1));
    if (!w) return std::unexpected(w.error());
    return (*n)->try_integer(0).value_or(-1);
  });
  writer.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 1) << "read after the other writer's commit";
  EXPECT_EQ(scalar("SELECT n FROM counter"), 2);
}

STORE_BACKENDS(HeldWrites);

// A write-only closure (no key to stop a second copy) whose COMMIT's answer never comes: the
// connection dies after the server ran it, or the answer is held past the time-out. It is
// answered as committed and stored once, on a stream kept from an earlier call and on a new one.
TEST(HeldWritesRemote, AWriteWhoseCommitAnswerIsLostIsStoredOnceAndAnsweredAsStored) {
  quenvor_test::TempDir dir;
  quenvor_test::PythonPeer standin("../libsql/libsql_standin.py",
                                   std::vector<std::string>{(dir / "db").string(), kToken});
  store::DbLocation where;
  where.libsql_url = standin.url("");
  where.libsql_token = kToken;
  where.libsql_timeout = std::chrono::milliseconds(1000);
  auto sql = store::open_connection(where);
  ASSERT_TRUE(sql);
  auto db = Database::start(std::move(*sql));
  ASSERT_TRUE(db->call_alone_sync([](Sql& s) { return s.execute_batch("CREATE TABLE t (v TEXT);"); }));
  int n = 0;
  for (const char* fault : {"drop", "hold", "drop", "hold"}) {
    const std::string v = "row" + std::to_string(n++);
    arm(standin.url(""), fault, v, 2);
    auto wrote = db->call_sync([&](Sql& s) -> store::DbResult<void> {
      if (auto w = s.execute("INSERT INTO t VALUES (?1)", store::args(v)); !w) return std::unexpected(w.error());
      return {};
    });
    EXPECT_TRUE(wrote) << fault << ": " << wrote.error().to_string();
    auto count =
        db->call_sync([&](Sql& s) { return s.query_row("SELECT COUNT(*) FROM t WHERE v = ?1", store::args(v)); });
    ASSERT_TRUE(count && *count) << fault;
    EXPECT_EQ((*count)->try_integer(0), 1) << fault;
  }
}

TEST(HeldWritesRemote, AWrongShapedBatchAnswerFailsEveryClosureItCarried) {
  for (const char* mode : {"batch-short", "batch-all-skipped", "batch-both"}) {
    quenvor_test::TempDir dir;
    quenvor_test::PythonPeer standin("../libsql/libsql_standin.py",
                                     std::vector<std::string>{(dir / "db").string(), kToken, mode});
    store::DbLocation where;
    where.libsql_url = standin.url("");
    where.libsql_token = kToken;
    // Every answer is spoiled, the look-ups of the lost COMMITs' outcomes too: each is looked
    // for this long.
    where.libsql_resolve_bound = std::chrono::milliseconds(300);
    auto sql = store::open_connection(where);
    ASSERT_TRUE(sql);
    auto db = Database::start(std::move(*sql));
    // Run alone, outside a transaction: one statement per call, no batch.
    ASSERT_TRUE(db->call_alone_sync([](Sql& s) { return s.execute_batch("CREATE TABLE t (v TEXT);"); })) << mode;
    for (int round = 0; round < 2; ++round) {
      auto wrote = db->call_sync([](Sql& s) -> store::DbResult<void> {
        if (auto w = s.execute("INSERT INTO t VALUES ('x')"); !w) return std::unexpected(w.error());
        return {};
      });
      ASSERT_FALSE(wrote) << mode << ": answered as stored";
      EXPECT_NE(wrote.error().to_string().find("libSQL answer"), std::string::npos)
          << mode << ": " << wrote.error().to_string();
      auto read = db->call_sync([](Sql& s) { return s.query_row("SELECT COUNT(*) FROM t"); });
      EXPECT_FALSE(read) << mode;
    }
  }
}

TEST(HeldWritesRemote, WritesHeldWhenTheServerGoesAwayAreAnsweredAsFailed) {
  quenvor_test::TempDir dir;
  auto standin = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py",
                                                            std::vector<std::string>{(dir / "db").string(), kToken});
  store::DbLocation where;
  where.libsql_url = standin->url("");
  where.libsql_token = kToken;
  auto sql = store::open_connection(where);
  ASSERT_TRUE(sql);
  auto db = Database::start(std::move(*sql));
  ASSERT_TRUE(db->call_alone_sync([](Sql& s) { return s.execute_batch("CREATE TABLE t (v TEXT);"); }));
  std::latch entered(1), release(1);
  db->submit(Database::Job{[&](Sql&) {
                             entered.count_down();
                             release.wait();
                             return true;
                           },
                           [](const store::DbError*) {}, true});
  entered.wait();
  std::vector<std::string> outcome(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      auto r = db->call_sync([&](Sql& s) -> store::DbResult<void> {
        if (auto w = s.execute("INSERT INTO t VALUES (?1)", store::args(i)); !w) return std::unexpected(w.error());
        return {};
      });
      outcome[static_cast<std::size_t>(i)] = r ? "ok" : "failed";
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  standin.reset();
  release.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(outcome, (std::vector<std::string>{"failed", "failed", "failed"}));
}

}  // namespace
}  // namespace store_test
