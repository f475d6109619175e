/*
 * Runs fit, predict and tune jobs against a real database and checks what they leave in the job,
 * model, trial and prediction tables. A test writes plant history, claims a job at a fixed time,
 * then runs it through an execute function, which returns the result or error, or through
 * process_forecast_job_at, whose outcome is read from the job row. Predictions need an active
 * model, so those tests fit one first, and jobs that follow in the same test use later times. The
 * last tests cover a failed window, a lost lease and a locked database.
 */
#include <gtest/gtest.h>

#include "forecast_store_test_support.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_worker/forecast_store.hpp"

namespace {

using namespace forecast_test;
namespace fs = quenvor_worker::forecast_store;
namespace json = quenvor_base::json;
using quenvor_types::forecast::ForecastEnvelope;
using quenvor_types::forecast::ForecastSeriesKind;
using quenvor_worker::jobs::JobPayload;

// 64 characters, the length of a SHA-256 in hex. Fits store this profile with the model, and a
// predict payload must carry the same one.
const std::string kProfile(64, 'c');
const UtcTime kFirstDay = utc(2025, 3, 3);             // Monday
const UtcTime kHistoryEnd = utc(2025, 3, 17, 23, 45);  // end of the 15th day
// Twenty minutes after the last slot of the history starts, so the fifteen days are over when the
// jobs run.
const std::int64_t kNow = unix_s(utc(2025, 3, 18, 0, 5));

class ForecastJobs : public ForecastDb {
 protected:
  // The 0.1 is the relative improvement a new model must reach: its error has to be below 0.9
  // times the error it is compared with.
  JobPayload fit_payload(ForecastSeriesKind kind = ForecastSeriesKind::Load, std::string profile = kProfile) {
    return JobPayload::forecast_fit("site-1", kind, std::move(profile), kHistoryEnd, 900, 0.1);
  }
  JobPayload predict_payload(std::string profile = kProfile) {
    const UtcTime start = utc(2025, 3, 18, 23);  // next local midnight in Prague
    // The 96 slots of 900 seconds cover the local day from 18 March 23:00 UTC, and the prediction
    // goes stale when that day ends. The time it counts as generated is 18 March 00:00 UTC,
    // whatever time the job runs at.
    return JobPayload::forecast_predict("site-1", ForecastSeriesKind::Load, std::move(profile), start, 96,
                                        utc(2025, 3, 18), start + seconds(86400));
  }
  // SQL NULL comes back as the text NULL, so a test can tell an unset column from an empty one.
  // Column and id are pasted into the statement, so pass plain names and ids.
  std::string job_column(const std::string& id, const std::string& column) {
    return text("SELECT IFNULL(" + column + ", 'NULL') FROM worker_jobs WHERE id = '" + id + "'");
  }
  // Runs a load fit at kNow and returns the id of the active model. It does not check the job
  // itself, and it needs history written beforehand.
  std::string fit_and_promote() {
    auto job = claim(fit_payload(), kNow);
    fs::process_forecast_job_at(conn(), job, kNow);
    return text("SELECT id FROM forecast_models WHERE status = 'active'");
  }
};

// Besides returning the record, execute_fit stores the model and finishes the job row, so the test
// reads both back from the database.
TEST_F(ForecastJobs, FitOnFifteenDaysPromotesTheModel) {
  write_history(kFirstDay, 15);
  write_history(utc(2025, 3, 18), 1);  // after history_end: not read
  auto job = claim(fit_payload(), kNow);
  auto record = fs::execute_fit(conn(), job, kNow);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->status, "active");
  EXPECT_EQ(record->promoted_at, kNow);
  // Fifteen complete days are read but 14 * 96 = 1344 samples count as training: the last day, 17
  // March, stays out, which is why training_end is 16 March 23:45.
  EXPECT_EQ(record->sample_count, 14u * 96u);
  EXPECT_EQ(record->id.rfind("forecast-model-", 0), 0u);

