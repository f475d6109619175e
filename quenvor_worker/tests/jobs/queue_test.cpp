/*
 * Runs the worker's job queue against a freshly migrated SQLite file and checks both what the
 * calls return and what the worker_jobs rows hold afterwards. A claim turns a queued row into a
 * running one, counts an attempt and writes started_at, which is the lease a later save or failure
 * must present. Recovery sends running rows back to queued, or to failed once five attempts are
 * used, but spares a row whose LeasedJob is still held in this process, so the lifetime of those
 * objects matters as much as the SQL. Times are mostly passed in as offsets from T, so lease ages
 * are exact without waiting.
 */
#include "quenvor_worker/jobs/queue.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"
#include "quenvor_worker/jobs/queue_async.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quenvor_base::json;
using namespace quenvor_worker::jobs;
using quenvor_base::time::from_unix_seconds;
using quenvor_types::forecast::ForecastSeriesKind;

// Midnight UTC on 2025-03-02, in Unix seconds. Tests add small offsets to it, so a stored time
// shows which call wrote it.
constexpr std::int64_t T = 1'740'873'600;

// One row as the tests read it back.
struct Row {
  std::string id, job_type, dedupe_key, payload, status;
  std::int64_t created_at = 0, requested_at = 0, attempts = 0;
  // Optional, so that a NULL column stays distinct from a stored zero or empty string.
  std::optional<std::int64_t> started_at, finished_at;
  std::optional<std::string> error, result;
};

class QueueTest : public ::testing::Test {
 protected:
  // Each test gets its own directory and database file, so row counts and rowids start afresh. The
  // path is kept because several tests open further connections to the same file.
  void SetUp() override {
    path_ = dir_ / "chat.db";
    auto c = quenvor_persistence::migrations::init_db_at_path(path_);
    ASSERT_TRUE(c) << c.error().to_string();
    conn_ = *c;
  }
  // Gives up the fixture's connection while the temporary directory still exists.
  void TearDown() override { conn_.reset(); }

