/*
 * Drives the daily work pass, the scheduler loop and the job queue with a fixed clock and replaced
 * steps, so that the outcome depends on the given instant and not on the time of the run. Recorder
 * notes the scheduler's requests in order, while JobLoopTest puts rows in a real database and lets
 * its executors note job ids and close the leases. The tests of running loops wait for a visible
 * effect, send the shutdown message and then wait a bounded time for the loop's future. Results
 * are read from the recorded calls, the database rows and the captured log lines.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

#include "quenvor_base/time.hpp"
#include "quenvor_core/forward_planner/review_async.hpp"
#include "quenvor_worker/jobs/queue.hpp"
#include "quenvor_worker/runtime/loops.hpp"
#include "runtime_fixture.hpp"

namespace rt = quenvor_worker::runtime;
namespace jobs = quenvor_worker::jobs;
namespace asio = boost::asio;
using asio::awaitable;
using quenvor_base::time::UtcTime;
using runtime_test::wait_for;
using namespace std::chrono_literals;

namespace {

// The parse result is dereferenced directly, so the argument has to be a valid RFC 3339 time.
UtcTime at(std::string_view rfc3339) { return *quenvor_base::time::parse_rfc3339(rfc3339); }

// Each call gives the same instant, so a slow run cannot drift out of the window under test.
rt::Clock fixed_clock(UtcTime t) {
  return [t] { return t; };
}

std::string trigger_text(const rt::ForwardPlanTrigger& t) {
  return std::string(quenvor_core::forward_planner::plan_store::to_text(t));
}

// Steps that record what the scheduler asks for.
struct Recorder {
  // Guards calls: the steps run on pool threads while the test thread polls snapshot().
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> soc_checks{0};
  // Counts calls of the factory, apart from the runs of the checks it makes.
  std::atomic<int> soc_instances{0};

  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // The lambdas capture this, so the Recorder must outlive every coroutine started from these
  // steps.
  rt::WorkerSteps steps(bool review_fails = false) {
    rt::WorkerSteps s;
    s.run_nightly_review = [this, review_fails](const rt::LoopContext&,
                                                UtcTime) -> awaitable<quenvor_base::Result<void>> {
      add("review");
      // The call is recorded before this point, so a failing review still shows in the list. The
      // failure is an error result, not an exception.
      if (review_fails) co_return quenvor_base::fail("no plant data table");
      co_return quenvor_base::Result<void>{};
    };
    // The date argument is not recorded; the plan date that the tests compare is the one in the
    // label, as in "midnight 2025-01-16".
    s.enqueue_forward_plan = [this](const rt::LoopContext&, std::chrono::year_month_day, rt::ForwardPlanTrigger trigger,
                                    std::string label) -> awaitable<void> {
      add(trigger_text(trigger) + " " + label);
      co_return;
    };
    s.enqueue_forecast_schedule = [this](const rt::LoopContext&, UtcTime) -> awaitable<void> {
      add("forecast");
      co_return;
    };
    // A factory rather than a check: a loop that made a new check for each tick would show up in
    // soc_instances.
    s.new_soc_check = [this] {
      ++soc_instances;
      return rt::SocCheck([this](const rt::LoopContext&) -> awaitable<void> {
        ++soc_checks;
        co_return;
      });
    };
    return s;
  }
};

// The expected calls are compared as a vector, so their order counts as well as their presence.
struct WindowCase {
  const char* pass_time;
  const char* zone;
  std::vector<std::string> expected;
};

// The cases fix the edges: 23:01:59 UTC is still in Prague's midnight window and 23:02:30 is not,
// while the UTC window includes 13:30:00 and excludes 13:35:00. In the Adelaide case 13:30:30 UTC
// is 00:00:30 on 16 January, so the midnight plan is for the 16th and the next-day plan for the
// 17th. The forecast step is due in each case.
TEST(DailyWorkPass, ActsOnTheWindowsOfThePassTime) {
  const std::vector<WindowCase> cases = {
      // Prague in winter is UTC+1: local midnight is 23:00 UTC.
      {"2025-01-15T23:00:30Z", "Europe/Prague", {"review", "midnight 2025-01-16", "forecast"}},
      {"2025-01-15T23:01:59Z", "Europe/Prague", {"review", "midnight 2025-01-16", "forecast"}},
      {"2025-01-15T23:02:30Z", "Europe/Prague", {"forecast"}},
      {"2025-01-15T22:59:59Z", "Europe/Prague", {"forecast"}},
      // Summer: UTC+2.
      {"2025-07-01T22:00:30Z", "Europe/Prague", {"review", "midnight 2025-07-02", "forecast"}},
      // The next-day window is in UTC whatever the zone; the plan date is the local date 24 h on.
      {"2025-01-15T13:30:00Z", "Europe/Prague", {"ote_update 2025-01-16", "forecast"}},
      {"2025-01-15T13:34:59Z", "Europe/Prague", {"ote_update 2025-01-16", "forecast"}},
      {"2025-01-15T13:29:59Z", "Europe/Prague", {"forecast"}},
      {"2025-01-15T13:35:00Z", "Europe/Prague", {"forecast"}},
      {"2025-07-01T13:32:00Z", "America/New_York", {"ote_update 2025-07-02", "forecast"}},
      // Adelaide in January is UTC+10:30: its local midnight falls inside the UTC window.
      {"2025-01-15T13:30:30Z",
       "Australia/Adelaide",
       {"review", "midnight 2025-01-16", "ote_update 2025-01-17", "forecast"}},
  };
  runtime_test::Pool pool(1);
  for (const auto& c : cases) {
    // A new recorder for each case keeps the calls of one case out of the next.
    Recorder rec;
    rt::LoopContext ctx;
    ctx.zone = *quenvor_base::zone::Zone::load(c.zone);
    ctx.clock = fixed_clock(at(c.pass_time));
    const rt::WorkerSteps steps = rec.steps();
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // the context and steps for as long as the pass runs.
    auto pass = [](rt::LoopContext context, rt::WorkerSteps worker_steps) -> awaitable<void> {
      co_await rt::daily_work_pass(context, worker_steps);
    };
    pool.spawn(pass(ctx, steps)).get();
    EXPECT_EQ(rec.snapshot(), c.expected) << c.pass_time << " " << c.zone;
  }
}

// A review error must not cost the day its plan: the midnight plan and the forecast still follow
// it. The context keeps its default zone, in which 23:00:30 UTC is just past midnight.
TEST(DailyWorkPass, FailedReviewIsLoggedAndThePlanStillEnqueued) {
  runtime_test::LogCapture logs;
  runtime_test::Pool pool(1);
  Recorder rec;
  rt::LoopContext ctx;
  ctx.clock = fixed_clock(at("2025-01-15T23:00:30Z"));
  auto pass = [](rt::LoopContext context, rt::WorkerSteps worker_steps) -> awaitable<void> {
    co_await rt::daily_work_pass(context, worker_steps);
  };
  pool.spawn(pass(ctx, rec.steps(/*review_fails=*/true))).get();
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"review", "midnight 2025-01-16", "forecast"}));
  // One line exactly, at error level and with the step's own message at its end.
  const auto errors = logs.matching("Nightly review failed: no plant data table");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
}