  EXPECT_EQ(text("SELECT status || '/' || sample_count || '/' || promoted_at || '/' || created_at || '/' || "
                 "training_start || '/' || training_end FROM forecast_models"),
            "active/1344/" + std::to_string(kNow) + "/" + std::to_string(kNow) + "/" +
                std::to_string(unix_s(kFirstDay)) + "/" + std::to_string(unix_s(utc(2025, 3, 16, 23, 45))));
  const double mae = std::stod(text("SELECT mae_watts FROM forecast_models"));
  const double baseline = std::stod(text("SELECT baseline_mae_watts FROM forecast_models"));
  // With no active model to compare with, promotion needs an error below 0.9 times the model's own
  // baseline.
  EXPECT_LT(mae, 0.9 * baseline);
  // The stored number comes back through decimal text, so it is compared with a small tolerance
  // and not for equality.
  EXPECT_NEAR(mae, record->quality.mae_watts, 1e-9);
  // The checksum covers the stored text byte for byte; writing the JSON differently after hashing
  // would make a later predict job refuse the model.
  EXPECT_EQ(text("SELECT model_sha256 FROM forecast_models"),
            fs::sha256_hex(text("SELECT model_json FROM forecast_models")));
  EXPECT_EQ(text("SELECT model_schema_hash FROM forecast_models"), std::string(fs::kModelSchemaHash));
  EXPECT_EQ(job_column(job.id, "status"), "succeeded");
  EXPECT_EQ(job_column(job.id, "result"), "{\"model_id\":\"" + record->id + "\"}");
  EXPECT_EQ(job_column(job.id, "finished_at"), std::to_string(kNow));
}