  // Inserts a row through a second connection, as the node's main service would.
  void insert_external(const std::string& id, const std::string& type, const std::string& payload,
                       std::int64_t requested_at, const std::string& status = "queued", std::int64_t attempts = 0,
                       std::optional<std::int64_t> started_at = std::nullopt, const std::string& key = "") {
    // The connection lives for this call only, so it holds no lock once the row is in. The 5000 ms
    // busy timeout lets the insert wait if another connection is writing.
    SQLite::Database other(path_.string(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement q(other,
                        "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, "
                        "requested_at, attempts, started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, type);
    // Without an explicit key the row gets one built from its id, so unrelated rows do not count
    // as duplicates of each other. Tests about duplicates pass the key themselves.
    q.bind(3, key.empty() ? "key-" + id : key);
    q.bind(4, payload);
    q.bind(5, status);
    q.bind(6, static_cast<int64_t>(requested_at));
    // created_at takes the same value as requested_at; the parameter list has no separate time for
    // it.
    q.bind(7, static_cast<int64_t>(requested_at));
    q.bind(8, static_cast<int64_t>(attempts));
    // The one-argument bind writes NULL, which makes a running row without a lease time possible.
    if (started_at) q.bind(9, static_cast<int64_t>(*started_at));
    else q.bind(9);
    q.exec();
  }

  // The condition is pasted into the SQL as it stands, and the default "1" is true for all rows.
  // Ordering by rowid returns the rows in the order they were inserted.
  std::vector<Row> rows(const std::string& where = "1") {
    return conn_
        ->call_sync([&](SQLite::Database& db) {
          std::vector<Row> out;
          SQLite::Statement q(db,
                              "SELECT id, job_type, dedupe_key, payload, status, created_at, requested_at, attempts, "
                              "started_at, finished_at, error, result FROM worker_jobs WHERE " +
                                  where + " ORDER BY rowid");
          while (q.executeStep()) {
            Row r;
            r.id = q.getColumn(0).getString();
            r.job_type = q.getColumn(1).getString();
            r.dedupe_key = q.getColumn(2).getString();
            r.payload = q.getColumn(3).getString();
            r.status = q.getColumn(4).getString();
            r.created_at = q.getColumn(5).getInt64();
            r.requested_at = q.getColumn(6).getInt64();
            r.attempts = q.getColumn(7).getInt64();
            // SQLite reads a NULL integer as 0, so the null check has to come before the value is
            // taken.
            if (!q.getColumn(8).isNull()) r.started_at = q.getColumn(8).getInt64();
            if (!q.getColumn(9).isNull()) r.finished_at = q.getColumn(9).getInt64();
            if (!q.getColumn(10).isNull()) r.error = q.getColumn(10).getString();
            if (!q.getColumn(11).isNull()) r.result = q.getColumn(11).getString();
            out.push_back(std::move(r));
          }
          return out;
        })
        .value();
  }
  // True while the row is running with the job's id, kind and started_at; a difference in one of
  // them is enough for false.
  bool lease_held(const LeasedJob& job) {
    return conn_->call_sync([&](SQLite::Database& db) { return require_active_lease(db, job); }).value();
  }
  // The result tells whether the row was changed. A lease that no longer matches gives false, not
  // an error.
  bool succeed(const LeasedJob& job, const std::string& result, std::int64_t at) {
    return conn_->call_sync([&](SQLite::Database& db) { return mark_succeeded(db, job, result, at); }).value();
  }
  // A failed ASSERT leaves this helper but not the test that called it, so the test would carry on
  // with the data unchanged.
  void exec(const std::string& sql) {
    ASSERT_TRUE(conn_->call_sync([&](SQLite::Database& db) { db.exec(sql); }));
  }
  // Expects exactly one match, yet returns a blank Row when there is none, so the caller's checks
  // fail normally instead of reading from an empty vector.
  Row row(const std::string& id) {
    auto r = rows("id = '" + id + "'");
    EXPECT_EQ(r.size(), 1u) << id;
    return r.empty() ? Row{} : r.front();
  }

  // Declared before the connection, so it is destroyed after it: members go in reverse order.
  quenvor_test::TempDir dir_;
  fs::path path_;
  std::shared_ptr<Connection> conn_;
};

// With the other fields fixed, the site decides the dedupe key: the same site names the same job
// again, and another site gives an independent one.
JobPayload fit_job(std::string site = "site-1") {
  return JobPayload::forecast_fit(std::move(site), ForecastSeriesKind::Load, "abc", from_unix_seconds(T), 900, 0.1);
}
std::string fit_text(const std::string& site = "site-1") { return fit_job(site).storage_json().value(); }

// A repeated request must return the id and status of the row already there and leave that row's
// times alone.
TEST_F(QueueTest, ScheduledEnqueueStoresTheCanonicalRowOnce) {
  auto first = enqueue_scheduled_job(*conn_, fit_job(), T);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->status, "queued");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(first->id.rfind("forecast-fit-", 0), 0u);
  // Asked again 60 seconds later. The single row still shows T in created_at and requested_at
  // below, which proves that the second call wrote nothing.
  auto again = enqueue_scheduled_job(*conn_, fit_job(), T + 60);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].job_type, "forecast_fit");
  EXPECT_EQ(all[0].dedupe_key, fit_job().dedupe_key().value());
  EXPECT_EQ(all[0].payload, fit_job().canonical_json().value());
  EXPECT_EQ(all[0].created_at, T);
  EXPECT_EQ(all[0].requested_at, T);
  EXPECT_EQ(all[0].attempts, 0);
  // The optionals are tested for presence, so one filled column is enough to fail the check.
  EXPECT_FALSE(all[0].started_at || all[0].finished_at || all[0].error || all[0].result);

  // An invalid payload writes nothing.
  JobPayload bad = fit_job("");
  auto refused = enqueue_scheduled_job(*conn_, bad, T);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid worker job fields: site_id and profile_sha256 must not be empty");
  EXPECT_EQ(rows().size(), 1u);
}