// The time lies in the midnight window, so the review and the plan are due too, and their absence
// is put to the test along with that of the forecast step.
TEST(DailyWorkPass, MissingStepsAreSkipped) {
  runtime_test::Pool pool(1);
  rt::LoopContext ctx;
  ctx.clock = fixed_clock(at("2025-01-15T23:00:30Z"));
  auto pass = [](rt::LoopContext context) -> awaitable<void> {
    co_await rt::daily_work_pass(context, rt::WorkerSteps{});
  };
  // An exception leaving the pass would be stored in the future and thrown again by get().
  EXPECT_NO_THROW(pool.spawn(pass(ctx)).get());
}

TEST(SchedulerLoop, FirstTicksComeAtOnceAndShutdownEndsTheLoop) {
  runtime_test::LogCapture logs;
  runtime_test::Pool pool;
  Recorder rec;
  rt::LoopContext ctx;
  ctx.clock = fixed_clock(at("2025-01-15T13:32:00Z"));
  rt::LoopTiming timing;
  // With one-hour intervals only the immediate first ticks can happen within the test, which makes
  // the exact counts below valid.
  timing.daily_work = timing.soc_check = timing.scheduler_heartbeat = 1h;
  auto [sender, first] = rt::shutdown_channel();
  auto done = pool.spawn(rt::forward_plan_scheduler_loop(ctx, first.subscribe(), rec.steps(), timing));
  // The shutdown is sent only after all three first ticks have shown their effect; sent earlier,
  // it could end the loop before them. No order among the three is assumed.
  ASSERT_TRUE(wait_for([&] {
    return rec.snapshot().size() == 2 && rec.soc_checks == 1 &&
           logs.count("Forward plan scheduler loop: heartbeat") == 1;
  }));
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"ote_update 2025-01-16", "forecast"}));
  sender.send();
  // The bounded wait comes before get(), which would otherwise block without limit on a loop that
  // does not stop.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(logs.count("Forward plan scheduler loop: shutdown received"), 1u);
  EXPECT_EQ(rec.soc_instances, 1);
}

// ---- Job loop against a real node database ------------------------------------------------

