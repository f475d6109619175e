// The real quenvor-worker program under the faults an operator meets: a kill or a stop signal
// in the middle of a job or of start-up, a full file system, a damaged file, a second worker and
// bad environment values.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "forward_plan_test_support.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_worker/jobs/queue.hpp"
#include "worker_process_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace mig = quenvor_persistence::migrations;
namespace rt = quenvor_worker::runtime;
namespace jobs = quenvor_worker::jobs;
using runtime_test::count_rows;
using runtime_test::find_after;
using runtime_test::TempDir;
using runtime_test::WorkerProcess;

// Waits up to `secs` seconds for `done()`.
bool wait_long(const std::function<bool()>& done, int secs) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string text_of(const fs::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement q(db, sql);
  return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getString() : std::string("<null>");
}

std::vector<std::string> files_containing(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

// Builds at `path` the database of an older node (the first 23 migrations, no bookkeeping, so
// start-up backs it up before migrating) holding about `megabytes` MB of other data in rows of
// `row_bytes` bytes.
void make_legacy_node(const fs::path& path, int megabytes, int row_bytes = 1000) {
  SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  raw.exec("PRAGMA synchronous = OFF");
  for (int v = 1; v <= 23; ++v) raw.exec(std::string(mig::migration_list()[v - 1].sql));
  raw.exec("CREATE TABLE bulk (id INTEGER PRIMARY KEY, body BLOB)");
  raw.exec(
      fmt::format("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) "
                  "INSERT INTO bulk SELECT i, randomblob({}) FROM c",
                  megabytes * 1'000'000 / row_bytes, row_bytes));
}

// Overwrites the start of the root page of each of `tables` (tables or indexes) and commits an unrelated write through
// a connection of its own, so that a reader's cached pages are dropped.
void damage_root_pages(const fs::path& path, const std::vector<std::string>& tables) {
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READONLY, 5000);
    for (const auto& table : tables) {
      pages.push_back(raw.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").getInt64());
    }
    page_size = raw.execAndGet("PRAGMA page_size").getInt64();
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(64, '\xff');
    for (std::int64_t page : pages) {
      file.seekp((page - 1) * page_size);
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  }
  SQLite::Database other(path.string(), SQLite::OPEN_READWRITE, 5000);
  other.exec("INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES ('touch', '1', 'now')");
}

// A node whose forward plan takes its time: the planner searches for the cheapest plan.
class WorkerJobFaults : public forward_plan_test::ForwardPlanDb {
 protected:
  void SetUp() override {
    ForwardPlanDb::SetUp();
    exec(fmt::format("INSERT INTO telemetry VALUES ({}, 40.0)", quenvor_base::time::unix_seconds(now_) - 60));
    set_node();
    exec(R"(UPDATE profiles SET goal = '{"name":"Earner","aggressiveness":5,"priority":"max_savings",)"
         R"("export_policy":{"type":"allow"},"force_discharge_min_soc":0.2,"force_discharge_min_price_czk":5.0}')"
         " WHERE active = 1");
    auto enqueued =
        run(rt::enqueue_forward_plan_job(*conn_, today_, zone_, rt::ForwardPlanTrigger::manual(), "operator", now_));
    ASSERT_TRUE(enqueued) << enqueued.error();
    job_id_ = enqueued->id;
    db_path_ = conn_->path();
    conn_.reset();
  }

  // The battery and the day's prices.
  virtual void set_node() {
    set_runtime_config(forward_plan_test::kRuntimeConfig);
    set_day_prices(today_);
  }

  std::string job(const std::string& column) {
    return text_of(db_path_, "SELECT " + column + " FROM worker_jobs WHERE id = '" + job_id_ + "'");
  }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> all{"--data-dir", dir_.path().string(), "--time-zone", std::string(zone_.name())};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  quenvor_base::time::UtcTime now_ = quenvor_base::time::now_utc();
  std::chrono::year_month_day today_ = zone_.local_date(now_);
  std::string job_id_;
  fs::path db_path_;
};

// kill -9 while the job runs: the next start requeues the row at once (not after the
// 30-minute stale age) and the job completes.
TEST_F(WorkerJobFaults, KilledMidJobIsRequeuedAtRestartAndCompletes) {
  {
    WorkerProcess worker(dir_, args());
    ASSERT_TRUE(wait_long([&] { return job("status") == "running"; }, 30)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    (void)worker.wait_exit();
  }
  ASSERT_EQ(job("status"), "running");
  const auto restarted_at = std::chrono::steady_clock::now();
  WorkerProcess worker(dir_, args());
  ASSERT_TRUE(wait_long([&] { return job("status") == "succeeded" || job("status") == "failed"; }, 170))
      << worker.out() << worker.err();
  const auto took = std::chrono::steady_clock::now() - restarted_at;
  EXPECT_EQ(job("status"), "succeeded") << job("error");
  EXPECT_EQ(job("attempts"), "2");
  EXPECT_LT(took, std::chrono::seconds(jobs::kStaleLeaseSeconds / 6));
  EXPECT_NE(worker.out().find("WARN quenvor_worker: Recovered worker jobs left running by an earlier run "
                              "requeued=1 failed_max_attempts=0"),
            std::string::npos)
      << worker.out();
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
}

// SIGTERM while the planner is still searching, with a shutdown bound shorter than the solve
// (none at all here, as the solve of this node takes under a second): the worker gives up on the
// job and hands it back to the queue before it ends.
TEST_F(WorkerJobFaults, StopDuringASolveLeavesTheJobQueued) {
  WorkerProcess worker(dir_, args({"--shutdown-timeout-secs", "0"}));
  ASSERT_TRUE(worker.wait_for_output("Selected exact forward-plan forecast inputs")) << worker.out() << worker.err();
  ASSERT_EQ(job("status"), "running");
  worker.signal(SIGTERM);
  const int status = worker.wait_exit();
  if (job("status") == "succeeded") GTEST_SKIP() << "the planner finished within the shutdown bound\n" << worker.out();
  EXPECT_EQ(status, 1) << worker.out();
  EXPECT_EQ(job("status"), "queued");
  EXPECT_EQ(job("started_at"), "<null>");
  EXPECT_EQ(job("error"), std::string(jobs::kShutdownRequeuedNote));
  EXPECT_NE(worker.out().find("WARN quenvor_worker: Returned abandoned worker jobs to the queue count=1"),
            std::string::npos)
      << worker.out();
  EXPECT_EQ(worker.err(), "Error: shutdown timed out after 0 s; in-flight work was abandoned\n");
}

// Another process takes the write lock of `db_path` and keeps it for `secs` seconds; returns
// its pipe (pclose waits for it), or null when it did not take the lock.
FILE* hold_write_lock(const fs::path& db_path, int secs) {
  const std::string holder = fmt::format(
      "timeout 60 python3 -c \"import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('BEGIN IMMEDIATE')\n"
      "print('locked', flush=True)\n"
      "time.sleep({})\n"
      "c.execute('COMMIT')\" '{}'",
      secs, db_path.string());
  FILE* lock = popen(holder.c_str(), "r");
  if (lock == nullptr) return nullptr;
  char line[32] = {};
  if (fgets(line, sizeof line, lock) == nullptr || std::string_view(line) != "locked\n") {
    pclose(lock);
    return nullptr;
  }
  return lock;
}

// Another writer holds the database past the busy timeout while the worker starts: the row an
// earlier run left running is requeued once the lock is gone, not after the stale age; a stop
// signal while it waits stops start-up cleanly.
class RequeueUnderALock : public WorkerJobFaults {
 protected:
  void SetUp() override {
    WorkerJobFaults::SetUp();
    SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE, 5000);
    db.exec(fmt::format("UPDATE worker_jobs SET status = 'running', attempts = 1, started_at = {} WHERE id = '{}'",
                        quenvor_base::time::unix_seconds(now_) - 60, job_id_));
  }
  const std::string first_failure_ =
      "ERROR quenvor_worker: Failed to recover worker jobs left running by an earlier run: worker job database "
      "error: database is locked; retrying attempts=1";
};

TEST_F(RequeueUnderALock, StopSignalWhileRetryingEndsStartUp) {
  FILE* lock = hold_write_lock(db_path_, 12);
  ASSERT_NE(lock, nullptr);
  WorkerProcess worker(dir_, args());
  ASSERT_TRUE(wait_long([&] { return worker.out().find(first_failure_) != std::string::npos; }, 20)) << worker.out();
  worker.signal(SIGINT);
  EXPECT_EQ(worker.wait_exit(), 0) << worker.out() << worker.err();
  EXPECT_NE(worker.out().find("WARN quenvor_worker: Received shutdown signal during start-up; stopping before the "
                              "worker loops start signal=SIGINT"),
            std::string::npos)
      << worker.out();
  EXPECT_EQ(worker.out().find("Worker job loop started"), std::string::npos) << worker.out();
  EXPECT_EQ(pclose(lock), 0);
  EXPECT_EQ(job("status"), "running");
}

TEST_F(RequeueUnderALock, RowIsRequeuedOnceTheLockIsGone) {
  FILE* lock = hold_write_lock(db_path_, 8);
  ASSERT_NE(lock, nullptr);
  WorkerProcess worker(dir_, args());
  const bool requeued = wait_long(
      [&] { return worker.out().find("Recovered worker jobs left running by an earlier run") != std::string::npos; },
      30);
  EXPECT_EQ(pclose(lock), 0);
  ASSERT_TRUE(requeued) << worker.out() << worker.err();
  ASSERT_TRUE(worker.wait_for_output("Worker job loop started")) << worker.out();
  const std::string out = worker.out();
  const std::size_t failed = out.find(first_failure_);
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_NE(find_after(out,
                       "WARN quenvor_worker: Recovered worker jobs left running by an earlier run requeued=1 "
                       "failed_max_attempts=0",
                       failed),
            std::string::npos)
      << out;
  // The loops start only after it, so the job runs again in this run.
  EXPECT_NE(find_after(out, "Worker job loop started", failed), std::string::npos) << out;
  ASSERT_TRUE(wait_long([&] { return job("status") == "succeeded" || job("status") == "failed"; }, 60)) << worker.out();
  EXPECT_EQ(job("status"), "succeeded") << job("error");
  EXPECT_EQ(job("attempts"), "2");
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
}

// One price below zero all day: the plans that waste the most energy are many and equal, and
// the solver searches for the planner's whole budget.
class SignalDuringASearch : public WorkerJobFaults, public ::testing::WithParamInterface<int> {
 protected:
  void set_node() override {
    set_runtime_config(forward_plan_test::kRuntimeConfig);
    const auto start = quenvor_base::time::unix_seconds(zone_.local_midnight_earliest(today_));
    for (int h = 0; h < 24; ++h) {
      exec(fmt::format("INSERT OR REPLACE INTO ote_prices VALUES ({}, -3.0)", start + 3600LL * h));
    }
  }
};

// The solver sets a SIGINT handler of its own for each search; the stop signal still reaches the
// worker.
TEST_P(SignalDuringASearch, StopsTheWorker) {
  WorkerProcess worker(dir_, args({"--shutdown-timeout-secs", "0"}));
  ASSERT_TRUE(worker.wait_for_output("Selected exact forward-plan forecast inputs")) << worker.out() << worker.err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (job("status") != "running") GTEST_SKIP() << "the planner finished before the signal\n" << worker.out();
  worker.signal(GetParam());
  EXPECT_TRUE(wait_long([&] { return worker.out().find("Received shutdown signal") != std::string::npos; }, 10))
      << worker.out();
  EXPECT_EQ(worker.wait_exit(), 1) << worker.out();
  EXPECT_EQ(worker.err(), "Error: shutdown timed out after 0 s; in-flight work was abandoned\n");
  EXPECT_EQ(job("status"), "queued");
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalDuringASearch, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& c) {
                           return std::string(c.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// An older node's database of 120 MB: its backup copy takes long enough to be interrupted.
class BackupInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    make_legacy_node(data / "chat.db", 120, row_bytes());
  }
  virtual int row_bytes() const { return 1000; }
  // True once the worker has started writing the backup copy.
  bool copy_started(const WorkerProcess& worker) {
    const bool started = wait_long([&] { return !files_containing(data, ".bak.tmp-").empty(); }, 60);
    EXPECT_TRUE(started) << worker.out();
    return started;
  }

  TempDir dir;
  fs::path data = dir.path() / "data";
};

// Rows of 1 kB, and rows of 1.5 MB, whose copy takes few steps of SQLite's machine each.
class BackupInterruptedByRowSize : public BackupInterrupted, public ::testing::WithParamInterface<int> {
 protected:
  int row_bytes() const override { return GetParam(); }
};

TEST_P(BackupInterruptedByRowSize, StopSignalEndsStartUpCleanlyWithoutTheTemporaryFile) {
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  ASSERT_TRUE(copy_started(worker));
  worker.signal(SIGTERM);
  ASSERT_EQ(worker.wait_exit(), 0) << worker.out() << worker.err();
  const std::string out = worker.out();
  EXPECT_NE(out.find("WARN quenvor_worker: Received shutdown signal during start-up; stopping before the worker "
                     "loops start signal=SIGTERM"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Worker job loop started"), std::string::npos) << out;
  EXPECT_EQ(worker.err(), "");
  EXPECT_EQ(files_containing(data, ".bak"), std::vector<std::string>{});
  // Nothing was migrated; the file is as it was.
  EXPECT_EQ(count_rows(data / "chat.db", "SELECT count(*) FROM sqlite_master WHERE name = 'schema_migrations'"), 0);
  EXPECT_EQ(text_of(data / "chat.db", "PRAGMA quick_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Rows, BackupInterruptedByRowSize, ::testing::Values(1000, 1'500'000),
                         [](const ::testing::TestParamInfo<int>& c) {
                           return std::string(c.param == 1000 ? "Small" : "Large");
                         });

// kill -9 in the middle of the backup leaves the temporary copy; the next start deletes it,
// backs up again and migrates.
TEST_F(BackupInterrupted, KillLeavesATemporaryFileTheNextStartDeletes) {
  {
    WorkerProcess worker(dir, {"--data-dir", data.string()});
    ASSERT_TRUE(copy_started(worker));
    worker.signal(SIGKILL);
    (void)worker.wait_exit();
  }
  // The copy, and the rollback journal SQLite writes beside it.
  ASSERT_FALSE(files_containing(data, ".bak.tmp-").empty());
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  ASSERT_TRUE(wait_long([&] { return worker.out().find("Worker job loop started") != std::string::npos; }, 120))
      << worker.out() << worker.err();
  EXPECT_NE(worker.out().find("INFO quenvor_worker: Deleted temporary backup files of an interrupted backup count="),
            std::string::npos)
      << worker.out();
  EXPECT_EQ(files_containing(data, ".bak"), std::vector<std::string>{"chat.db.pre-024.bak"});
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
}

// A tmpfs mounted by the test: the backup copy does not fit, start-up fails clearly and leaves
// neither a partial copy nor a changed database.
TEST(WorkerStartUpFaults, FullFileSystemDuringTheBackupLeavesNoPartialCopy) {
  TempDir dir;
  const auto data = dir.path() / "small";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=40m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); this test needs root and a kernel that allows it";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  make_legacy_node(data / "chat.db", 24);
  const std::string before = text_of(data / "chat.db", "SELECT count(*) || ':' || sum(length(body)) FROM bulk");

  WorkerProcess worker(dir, {"--data-dir", data.string()});
  EXPECT_EQ(worker.wait_exit(), 1) << worker.out();
  const std::string err = worker.err();
  EXPECT_EQ(err.rfind("Error: Failed to initialize worker database schema\n\nCaused by:\n", 0), 0u) << err;
  EXPECT_NE(err.find("failed to back up " + (data / "chat.db").string()), std::string::npos) << err;
  EXPECT_NE(err.find("full"), std::string::npos) << err;
  EXPECT_EQ(files_containing(data, ".bak"), std::vector<std::string>{});
  EXPECT_EQ(text_of(data / "chat.db", "SELECT count(*) || ':' || sum(length(body)) FROM bulk"), before);
  EXPECT_EQ(text_of(data / "chat.db", "PRAGMA quick_check"), "ok");
}

TEST(WorkerStartUpFaults, DamagedPageStopsStartUpWithAClearError) {
  TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  { ASSERT_TRUE(mig::init_db_at_path(data / "chat.db")); }
  {
    SQLite::Database raw((data / "chat.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TABLE side_notes (id INTEGER PRIMARY KEY, body TEXT)");
    raw.exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
        "INSERT INTO side_notes SELECT i, printf('%0200d', i) FROM c");
  }
  damage_root_pages(data / "chat.db", {"side_notes"});
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  EXPECT_EQ(worker.wait_exit(), 1) << worker.out();
  const std::string err = worker.err();
  EXPECT_EQ(err.rfind("Error: Failed to initialize worker database schema\n\nCaused by:\n    0: SQLite database " +
                          (data / "chat.db").string() + " is damaged\n    1: ",
                      0),
            0u)
      << err;
  EXPECT_EQ(worker.out().find("Worker job loop started"), std::string::npos);
}

// Makes the file at `path` read-only for this process and its children: by its mode, or (as root,
// whom the mode does not stop) by a read-only bind mount over it, undone when the guard goes.
// Its directory stays writable.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const fs::path& path) : path_(path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::access(path.c_str(), W_OK) != 0) {
      ok_ = true;
      return;
    }
    mounted_ = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    ok_ = mounted_ && ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFile() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  bool ok_ = false;
};

// A read-only database is no lock that a wait would lift: start-up stops with status 1 and the
// write's error, whether the file is up to date (the requeue is its first write) or has a
// migration pending.
TEST(WorkerStartUpFaults, ReadOnlyDatabaseStopsStartUp) {
  for (const bool migrated : {true, false}) {
    SCOPED_TRACE(migrated ? "migrated" : "migration pending");
    TempDir dir;
    const auto data = dir.path() / "data";
    fs::create_directories(data);
    if (migrated) {
      ASSERT_TRUE(mig::init_db_at_path(data / "chat.db"));
    } else {
      make_legacy_node(data / "chat.db", 0);
    }
    ReadOnlyFile read_only(data / "chat.db");
    if (!read_only.ok()) GTEST_SKIP() << "cannot make a file read-only here (" << std::strerror(errno) << ")";
    WorkerProcess worker(dir, {"--data-dir", data.string()});
    EXPECT_EQ(worker.wait_exit(), 1) << worker.out() << worker.err();
    const std::string err = worker.err();
    if (migrated) {
      EXPECT_EQ(err,
                "Error: Failed to recover worker jobs left running by an earlier run\n\nCaused by:\n"
                "    worker job database error: attempt to write a readonly database\n");
    } else {
      EXPECT_EQ(err.rfind("Error: Failed to initialize worker database schema\n\nCaused by:\n", 0), 0u) << err;
      EXPECT_NE(err.find("attempt to write a readonly database"), std::string::npos) << err;
    }
    EXPECT_EQ(worker.out().find("; retrying"), std::string::npos) << worker.out();
    EXPECT_EQ(worker.out().find("Worker job loop started"), std::string::npos) << worker.out();
  }
}

// Damage that appears while the worker runs: the first corruption SQLite reports stops the
// worker with an error (and a restart would stop at the start-up check).
TEST(WorkerRunFaults, DamageSeenWhileRunningStopsTheWorker) {
  TempDir dir;
  const auto data = dir.path() / "data";
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  ASSERT_TRUE(worker.wait_for_output("Worker job loop started")) << worker.out() << worker.err();
  const std::size_t before_damage = worker.out().size();
  // The queue's table and the index its claims and recoveries read.
  damage_root_pages(data / "chat.db", {"worker_jobs", "idx_worker_jobs_status_requested"});
  ASSERT_TRUE(wait_long([&] { return worker.out().find("is damaged; stopping the worker") != std::string::npos; }, 40))
      << worker.out();
  EXPECT_EQ(worker.wait_exit(), 1) << worker.out();
  const std::string db = (data / "chat.db").string();
  EXPECT_NE(
      worker.out().find("ERROR quenvor_worker: SQLite database " + db + " is damaged; stopping the worker error="),
      std::string::npos)
      << worker.out();
  EXPECT_EQ(worker.err().rfind("Error: SQLite database " + db + " is damaged\n\nCaused by:\n    ", 0), 0u)
      << worker.err();
  EXPECT_NE(worker.out().find("QuenVOR worker shutdown complete"), std::string::npos) << worker.out();
  // The first report of the damage is the error, whichever statement met it.
  std::istringstream after(worker.out().substr(before_damage));
  for (std::string line; std::getline(after, line);) {
    const bool about_damage = line.find("malformed") != std::string::npos ||
                              line.find("corrupt") != std::string::npos || line.find("damaged") != std::string::npos;
    if (!about_damage) continue;
    EXPECT_NE(line.find("ERROR quenvor_worker: SQLite database " + db + " is damaged; stopping the worker error="),
              std::string::npos)
        << line << "\n"
        << worker.out();
    break;
  }
}

TEST(WorkerRunFaults, SecondWorkerOnTheSameDatabaseIsRefused) {
  TempDir dir;
  const auto data = dir.path() / "data";
  WorkerProcess first(dir, {"--data-dir", data.string()});
  ASSERT_TRUE(first.wait_for_output("Worker job loop started")) << first.out() << first.err();
  WorkerProcess second(dir, {"--data-dir", data.string()});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(),
            "Error: Failed to initialize worker database schema\n\nCaused by:\n    another "
            "quenvor-worker is running on " +
                (data / "chat.db").string() + ": " + (data / "chat.db.worker-lock").string() + " is locked\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
  // Once the first has stopped, another may start.
  WorkerProcess third(dir, {"--data-dir", data.string()});
  ASSERT_TRUE(third.wait_for_output("Worker job loop started")) << third.out() << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0) << third.err();
}

TEST(WorkerRunFaults, BadEnvironmentValuesNameTheVariable) {
  TempDir dir;
  const auto data = dir.path() / "data";
  {
    WorkerProcess worker(dir, {"--data-dir", data.string()}, {{"QUENVOR_SHUTDOWN_TIMEOUT_SECS", "soon"}});
    EXPECT_EQ(worker.wait_exit(), 2);
    EXPECT_NE(worker.err().find("invalid unsigned integer: soon (from QUENVOR_SHUTDOWN_TIMEOUT_SECS)"),
              std::string::npos)
        << worker.err();
  }
  {
    // The same value on the command line is the flag's fault, not the variable's.
    WorkerProcess worker(dir, {"--data-dir", data.string(), "--shutdown-timeout-secs", "soon"},
                         {{"QUENVOR_SHUTDOWN_TIMEOUT_SECS", "5"}});
    EXPECT_EQ(worker.wait_exit(), 2);
    EXPECT_NE(worker.err().find("invalid unsigned integer: soon"), std::string::npos) << worker.err();
    EXPECT_EQ(worker.err().find("QUENVOR_SHUTDOWN_TIMEOUT_SECS"), std::string::npos) << worker.err();
  }
  for (const char* variable : {"QUENVOR_LOG", "RUST_LOG"}) {
    WorkerProcess worker(dir, {"--data-dir", data.string()}, {{variable, "quenvor=loud"}});
    ASSERT_TRUE(worker.wait_for_output("Worker job loop started")) << worker.out() << worker.err();
    EXPECT_NE(worker.out().find(fmt::format("WARN quenvor_worker: Ignoring {}: not a valid log filter; using the "
                                            "default variable={} reason=",
                                            variable, variable)),
              std::string::npos)
        << worker.out();
    worker.signal(SIGTERM);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
  }
}

}  // namespace