// Two rules are checked together: a queued or running row wins over a finished one, and among
// finished rows the latest requested_at wins. A finished row, even a failed one, still stops a new
// row from being added.
TEST_F(QueueTest, ScheduledEnqueuePrefersActiveRowsAndFinishedRowsBlockForEver) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> existing;  // status, requested_at
    std::string expected_id;                                     // "new" for a fresh row
    std::string expected_status;
  };
  // In "failed and queued" the failed row r0 is newer (T - 50 against T - 100), yet r1 is
  // expected, so being active outranks being recent. With two failed rows, T - 50 beats T - 100
  // and r1 is chosen again.
  const std::vector<Case> cases = {
      {"none", {}, "new", "queued"},
      {"failed", {{"failed", T - 100}}, "r0", "failed"},
      {"succeeded", {{"succeeded", T - 100}}, "r0", "succeeded"},
      {"failed and queued", {{"failed", T - 50}, {"queued", T - 100}}, "r1", "queued"},
      {"failed and running", {{"failed", T - 50}, {"running", T - 100}}, "r1", "running"},
      {"two failed, latest wins", {{"failed", T - 100}, {"failed", T - 50}}, "r1", "failed"},
  };
  for (const Case& c : cases) {
    // The cases share one table and their rows pile up, so each needs a site, and with it a dedupe
    // key, of its own.
    const std::string site = std::string("site-") + c.name;
    const std::string key = fit_job(site).dedupe_key().value();
    for (std::size_t i = 0; i < c.existing.size(); ++i) {
      insert_external(std::string(c.name) + "-r" + std::to_string(i), "forecast_fit", fit_text(site),
                      c.existing[i].second, c.existing[i].first, 1, std::nullopt, key);
    }
    // Counted after the case's own rows went in, so a difference can come only from the enqueue
    // call.
    const auto before = rows().size();
    auto got = enqueue_scheduled_job(*conn_, fit_job(site), T);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->status, c.expected_status) << c.name;
    if (c.expected_id == "new") {
      EXPECT_EQ(rows().size(), before + 1) << c.name;
    } else {
      EXPECT_EQ(got->id, std::string(c.name) + "-" + c.expected_id) << c.name;
      EXPECT_EQ(rows().size(), before) << c.name;
    }
  }
}

// Unlike the scheduled form, a failed row does not block this one. The same key is taken through
// queued, failed and succeeded to show which states answer with the existing row.
TEST_F(QueueTest, DedupeKeyEnqueueLetsFailedJobsBeAskedAgain) {
  // The members are not in alphabetical order, so a rewrite into sorted form would show up when
  // the stored text is compared.
  const std::string text = R"({"plan_date":"2025-03-02","b":1})";
  auto first = enqueue_with_dedupe_key(*conn_, JobKind::ForwardPlan, "fp-key", text, T);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->status, "queued");
  EXPECT_EQ(first->id.rfind("forward-plan-", 0), 0u);
  EXPECT_EQ(row(first->id).payload, text);  // stored unchanged, not canonicalised
  EXPECT_EQ(*enqueue_with_dedupe_key(*conn_, JobKind::ForwardPlan, "fp-key", text, T + 1), *first);

  // Only a failed row: a new row is queued.
  (void)conn_->call_sync([&](SQLite::Database& db) {
    db.exec("UPDATE worker_jobs SET status = 'failed' WHERE id = '" + first->id + "'");
  });
  auto retry = enqueue_with_dedupe_key(*conn_, JobKind::ForwardPlan, "fp-key", text, T + 2);
  ASSERT_TRUE(retry);
  EXPECT_NE(retry->id, first->id);
  EXPECT_EQ(retry->status, "queued");

  // A succeeded row keeps every new row out.
  (void)conn_->call_sync([&](SQLite::Database& db) {
    db.exec("UPDATE worker_jobs SET status = 'succeeded' WHERE id = '" + retry->id + "'");
  });
  // The key now has a failed row and a succeeded one. The succeeded row is the answer, and the
  // count stays at two.
  auto blocked = enqueue_with_dedupe_key(*conn_, JobKind::ForwardPlan, "fp-key", text, T + 3);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, (EnqueuedJob{retry->id, "succeeded"}));
  EXPECT_EQ(rows().size(), 2u);

  // A text that does not read for the kind writes nothing.
  auto refused = enqueue_with_dedupe_key(*conn_, JobKind::ForwardPlan, "other", "[1]", T);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid worker job fields: forward-plan payload must be an object");
  EXPECT_EQ(rows().size(), 2u);
}

// The order is requested_at first, then insertion: "first" and "second" tie at T + 100 and leave
// in the order they were added, while "late", inserted before both, comes last.
TEST_F(QueueTest, ClaimsOldestFirstInInsertionOrderAndSetsTheLease) {
  insert_external("late", "forecast_fit", fit_text("a"), T + 200);
  insert_external("first", "forward_plan", R"({"x":1})", T + 100);
  insert_external("second", "forecast_fit", fit_text("b"), T + 100);
  // Holds the earliest time in the table, so it would be claimed first if its type were not passed
  // over. It must still be queued at the end.
  insert_external("sim", "simulation", "{}", T);
  (void)conn_->call_sync([&](SQLite::Database& db) {
    // Gives "second" a history of two attempts and a recovery note. The claim has to raise the
    // count to 3 and clear the note.
    db.exec(std::string("UPDATE worker_jobs SET attempts = 2, error = '") + std::string(kRequeuedNote) +
            "' WHERE id = 'second'");
  });

  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto job = claim_next_job(*conn_, T + 1000 + i);
    ASSERT_TRUE(job) << job.error().to_string();
    ASSERT_TRUE(job->has_value());
    order.push_back((*job)->id);
    // The time passed to the claim becomes the lease value, which is why each round uses a
    // different one.
    EXPECT_EQ((*job)->started_at, T + 1000 + i);
    // "first" holds a bare forward-plan object; the forecast rows are tagged.
    EXPECT_EQ((*job)->payload_form, i == 0 ? JobPayload::StoredForm::Bare : JobPayload::StoredForm::Tagged);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late"}));
  // Three claims have used up the rows that can be claimed, although "sim" is still queued.
  auto none = claim_next_job(*conn_, T + 2000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const Row first = row("first");
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.started_at, T + 1000);
  EXPECT_EQ(first.attempts, 1);
  const Row second = row("second");
  EXPECT_EQ(second.attempts, 3);
  EXPECT_FALSE(second.error.has_value());
  EXPECT_EQ(row("sim").status, "queued");
}