// The second payload has a slightly different threshold, so it is not the same job as the first
// fit, whose row is still in the table.
TEST_F(ForecastJobs, FitThatDoesNotBeatTheActiveModelIsRejected) {
  write_history(kFirstDay, 15);
  const std::string first = fit_and_promote();
  ASSERT_FALSE(first.empty());
  // The same history again gives the same error: not 10 % better than the active model.
  auto second = claim(
      JobPayload::forecast_fit("site-1", ForecastSeriesKind::Load, kProfile, kHistoryEnd, 900, 0.1000001), kNow + 10);
  fs::process_forecast_job_at(conn(), second, kNow + 10);
  // Losing to the active model is a normal outcome: the job succeeds and the new model is kept as
  // a rejected row.
  EXPECT_EQ(job_column(second.id, "status"), "succeeded");
  EXPECT_EQ(text("SELECT id FROM forecast_models WHERE status = 'active'"), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_models WHERE status = 'rejected'"), 1);
}

TEST_F(ForecastJobs, FitWithoutCompleteDayFailsTheJob) {
  write_history(kFirstDay, 1);
  // Without its first reading the day has 95 of 96 slots, so it is not complete and nothing is
  // left to train on.
  exec("DELETE FROM historical_plant_data WHERE timestamp = " + std::to_string(unix_s(kFirstDay)));
  auto job = claim(fit_payload(), kNow);
  fs::process_forecast_job_at(conn(), job, kNow);
  EXPECT_EQ(job_column(job.id, "status"), "failed");
  EXPECT_EQ(job_column(job.id, "error"), "forecast model operation failed: NoObservations");
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_models"), 0);
}

// The fit runs at kNow and the predict job one second later, against the model that fit made
// active.
TEST_F(ForecastJobs, PredictionForTheNextLocalDay) {
  write_history(kFirstDay, 15);
  const std::string model_id = fit_and_promote();
  const auto payload = predict_payload();
  auto job = claim(payload, kNow + 1);
  auto pred = fs::execute_predict(conn(), job, kNow + 1);
  ASSERT_TRUE(pred) << pred.error().to_string();
  EXPECT_EQ(pred->model_id, model_id);
  EXPECT_EQ(pred->created_at, unix_s(utc(2025, 3, 18)));  // the payload's generated_at, not the job's time
  EXPECT_EQ(pred->fresh_until, unix_s(utc(2025, 3, 19, 23)));
  // evaluated_at is still NULL, because a new prediction has not been compared with measured
  // values yet.
  EXPECT_EQ(text("SELECT horizon_start || '/' || horizon_slots || '/' || slot_duration_seconds || '/' || created_at "
                 "|| '/' || fresh_until || '/' || IFNULL(evaluated_at, 'NULL') FROM forecast_predictions"),
            std::to_string(unix_s(utc(2025, 3, 18, 23))) + "/96/900/" + std::to_string(unix_s(utc(2025, 3, 18))) + "/" +
                std::to_string(unix_s(utc(2025, 3, 19, 23))) + "/NULL");
  auto env = json::from_str<ForecastEnvelope>(text("SELECT envelope_json FROM forecast_predictions"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->values_watts.size(), 96u);
  EXPECT_EQ(env->artifact_id, model_id);
  EXPECT_EQ(env->artifact_version, "1");
  EXPECT_TRUE(env->is_fresh_at(utc(2025, 3, 18, 13, 30)));
  // The end of the fresh period is exclusive: at fresh_until itself the envelope is already stale.
  EXPECT_FALSE(env->is_fresh_at(utc(2025, 3, 19, 23)));
  EXPECT_EQ(job_column(job.id, "result"), "{\"prediction_id\":\"" + pred->id + "\"}");
}

TEST_F(ForecastJobs, PredictionRefusesAnIncompatibleActiveModel) {
  write_history(kFirstDay, 15);
  const std::string model_id = fit_and_promote();
  struct Case {
    const char* name;
    std::string sql;      // applied before the job
    std::string profile;  // payload profile
    std::string error;
  };
  // The changes add up, as no case undoes the one before, so the order matters. The schema case
  // still holds the cut-down JSON of the case above it and yet reports the schema hash, so that
  // check comes before the JSON is parsed. The last case reports a missing model although the
  // schema hash is still wrong.
  const Case cases[] = {
      {"profile changed", "", std::string(64, 'd'),
       "forecast artifact profile mismatch: expected " + std::string(64, 'd') + ", found " + kProfile},
      {"one byte altered",
       "UPDATE forecast_models SET model_json = replace(model_json, '\"kind\":\"load\"', '\"kind\":\"loaf\"')",
       kProfile, "forecast artifact checksum mismatch"},
      {"key lost with matching checksum",
       "UPDATE forecast_models SET model_json = '{\"kind\":\"load\"}', model_sha256 = '" +
           fs::sha256_hex("{\"kind\":\"load\"}") + "'",
       kProfile, "corrupt forecast artifact: missing field `slot_duration_seconds`"},
      {"schema", "UPDATE forecast_models SET model_schema_hash = '" + std::string(64, '0') + "'", kProfile,
       "forecast artifact schema hash is incompatible"},
      {"no active model", "UPDATE forecast_models SET status = 'rejected'", kProfile,
       "no active compatible forecast model exists"},
  };
  std::int64_t t = kNow + 100;
  for (const auto& c : cases) {
    // An empty statement means the payload alone causes the failure, as with the changed profile.
    if (!c.sql.empty()) exec(c.sql);
    auto job = claim(predict_payload(c.profile), ++t);
    fs::process_forecast_job_at(conn(), job, t);
    EXPECT_EQ(job_column(job.id, "status"), "failed") << c.name;
    // Compared as a prefix, so the stored message may go on after the listed text.
    EXPECT_EQ(job_column(job.id, "error").rfind(c.error, 0), 0u) << c.name << ": " << job_column(job.id, "error");
    exec("UPDATE worker_jobs SET dedupe_key = id WHERE id = '" + job.id + "'");  // free the key for the next case
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_predictions"), 0);
}

TEST_F(ForecastJobs, TuneRecordsTrialsAndEvaluatesPastPredictions) {
  write_history(kFirstDay, 15);
  const std::string first = fit_and_promote();
  // A prediction for the 14th day, whose horizon ended by history_end; the tune back-tests it.
  {
    // The horizon runs from 16 March 00:00 to 17 March 00:00 UTC, within the measured days, so its
    // error can be computed.
    auto p = JobPayload::forecast_predict("site-1", ForecastSeriesKind::Load, kProfile, utc(2025, 3, 16), 96,
                                          utc(2025, 3, 15), utc(2025, 3, 17));
    auto job = claim(p, kNow + 1);
    fs::process_forecast_job_at(conn(), job, kNow + 1);
    ASSERT_EQ(job_column(job.id, "status"), "succeeded");
  }
  // With the active model fitted on the same days, no candidate is 10 % better: none promoted.
  auto tune =
      claim(JobPayload::forecast_tune("site-1", ForecastSeriesKind::Load, kProfile, kHistoryEnd, {56, 14, 28}, 0.1),
            kNow + 2);
  // The windows are given out of order on purpose. With 15 days of history, the 28-day and 56-day
  // windows reach back past the first reading and see the same days.
  auto cands = fs::execute_tune(conn(), tune, kNow + 2);
  ASSERT_TRUE(cands) << cands.error().to_string();
  ASSERT_EQ(cands->size(), 3u);
  // A tune that promotes nothing still succeeds: model_id is null and the three trials are
  // counted.
  EXPECT_EQ(job_column(tune.id, "result"), "{\"model_id\":null,\"trial_count\":3}");
  EXPECT_EQ(text("SELECT id FROM forecast_models WHERE status = 'active'"), first);
  // The inner ORDER BY fixes the order in which group_concat joins the rows; without it the text
  // could come out in another order.
  EXPECT_EQ(text("SELECT group_concat(history_days || ':' || decision, ',') FROM (SELECT * FROM forecast_trials "
                 "ORDER BY history_days)"),
            "14:rejected,28:rejected,56:rejected");
  EXPECT_EQ(
      text("SELECT config_sha256 FROM forecast_trials WHERE history_days = 14"),
      fs::sha256_hex("history_days=14;slot_duration_seconds=900;minimum_relative_improvement=0.10000000000000001"));
  // The 14-day window holds days 2 to 15: 12 training days.
  EXPECT_EQ(count("SELECT sample_count FROM forecast_trials WHERE history_days = 14"), 13 * 96);
  // The evaluation is stamped with the payload's history_end, not with the time the job ran.
  EXPECT_EQ(count("SELECT evaluated_at FROM forecast_predictions"), unix_s(kHistoryEnd));

  // Without an active model the shortest qualifying window wins.
  exec("UPDATE forecast_models SET status = 'rejected'");
  auto tune2 =
      claim(JobPayload::forecast_tune("site-1", ForecastSeriesKind::Load, kProfile, kHistoryEnd, {14, 28, 56}, 0.05),
            kNow + 3);
  auto c2 = fs::execute_tune(conn(), tune2, kNow + 3);
  ASSERT_TRUE(c2) << c2.error().to_string();
  // The 14-day window comes first in this payload, so its candidate is at index 0.
  EXPECT_EQ((*c2)[0].status, "active");
  // The filter on the job id is needed because the three trials of the first tune are still in the
  // table.
  EXPECT_EQ(text("SELECT group_concat(decision, ',') FROM (SELECT * FROM forecast_trials WHERE tune_job_id = '" +
                 tune2.id + "' ORDER BY history_days)"),
            "accepted,rejected,rejected");
}

TEST_F(ForecastJobs, TuneFailsWholeWhenOneWindowHasNoCompleteDay) {
  write_history(kFirstDay, 15);
  // The last day keeps its five readings from 00:00 to 01:00. The 1-day window then has no
  // complete day, while the 28-day window still has fourteen.
  exec("DELETE FROM historical_plant_data WHERE timestamp > " + std::to_string(unix_s(utc(2025, 3, 17, 1))));
  auto tune =
      claim(JobPayload::forecast_tune("site-1", ForecastSeriesKind::Load, kProfile, kHistoryEnd, {1, 28}, 0.1), kNow);
  fs::process_forecast_job_at(conn(), tune, kNow);
  EXPECT_EQ(job_column(tune.id, "error"), "forecast model operation failed: NoObservations");
  // The error of one window drops the whole tune: not even the window with enough data leaves a
  // trial or a model.
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_trials"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_models"), 0);
}

TEST_F(ForecastJobs, LostLeaseStoresNothingAndLeavesTheRow) {
  write_history(kFirstDay, 15);
  auto job = claim(fit_payload(), kNow);
  // Puts the row back in the queue while this test still holds the claimed job, as if the lease
  // had been taken away during the work.
  exec("UPDATE worker_jobs SET status = 'queued', started_at = NULL, error = 'requeued' WHERE id = '" + job.id + "'");
  fs::process_forecast_job_at(conn(), job, kNow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_models"), 0);
  // The worker that lost the lease must not write success or failure over a row that may by now
  // belong to another run.
  EXPECT_EQ(job_column(job.id, "status"), "queued");
  EXPECT_EQ(job_column(job.id, "error"), "requeued");
}

TEST_F(ForecastJobs, BusyDatabaseLeavesTheJobRetryable) {
  write_history(kFirstDay, 15);
  auto job = claim(fit_payload(), kNow);
  // Reopen with a short busy timeout and hold the write lock from another connection.
  const auto path = conn().path();
  conn_.reset();
  // With a 20 ms timeout the blocked write gives up quickly and the test does not wait for a
  // longer default.
  auto c = quenvor_base::db::Connection::open(path, {.busy_timeout_ms = 20});
  ASSERT_TRUE(c);
  conn_ = *c;
  SQLite::Database other(path.string(), SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes the write lock at once, so the job cannot store its result until the
  // ROLLBACK.
  other.exec("BEGIN IMMEDIATE");
  fs::process_forecast_job_at(conn(), job, kNow);
  other.exec("ROLLBACK");
  // A locked database is a passing condition, so the job is not marked as failed: it stays running
  // with no error, and recovery can queue it again.
  EXPECT_EQ(job_column(job.id, "status"), "running");
  EXPECT_EQ(job_column(job.id, "error"), "NULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_models"), 0);
  // Once the lease is recovered the job runs again and the day's model is stored.
  job = {};  // the job loop drops its claim when the job returns
  // Both times are one second after the claim, late enough for the job started at kNow to count as
  // stale.
  auto rec = quenvor_worker::jobs::recover_stale_jobs(conn(), kNow + 1, kNow + 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->requeued, 1u);
  auto again = quenvor_worker::jobs::claim_next_job(conn(), kNow + 2);
  // Two levels are checked: the outer one for a database error, the inner one for an empty queue.
  ASSERT_TRUE(again && again->has_value());
  fs::process_forecast_job_at(conn(), **again, kNow + 2);
  EXPECT_EQ(job_column((*again)->id, "status"), "succeeded");
  // Exactly one active model shows that the blocked first run left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_models WHERE status = 'active'"), 1);
}

}  // namespace
