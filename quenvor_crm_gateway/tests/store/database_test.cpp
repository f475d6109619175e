/*
 * Runs closures through a Database, whose own thread executes them on one SQLite connection, and
 * checks how waiting closures are grouped into transactions and when each caller hears its result.
 * Several tests park that thread with hold_thread, queue work behind it, then release it, so that
 * what forms one batch does not depend on timing. Results are checked from three sides: the
 * answers callers receive, the counters in stats(), and the rows a second connection can read. The
 * last test needs no database and covers how error texts map to statuses and client messages.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::Database;
using store::DbError;
using store::Sql;

// Each test gets a fresh file with two tables. Table t has a deferred foreign key, so a row naming
// a missing parent passes its INSERT and fails the COMMIT, which is how the tests make a whole
// group fail.
class DatabaseThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    auto sql = store::open_local(file());
    ASSERT_TRUE(sql);
    // The opened connection is moved into the Database, so from here on the tests reach it only
    // through closures.
    db_ = Database::start(std::move(*sql));
    auto r = db_->call_alone_sync([](Sql& s) {
      return s.execute_batch(
          // The gateway's busy timeout: a reader of committed() that closes takes the file's
          // locks for a moment, which a BEGIN IMMEDIATE without it would answer "locked".
          "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"
          "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
          "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL,"
          " p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::string file() const { return (dir_ / "t.db").string(); }

  // What another connection sees: only committed rows.
  std::vector<std::string> committed() const {
    // Opened anew on each call, so the query starts from the latest commit and holds no old
    // snapshot.
    SQLite::Database other(file(), SQLite::OPEN_READONLY);
    // Ids grow with each insert, so this order is the order of the writes, and comparing the
    // vector checks sequence as well as content.
    SQLite::Statement q(other, "SELECT v FROM t ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  // Declared before db_ so that it is destroyed after it: the fixture lets go of the database
  // before the directory holding its file.
  quenvor_test::TempDir dir_;
  std::shared_ptr<Database> db_;
};

// Forty threads write at once, and each looks for its own row through another connection as soon
// as call_sync returns. An answer given before the COMMIT would show up as a missing row.
TEST_F(DatabaseThreadTest, EveryCallerIsAnsweredOnlyAfterItsWriteIsCommitted) {
  constexpr int kCallers = 40;
  std::vector<std::thread> callers;
  std::mutex m;
  std::vector<std::string> missing;
  for (int i = 0; i < kCallers; ++i) {
    // The index is copied because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    callers.emplace_back([&, i] {
      const std::string v = "row" + std::to_string(i);
      auto r = db_->call_sync(
          [&](Sql& s) { return s.query_row("INSERT INTO t (v) VALUES (?1) RETURNING id", store::args(v)); });
      // A fatal assertion in a thread leaves just this lambda, not the test. The first half of the
      // condition is a database error, the second a statement that returned no row.
      ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().to_string());
      auto seen = committed();
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
        // The callers run at the same time and share this vector.
        std::lock_guard lock(m);
        missing.push_back(v);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(missing.empty()) << missing.size() << " callers were answered before their commit";
  // Catches a write that was lost without its caller noticing, such as 39 rows for 40 callers.
  EXPECT_EQ(committed().size(), static_cast<std::size_t>(kCallers));
}

// Four closures wait together: the first and last succeed, the second returns an error and the
// third throws, both after inserting. Just the rows of those two may disappear.
TEST_F(DatabaseThreadTest, AFailingClosureRollsBackOnlyItsOwnWorkAndOrderIsKept) {
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  // Needs no lock: the closures append to it one at a time on the database thread, and it is read
  // after the joins.
  std::vector<std::string> order;
  std::vector<std::thread> callers;
  // Sized up front so that each thread writes its own element and nothing reallocates.
  std::vector<std::string> outcome(4);
  auto submit = [&](int i, auto body) {
    // The body is copied, since submit returns while this thread is still waiting for its answer.
    callers.emplace_back([&, i, body] {
      auto r = db_->call_sync([&](Sql& s) -> store::DbResult<void> {
        order.push_back(std::to_string(i));
        return body(s);
      });
      outcome[i] = r ? "ok" : r.error().to_string();
    });
    // Queue in a known order.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  submit(0, [](Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("INSERT INTO t (v) VALUES ('a')"); !r) return std::unexpected(r.error());
    return {};
  });
  submit(1, [](Sql& s) -> store::DbResult<void> {
    (void)s.execute("INSERT INTO t (v) VALUES ('b')");
    // The insert has already run, so returning an error must also undo the row.
    return std::unexpected(store::make_error("refused after writing"));
  });
  submit(2, [](Sql& s) -> store::DbResult<void> {
    (void)s.execute("INSERT INTO t (v) VALUES ('c')");
    // An exception reaches the caller as an ordinary error carrying its what() text, and does not
    // end the database thread.
    throw std::runtime_error("thrown after writing");
  });
  submit(3, [](Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("INSERT INTO t (v) VALUES ('d')"); !r) return std::unexpected(r.error());
    return {};
  });
  // The thread is still held, so none of the four has run yet.
  EXPECT_TRUE(committed().empty());
  release.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(outcome, (std::vector<std::string>{"ok", "refused after writing", "thrown after writing", "ok"}));
  // 'a' was written before the two failures and 'd' after them, so neither failure took its
  // neighbours' work with it.
  EXPECT_EQ(committed(), (std::vector<std::string>{"a", "d"}));
}

// Both inserts succeed when they run, but they share one COMMIT. When it fails both rows are gone,
// so the first caller may not be told "ok" although its own statement was valid.
TEST_F(DatabaseThreadTest, AFailedCommitIsEveryoneOfTheGroupsFailure) {
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  std::vector<std::thread> callers;
  std::vector<std::string> outcome(2);
  // The deferred foreign key only fails at COMMIT, after both closures succeeded.
  const char* statements[2] = {"INSERT INTO t (v) VALUES ('fine')", "INSERT INTO t (v, p) VALUES ('orphan', 42)"};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      auto r = db_->call_sync([&](Sql& s) { return s.execute(statements[i]); });
      outcome[i] = r ? "ok" : r.error().to_string();
    });
    // Gives this thread time to queue before the next starts, so the valid insert goes ahead of
    // the orphan.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  release.count_down();
  for (auto& t : callers) t.join();
  // The innocent write reports the other one's foreign key error.
  EXPECT_NE(outcome[0].find("FOREIGN KEY"), std::string::npos) << outcome[0];
  EXPECT_NE(outcome[1].find("FOREIGN KEY"), std::string::npos) << outcome[1];
  EXPECT_TRUE(committed().empty());
  // The thread carries on with a clean connection.
  auto next = db_->call_sync([](Sql& s) { return s.execute("INSERT INTO t (v) VALUES ('after')"); });
  // SQLite keeps a transaction open when a deferred key fails its COMMIT, so a later write works
  // only if the Database has rolled back first.
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(committed(), std::vector<std::string>{"after"});
}

// A second connection holds the write lock, so the group's BEGIN fails before any of its writes
// can run. Each write must still be answered, or its caller would wait forever.
TEST_F(DatabaseThreadTest, AGroupThatCannotBeginAnswersEveryClosureWithTheDatabasesError) {
  // Replaces the fixture's 5000 ms, so that the blocked BEGIN gives up after about 50 ms.
  auto quick = db_->call_alone_sync([](Sql& s) { return s.execute_batch("PRAGMA busy_timeout = 50"); });
  ASSERT_TRUE(quick) << quick.error().to_string();
  SQLite::Database other(file(), SQLite::OPEN_READWRITE);
  // Takes the write lock at once. In WAL mode readers are not blocked by it, which is why the read
  // below can succeed.
  other.exec("BEGIN IMMEDIATE");
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  // Queued while the thread is held: three writes and a read wait as one batch.
  std::vector<std::string> answers(4);
  std::latch answered(4);
  auto job = [&](std::size_t i, bool read_only) {
    db_->submit(Database::Job{
        .run =
            [read_only](Sql& s) {
              return s.execute(read_only ? "SELECT COUNT(*) FROM t" : "INSERT INTO t (v) VALUES ('never')").has_value();
            },
        .answer =
            [&, i](const DbError* e) {
              // A null error means success. Each job writes its own element, so the order of the
              // answers does not matter here.
              answers[i] = e ? e->to_string() : "ok";
              answered.count_down();
            },
        .read_only = read_only});
  };
  for (std::size_t i = 0; i < 3; ++i) job(i, false);
  job(3, true);
  release.count_down();
  answered.wait();
  // The lock is kept until all four answers are in; released earlier, a write still waiting for it
  // could have succeeded.
  other.exec("ROLLBACK");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(answers[i].find("database is locked"), std::string::npos) << answers[i];
  EXPECT_EQ(answers[3], "ok");  // a read takes no write lock
  EXPECT_TRUE(committed().empty());
}

// The queue is a, b, alone, c, d. The closure marked alone splits it: a and b are committed before
// it runs, and c and d form a new group after it.
TEST_F(DatabaseThreadTest, AClosureThatRunsAloneFirstEndsTheGroupWaitingBeforeIt) {
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  // Queued while the thread is held, so all five wait as one batch.
  std::vector<std::string> seen_by_alone;
  std::vector<std::string> answers;
  std::latch answered(5);
  auto write = [&](std::string v, bool alone) {
    // The fields are given by position: the closure, its answer, then the flag to run alone. The
    // value is copied because submit returns before either is called.
    db_->submit(Database::Job{[&, v, alone](Sql& s) {
                                // Read through the other connection, so a and b appear only if
                                // they are already committed, not merely executed.
                                if (alone) seen_by_alone = committed();
                                return s.execute("INSERT INTO t (v) VALUES (?1)", store::args(v)).has_value();
                              },
                              [&, v](const DbError* e) {
                                // Pushed before the count goes down, so the test thread sees all
                                // the entries once its wait ends.
                                answers.push_back(e ? e->to_string() : v);
                                answered.count_down();
                              },
                              alone});
  };
  write("a", false);
  write("b", false);
  write("alone", true);
  write("c", false);
  write("d", false);
  release.count_down();
  answered.wait();
  EXPECT_EQ(seen_by_alone, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "alone", "c", "d"}));
  EXPECT_EQ(committed(), (std::vector<std::string>{"a", "b", "alone", "c", "d"}));
  // Compared as absolute numbers, so the fixture's schema call and hold_thread must not be counted
  // as group work.
  const auto stats = db_->stats();
  EXPECT_EQ(stats.closures, 4u);      // the one run alone is in no group
  EXPECT_EQ(stats.transactions, 2u);  // a+b, then c+d
}

// However many writes wait together (up to a group's 1,024), they share one transaction and one
// commit: a durable write costs the disk's sync once per group, not once per few dozen.
TEST_F(DatabaseThreadTest, EveryWriteWaitingTogetherSharesOneCommit) {
  constexpr int kWrites = 300;
  std::latch entered(1), release(1), answered(kWrites);
  hold_thread(*db_, entered, release);
  // Taken while the thread is held, so the difference later covers the 300 writes and nothing
  // else.
  const auto before = db_->stats();
  std::atomic<int> failed{0};
  for (int i = 0; i < kWrites; ++i) {
    db_->submit(Database::Job{
        [i](Sql& s) {
          return s.execute("INSERT INTO t (v) VALUES (?1)", store::args("w" + std::to_string(i))).has_value();
        },
        [&](const DbError* e) {
          if (e != nullptr) failed.fetch_add(1);
          answered.count_down();
        }});
  }
  release.count_down();
  answered.wait();
  EXPECT_EQ(failed.load(), 0);
  const auto after = db_->stats();
  EXPECT_EQ(after.closures - before.closures, static_cast<std::uint64_t>(kWrites));
  // All 300 fit in one group, so the counter moves by one; a smaller batch limit, say 64, would
  // give five.
  EXPECT_EQ(after.transactions - before.transactions, 1u);
  EXPECT_EQ(committed().size(), static_cast<std::size_t>(kWrites));
}

// Reads waiting with writes are answered as each ends, not when the batch does: those queued
// before the first write before any write runs, one by one; one queued after a write once that
// write is committed, and it reads it.
TEST_F(DatabaseThreadTest, ReadsAreAnsweredAsTheyEndAndOneQueuedAfterAWriteReadsIt) {
  std::latch entered(1), release(1), answered(4);
  hold_thread(*db_, entered, release);
  std::atomic<bool> first_answered{false}, second_answered{false}, write_answered{false};
  // Plain bools are enough: the closures set them on the database thread, and they are read after
  // the latch has been waited for.
  bool second_saw_first = false, write_saw_reads = false, last_saw_write = false;
  std::string last_read;
  // The flag is set in the answer, not in the closure, so it shows that the caller was told, not
  // just that the read ran. It may be null when nobody looks at it.
  auto read = [&](std::function<void(Sql&)> body, std::atomic<bool>* done) {
    db_->submit(Database::Job{[body = std::move(body)](Sql& s) {
                                body(s);
                                return false;
                              },
                              [done, &answered](const DbError*) {
                                if (done != nullptr) done->store(true);
                                answered.count_down();
                              },
                              false,
                              {},
                              true});
  };
  read([](Sql&) {}, &first_answered);
  read([&](Sql&) { second_saw_first = first_answered.load(); }, &second_answered);
  db_->submit(Database::Job{[&](Sql& s) {
                              // Sampled before the insert: both earlier reads must have been
                              // answered by now.
                              write_saw_reads = first_answered.load() && second_answered.load();
                              return s.execute("INSERT INTO t (v) VALUES ('w')").has_value();
                            },
                            [&](const DbError*) {
                              write_answered.store(true);
                              answered.count_down();
                            }});
  read(
      [&](Sql& s) {
        last_saw_write = write_answered.load();
        auto rows = s.query("SELECT v FROM t");
        // Joins all the rows into one string, so the expected "w" also shows that there is exactly
        // one row. A failed query adds nothing, and the comparison then fails.
        for (const auto& row : rows.value_or(store::Rows{})) last_read += row.try_text(0).value_or("?");
      },
      nullptr);
  release.count_down();
  answered.wait();
  EXPECT_TRUE(second_saw_first) << "the first read was answered only with the second";
  EXPECT_TRUE(write_saw_reads) << "the reads queued before the write were answered after it";
  EXPECT_TRUE(last_saw_write) << "the read queued after the write ran before its commit";
  EXPECT_EQ(last_read, "w");
}

// Here the thread is not held: the ten coroutines are started by one run of the io context, and
// their calls must reach the database as one group by themselves.
TEST_F(DatabaseThreadTest, AwaitedCallsOfOneBurstOfHandlersShareOneTransaction) {
  const auto before = db_->stats();
  boost::asio::io_context io(1);
  std::vector<std::string> answers;
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string v = "v" + std::to_string(i);
          auto job = [v](Sql& s) { return s.execute("INSERT INTO t (v) VALUES (?1)", store::args(v)); };
          auto r = co_await store::call(*db_, std::move(job));
          answers.push_back(r ? v : r.error().to_string());
        },
        boost::asio::detached);
  }
  // The coroutines start here, not at co_spawn, so their ten calls are made back to back.
  io.run();
  ASSERT_EQ(answers.size(), 10u);
  std::sort(answers.begin(), answers.end());
  // The values v0 to v9 sort as text in the order they were spawned, so this also checks that the
  // writes ran in that order.
  EXPECT_EQ(answers, committed());
  const auto after = db_->stats();
  EXPECT_EQ(after.closures - before.closures, 10u);
  EXPECT_EQ(after.transactions - before.transactions, 1u);
}

// The callers of one group are resumed after its commit by one handler per io thread, all of
// that thread's callers in it: the thread wakes once per group, not once per answer.
TEST_F(DatabaseThreadTest, TheCallersOfOneGroupResumeTogetherOncePerIoThread) {
  std::latch entered(1), release(1);
  hold_thread(*db_, entered, release);
  // Stands for one io thread with its own context. The test thread drives both in turn, so the
  // answers need no lock.
  struct Lane {
    explicit Lane(int n) : callers(n) {}
    int callers;
    boost::asio::io_context io{1};
    std::vector<std::string> answers;
  };
  // The counts differ so that the values do too: they start with "l6-" and "l4-". The elements are
  // built in place, as an io_context can be neither copied nor moved.
  Lane lanes[] = {Lane(6), Lane(4)};
  for (Lane& lane : lanes) {
    for (int i = 0; i < lane.callers; ++i) {
      boost::asio::co_spawn(
          lane.io,
          [this, &lane,
           v = "l" + std::to_string(lane.callers) + "-" + std::to_string(i)]() -> boost::asio::awaitable<void> {
            auto job = [v](Sql& s) { return s.execute("INSERT INTO t (v) VALUES (?1)", store::args(v)); };
            auto r = co_await store::call(*db_, std::move(job));
            lane.answers.push_back(r ? v : r.error().to_string());
          },
          boost::asio::detached);
    }
    // Starts the coroutines up to their co_await and returns without waiting, which run() would
    // not do while the database is held.
    lane.io.poll();  // every caller has queued its write; nothing more is ready
    ASSERT_TRUE(lane.answers.empty());
  }
  release.count_down();
  std::vector<std::string> all;
  for (Lane& lane : lanes) {
    ASSERT_EQ(lane.io.run_one(), 1u);  // waits for the first handler the database thread posts
    // One handler must resume all the callers of this lane, 6 and then 4. With a handler for each
    // answer the size would be 1 here.
    EXPECT_EQ(lane.answers.size(), static_cast<std::size_t>(lane.callers)) << "resumed by the first handler";
    lane.io.run();
    all.insert(all.end(), lane.answers.begin(), lane.answers.end());
  }
  auto stored = committed();
  // Both sides are sorted because the order between the lanes is not what is tested.
  std::sort(all.begin(), all.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(all, stored);
}

// The same SELECT is sent once through call and once through read, beside a write that breaks the
// COMMIT. The first shares the group's failure; the second keeps its row.
TEST_F(DatabaseThreadTest, AReadOnlyCallKeepsWhatItReadWhenItsGroupsCommitFails) {
  ASSERT_TRUE(db_->call_sync([](Sql& s) { return s.execute("INSERT INTO t (v) VALUES ('kept')"); }));
  boost::asio::io_context io(1);
  std::string wrote, called, read;
  // Turns a result into one comparable string: the first column, "none" for no row, or the error
  // text.
  auto text = [](const store::DbResult<std::optional<store::Row>>& r) {
    return r ? (*r ? (*r)->try_text(0).value_or("?") : "none") : r.error().to_string();
  };
  // One burst, so one transaction: the orphan's deferred foreign key fails the COMMIT.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // RETURNING hands back 'orphan' before the COMMIT, so the caller would see a row that is
        // then lost if the result were not replaced by the failure.
        auto job = [](Sql& s) { return s.query_row("INSERT INTO t (v, p) VALUES ('orphan', 42) RETURNING v"); };
        wrote = text(co_await store::call(*db_, std::move(job)));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto job = [](Sql& s) { return s.query_row("SELECT v FROM t WHERE v = 'kept'"); };
        called = text(co_await store::call(*db_, std::move(job)));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto job = [](Sql& s) { return s.query_row("SELECT v FROM t WHERE v = 'kept'"); };
        read = text(co_await store::read(*db_, std::move(job)));
      },
      boost::asio::detached);
  io.run();
  EXPECT_NE(wrote.find("FOREIGN KEY"), std::string::npos) << wrote;
  EXPECT_NE(called.find("FOREIGN KEY"), std::string::npos) << called;  // a call is the group's
  EXPECT_EQ(read, "kept");
  EXPECT_EQ(committed(), std::vector<std::string>{"kept"});
}

TEST_F(DatabaseThreadTest, ADetachedCallRidesWithItsBurstAndHearsItsOwnOutcome) {
  boost::asio::io_context io(1);
  // Guards the vector below, which the database thread fills and the test thread reads.
  std::mutex m;
  std::vector<std::string> heard;  // on the database thread
  // Without a parent the key is NULL, which SQLite does not check; 42 names a row that does not
  // exist and fails the COMMIT.
  auto detached = [&](std::string v, std::optional<std::int64_t> parent) {
    auto job = [v, parent](Sql& s) {
      return s.execute("INSERT INTO t (v, p) VALUES (?1, ?2)", store::args(v, parent));
    };
    auto done = [&, v](store::DbResult<std::int64_t> r) {
      std::lock_guard lock(m);
      heard.push_back(v + ": " + (r ? "ok" : r.error().to_string()));
    };
    // Returns without waiting for the write. The outcome arrives later through done, so both
    // closures own copies of the values they need.
    store::call_detached(*db_, std::move(job), std::move(done), io.get_executor());
  };
  auto count = [](Sql& s) { return s.query_row("SELECT COUNT(*) FROM t"); };
  const auto before = db_->stats();
  // Queued ahead of the read, in the same batch: the read runs once that write is committed, so
  // the caller reads what it wrote.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Not awaited, yet the count below must already include this row.
        detached("stamp", std::nullopt);
        auto job = count;
        auto n = co_await store::read(*db_, std::move(job));
        EXPECT_TRUE(n && *n && (*n)->try_integer(0) == 1);
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(db_->call_sync([](Sql&) {}));  // behind the batch's writes
  EXPECT_EQ(committed(), std::vector<std::string>{"stamp"});
  EXPECT_EQ(db_->stats().transactions - before.transactions, 3u);  // the writes', the read's, the wait's
  // A commit that another closure's write fails is the detached call's failure, not the read's.
  io.restart();
  std::string read;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        detached("lost", std::nullopt);
        // Shares a transaction with "lost", so its broken key takes that valid row down too.
        detached("orphan", 42);
        auto job = count;
        auto n = co_await store::read(*db_, std::move(job));
        read = n ? std::to_string((*n)->try_integer(0).value_or(-1)) : n.error().to_string();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(db_->call_sync([](Sql&) {}));
  // The one row is "stamp" from the first round. Had the read seen the group's uncommitted rows it
  // would have counted 3.
  EXPECT_EQ(read, "1");  // committed rows only, never the group's
  std::lock_guard lock(m);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], "stamp: ok");
  // Checked by prefix because the text after it is the group's error: "lost" was valid by itself.
  EXPECT_NE(heard[1].find("lost: "), std::string::npos);
  EXPECT_NE(heard[1].find("FOREIGN KEY"), std::string::npos) << heard[1];
  EXPECT_NE(heard[2].find("FOREIGN KEY"), std::string::npos) << heard[2];
  EXPECT_EQ(committed(), std::vector<std::string>{"stamp"});
}

TEST_F(DatabaseThreadTest, GatewayErrorsAndTheAwaitableForm) {
  // A closure may return the gateway's error type instead of the database's, and call_sync hands
  // it back unchanged in type, with its status and client message.
  auto r = db_->call_sync([](Sql& s) -> store::GwResult<std::int64_t> {
    auto n = s.execute("INSERT INTO t (v) VALUES (NULL)");
    // The conversion happens inside the closure, where the failed statement is known to be a
    // write; a broken constraint then becomes 422.
    if (!n) return std::unexpected(store::db_mutation_error(std::move(n.error())));
    return *n;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 422);
  EXPECT_NE(r.error().client_message().find("NOT NULL constraint failed"), std::string::npos);

  auto job = [](Sql& s) { return s.query_row("INSERT INTO t (v) VALUES ('async') RETURNING id"); };
  // The lambda must live as long as its coroutine, which reaches db_ and job through it. It does,
  // because run finishes within this same expression.
  auto answer = quenvor_test::run([&]() -> boost::asio::awaitable<std::int64_t> {
    auto row = co_await store::call(*db_, std::move(job));
    co_return row&&* row ? (*row)->try_integer(0).value_or(-1) : -1;
  }());
  EXPECT_GT(answer, 0);
  // The refused NULL insert from above has left no row behind.
  EXPECT_EQ(committed(), std::vector<std::string>{"async"});
}

// The status is chosen from the error's text: broken constraints are the client's fault and give
// 422, while a locked database or a disk error gives 503.
TEST(ErrorMapping, FailedWritesAreClientFaultsOrUnavailable) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"UNIQUE constraint failed: users.email", 422},
      {"FOREIGN KEY constraint failed", 422},
      {"NOT NULL constraint failed: sites.name", 422},
      {"CHECK constraint failed: status IN ('active')", 422},
      {"value must be Not Null here", 422},
      {"database is locked", 503},
      {"disk I/O error", 503},
  };
  for (const Case& c : cases) {
    // Checked by itself first, then through the full conversion, so that the two cannot disagree.
    EXPECT_EQ(store::mutation_error_status(c.text), c.status) << c.text;
    auto e = store::db_mutation_error(store::make_error(c.text));
    EXPECT_EQ(e.status(), c.status) << c.text;
    if (c.status == 422) {
      // A constraint's text is passed on whole, so the client can see which field was refused.
      EXPECT_EQ(e.client_message(), c.text);
      EXPECT_EQ(e.code(), "constraint_violation");
    } else {
      // Other texts are replaced: "disk I/O error" reaches the client as "database unavailable".
      EXPECT_EQ(e.client_message(), "database unavailable");
      EXPECT_EQ(e.code(), "database_unavailable");
    }
  }
  // The display text is the kind of error, not the message it was built with.
  EXPECT_EQ(store::GatewayError::forbidden("Hard delete requires admin").display(), "forbidden");
  EXPECT_EQ(store::GatewayError::entitlement_required().status(), 402);
  // The detail given to an internal error must not appear in what the client receives.
  EXPECT_EQ(store::GatewayError::internal("secret detail").client_message(), "internal server error");
}

}  // namespace
}  // namespace store_test