// Having nothing to do is a successful result that holds no job, not an error.
TEST_F(QueueTest, EmptyTableClaimsNothing) {
  auto none = claim_next_job(*conn_, T);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(QueueTest, ClaimsARowInsertedByAnotherConnection) {
  // The wrapped form with its members out of order. The job keeps this text exactly in
  // payload_json, while storage_json gives the inner object alone with sorted keys; the array
  // [2,1] keeps its order.
  const std::string tagged = R"({"payload":{"b":[2,1],"a":true},"kind":"forward_plan"})";
  insert_external("node-1", "forward_plan", tagged, T - 10);
  auto job = claim_next_job(*conn_, T);
  ASSERT_TRUE(job) << job.error().to_string();
  ASSERT_TRUE(job->has_value());
  const LeasedJob& j = **job;
  EXPECT_EQ(j.id, "node-1");
  EXPECT_EQ(j.kind, JobKind::ForwardPlan);
  EXPECT_EQ(j.payload_json, tagged);
  EXPECT_EQ(j.payload.storage_json().value(), R"({"a":true,"b":[2,1]})");
  EXPECT_EQ(j.payload_form, JobPayload::StoredForm::Tagged);
  EXPECT_EQ(j.started_at, T);
  EXPECT_TRUE(lease_held(j));
}

// A claim while another connection holds the write lock waits for it (busy timeout) rather
// than failing on the lock upgrade of a transaction that started by reading.
TEST_F(QueueTest, ClaimWaitsForAnotherWritersLock) {
  insert_external("node-1", "forward_plan", R"({"payload":{},"kind":"forward_plan"})", T - 10);
  std::promise<void> locked;
  std::thread holder([&] {
    SQLite::Database other(path_.string(), SQLite::OPEN_READWRITE, 5000);
    other.exec("BEGIN IMMEDIATE");
    // Signalled only once BEGIN IMMEDIATE has returned, so the main thread does not start its
    // claim before the lock is taken.
    locked.set_value();
    // Half a second is long enough for the claim to meet the lock and well inside its 5000 ms busy
    // timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.exec("COMMIT");
  });
  locked.get_future().wait();
  SQLite::Database mine(path_.string(), SQLite::OPEN_READWRITE, 5000);
  auto job = claim_next_job(mine, T);
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  holder.join();
  ASSERT_TRUE(job) << job.error().to_string();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->id, "node-1");
}

TEST_F(QueueTest, FinishAndFailUnderTheLease) {
  insert_external("ok", "forecast_fit", fit_text("a"), T);
  insert_external("bad", "forecast_fit", fit_text("b"), T + 1);
  // "ok" was requested one second earlier, so the first claim is sure to return it and the second
  // returns "bad".
  const LeasedJob ok = claim_next_job(*conn_, T + 10).value().value();
  const LeasedJob bad = claim_next_job(*conn_, T + 11).value().value();

  EXPECT_TRUE(succeed(ok, R"({"model_id":"m"})", T + 20));
  Row r = row("ok");
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.finished_at, T + 20);
  EXPECT_EQ(r.result, R"({"model_id":"m"})");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(lease_held(ok));
  EXPECT_FALSE(succeed(ok, "{}", T + 21));  // final rows never change

  // A wrong lease value changes nothing; the right one fails the job with its text.
  EXPECT_FALSE(fail_job_lease(*conn_, bad.id, "nope", bad.started_at + 1, T + 30).value());
  EXPECT_EQ(row("bad").status, "running");
  // Plants a result so that the failure can be seen to clear it.
  exec("UPDATE worker_jobs SET result = 'stale' WHERE id = 'bad'");
  EXPECT_TRUE(fail_job_lease(*conn_, bad.id, "No active GoalProfile found", bad.started_at, T + 31).value());
  r = row("bad");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "No active GoalProfile found");
  EXPECT_EQ(r.finished_at, T + 31);
  EXPECT_FALSE(r.result.has_value());
  EXPECT_FALSE(fail_job_lease(*conn_, bad.id, "again", bad.started_at, T + 32).value());
}

