/*
 * Tests the storage layer under the forecast jobs: model promotion and lookup, evaluation of past
 * predictions, range reads, plan inputs and the daily job schedule. Rows are built by small
 * helpers with chosen errors and times, written to a fresh database, and then passed through the
 * store functions inside a database callback or on the connection. Several tests overwrite a
 * column with raw SQL to show which error a damaged row gives. The last test needs no database and
 * pins down texts and error classes.
 */
#include <gtest/gtest.h>

#include "forecast_store_test_support.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_worker/forecast_store.hpp"

namespace {

using namespace forecast_test;
namespace fs = quenvor_worker::forecast_store;
namespace fc = quenvor_worker::forecast;
namespace json = quenvor_base::json;
using quenvor_types::forecast::ForecastEnvelope;
using quenvor_types::forecast::ForecastFallbackReason;
using quenvor_types::forecast::ForecastProvenance;
using quenvor_types::forecast::ForecastQualityLevel;
using quenvor_types::forecast::ForecastSeriesKind;
using quenvor_worker::jobs::JobKind;
using quenvor_worker::jobs::JobPayload;

const std::string kStoreProfile(64, 'a');

// Builds a load model row with a chosen error and baseline. The JSON is an empty object with a
// matching checksum, enough for tests that handle the row but do not parse the model.
fs::ModelRecord model(std::string id, double mae, double baseline, std::string status = "candidate",
                      std::string profile = kStoreProfile,
                      ForecastQualityLevel level = ForecastQualityLevel::Accepted) {
  fs::ModelRecord r;
  r.id = std::move(id);
  r.site_id = "site-1";
  r.series_kind = ForecastSeriesKind::Load;
  r.model_schema_hash = std::string(fs::kModelSchemaHash);
  r.profile_sha256 = std::move(profile);
  r.model_json = "{}";
  r.model_sha256 = fs::sha256_hex("{}");
  r.training_start = utc(2025, 3, 1);
  r.training_end = utc(2025, 3, 14, 23, 45);
  // 14 days of 96 slots, 1 to 14 March. It differs on purpose from the 96 in quality, so a test
  // can see which of the two is read back.
  r.sample_count = 1344;
  r.quality = {96, mae, mae * 1.2, baseline, level};
  r.status = std::move(status);
  r.created_at = 1000;
  return r;
}

class ForecastStore : public ForecastDb {
 protected:
  // Takes the record as it is, so a test sets the status, site or promotion time before calling
  // this.
  void insert(const fs::ModelRecord& r) {
    with_db([&](SQLite::Database& db) { return fs::insert_model(db, r); });
  }
  std::string status_of(const std::string& id) {
    return text("SELECT status FROM forecast_models WHERE id = '" + id + "'");
  }
  // Inserts a load prediction of `values` starting at `start` for model `model_id`.
  std::string insert_prediction(const std::string& id, const std::string& model_id, UtcTime start,
                                std::vector<double> values, std::int64_t created_at = 0,
                                std::string envelope_override = "") {
    // Builds the envelope and the row around it from the same start and values, so they agree
    // unless the JSON is overridden.
    ForecastEnvelope env;
    env.kind = ForecastSeriesKind::Load;
    env.values_watts = std::move(values);
    env.horizon_start = start;
    // Read from the envelope because values has been moved from by now.
    env.horizon_slots = static_cast<std::uint32_t>(env.values_watts.size());
    env.slot_duration_seconds = 900;
    env.generated_at = start - seconds(3600);
    env.fresh_until = start + seconds(86400);
    env.artifact_id = model_id;
    env.artifact_version = "1";
    env.model_id = "weekday-slot-behavior";
    env.model_version = "1";
    fs::PredictionRecord p;
    p.id = id;
    p.site_id = "site-1";
    p.model_id = model_id;
    // The override replaces only the JSON; the row's columns stay valid, so the row is still found
    // and the failure comes from reading the envelope.
    p.envelope_json = envelope_override.empty() ? json::to_string(env) : envelope_override;
    p.horizon_start = unix_s(start);
    p.horizon_slots = env.horizon_slots;
    p.slot_duration_seconds = 900;
    // Independent of the generated_at inside the envelope. The search for the latest prediction
    // goes by this column.
    p.created_at = created_at;
    p.fresh_until = unix_s(env.fresh_until);
    with_db([&](SQLite::Database& db) { return fs::insert_prediction(db, p); });
    return id;
  }
  // The values are given by position, so they depend on the table's column order: time, charge,
  // PV, battery, grid, load. Measuring the same instant again replaces the row.
  void measure(UtcTime t, double load, double pv = 0) {
    exec("INSERT OR REPLACE INTO historical_plant_data VALUES (" + std::to_string(unix_s(t)) + ", 50, " +
         std::to_string(pv) + ", 0, 0, " + std::to_string(load) + ")");
  }
};

TEST_F(ForecastStore, PromotionRule) {
  struct Case {
    const char* name;
    double active_mae;  // < 0: no active model
    bool active_same_profile;
    double mae, baseline;
    ForecastQualityLevel level;
    bool promoted;
  };
  // A candidate must be strictly below 0.9 times its reference. That is the active model's error
  // if the profiles match, otherwise the candidate's own baseline: 80 is below 0.9 * 100, while 0
  // is not below 0.9 * 0. A rejected quality level rules a candidate out whatever its error.
  const Case cases[] = {
      {"90 is not below 0.9 x 100", 100, true, 90, 500, ForecastQualityLevel::Accepted, false},
      {"89.9 beats the active model", 100, true, 89.9, 500, ForecastQualityLevel::Accepted, true},
      {"no active, zero baseline", -1, true, 0, 0, ForecastQualityLevel::Accepted, false},
      {"no active, beats own baseline", -1, true, 80, 100, ForecastQualityLevel::Accepted, true},
      {"other profile is not comparable", 10, false, 80, 100, ForecastQualityLevel::Accepted, true},
      {"rejected level never promoted", 100, true, 1, 500, ForecastQualityLevel::Rejected, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A site per case keeps the active model of one case from being compared with the candidate of
    // the next.
    const std::string site_suffix = std::to_string(n++);
    auto active = model("active-" + site_suffix, c.active_mae, 1000, "active",
                        c.active_same_profile ? kStoreProfile : std::string(64, 'b'));
    active.site_id = "site-" + site_suffix;
    if (c.active_mae >= 0) insert(active);
    auto cand = model("cand-" + site_suffix, c.mae, c.baseline, "candidate", kStoreProfile, c.level);
    cand.site_id = active.site_id;
    insert(cand);
    // The candidate must be in the table already. The call changes both the row and the record
    // passed in, and the checks below compare the two.
    auto promoted = with_db([&](SQLite::Database& db) { return fs::promote_candidate(db, cand, 5000, 0.1); });
    EXPECT_EQ(promoted, c.promoted) << c.name;
    EXPECT_EQ(cand.status, c.promoted ? "active" : "rejected") << c.name;
    EXPECT_EQ(status_of(cand.id), cand.status) << c.name;
    EXPECT_EQ(cand.promoted_at, c.promoted ? std::optional<std::int64_t>(5000) : std::nullopt) << c.name;
    // A promotion retires the former active model, also when its profile differs and its error
    // played no part in the comparison.
    if (c.active_mae >= 0) { EXPECT_EQ(status_of(active.id), c.promoted ? "rejected" : "active") << c.name; }
  }
}

TEST_F(ForecastStore, KindsAndActiveLookup) {
  // Matching is exact: neither other letter case nor a leading space is accepted, and the error
  // quotes the text as it was given.
  for (const char* bad : {"Load", "PV", " load", ""}) {
    auto r = fs::parse_kind(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("corrupt forecast artifact: unknown series kind ") + bad);
  }
  // Neither a candidate nor a rejected model may be used for predictions, so the lookup finds
  // nothing while only these two exist.
  insert(model("m-cand", 10, 20, "candidate"));
  insert(model("m-rej", 10, 20, "rejected"));
  auto missing =
      with_db([&](SQLite::Database& db) { return fs::load_active_model(db, "site-1", ForecastSeriesKind::Load); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no active compatible forecast model exists");

  auto active = model("m-act", 12.5, 20, "active");
  active.promoted_at = 4242;
  insert(active);
  auto found =
      with_db([&](SQLite::Database& db) { return fs::load_active_model(db, "site-1", ForecastSeriesKind::Load); });
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->id, "m-act");
  EXPECT_EQ(found->promoted_at, 4242);
  // The count comes back as 1344, from the row's own sample_count, and not as the 96 that the
  // helper put into quality.
  EXPECT_EQ(found->quality.sample_count, 1344u);
  EXPECT_EQ(found->quality.mae_watts, 12.5);
  EXPECT_EQ(found->training_start, utc(2025, 3, 1));

  exec("UPDATE forecast_models SET series_kind = 'load' WHERE id = 'm-act'");
  // Lets the next statement store a value that the table's CHECK constraints would refuse.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE forecast_models SET training_start = 9300000000000 WHERE id = 'm-act'");
  auto corrupt =
      with_db([&](SQLite::Database& db) { return fs::load_active_model(db, "site-1", ForecastSeriesKind::Load); });
  ASSERT_FALSE(corrupt);
  // A time that cannot be converted is reported as a database error, so a damaged row is not
  // mistaken for a missing model.
  EXPECT_EQ(corrupt.error().kind, fs::LifecycleError::Kind::Database);
  EXPECT_NE(corrupt.error().to_string().find("invalid training start"), std::string::npos);
}

// Two slots of 900 seconds per prediction: p-due and p-bad end at t + 1800 and p-gap at t + 3600.
TEST_F(ForecastStore, EvaluationOfDuePredictions) {
  insert(model("m1", 10, 20, "active"));
  const UtcTime t = utc(2025, 3, 10);
  insert_prediction("p-due", "m1", t, {1000, 1200});
  insert_prediction("p-gap", "m1", t + seconds(1800), {1, 2});
  // An unreadable stored envelope is skipped, not fatal for the others.
  insert_prediction("p-bad", "m1", t, {5, 5}, 0, "{\"kind\":\"load\"");
  measure(t, 900);
  measure(t + seconds(900), 1300);
  measure(t + seconds(1800), 1);
  measure(t + seconds(2700 + 1), 2);  // one second off the slot start: missing

  // One second before the first horizons end, nothing is due.
  auto not_due = with_db([&](SQLite::Database& db) { return fs::evaluate_due_predictions_tx(db, t + seconds(1799)); });
  ASSERT_TRUE(not_due);
  EXPECT_EQ(*not_due, 0u);

  // A day later the three horizons are over, but only p-due can be scored: p-gap lacks a reading
  // for its second slot and p-bad cannot be read.
  auto due = with_db([&](SQLite::Database& db) { return fs::evaluate_due_predictions_tx(db, t + seconds(86400)); });
  ASSERT_TRUE(due) << due.error().to_string();
  EXPECT_EQ(*due, 1u);
  // The errors are |1000 - 900| and |1200 - 1300|, both 100, so the mean and the root mean square
  // are 100 as well.
  EXPECT_EQ(text("SELECT realized_mae_watts || '/' || realized_rmse_watts || '/' || evaluated_at "
                 "FROM forecast_predictions WHERE id = 'p-due'"),
            "100.0/100.0/" + std::to_string(unix_s(t) + 86400));
  // The two rows that were passed over keep a NULL evaluated_at and are tried again on the next
  // call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_predictions WHERE evaluated_at IS NULL"), 2);

  // Fills the missing slot at its exact start. p-gap then matches its readings 1 and 2, which
  // gives an error of 0.
  measure(t + seconds(2700), 2);
  auto later = with_db([&](SQLite::Database& db) { return fs::evaluate_due_predictions_tx(db, t + seconds(90000)); });
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 1u);
  // A prediction is scored once: the later call leaves the first evaluation time of p-due alone.
  EXPECT_EQ(count("SELECT evaluated_at FROM forecast_predictions WHERE id = 'p-due'"), unix_s(t) + 86400);
  EXPECT_EQ(count("SELECT realized_mae_watts FROM forecast_predictions WHERE id = 'p-gap'"), 0);
}

TEST_F(ForecastStore, LatestCandidateAndExternalRows) {
  insert(model("m1", 10, 20, "rejected"));
  const UtcTime t = utc(2025, 3, 10);
  insert_prediction("p-old", "m1", t, {1, 2}, 100);
  insert_prediction("p-new", "m1", t, {1, 2}, 200);
  insert_prediction("p-same-time", "m1", t, {1, 2}, 200);
  insert_prediction("p-other-start", "m1", t + seconds(900), {1, 2}, 300);
  auto c = fs::load_latest_prediction_candidate(conn(), "site-1", ForecastSeriesKind::Load, unix_s(t), 2, 900);
  ASSERT_TRUE(c && c->has_value());
  // Two rows share the newest created_at of 200, and the expected one is both the later insert and
  // the greater id. p-other-start is newer still but begins at another slot.
  EXPECT_EQ((*c)->prediction.id, "p-same-time");
  EXPECT_EQ((*c)->model.id, "m1");
  // The model comes along whatever its status, so the caller has to judge whether a prediction of
  // a rejected model may be used.
  EXPECT_EQ((*c)->model.status, "rejected");
  // The slot count must match exactly; a two-slot prediction does not serve a request for 96. No
  // match is an empty result and not an error.
  auto none = fs::load_latest_prediction_candidate(conn(), "site-1", ForecastSeriesKind::Load, unix_s(t), 96, 900);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  exec("UPDATE forecast_models SET series_kind = 'load' WHERE id = 'm1'");
  exec("PRAGMA ignore_check_constraints = ON");
  // The CHECK constraints are off here, so a kind in the wrong letter case can be stored.
  exec("UPDATE forecast_models SET series_kind = 'Load' WHERE id = 'm1'");
  auto bad = fs::load_latest_prediction_candidate(conn(), "site-1", ForecastSeriesKind::Load, unix_s(t), 2, 900);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, fs::LifecycleError::Kind::Database);
  // The message names the column by its position in the query, so adding or moving selected
  // columns changes this number.
  EXPECT_NE(bad.error().to_string().find("index: 10, corrupt forecast artifact: unknown series kind Load"),
            std::string::npos);

  exec("CREATE TABLE IF NOT EXISTS solar_forecast (timestamp INTEGER PRIMARY KEY, power_w REAL)");
  exec("INSERT INTO solar_forecast VALUES (100, 1.5), (200, 2.5), (300, 3.5)");
  // The range includes its start and excludes its end: the row at 300 is left out.
  auto rows = fs::load_external_pv_rows(conn(), 100, 300);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::pair<std::int64_t, double>>{{100, 1.5}, {200, 2.5}}));
}

