// Closures that only read, waiting with writes, on every backend: they answer only committed
// rows, whatever the writes' commit comes to, and take no write lock.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::Database;
using store::DbError;
using store::Sql;

class ReadGroups : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    // A deferred foreign key fails only at COMMIT, after every closure of the group succeeded.
    exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL,"
        " p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    exec("INSERT INTO t (v) VALUES ('kept')");
  }

  // Queues a closure; its answer (the rows' values joined, or the error) lands in `out`.
  void queue(bool read_only, std::string sql, std::string& out, std::latch& answered) {
    auto seen = std::make_shared<std::string>();
    db_->submit(Database::Job{[seen, sql, read_only](Sql& s) {
                                auto rows = s.query(sql);
                                if (!rows) {
                                  *seen = rows.error().to_string();
                                  return false;
                                }
                                for (const auto& row : *rows) *seen += row.try_text(0).value_or("?") + ";";
                                return !read_only;
                              },
                              [seen, &out, &answered](const DbError* e) {
                                out = e != nullptr ? e->to_string() : *seen;
                                answered.count_down();
                              },
                              false,
                              {},
                              read_only});
  }

  std::string values() {
    auto r = run([](Sql& s) { return s.query("SELECT v FROM t ORDER BY id"); });
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& row : *r) out += row.try_text(0).value_or("?") + ";";
    return out;
  }
};

// Reads queued behind a write whose commit fails, and before another write: none of them answers
// a row of the group's, whose commit was refused, and each answers what was committed.
TEST_P(ReadGroups, AReadAnswersOnlyCommittedRowsWhenTheWritesBesideItFailTheirCommit) {
  std::latch entered(1), release(1), answered(5);
  hold_thread(*db_, entered, release);
  std::string ghost, read_after_ghost, write, read_last, read_first;
  queue(true, "SELECT v FROM t ORDER BY id", read_first, answered);
  queue(false, "INSERT INTO t (v, p) VALUES ('ghost', 42) RETURNING v", ghost, answered);
  queue(true, "SELECT v FROM t ORDER BY id", read_after_ghost, answered);
  queue(false, "INSERT INTO t (v) VALUES ('fine') RETURNING v", write, answered);
  queue(true, "SELECT v FROM t ORDER BY id", read_last, answered);
  release.count_down();
  answered.wait();
  EXPECT_NE(ghost.find("FOREIGN KEY"), std::string::npos) << ghost;
  EXPECT_NE(write.find("FOREIGN KEY"), std::string::npos) << write;  // the group's commit failed
  EXPECT_EQ(read_first, "kept;");
  EXPECT_EQ(read_after_ghost, "kept;");
  EXPECT_EQ(read_last, "kept;");
  EXPECT_EQ(values(), "kept;");
}

// Another connection holds the write lock and keeps it until the read is answered: a read that
// took the lock would fail once the busy wait ran out (on the remote backend, the stand-in's
// file is the other connection's).
TEST_P(ReadGroups, AReadTakesNoWriteLock) {
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "needs a second connection to the same file";
  auto other = store::open_local(place_->file());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->execute_batch("BEGIN IMMEDIATE; INSERT INTO t (v) VALUES ('uncommitted');"));
  std::latch answered(1);
  std::string read;
  queue(true, "SELECT v FROM t ORDER BY id", read, answered);
  answered.wait();
  ASSERT_TRUE((*other)->execute_batch("ROLLBACK;"));
  EXPECT_EQ(read, "kept;");
}

// The reads of one group see one snapshot, also where each statement is a round trip of its own:
// a row another connection commits between them is seen by neither, and by the next read.
TEST_P(ReadGroups, TheReadsOfAGroupSeeOneSnapshotAndTheNextGroupANewOne) {
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "needs a second connection to the same file";
  auto other = store::open_local(place_->file());
  ASSERT_TRUE(other);
  std::latch entered(1), release(1), answered(2);
  hold_thread(*db_, entered, release);
  std::vector<std::string> counts;
  auto count = [&](Sql& s) {
    auto n = s.query_row("SELECT COUNT(*) FROM t");
    counts.push_back(n && *n ? std::to_string((*n)->try_integer(0).value_or(-1)) : "failed");
  };
  db_->submit(Database::Job{[&](Sql& s) {
                              count(s);
                              (void)(*other)->execute("INSERT INTO t (v) VALUES ('between')").result();
                              count(s);
                              return false;
                            },
                            [&](const DbError*) { answered.count_down(); },
                            false,
                            {},
                            true});
  db_->submit(Database::Job{[&](Sql& s) {
                              count(s);
                              return false;
                            },
                            [&](const DbError*) { answered.count_down(); },
                            false,
                            {},
                            true});
  release.count_down();
  answered.wait();
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "1", "1"}));
  std::string next;
  std::latch again(1);
  queue(true, "SELECT v FROM t ORDER BY id", next, again);
  again.wait();
  EXPECT_EQ(next, "kept;between;");
}

STORE_BACKENDS(ReadGroups);

}  // namespace
}  // namespace store_test