// Holding an old LeasedJob gives no right to write. The closing calls compare it with the row as
// it is now, so they fail both after a requeue and after a new claim of the same id.
TEST_F(QueueTest, ClosingWritesFindNothingOnceTheLeaseWasTakenAway) {
  insert_external("j", "forecast_predict", "x", T);  // payload irrelevant: lease checks only
  // The row is set to running by SQL and the job built by hand, so no live claim protects it and
  // the recovery below may take it.
  exec("UPDATE worker_jobs SET status = 'running', started_at = " + std::to_string(T) + " WHERE id = 'j'");
  LeasedJob job;
  job.id = "j";
  job.kind = JobKind::ForecastPredict;
  job.started_at = T;
  EXPECT_TRUE(lease_held(job));
  LeasedJob other_kind = job;
  other_kind.kind = JobKind::ForecastFit;
  EXPECT_FALSE(lease_held(other_kind));

  // Requeued by recovery, then claimed again with a new lease.
  EXPECT_EQ(recover_stale_jobs(*conn_, T + 1, T + 1).value(), (RecoveryResult{1, 0}));
  EXPECT_FALSE(lease_held(job));
  EXPECT_FALSE(succeed(job, "{}", T + 2));
  EXPECT_FALSE(fail_job_lease(*conn_, job.id, "late", job.started_at, T + 2).value());
  EXPECT_EQ(row("j").status, "queued");
  // The id and kind match again and the row is running, but its lease is T + 5 while the old job
  // carries T. That difference alone must stop the save.
  exec("UPDATE worker_jobs SET status = 'running', started_at = " + std::to_string(T + 5) + " WHERE id = 'j'");
  EXPECT_FALSE(succeed(job, "{}", T + 6));
  EXPECT_EQ(row("j").status, "running");
}

// Staleness is strict: a lease equal to the cut-off is kept and one second less is stale. A
// missing lease time counts as stale too.
TEST_F(QueueTest, StaleRecoveryRequeuesBelowTheAttemptLimitAndFailsAtIt) {
  struct Case {
    const char* id;
    const char* type;
    std::optional<std::int64_t> started_at;
    std::int64_t attempts;
    const char* status;  // after recovery with the cut-off T
    std::optional<std::string_view> error;
  };
  // Four attempts still allow a requeue, while five or more fail the job. The simulation row is
  // both old and over the limit, yet it stays running because its type is not handled here.
  const std::vector<Case> cases = {
      {"at-cutoff", "forecast_fit", T, 1, "running", std::nullopt},
      {"just-stale", "forecast_fit", T - 1, 4, "queued", kRequeuedNote},
      {"no-lease", "forward_plan", std::nullopt, 2, "queued", kRequeuedNote},
      {"exhausted", "forecast_tune", T - 1, 5, "failed", kExhaustedNote},
      {"over", "forecast_predict", std::nullopt, 7, "failed", kExhaustedNote},
      {"simulation", "simulation", T - 5000, 9, "running", std::nullopt},
  };
  for (const Case& c : cases) insert_external(c.id, c.type, "{}", T - 9000, "running", c.attempts, c.started_at);

  auto result = recover_stale_jobs(*conn_, T, T + 50);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (RecoveryResult{2, 2}));
  for (const Case& c : cases) {
    const Row r = row(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    // Recovery does not touch the count; an attempt is added when a job is claimed.
    EXPECT_EQ(r.attempts, c.attempts) << c.id;
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(std::string(*c.error)) : std::nullopt) << c.id;
    if (std::string_view(c.status) == "queued") { EXPECT_FALSE(r.started_at.has_value()) << c.id; }
    if (std::string_view(c.status) == "failed") { EXPECT_EQ(r.finished_at, T + 50) << c.id; }
  }
  // A second pass changes nothing: the recovered rows are no longer running, and "at-cutoff" still
  // equals the cut-off.
  EXPECT_EQ(recover_stale_jobs(*conn_, T, T + 60).value(), (RecoveryResult{0, 0}));
}