class JobLoopTest : public ::testing::Test {
 protected:
  // The connection goes both into the fixture, for the test's own queries, and into the context,
  // for the code under test.
  void SetUp() override {
    auto opened = quenvor_persistence::migrations::init_db_at_path(dir.path() / "chat.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    conn = *opened;
    ctx.conn = conn;
    ctx.clock = fixed_clock(at("2025-03-02T12:00:00Z"));
    // Taken from the fixed clock, so that a lease written as now - 1801 is exactly 1801 seconds
    // old to the code under test.
    now = quenvor_base::time::unix_seconds(ctx.clock());
  }

  void exec(std::string sql) {
    auto r = conn->call_sync([sql](SQLite::Database& db) { db.exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Only the site and the request time vary. The request time, not the order of the calls, decides
  // when a job is drained.
  std::string enqueue_fit(const std::string& site, std::int64_t requested_at) {
    auto payload = jobs::JobPayload::forecast_fit(site, quenvor_types::forecast::ForecastSeriesKind::Load, "abc",
                                                  at("2025-03-02T00:00:00Z"), 900, 0.1);
    auto job = jobs::enqueue_scheduled_job(*conn, payload, requested_at);
    EXPECT_TRUE(job.has_value());
    return job ? job->id : "";
  }

  // (status, attempts, error) of a row.
  std::tuple<std::string, int, std::string> row(const std::string& id) {
    auto r = conn->call_sync([id](SQLite::Database& db) {
      // The error column is null while a job has not failed; coalesce turns that into an empty
      // string for the comparison.
      SQLite::Statement q(db, "SELECT status, attempts, coalesce(error, '') FROM worker_jobs WHERE id = ?");
      q.bind(1, id);
      q.executeStep();
      return std::tuple<std::string, int, std::string>(q.getColumn(0).getString(), q.getColumn(1).getInt(),
                                                       q.getColumn(2).getString());
    });
    // On a database error the status is empty, which matches none of the states the tests expect.
    return r ? *r : std::tuple<std::string, int, std::string>{};
  }

  // Steps whose executors record the job ids they ran and finish them under the lease.
  rt::WorkerSteps recording_steps() {
    rt::WorkerSteps s;
    auto run = [this](const rt::LoopContext& c, jobs::LeasedJob job) -> awaitable<void> {
      {
        // The inner block releases the lock before the database call, so ran_ids() does not have
        // to wait for that call.
        std::lock_guard lock(mutex);
        ran.push_back(job.id);
      }
      // The check needs both a working database call and a true result from mark_succeeded.
      auto finish = c.conn->call_sync([job](SQLite::Database& db) { return jobs::mark_succeeded(db, job, "{}", 0); });
      EXPECT_TRUE(finish.has_value() && *finish);
      co_return;
    };
    // Both kinds share one executor, so ran holds a single order across the job types.
    s.process_forecast_job = run;
    s.process_forward_plan_job = run;
    return s;
  }

  std::vector<std::string> ran_ids() {
    std::lock_guard lock(mutex);
    return ran;
  }

  // Declared before the connection and the context, so it is destroyed after them. Each test's
  // Pool is a local variable and has joined its threads before any of these members go.
  runtime_test::TempDir dir;
  std::shared_ptr<quenvor_base::db::Connection> conn;
  rt::LoopContext ctx;
  std::int64_t now = 0;
  std::mutex mutex;
  std::vector<std::string> ran;
};

// One drain meets each kind of row: recovery first requeues stale-1 and fails stale-5, then
// claiming starts with bad-1 at request time 50, which fails without stopping the drain.
TEST_F(JobLoopTest, OneTickRecoversThenDrainsOldestFirstAndSetsBadRowsAside) {
  runtime_test::LogCapture logs;
  // Inserted as c, a, b, so that a drain in insertion order would not pass.
  const std::string c = enqueue_fit("site-c", 300);
  const std::string a = enqueue_fit("site-a", 100);
  const std::string b = enqueue_fit("site-b", 200);
  // A payload that does not read for its kind, older than every other row.
  exec(
      "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, requested_at) "
      "VALUES ('bad-1', 'forecast_tune', 'k-bad', '{}', 'queued', 50, 50)");
  // Leases left by an earlier instance: one to requeue and run, one out of attempts.
  exec(
      fmt::format("INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, requested_at, "
                  "attempts, started_at) VALUES ('stale-1', 'forward_plan', 'k-s1', '{{\"a\":1}}', 'running', 10, "
                  "400, 1, {0}), ('stale-5', 'forward_plan', 'k-s5', '{{\"a\":2}}', 'running', 10, 400, 5, {0})",
                  now - 1801));
  // A lease exactly at the cut-off is not stale.
  exec(
      fmt::format("INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, requested_at, "
                  "attempts, started_at) VALUES ('fresh-1', 'forward_plan', 'k-f1', '{{\"a\":3}}', 'running', 10, "
                  "400, 1, {})",
                  now - 1800));

  runtime_test::Pool pool(2);
  auto drain = [](rt::LoopContext context, rt::WorkerSteps worker_steps) -> awaitable<void> {
    co_await rt::drain_job_queue(context, worker_steps);
  };
  pool.spawn(drain(ctx, recording_steps())).get();

  // Request times 100, 200, 300 and 400 give this order. The rows bad-1, stale-5 and fresh-1 must
  // not reach an executor.
  EXPECT_EQ(ran_ids(), (std::vector<std::string>{a, b, c, "stale-1"}));
  EXPECT_EQ(std::get<0>(row("bad-1")), "failed");
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(std::get<2>(row("bad-1")).rfind("invalid worker job payload: ", 0), 0u);
  EXPECT_EQ(row("stale-5"),
            std::make_tuple(std::string("failed"), 5,
                            std::string("worker lease expired before completion; max attempts exhausted")));
  EXPECT_EQ(std::get<0>(row("stale-1")), "succeeded");
  // The row had one attempt; being claimed again after the requeue makes it two.
  EXPECT_EQ(std::get<1>(row("stale-1")), 2);
  EXPECT_EQ(std::get<0>(row("fresh-1")), "running");
  EXPECT_EQ(logs.count("Recovered stale worker jobs: 1 requeued, 1 failed (max attempts)"), 1u);
  // A single warning shows that the bad row was set aside and not claimed a second time.
  const auto claim_errors = logs.matching("Failed to claim typed worker job: invalid worker job payload: ");
  ASSERT_EQ(claim_errors.size(), 1u);
  EXPECT_NE(claim_errors[0].find("WARN"), std::string::npos);
}

// Without an executor the claimed job has to end as failed; left in the running state, it would
// stay there until its lease ran out. The claim itself counts as the one attempt.
TEST_F(JobLoopTest, JobWithoutExecutorIsFailedUnderItsLease) {
  const std::string id = enqueue_fit("site-a", 100);
  runtime_test::Pool pool(2);
  auto drain = [](rt::LoopContext context) -> awaitable<void> {
    co_await rt::drain_job_queue(context, rt::WorkerSteps{});
  };
  pool.spawn(drain(ctx)).get();
  EXPECT_EQ(row(id), std::make_tuple(std::string("failed"), 1,
                                     std::string("no executor for worker job type forecast_fit in this worker")));
}

// Recovery and claiming both fail because their table is gone. A failed claim has to end the tick,
// since a drain that simply tried again would never come to an empty queue.
TEST_F(JobLoopTest, DatabaseFailureEndsTheDrainInsteadOfSpinning) {
  runtime_test::LogCapture logs;
  exec("DROP TABLE worker_jobs");
  rt::LoopTiming timing;
  // One hour between ticks means that a second claim error could only come from the same drain.
  timing.job_work = timing.job_heartbeat = 1h;
  runtime_test::Pool pool(2);
  auto [sender, first] = rt::shutdown_channel();
  auto done = pool.spawn(rt::worker_job_loop(ctx, first.subscribe(), recording_steps(), timing));
  // Waits for at least one claim error, not exactly one: a spinning loop could pass the count of
  // one between two polls. The exact number is checked once the loop has ended.
  ASSERT_TRUE(wait_for([&] {
    return logs.count("Failed to claim typed worker job: ") >= 1 && logs.count("Worker job loop: heartbeat") == 1;
  }));
  sender.send();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(logs.count("Failed to claim typed worker job: worker job database error: "), 1u);
  EXPECT_EQ(logs.count("Failed to recover stale worker jobs: "), 1u);
  EXPECT_EQ(logs.count("Worker job loop: shutdown received"), 1u);
}

// The job is enqueued after the loop is spawned, so it may arrive before or after the first tick;
// the 5 ms interval has it picked up either way.
TEST_F(JobLoopTest, LoopRunsJobsEnqueuedWhileItWaits) {
  rt::LoopTiming timing;
  timing.job_work = 5ms;
  timing.job_heartbeat = 1h;
  runtime_test::Pool pool(2);
  auto [sender, first] = rt::shutdown_channel();
  auto done = pool.spawn(rt::worker_job_loop(ctx, first.subscribe(), recording_steps(), timing));
  const std::string id = enqueue_fit("site-late", 100);
  // Polls the row and not ran, because the executor records the id before it marks the job as
  // succeeded.
  ASSERT_TRUE(wait_for([&] { return std::get<0>(row(id)) == "succeeded"; }));
  sender.send();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // Later ticks must not run the finished job again.
  EXPECT_EQ(ran_ids(), std::vector<std::string>{id});
}

}  // namespace
