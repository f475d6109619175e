// End-to-end tests of the real quenvor-worker program on temporary data directories.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "worker_process_support.hpp"

namespace {

using runtime_test::TempDir;
using runtime_test::wait_for;

using runtime_test::count_rows;
using runtime_test::find_after;
using runtime_test::WorkerProcess;

// The parameter is the signal number to send; the suite below runs the same checks once with
// SIGTERM and once with SIGINT.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StartsMigratesAndStopsCleanly) {
  TempDir dir;
  // Neither "node" nor "data" is created here, so the worker has to make both levels itself before
  // it can open the database.
  const auto data = dir.path() / "node" / "data";
  WorkerProcess worker(dir, {"--data-dir", data.string(), "--time-zone", "UTC"});
  // Both loops must have reported a heartbeat before the signal goes out. Sent earlier, it could
  // arrive during start-up, and the started and shutdown lines checked below might not be there.
  ASSERT_TRUE(worker.wait_for_output("Worker job loop: heartbeat")) << worker.out() << worker.err();
  ASSERT_TRUE(worker.wait_for_output("Forward plan scheduler loop: heartbeat")) << worker.out();
  worker.signal(GetParam());
  ASSERT_EQ(worker.wait_exit(), 0) << worker.out() << worker.err();

  const std::string out = worker.out();
  const std::string db_path = (data / "chat.db").string();
  // Start-up and shutdown events in their order.
  std::size_t at = 0;
  // Every search starts from the position the previous one returned, so a message that is present
  // but comes too early fails the test.
  for (const std::string& part :
       {"INFO quenvor_worker: QuenVOR worker v0.4.197 starting (data_dir=" + data.string() + ")",
        "INFO quenvor_worker: Database opened: " + db_path,
        std::string("INFO quenvor_worker: Forward plan scheduler loop started (time_zone=UTC)"),
        std::string("INFO quenvor_worker: Worker job loop started"),
        std::string("WARN quenvor_worker: Received shutdown signal"),
        std::string(
            "INFO quenvor_worker: QuenVOR worker shutdown complete scheduler_restarts=0 job_loop_restarts=0")}) {
    at = find_after(out, part, at);
    EXPECT_NE(at, std::string::npos) << part << "\n" << out;
  }
  // These lines come from two separate loops, so they are only checked for presence, with no order
  // between them.
  for (const char* part : {"Worker job loop: shutdown received", "Forward plan scheduler loop: shutdown received",
                           "Worker job loop exited cleanly", "Forward plan scheduler loop exited cleanly"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  // Log lines, warnings included, go to standard output; a clean run leaves standard error empty.
  EXPECT_EQ(worker.err(), "");
  // The number of recorded migrations. A new migration changes it here and in the unknown time
  // zone test.
  EXPECT_EQ(count_rows(data / "chat.db", "SELECT count(*) FROM schema_migrations"), 31);
  // Both loops have been running by now, yet on a database without an installation nothing gets
  // queued.
  EXPECT_EQ(count_rows(data / "chat.db", "SELECT count(*) FROM worker_jobs"), 0);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignal, ::testing::Values(SIGTERM, SIGINT));

TEST(WorkerProcess, DefaultsAndEnvironmentFallBacks) {
  TempDir dir;
  {
    // No options, no environment: ./data/chat.db below the working directory, Prague.
    WorkerProcess worker(dir, {}, {}, dir.path());
    ASSERT_TRUE(worker.wait_for_output("Worker job loop started")) << worker.out() << worker.err();
    worker.signal(SIGTERM);
    ASSERT_EQ(worker.wait_exit(), 0) << worker.err();
    // The default is logged as the relative path "data", while the file is looked for under
    // dir.path(), the working directory handed to the process.
    EXPECT_NE(worker.out().find("starting (data_dir=data)"), std::string::npos);
    EXPECT_NE(worker.out().find("(time_zone=Europe/Prague)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "chat.db"));
  }
  {
    const auto env_dir = dir.path() / "from-env";
    // No options are passed, so both values can only come from the environment.
    WorkerProcess worker(dir, {}, {{"QUENVOR_DATA_DIR", env_dir.string()}, {"QUENVOR_TIME_ZONE", "Asia/Tokyo"}});
    ASSERT_TRUE(worker.wait_for_output("Worker job loop started")) << worker.out() << worker.err();
    worker.signal(SIGTERM);
    ASSERT_EQ(worker.wait_exit(), 0) << worker.err();
    EXPECT_NE(worker.out().find("(time_zone=Asia/Tokyo)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(env_dir / "chat.db"));
  }
}

TEST(WorkerProcess, UsageErrorsExitWithTwoBeforeTouchingTheDatabase) {
  TempDir dir;
  const auto data = dir.path() / "data";
  // One wrong command line or environment; every case must end the same way, with status 2.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {{"--shutdown-timeout-secs", "-1"}, {}},
      {{"--shutdown-timeout-secs", "abc"}, {}},
      {{"--no-such-option"}, {}},
      {{"extra"}, {}},
      {{"--time-zone"}, {}},
      {{}, {{"QUENVOR_SHUTDOWN_TIMEOUT_SECS", "abc"}}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // The data directory goes in front for two reasons: `--time-zone` has to stay last to lack its
    // value, and the environment case has no arguments of its own, which would leave args.back()
    // below nothing to return.
    args.insert(args.begin(), {"--data-dir", data.string()});
    WorkerProcess worker(dir, args, c.env);
    // Status 2 marks a usage error; the start-up failures tested further down end with 1.
    EXPECT_EQ(worker.wait_exit(), 2) << args.back();
    EXPECT_FALSE(worker.err().empty());
    EXPECT_FALSE(std::filesystem::exists(data / "chat.db"));
  }
}

TEST(WorkerProcess, HelpAndVersionExitWithZero) {
  TempDir dir;
  // No signal is sent to either process, so wait_exit() returns 0 only if the program ends by
  // itself.
  WorkerProcess help(dir, {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(help.out().find("--shutdown-timeout-secs"), std::string::npos);
  WorkerProcess version(dir, {"--version"});
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_NE(version.out().find("0.4.197"), std::string::npos);
}

TEST(WorkerProcess, UnknownTimeZoneFailsAfterTheDatabaseIsMigrated) {
  TempDir dir;
  const auto data = dir.path() / "data";
  // The name differs from the default zone only in its letter case, which is enough for it to be
  // refused.
  WorkerProcess worker(dir, {"--data-dir", data.string(), "--time-zone", "europe/prague"});
  EXPECT_EQ(worker.wait_exit(), 1);
  EXPECT_EQ(worker.err(),
            "Error: QUENVOR_TIME_ZONE / --time-zone \"europe/prague\" is not a valid IANA zone\n\n"
            "Caused by:\n    failed to parse timezone\n");
  // The full set of migrations is in place although the run failed, which shows that the zone is
  // looked up after the database has been prepared.
  EXPECT_EQ(count_rows(data / "chat.db", "SELECT count(*) FROM schema_migrations"), 31);
}

// A legacy file that records its schema version but lacks the worker's tables: the
// migrations are recorded, and the worker refuses to run on it.
TEST(WorkerProcess, LegacyFileWithoutTheWorkerTablesIsRefused) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  {
    // The block closes this connection before the worker starts, so the worker does not meet a
    // lock held by the test.
    SQLite::Database db((data / "chat.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (99)");
  }
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  EXPECT_EQ(worker.wait_exit(), 1);
  const std::string err = worker.err();
  // rfind() with position 0 can only match at the very start, so this is a "starts with" check.
  EXPECT_EQ(err.rfind("Error: Failed to initialize worker database schema\n\nCaused by:\n", 0), 0u) << err;
  // Only the beginning of the list of missing tables is compared, so further names may follow it.
  EXPECT_NE(err.find("lacks tables the worker needs after migration: worker_jobs, forward_plans, "), std::string::npos)
      << err;
  EXPECT_EQ(worker.out().find("Forward plan scheduler loop started"), std::string::npos);
}

TEST(WorkerProcess, DataDirectoryBelowAFileFailsToOpenTheDatabase) {
  TempDir dir;
  // The temporary stream is destroyed at the end of this statement, so the file is on disk and
  // closed before the worker runs. A directory cannot be made below a regular file whatever the
  // user's rights are, so the failure does not depend on who runs the test.
  std::ofstream(dir.path() / "plain-file") << "x";
  const auto data = dir.path() / "plain-file" / "data";
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  EXPECT_EQ(worker.wait_exit(), 1);
  const std::string err = worker.err();
  EXPECT_EQ(err.rfind("Error: Failed to initialize worker database schema\n\nCaused by:\n", 0), 0u) << err;
  EXPECT_NE(err.find("failed to open SQLite database " + (data / "chat.db").string()), std::string::npos) << err;
}

TEST(WorkerProcess, ClaimsAndRunsRowsWrittenByAnotherConnection) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  {
    // Creates the tables first, because the plain SQL below inserts into worker_jobs and makes no
    // table itself.
    auto conn = quenvor_persistence::migrations::init_db_at_path(data / "chat.db");
    ASSERT_TRUE(conn.has_value());
  }
  {
    // The way the node's main service would write them: its own connection, plain SQL.
    SQLite::Database db((data / "chat.db").string(), SQLite::OPEN_READWRITE, 5000);
    // The rising requested_at values 100, 200 and 300 fix the order in which the final query
    // returns the rows. The payload of main-bad has a kind and none of the other fields that
    // main-fit carries, so it cannot be read as a forecast job.
    db.exec(
        "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, requested_at) VALUES "
        "('main-bad', 'forecast_fit', 'k1', '{\"kind\":\"forecast_fit\"}', 'queued', 100, 100), "
        "('main-plan', 'forward_plan', 'k2', '{\"plan_date\":\"2025-03-02\"}', 'queued', 200, 200), "
        "('main-fit', 'forecast_fit', 'k3', '{\"kind\":\"forecast_fit\",\"site_id\":\"site-1\",\"series_kind\":"
        "\"load\",\"profile_sha256\":\"abc\",\"history_end\":\"2025-03-02T00:00:00Z\",\"slot_duration_seconds\":900,"
        "\"minimum_relative_improvement\":0.1}', 'queued', 300, 300)");
  }
  WorkerProcess worker(dir, {"--data-dir", data.string()});
  const auto db_path = data / "chat.db";
  // Waits for an end state of either kind, since a job that fails is finished too. The count must
  // reach 3, so one unreadable row may not hold up the others.
  ASSERT_TRUE(wait_for([&] {
    return count_rows(db_path, "SELECT count(*) FROM worker_jobs WHERE status IN ('succeeded', 'failed')") == 3;
  })) << worker.out()
      << worker.err();
  worker.signal(SIGTERM);
  ASSERT_EQ(worker.wait_exit(), 0) << worker.err();

  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement q(db,
                      "SELECT id, status, attempts, coalesce(error, ''), started_at IS NOT NULL, "
                      "finished_at IS NOT NULL FROM worker_jobs ORDER BY requested_at");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "main-bad");
  EXPECT_EQ(q.getColumn(1).getString(), "failed");
  // The unreadable job counts one attempt and is not tried again.
  EXPECT_EQ(q.getColumn(2).getInt(), 1);
  EXPECT_EQ(q.getColumn(3).getString().rfind("invalid worker job payload: ", 0), 0u) << q.getColumn(3).getString();
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "main-plan");
  // The status of this job is not checked, only that it was tried once and has both a start and an
  // end time.
  EXPECT_EQ(q.getColumn(2).getInt(), 1);
  EXPECT_EQ(q.getColumn(4).getInt(), 1);
  EXPECT_EQ(q.getColumn(5).getInt(), 1);
  // A forecast fit with no plant history: run by the forecast executor to its recorded end.
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "main-fit");
  EXPECT_EQ(q.getColumn(2).getInt(), 1);
  EXPECT_EQ(q.getColumn(5).getInt(), 1);
  // The bad payload is noticed while claiming: the worker logs a warning and goes on to the other
  // two rows instead of stopping.
  EXPECT_NE(worker.out().find("WARN quenvor_worker: Failed to claim typed worker job: invalid worker job payload: "),
            std::string::npos)
      << worker.out();
}

}  // namespace