TEST_F(QueueTest, FifthExpiredLeaseFailsTheJobForGood) {
  insert_external("crashy", "forecast_fit", fit_text(), T);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Attempts lie 10,000 seconds apart, so each claim has a lease value of its own.
    const std::int64_t at = T + attempt * 10'000;
    auto job = claim_next_job(*conn_, at).value();
    ASSERT_TRUE(job.has_value()) << attempt;
    EXPECT_EQ(row("crashy").attempts, attempt);
    job.reset();  // the worker died: the claim is no longer live
    // Attempts 1 to 4 put the row back in the queue for the next round; the fifth makes it failed.
    const RecoveryResult expected = attempt < 5 ? RecoveryResult{1, 0} : RecoveryResult{0, 1};
    EXPECT_EQ(recover_stale_jobs(*conn_, at + kStaleLeaseSeconds + 1, at + kStaleLeaseSeconds + 1).value(), expected);
  }
  EXPECT_EQ(row("crashy").status, "failed");
  EXPECT_EQ(row("crashy").error, std::string(kExhaustedNote));
  EXPECT_FALSE(claim_next_job(*conn_, T + 100'000).value().has_value());
}

TEST_F(QueueTest, RecoveryLeavesALiveClaimAloneHoweverOldItsLease) {
  // The placeholder text is replaced by a valid tune payload below, before the claim has to read
  // it.
  insert_external("long", "forecast_tune", "x", T);
  insert_external("orphan", "forecast_fit", "x", T, "running", 1, T - 5000);
  exec("UPDATE worker_jobs SET payload = '" +
       JobPayload::forecast_tune("s", ForecastSeriesKind::Pv, "p", from_unix_seconds(T), {7, 14}, 0.2)
           .storage_json()
           .value() +
       "' WHERE id = 'long'");
  std::optional<LeasedJob> job = claim_next_job(*conn_, T).value();
  ASSERT_TRUE(job.has_value());
  // The copy shares the live claim, so dropping the first object on the next line does not end it.
  std::optional<LeasedJob> copy = *job;  // an executor's copy
  job.reset();

  // Hours later another task (the forward-plan enqueue) runs a recovery pass mid-job.
  EXPECT_EQ(recover_stale_jobs(*conn_, T + 7200, T + 9000).value(), (RecoveryResult{1, 0}));
  EXPECT_EQ(row("long").status, "running");
  EXPECT_EQ(row("orphan").status, "queued");
  EXPECT_TRUE(succeed(*copy, "{}", T + 9001));
  EXPECT_EQ(row("long").status, "succeeded");

  // Once the job's copies are gone a row left running is recovered again.
  insert_external("next", "forecast_fit", fit_text("n"), T + 1);
  // "orphan" is queued again with an earlier requested_at than "next" and a payload that cannot be
  // read, so it has to be moved out of the way before the next claim.
  exec("UPDATE worker_jobs SET status = 'failed' WHERE id = 'orphan'");
  std::optional<LeasedJob> held = claim_next_job(*conn_, T + 10).value();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->id, "next");
  EXPECT_EQ(recover_stale_jobs(*conn_, T + 7200, T + 9000).value(), (RecoveryResult{0, 0}));
  // The claim on "next" ends here. The same recovery call that found nothing a moment ago now
  // requeues it.
  held.reset();
  copy.reset();
  EXPECT_EQ(recover_stale_jobs(*conn_, T + 7200, T + 9000).value(), (RecoveryResult{1, 0}));
  EXPECT_EQ(row("next").status, "queued");
}

// At start-up every running row an earlier run left is requeued at once, however fresh its
// lease; exhausted rows fail, other kinds and this process's own live claims are left alone.
TEST_F(QueueTest, StartUpRecoveryRequeuesWhatAnEarlierRunLeftRunning) {
  struct Case {
    const char* id;
    const char* type;
    std::optional<std::int64_t> started_at;
    std::int64_t attempts;
    const char* status;
    std::optional<std::string_view> error;
  };
  // The lease of "fresh" is only five seconds old, which a recovery by age would spare. The
  // attempt limit still holds: four goes back to the queue, five fails.
  const std::vector<Case> cases = {
      {"fresh", "forward_plan", T - 5, 1, "queued", kRestartRequeuedNote},
      {"no-lease", "forecast_fit", std::nullopt, 4, "queued", kRestartRequeuedNote},
      {"exhausted", "forecast_tune", T - 5, 5, "failed", kRestartExhaustedNote},
      {"simulation", "simulation", T - 5, 1, "running", std::nullopt},
  };
  for (const Case& c : cases) insert_external(c.id, c.type, "{}", T - 100, "running", c.attempts, c.started_at);
  insert_external("mine", "forecast_fit", fit_text("m"), T - 200);
  // Must stay in scope until the end of the test, since holding it is what keeps "mine" out of the
  // recovery.
  std::optional<LeasedJob> live = claim_next_job(*conn_, T).value();
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->id, "mine");

  auto result = recover_earlier_run_jobs(*conn_, T + 1);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (RecoveryResult{2, 1}));
  for (const Case& c : cases) {
    const Row r = row(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.attempts, c.attempts) << c.id;
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(std::string(*c.error)) : std::nullopt) << c.id;
  }
  EXPECT_EQ(row("exhausted").finished_at, T + 1);
  EXPECT_EQ(row("mine").status, "running");
}