TEST_F(ForecastStore, ObservationsByRange) {
  write_history(utc(2025, 3, 3), 1);
  // Without a lower bound the read starts at the oldest row, and the upper bound is included:
  // 00:00, 00:15, 00:30, 00:45 and 01:00 make five.
  auto all = fs::load_observations(conn(), std::nullopt, unix_s(utc(2025, 3, 3, 1)), ForecastSeriesKind::Load);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->back().timestamp, utc(2025, 3, 3, 1));
  EXPECT_DOUBLE_EQ(all->back().watts, weekday_load(utc(2025, 3, 3, 1)));
  // The lower bound is excluded, so 00:15 is left out and three readings remain. Adjacent ranges
  // that share a bound therefore do not read a row twice.
  auto window =
      fs::load_observations(conn(), unix_s(utc(2025, 3, 3, 0, 15)), unix_s(utc(2025, 3, 3, 1)), ForecastSeriesKind::Pv);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), 3u);
  EXPECT_EQ(window->front().timestamp, utc(2025, 3, 3, 0, 30));
}

TEST_F(ForecastStore, PlanForecastInputs) {
  exec(
      "INSERT INTO forward_plans (id, triggered_by, plan_date, horizon_hours, is_draft, is_cloudy_day, "
      "solar_kwh_forecast, created_at) VALUES ('plan-1', 'manual', '2025-03-18', 36, 0, 0, 0, 0)");
  // The persist functions accept these local types, so they are templates that rely on the member
  // names. Renaming a member here or in the real selection type breaks the build.
  struct Selection {
    ForecastEnvelope envelope;
    std::optional<std::string> source_prediction_id, source_model_id, source_model_sha256;
    std::optional<ForecastFallbackReason> primary_failure;
  };
  struct Effective {
    Selection load, pv;
  };
  auto envelope = [](ForecastSeriesKind kind, ForecastProvenance prov, std::optional<ForecastFallbackReason> reason) {
    ForecastEnvelope e;
    e.kind = kind;
    e.values_watts.assign(96, 100.0);
    e.horizon_start = utc(2025, 3, 17, 23);
    e.horizon_slots = 96;
    e.slot_duration_seconds = 900;
    e.generated_at = utc(2025, 3, 17, 12);
    e.fresh_until = utc(2025, 3, 18, 23);
    e.artifact_id = "x";
    e.artifact_version = "1";
    e.model_id = "m";
    e.model_version = "1";
    e.provenance = prov;
    e.fallback_reason = reason;
    return e;
  };
  Effective f;
  f.load = {envelope(ForecastSeriesKind::Load, ForecastProvenance::BehaviorModel, std::nullopt), "pred-1", "model-1",
            "sha", std::nullopt};
  // Two different reasons are set: MissingInput inside the envelope and MissingModel as the
  // primary failure. The check on the stored row shows that the column takes the second one.
  f.pv = {envelope(ForecastSeriesKind::Pv, ForecastProvenance::ClearSkyFallback, ForecastFallbackReason::MissingInput),
          std::nullopt, std::nullopt, std::nullopt, ForecastFallbackReason::MissingModel};
  const UtcTime selected = utc(2025, 3, 17, 12);

  // Offers the PV selection as the load input. It is refused without leaving a row, otherwise the
  // insert of both kinds below would collide.
  auto mismatch = with_db([&](SQLite::Database& db) {
    return fs::persist_plan_forecast_input(db, "plan-1", ForecastSeriesKind::Load, f.pv, selected);
  });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "forecast artifact series kind mismatch");

  auto ok = with_db([&](SQLite::Database& db) { return fs::persist_plan_forecast_inputs(db, "plan-1", f, selected); });
  ASSERT_TRUE(ok) << ok.error().to_string();
  // A series from a stored prediction keeps its source ids and has no primary failure; a fallback
  // series is the reverse.
  EXPECT_EQ(text("SELECT source_prediction_id || '/' || source_model_id || '/' || IFNULL(primary_failure, 'NULL') "
                 "|| '/' || selected_at FROM forward_plan_forecast_inputs WHERE series_kind = 'load'"),
            "pred-1/model-1/NULL/" + std::to_string(unix_s(selected)));
  EXPECT_EQ(text("SELECT IFNULL(source_prediction_id, 'NULL') || '/' || IFNULL(source_model_id, 'NULL') || '/' || "
                 "primary_failure FROM forward_plan_forecast_inputs WHERE series_kind = 'pv'"),
            "NULL/NULL/missing_model");
  auto stored = json::from_str<ForecastEnvelope>(
      text("SELECT envelope_json FROM forward_plan_forecast_inputs WHERE series_kind = 'pv'"));
  ASSERT_TRUE(stored);
  // The envelope survives the trip through JSON unchanged, including its fallback reason.
  EXPECT_EQ(*stored, f.pv.envelope);

  // A plan has one input per kind and it is not overwritten: the second insert for the same plan
  // and kind fails in the database.
  auto again = with_db([&](SQLite::Database& db) {
    return fs::persist_plan_forecast_input(db, "plan-1", ForecastSeriesKind::Load, f.load, selected);
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, fs::LifecycleError::Kind::Database);

  // The load row of plan-1 exists already, yet the error is about the negative value, so the
  // envelope is checked before the insert is tried.
  f.load.envelope.values_watts[3] = -1;
  auto invalid = with_db([&](SQLite::Database& db) {
    return fs::persist_plan_forecast_input(db, "plan-1", ForecastSeriesKind::Load, f.load, selected);
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "corrupt forecast artifact: NegativeLoadValue { index: 3 }");
}

// 17 March 2025 is a Monday, the day on which tune jobs join the daily fit and predict jobs.
TEST_F(ForecastStore, JobScheduleAndDeduplication) {
  const UtcTime horizon = utc(2025, 3, 17, 23);
  auto monday =
      fs::forecast_schedule_decision_for_horizon(utc(2025, 3, 17, 0, 10), "site-1", kStoreProfile, 900, horizon);
  ASSERT_EQ(monday.size(), 6u);
  // For each kind the fit comes first, then the tune, then the predict, so a prediction queued in
  // this order can use the model fitted just before it.
  const JobKind kinds[] = {JobKind::ForecastFit, JobKind::ForecastTune, JobKind::ForecastPredict,
                           JobKind::ForecastFit, JobKind::ForecastTune, JobKind::ForecastPredict};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(monday[i].kind, kinds[i]) << i;
    EXPECT_EQ(monday[i].series_kind, i < 3 ? ForecastSeriesKind::Load : ForecastSeriesKind::Pv) << i;
    EXPECT_EQ(monday[i].site_id, "site-1");
    EXPECT_EQ(monday[i].profile_sha256, kStoreProfile);
  }
  // History ends with the last slot of the previous UTC day, so a day still in progress is not
  // used for training.
  EXPECT_EQ(monday[0].history_end, utc(2025, 3, 16, 23, 45));
  EXPECT_EQ(monday[0].slot_duration_seconds, 900u);
  EXPECT_EQ(monday[0].minimum_relative_improvement, 0.1);
  EXPECT_EQ(monday[1].history_end, utc(2025, 3, 16, 23, 45));
  EXPECT_EQ(monday[1].candidate_history_days, (std::vector<std::uint32_t>{14, 28, 56}));
  EXPECT_EQ(monday[2].horizon_start, horizon);
  EXPECT_EQ(monday[2].horizon_slots, 96u);
  // Rounded down to UTC midnight, not 00:10, so that a later pass on the same day builds an
  // identical payload.
  EXPECT_EQ(monday[2].generated_at, utc(2025, 3, 17));
  EXPECT_EQ(monday[2].fresh_until, horizon + seconds(86400));

  // Sunday 23:30 UTC is Monday in Prague, but the plan follows the UTC date.
  EXPECT_EQ(fs::forecast_schedule_decision_for_horizon(utc(2025, 3, 16, 23, 30), "site-1", kStoreProfile, 900, horizon)
                .size(),
            4u);
  // A slot length of zero cannot divide a day, so no jobs are planned.
  EXPECT_TRUE(fs::forecast_schedule_decision_for_horizon(utc(2025, 3, 16), "s", kStoreProfile, 0, horizon).empty());

  // Every pass of the day enqueues the same keys: the queue keeps one row per job.
  std::vector<std::string> first_ids;
  for (const auto& p : monday) {
    auto e = quenvor_worker::jobs::enqueue_scheduled_job(conn(), p, 100);
    ASSERT_TRUE(e) << e.error().to_string();
    first_ids.push_back(e->id);
  }
  // The same Monday at 13:30, more than thirteen hours after the first pass.
  auto later =
      fs::forecast_schedule_decision_for_horizon(utc(2025, 3, 17, 13, 30), "site-1", kStoreProfile, 900, horizon);
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto e = quenvor_worker::jobs::enqueue_scheduled_job(conn(), later[i], 200);
    ASSERT_TRUE(e);
    // Enqueuing a job that is already there returns the id of the existing row and not an error.
    EXPECT_EQ(e->id, first_ids[i]);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_jobs"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_jobs WHERE job_type = 'forecast_tune'"), 2);
}

