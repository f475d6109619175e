/*
 * Runs the forecast scheduling pass at chosen instants against a freshly migrated database and
 * reads back the job types it queued. Each pass runs on the pool and is waited for, so its rows
 * are in place before the next query. The installation row is opt-in, because the pass depends on
 * it and one test needs it absent.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "quenvor_base/time.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_worker/runtime/forecast_schedule.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace runtime_test;
using quenvor_base::time::parse_rfc3339;

// The initializer of conn reads dir, so dir has to be declared before it. Members are destroyed in
// reverse, which drops this connection reference before the directory object.
struct ScheduleFixture : ::testing::Test {
  TempDir dir;
  Pool pool;
  LogCapture logs;
  std::shared_ptr<quenvor_base::db::Connection> conn =
      *quenvor_persistence::migrations::init_db_at_path(dir.path() / "chat.db");

  quenvor_worker::runtime::LoopContext ctx() {
    quenvor_worker::runtime::LoopContext c;
    c.conn = conn;
    c.zone = *quenvor_base::zone::Zone::load("Europe/Prague");
    return c;
  }
  void pass(std::string_view at) {
    auto when = *parse_rfc3339(at);
    pool.spawn(quenvor_worker::runtime::enqueue_forecast_schedule(ctx(), when)).get();
  }
  std::vector<std::string> job_types() {
    return *conn->call_sync([](SQLite::Database& db) {
      std::vector<std::string> out;
      // Jobs of one pass can share a creation time, so rowid settles the tie in insertion order.
      SQLite::Statement q(db, "SELECT job_type FROM worker_jobs ORDER BY created_at, rowid");
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }
  void set_installation() {
    *conn->call_sync([](SQLite::Database& db) {
      db.exec(
          "INSERT INTO installation_config (singleton, config_json, created_at, updated_at) VALUES "
          "(1, '{\"site_id\":\"site-7\",\"latitude\":50.1,\"longitude\":14.4}', 'now', 'now')");
    });
  }
};

TEST_F(ScheduleFixture, QueuesFitAndPredictPerSeriesOnceADay) {
  set_installation();
  pass("2026-03-04T10:00:00Z");  // a Wednesday
  // The pair appears twice, once for each series.
  const std::vector<std::string> expected{"forecast_fit", "forecast_predict", "forecast_fit", "forecast_predict"};
  EXPECT_EQ(job_types(), expected);
  pass("2026-03-04T10:01:00Z");  // the repeat is absorbed by de-duplication
  EXPECT_EQ(job_types().size(), 4u);
  EXPECT_EQ(logs.count("Failed to enqueue forecast lifecycle job"), 0u);
}

TEST_F(ScheduleFixture, MondaysAlsoTune) {
  set_installation();
  pass("2026-03-02T10:00:00Z");  // a Monday by the UTC date
  // Tuning comes between fit and predict, giving two groups of three jobs.
  const std::vector<std::string> expected{"forecast_fit", "forecast_tune", "forecast_predict",
                                          "forecast_fit", "forecast_tune", "forecast_predict"};
  EXPECT_EQ(job_types(), expected);
}

TEST_F(ScheduleFixture, MissingIdentityEndsThePassWithAWarning) {
  pass("2026-03-04T10:00:00Z");
  // No job is queued before the identity is known, so the table stays empty.
  EXPECT_TRUE(job_types().empty());
  auto lines = logs.matching("Failed to load forecast scheduling identity: installation identity is missing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
}

}  // namespace