// A shutdown that abandons a job hands its row back through a connection of its own, even while
// the worker's connection thread is stuck in a call; rows of other leases stay as they are.
TEST_F(QueueTest, AbandonedLiveClaimsGoBackToTheQueue) {
  insert_external("held", "forecast_fit", fit_text("h"), T);
  // Running with a lease, but not claimed through this process, so it must not be handed back.
  insert_external("other", "forecast_fit", "{}", T - 50, "running", 1, T - 20);
  std::optional<LeasedJob> job = claim_next_job(*conn_, T + 5).value();
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->id, "held");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the connection's thread until release is set. As that happens only after the requeue
  // returns, a requeue sent through conn_ could wait for ever.
  std::thread busy([&] { (void)conn_->call_sync([released](SQLite::Database&) { released.wait(); }); });
  auto requeued = requeue_live_claims(path_);
  // The thread is freed and joined before the first assertion, so a failure cannot leave the test
  // with it still running.
  release.set_value();
  busy.join();
  ASSERT_TRUE(requeued) << requeued.error().to_string();
  EXPECT_EQ(*requeued, 1u);
  const Row held = row("held");
  EXPECT_EQ(held.status, "queued");
  EXPECT_FALSE(held.started_at.has_value());
  // The abandoned run still counts as an attempt, so repeated shutdowns use up the limit as well.
  EXPECT_EQ(held.attempts, 1);
  EXPECT_EQ(held.error, std::string(kShutdownRequeuedNote));
  EXPECT_EQ(row("other").status, "running");
  // The abandoned step's late save finds its lease gone.
  EXPECT_FALSE(succeed(*job, "{}", T + 9));
  // The row is queued by now, so a second call has nothing to hand back.
  EXPECT_EQ(requeue_live_claims(path_).value(), 0u);
}

TEST_F(QueueTest, RecoveryPassLogsOnlyWhenItChangedRows) {
  std::optional<quenvor_test::LogCapture> logs{std::in_place, "quenvor_worker=info"};
  // This form of recovery takes no time argument, so the rows must be dated from the real clock
  // instead of T.
  const std::int64_t now = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  EXPECT_EQ(recover_stale_worker_jobs(*conn_), (RecoveryResult{0, 0}));
  EXPECT_TRUE(logs->lines().empty());

  // "a" (1900 seconds old) and "b" (no lease time) are requeued, "c" fails at five attempts, and
  // "d" survives because its lease is only 60 seconds old.
  insert_external("a", "forecast_fit", "{}", now - 9000, "running", 1, now - 1900);
  insert_external("b", "forward_plan", "{}", now - 9000, "running", 4, std::nullopt);
  insert_external("c", "forecast_tune", "{}", now - 9000, "running", 5, now - 3600);
  insert_external("d", "forecast_tune", "{}", now - 9000, "running", 5, now - 60);  // fresh lease
  EXPECT_EQ(recover_stale_worker_jobs(*conn_), (RecoveryResult{2, 1}));
  // The lines are copied out before the capture is ended.
  const auto lines = logs->lines();
  logs.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quenvor_worker: Recovered stale worker jobs: 2 requeued, 1 failed (max attempts)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(row("d").status, "running");
}