TEST(ForecastStoreText, TrialConfigurationAndErrors) {
  // The improvement is written with 17 decimals, so 0.1 shows its binary rounding. Stored trials
  // are identified by the hash of this text, and any change of format would give equal settings a
  // new hash.
  EXPECT_EQ(fs::trial_config_text(14, 0.1),
            "history_days=14;slot_duration_seconds=900;minimum_relative_improvement=0.10000000000000001");
  EXPECT_EQ(fs::trial_config_text(28, 0.05),
            "history_days=28;slot_duration_seconds=900;minimum_relative_improvement=0.05000000000000000");
  EXPECT_EQ(fs::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::kModelSchemaHash.size(), 64u);
  EXPECT_EQ(fs::LifecycleError::wrong_job_kind(JobKind::ForecastFit, JobKind::ForecastPredict).to_string(),
            "expected forecast_fit job, received forecast_predict");
  EXPECT_EQ(fs::LifecycleError::format_version(2).to_string(), "unsupported forecast artifact format version 2");
  EXPECT_EQ(fs::LifecycleError::of(fs::LifecycleError::Kind::LostLease).to_string(),
            "forecast worker job lease is no longer active");
  EXPECT_TRUE(fs::LifecycleError::database("database is locked", 5).is_transient());
  // 517 is SQLite's extended code for a busy snapshot: 5 + 2 * 256. Its low byte is the plain busy
  // code 5, so it must count as transient too, while 19, a constraint violation, would fail again
  // on a retry.
  EXPECT_TRUE(fs::LifecycleError::database("x", 517).is_transient());
  EXPECT_FALSE(fs::LifecycleError::database("constraint", 19).is_transient());
}

}  // namespace