// A row that cannot be turned into a job would otherwise stay at the head of the queue. The claim
// reports the error and fails that row in the same call, so the next claim moves on.
TEST_F(QueueTest, UnreadableRowsAreFailedAtTheClaimWithoutBlockingTheNextJob) {
  // Well-formed JSON with the window 14 given twice, so it is refused by the field checks rather
  // than the parser.
  const std::string tune_twice = R"(["forecast_tune","s","load","a","2025-03-02T00:00:00Z",[14,28,14],0.1])";
  insert_external("dup-windows", "forecast_tune", tune_twice, T);
  // The payload is valid in itself, but it is of another kind than the row's job_type.
  insert_external("mismatch", "forecast_fit",
                  JobPayload::forecast_predict("s", ForecastSeriesKind::Pv, "p", from_unix_seconds(T), 96,
                                               from_unix_seconds(T), from_unix_seconds(T + 60))
                      .storage_json()
                      .value(),
                  T + 1);
  insert_external("blob", "forecast_fit", "x", T + 2);
  // A blob literal changes how the value is stored. The expected message names row 3 because this
  // was the third insert into an empty table.
  exec("UPDATE worker_jobs SET payload = X'7B7D' WHERE id = 'blob'");
  insert_external("good", "forecast_fit", fit_text(), T + 3);

  struct Expect {
    const char* id;
    std::string error;
  };
  const std::vector<Expect> bad = {
      {"dup-windows", "invalid worker job fields: tune history windows must be unique"},
      {"mismatch", "worker job type forecast_fit does not match payload kind forecast_predict"},
      {"blob", "worker job database error: worker job row 3 cannot be read: payload is stored as blob, not text"},
  };
  for (const Expect& e : bad) {
    // Each round meets the next bad row, since the one before it is already failed.
    auto claimed = claim_next_job(*conn_, T + 100);
    ASSERT_FALSE(claimed) << e.id;
    EXPECT_EQ(claimed.error().to_string(), e.error) << e.id;
    EXPECT_TRUE(claimed.error().row_set_aside) << e.id;
    const Row r = conn_
                      ->call_sync([&](SQLite::Database& db) {
                        SQLite::Statement q(db,
                                            "SELECT status, error, started_at, finished_at, attempts FROM worker_jobs "
                                            "WHERE rowid = (SELECT rowid FROM worker_jobs "
                                            "WHERE requested_at = ? LIMIT 1)");
                        // The position of e in the list (0, 1 or 2) is also the offset from T used
                        // when its row was inserted, so it finds the matching row.
                        q.bind(1, static_cast<int64_t>(T + (&e - bad.data())));
                        q.executeStep();
                        Row out;
                        out.status = q.getColumn(0).getString();
                        out.error = q.getColumn(1).getString();
                        out.started_at = q.getColumn(2).getInt64();
                        out.finished_at = q.getColumn(3).getInt64();
                        out.attempts = q.getColumn(4).getInt64();
                        return out;
                      })
                      .value();
    EXPECT_EQ(r.status, "failed") << e.id;
    EXPECT_EQ(r.error, e.error) << e.id;
    EXPECT_EQ(r.started_at, T + 100) << e.id;
    EXPECT_EQ(r.finished_at, T + 100) << e.id;
    // The refused claim still counts as an attempt, and it fills both started_at and finished_at
    // with its own time.
    EXPECT_EQ(r.attempts, 1) << e.id;
  }
  auto next = claim_next_job(*conn_, T + 101);
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->id, "good");
}

// Chains the coroutine forms in one run and packs their results into a string, because the gtest
// ASSERT macros use a plain return, which a coroutine does not allow.
TEST_F(QueueTest, AwaitableFormsRunOnTheConnectionThread) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        auto enq = co_await async::enqueue_scheduled_job(*conn_, fit_job(), T);
        auto again = co_await async::enqueue_with_dedupe_key(*conn_, JobKind::ForwardPlan, "k", "{}", T);
        // Both rows were requested at T, so insertion order decides and the fit job is claimed,
        // not the forward plan.
        auto job = co_await async::claim_next_job(*conn_, T + 5);
        auto failed = co_await async::fail_job_lease(*conn_, (*job)->id, "boom", T + 5, T + 6);
        // Finds nothing to do: the fit row has just failed and the forward plan was never claimed,
        // hence the 0 at the end of the string.
        auto rec = co_await async::recover_stale_worker_jobs(*conn_);
        co_return enq->status + " " + again->status + " " + (*job)->id + " " + (*failed ? "failed" : "kept") + " " +
            std::to_string(rec.requeued);
      },
      boost::asio::use_future);
  // Returns when the coroutine has finished, so get() does not block; it would rethrow an
  // exception that left the coroutine.
  io.run();
  const std::string out = done.get();
  EXPECT_EQ(out.rfind("queued queued forecast-fit-", 0), 0u) << out;
  EXPECT_NE(out.find(" failed 0"), std::string::npos) << out;
  EXPECT_EQ(rows("status = 'failed'").size(), 1u);
}

}  // namespace
