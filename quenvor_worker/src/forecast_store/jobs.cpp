/*
 * Carries out leased forecast jobs that fit a model, tune over several history lengths or predict
 * from the active model. Each job reads its input and computes its result first, then writes in
 * one immediate transaction that begins with a lease check and ends by marking the job succeeded.
 * Results and job state are thus committed together, and the write lock is not held during the
 * computation. Errors travel as LifecycleError up to process_forecast_job_at, which logs them and
 * records the failure unless the job is to be retried.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_worker/jobs/queue.hpp"

namespace quenvor_worker::forecast_store {

namespace time = quenvor_base::time;
namespace json = quenvor_base::json;
namespace log = quenvor_base::log;
using detail::in_transaction;

namespace {

// Must run inside the transaction that does the writing. The immediate transaction holds SQLite's
// write lock, so no other connection can take the lease over between this check and the commit. A
// failed query is Database; a clean answer of "not held" is LostLease.
std::expected<void, LifecycleError> require_lease(SQLite::Database& db, const LeasedJob& job) {
  auto held = jobs::require_active_lease(db, job);
  if (!held) return std::unexpected(LifecycleError::database(held.error()));
  if (!*held) return std::unexpected(LifecycleError::of(LifecycleError::Kind::LostLease));
  return {};
}

std::expected<void, LifecycleError> succeed(SQLite::Database& db, const LeasedJob& job, const json::Value& result,
                                            std::int64_t now) {
  auto done = jobs::mark_succeeded(db, job, json::to_canonical_string(result), now);
  if (!done) return std::unexpected(LifecycleError::database(done.error()));
  // An update that found no matching job is reported as LostLease, although require_lease passed
  // earlier in the same transaction.
  if (!*done) return std::unexpected(LifecycleError::of(LifecycleError::Kind::LostLease));
  return {};
}

// Guards the execute functions, which read payload fields belonging to their own kind of job.
std::expected<void, LifecycleError> expect_payload(const LeasedJob& job, JobKind kind) {
  if (job.payload.kind != kind) return std::unexpected(LifecycleError::wrong_job_kind(kind, job.payload.kind));
  return {};
}

// Writes one row per tuned history length, whether accepted or not. SQLite errors leave as
// exceptions, so it has to be called inside in_transaction, which rolls back and turns them into
// Database. The bind numbers follow the column list; a new column needs both changed together.
void insert_trial(SQLite::Database& db, const LeasedJob& job, std::uint32_t days, const ModelRecord& c, bool accepted,
                  double minimum_relative_improvement, std::int64_t now) {
  SQLite::Statement q(db,
                      "INSERT INTO forecast_trials (id, tune_job_id, model_id, site_id, series_kind, history_days, "
                      "window_start, window_end, config_sha256, sample_count, mae_watts, rmse_watts, "
                      "baseline_mae_watts, decision, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  q.bind(1, "forecast-trial-" + quenvor_base::uuid::new_v4());
  q.bind(2, job.id);
  q.bind(3, c.id);
  q.bind(4, c.site_id);
  q.bind(5, std::string(kind_text(c.series_kind)));
  q.bind(6, static_cast<int64_t>(days));
  q.bind(7, static_cast<int64_t>(time::unix_seconds(c.training_start)));
  q.bind(8, static_cast<int64_t>(time::unix_seconds(c.training_end)));
  // Trials with the same history length and improvement threshold share this hash, so they can be
  // grouped across jobs.
  q.bind(9, sha256_hex(trial_config_text(days, minimum_relative_improvement)));
  q.bind(10, static_cast<int64_t>(c.sample_count));
  q.bind(11, c.quality.mae_watts);
  q.bind(12, c.quality.rmse_watts);
  q.bind(13, c.quality.baseline_mae_watts);
  q.bind(14, accepted ? "accepted" : "rejected");
  q.bind(15, static_cast<int64_t>(now));
  q.exec();
}

}  // namespace

// This text is hashed into config_sha256, so any change of wording, order or number format
// separates new trials from stored ones. The threshold has 17 decimals: 0.05 is written as
// 0.05000000000000000.
std::string trial_config_text(std::uint32_t history_days, double minimum_relative_improvement) {
  return fmt::format("history_days={};slot_duration_seconds={};minimum_relative_improvement={:.17f}", history_days,
                     kTuneSlotDurationSeconds, minimum_relative_improvement);
}

// ---- Pure steps ------------------------------------------------------------------------------

namespace {
// Common part of fitting and tuning, which differ only in where the slot length comes from. It
// touches no database; a failed fit, such as one on unsuitable observations, is returned as a
// model error.
std::expected<ModelRecord, LifecycleError> candidate_of(const JobPayload& p, const std::vector<Observation>& obs,
                                                        std::uint32_t slot_duration_seconds, std::int64_t now) {
  auto fitted = forecast::fit(p.series_kind, obs, slot_duration_seconds, p.minimum_relative_improvement);
  if (!fitted) return std::unexpected(LifecycleError::model(fitted.error().to_string()));
  return make_model_record(p.site_id, p.series_kind, p.profile_sha256, *fitted, now);
}
}  // namespace

std::expected<ModelRecord, LifecycleError> fit_candidate(const JobPayload& p, const std::vector<Observation>& obs,
                                                         std::int64_t now) {
  return candidate_of(p, obs, p.slot_duration_seconds, now);
}

// Sorted first because std::unique removes only neighbouring duplicates: 28, 7, 14, 7 becomes 7,
// 14, 28. The ascending order also matters later, since tune_transaction promotes the first
// candidate that qualifies and so prefers the shorter history.
std::vector<std::uint32_t> tune_history_days(const JobPayload& p) {
  std::vector<std::uint32_t> days = p.candidate_history_days;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

std::expected<ModelRecord, LifecycleError> tune_candidate(const JobPayload& p, const std::vector<Observation>& obs,
                                                          std::int64_t now) {
  // Uses the fixed tuning slot length and not the payload's, in agreement with the text that
  // trial_config_text hashes.
  return candidate_of(p, obs, kTuneSlotDurationSeconds, now);
}

std::expected<PredictionRecord, LifecycleError> predict_record(const JobPayload& p, const ActiveArtifact& artifact) {
  forecast::PredictionRequest req;
  req.artifact_id = artifact.record.id;
  // The version is the record's format version as text. The forecast selection compares it with
  // the literal "1", so a new format version has to be changed there too.
  req.artifact_version = std::to_string(artifact.record.format_version);
  req.horizon_start = p.horizon_start;
  req.horizon_slots = p.horizon_slots;
  req.generated_at = p.generated_at;
  req.fresh_until = p.fresh_until;
  auto env = forecast::predict(artifact.model, std::move(req));
  if (!env) return std::unexpected(LifecycleError::model(env.error().to_string()));
  // Checked before the record is built, so an envelope that breaks its own rules is not stored.
  if (auto v = env->validate(); !v) return std::unexpected(LifecycleError::corrupt(v.error().to_string()));
  // The columns are copied from the finished envelope, not from the payload, so that row and JSON
  // agree; the forecast selection refuses a prediction where they differ. created_at is therefore
  // the envelope's generation time, not the time of the insert.
  PredictionRecord r;
  r.id = "forecast-prediction-" + quenvor_base::uuid::new_v4();
  r.site_id = p.site_id;
  r.series_kind = env->kind;
  r.model_id = artifact.record.id;
  r.envelope_json = json::to_string(*env);
  r.horizon_start = time::unix_seconds(env->horizon_start);
  r.horizon_slots = env->horizon_slots;
  r.slot_duration_seconds = env->slot_duration_seconds;
  r.created_at = time::unix_seconds(env->generated_at);
  r.fresh_until = time::unix_seconds(env->fresh_until);
  return r;
}

// ---- Active artifact -------------------------------------------------------------------------

std::expected<ActiveArtifact, LifecycleError> load_active_artifact_conn(SQLite::Database& db, std::string_view site_id,
                                                                        ForecastSeriesKind kind,
                                                                        std::string_view profile_sha256) {
  using K = LifecycleError::Kind;
  // The row's columns are judged before its JSON, from the format version to the profile hash, and
  // each mismatch has its own error kind. Both this order and the kinds matter, because the first
  // mismatch found is the one reported as the job's failure.
  auto row = load_active_model(db, site_id, kind);
  if (!row) return std::unexpected(std::move(row.error()));
  ModelRecord& r = *row;
  if (r.format_version != kFormatVersion) return std::unexpected(LifecycleError::format_version(r.format_version));
  if (r.model_schema_hash != kModelSchemaHash) return std::unexpected(LifecycleError::of(K::SchemaMismatch));
  if (r.site_id != site_id) return std::unexpected(LifecycleError::site_mismatch(std::string(site_id), r.site_id));
  if (r.series_kind != kind) return std::unexpected(LifecycleError::of(K::SeriesKindMismatch));
  if (r.profile_sha256 != profile_sha256) {
    return std::unexpected(LifecycleError::profile_mismatch(std::string(profile_sha256), r.profile_sha256));
  }
  // The checksum is compared before parsing, so altered text is reported as ChecksumMismatch and
  // only text that matches its hash can be called corrupt.
  if (sha256_hex(r.model_json) != r.model_sha256) return std::unexpected(LifecycleError::of(K::ChecksumMismatch));
  auto model = forecast::from_artifact_json(r.model_json);
  if (!model) return std::unexpected(LifecycleError::corrupt(model.error().to_string()));
  // The kind is stored twice, in the column checked above and inside the JSON. Both must match the
  // request.
  if (model->kind != kind) return std::unexpected(LifecycleError::of(K::SeriesKindMismatch));
  if (auto v = forecast::validate(*model); !v) {
    return std::unexpected(LifecycleError::corrupt(std::string(forecast::debug_name(v.error()))));
  }
  // `r` refers into `row`, so the record may be moved out only now, after the last check has read
  // it.
  return ActiveArtifact{std::move(r), std::move(*model)};
}

std::expected<ActiveArtifact, LifecycleError> load_active_artifact(Connection& conn, std::string site_id,
                                                                   ForecastSeriesKind kind,
                                                                   std::string profile_sha256) {
  // call_sync adds its own layer of error around the function's result, and flatten merges the
  // two. The lambda captures by reference, which works because the call blocks until it has run.
  return flatten(conn.call_sync(
      [&](SQLite::Database& db) { return load_active_artifact_conn(db, site_id, kind, profile_sha256); }));
}

// ---- Transactions ----------------------------------------------------------------------------

std::expected<void, LifecycleError> fit_transaction(SQLite::Database& db, const LeasedJob& job, ModelRecord& record,
                                                    std::int64_t now, double minimum_relative_improvement) {
  // The model is inserted before promotion, which works on the stored row. Only an error from
  // promote_candidate stops the job: a model that is not promoted still completes it, with its id
  // in the result.
  return in_transaction<void>(db, [&]() -> std::expected<void, LifecycleError> {
    if (auto r = require_lease(db, job); !r) return r;
    if (auto r = insert_model(db, record); !r) return std::unexpected(LifecycleError::database(r.error()));
    if (auto r = promote_candidate(db, record, now, minimum_relative_improvement); !r) {
      return std::unexpected(LifecycleError::database(r.error()));
    }
    json::Object result;
    result["model_id"] = json::Value(record.id);
    return succeed(db, job, json::Value(std::move(result)), now);
  });
}

// Stores all candidates, promotes at most one and records a trial for each. It returns the
// promoted model's id, or nothing when none was good enough, which still counts as a successful
// job. `candidates` is changed in place by the promotion and rejection steps, and its order
// decides which one wins.
std::expected<std::optional<std::string>, LifecycleError> tune_transaction(
    SQLite::Database& db, const LeasedJob& job, std::vector<std::pair<std::uint32_t, ModelRecord>>& candidates,
    UtcTime history_end, std::int64_t now, double minimum_relative_improvement) {
  using Out = std::optional<std::string>;
  return in_transaction<Out>(db, [&]() -> std::expected<Out, LifecycleError> {
    if (auto r = require_lease(db, job); !r) return std::unexpected(r.error());
    if (auto r = evaluate_due_predictions_tx(db, history_end); !r) return std::unexpected(r.error());
    // All candidates are stored before any is judged, since promotion and rejection update
    // existing rows and the trials refer to their model ids.
    for (const auto& [days, c] : candidates) {
      if (auto r = insert_model(db, c); !r) return std::unexpected(LifecycleError::database(r.error()));
    }
    std::optional<std::size_t> promoted;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      ModelRecord& c = candidates[i].second;
      auto active = comparable_active_mae(db, c);
      if (!active) return std::unexpected(LifecycleError::database(active.error()));
      // The reference is the active model's error comparable to this candidate or, without one,
      // the candidate's own baseline error. With a reference of 200 W and a required improvement
      // of 0.05, the candidate's error must be below 190 W.
      if (detail::qualifies(c, active->value_or(c.quality.baseline_mae_watts), minimum_relative_improvement)) {
        detail::promote_row(db, c, now);
        promoted = i;
        // Stopping here keeps a single winner. promote_row rejects every active model of the site
        // and kind, so a second promotion would undo the first.
        break;
      }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto& [days, c] = candidates[i];
      // The optional is tested before the index, so with no promotion every candidate is rejected,
      // including those that were never compared.
      const bool accepted = promoted && *promoted == i;
      if (!accepted) detail::reject_row(db, c);
      insert_trial(db, job, days, c, accepted, minimum_relative_improvement, now);
    }
    Out model_id;
    if (promoted) model_id = candidates[*promoted].second.id;
    json::Object result;
    // The key is present even without a promotion, with null as its value, so readers of the
    // result need not handle a missing key.
    result["model_id"] = model_id ? json::Value(*model_id) : json::Value(nullptr);
    result["trial_count"] = json::Value(static_cast<std::uint64_t>(candidates.size()));
    if (auto r = succeed(db, job, json::Value(std::move(result)), now); !r) return std::unexpected(r.error());
    return model_id;
  });
}

// Adds the prediction under the same lease rule as the other jobs. The record is complete on
// arrival; `now` only dates the job's completion, not the prediction.
std::expected<void, LifecycleError> predict_transaction(SQLite::Database& db, const LeasedJob& job,
                                                        const PredictionRecord& record, std::int64_t now) {
  return in_transaction<void>(db, [&]() -> std::expected<void, LifecycleError> {
    if (auto r = require_lease(db, job); !r) return r;
    if (auto r = insert_prediction(db, record); !r) return std::unexpected(LifecycleError::database(r.error()));
    json::Object result;
    result["prediction_id"] = json::Value(record.id);
    return succeed(db, job, json::Value(std::move(result)), now);
  });
}

// ---- Blocking job forms ----------------------------------------------------------------------

std::expected<ModelRecord, LifecycleError> execute_fit(Connection& conn, const LeasedJob& job, std::int64_t now) {
  if (auto r = expect_payload(job, JobKind::ForecastFit); !r) return std::unexpected(r.error());
  const JobPayload& p = job.payload;
  // A fit has no lower time limit and uses all observations up to history_end, unlike tuning,
  // which cuts a window for each candidate.
  auto obs = load_observations(conn, std::nullopt, time::unix_seconds(p.history_end), p.series_kind);
  if (!obs) return std::unexpected(std::move(obs.error()));
  // Fitted on the calling thread, between two calls to the connection, so other database work can
  // proceed. The lease may run out meanwhile, which is why the transaction checks it again.
  auto record = fit_candidate(p, *obs, now);
  if (!record) return std::unexpected(std::move(record.error()));
  auto tx = flatten(conn.call_sync(
      [&](SQLite::Database& db) { return fit_transaction(db, job, *record, now, p.minimum_relative_improvement); }));
  if (!tx) return std::unexpected(std::move(tx.error()));
  return std::move(*record);
}

std::expected<std::vector<ModelRecord>, LifecycleError> execute_tune(Connection& conn, const LeasedJob& job,
                                                                     std::int64_t now) {
  if (auto r = expect_payload(job, JobKind::ForecastTune); !r) return std::unexpected(r.error());
  const JobPayload& p = job.payload;
  const std::int64_t end = time::unix_seconds(p.history_end);
  std::vector<std::pair<std::uint32_t, ModelRecord>> candidates;
  for (std::uint32_t days : tune_history_days(p)) {
    // All windows end at the same instant and differ only in their start: 14 days begin 14 x 86400
    // = 1209600 s before the end. The widening cast keeps the product out of 32-bit arithmetic.
    auto obs = load_observations(conn, end - static_cast<std::int64_t>(days) * 86400, end, p.series_kind);
    if (!obs) return std::unexpected(std::move(obs.error()));
    auto c = tune_candidate(p, *obs, now);
    // One failed fit ends the whole job. Nothing has been written by then, so no partial set of
    // trials remains.
    if (!c) return std::unexpected(std::move(c.error()));
    candidates.emplace_back(days, std::move(*c));
  }
  auto tx = flatten(conn.call_sync([&](SQLite::Database& db) {
    return tune_transaction(db, job, candidates, p.history_end, now, p.minimum_relative_improvement);
  }));
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::vector<ModelRecord> out;
  for (auto& [days, c] : candidates) out.push_back(std::move(c));
  return out;
}

std::expected<PredictionRecord, LifecycleError> execute_predict(Connection& conn, const LeasedJob& job,
                                                                std::int64_t now) {
  if (auto r = expect_payload(job, JobKind::ForecastPredict); !r) return std::unexpected(r.error());
  const JobPayload& p = job.payload;
  // Loaded in a call of its own, before the write transaction. Another model may become active in
  // between; the record still names the one it was computed with.
  auto artifact = load_active_artifact(conn, p.site_id, p.series_kind, p.profile_sha256);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  auto record = predict_record(p, *artifact);
  if (!record) return std::unexpected(std::move(record.error()));
  auto tx = flatten(conn.call_sync([&](SQLite::Database& db) { return predict_transaction(db, job, *record, now); }));
  if (!tx) return std::unexpected(std::move(tx.error()));
  return std::move(*record);
}

// Returns true only when the caller should record the failure on the job. Success and transient
// database errors both give false, the latter so that the job remains running and can be retried.
bool log_job_outcome(const LeasedJob& job, const std::expected<void, LifecycleError>& outcome) {
  const std::string_view kind = jobs::to_text(job.kind);
  if (outcome) {
    log::info(detail::kTarget, "Forecast lifecycle job succeeded",
              {log::field("job_id", job.id), log::field("job_kind", kind)});
    return false;
  }
  log::warn(detail::kTarget, fmt::format("Forecast lifecycle job failed: {}", outcome.error().to_string()),
            {log::field("job_id", job.id), log::field("job_kind", kind)});
  if (outcome.error().is_transient()) {
    // A failed row would keep this day's key taken for good; a running one is queued again by
    // the stale-lease recovery (within its attempt limit).
    log::warn(detail::kTarget, "Forecast lifecycle job left for retry after a transient database failure",
              {log::field("job_id", job.id), log::field("job_kind", kind)});
    return false;
  }
  return true;
}

void process_forecast_job_at(Connection& conn, const LeasedJob& job, std::int64_t now) {
  // Starts out as success, and the cases below overwrite it only on an error.
  std::expected<void, LifecycleError> outcome;
  switch (job.kind) {
    // Plan jobs are left untouched, without a log line or a change of state.
    case JobKind::ForwardPlan: return;
    case JobKind::ForecastFit:
      if (auto r = execute_fit(conn, job, now); !r) outcome = std::unexpected(std::move(r.error()));
      break;
    case JobKind::ForecastPredict:
      if (auto r = execute_predict(conn, job, now); !r) outcome = std::unexpected(std::move(r.error()));
      break;
    case JobKind::ForecastTune:
      if (auto r = execute_tune(conn, job, now); !r) outcome = std::unexpected(std::move(r.error()));
      break;
  }
  if (!log_job_outcome(job, outcome)) return;
  // Reached only with a failed outcome, so error() may be called. started_at goes along with the
  // id to identify this particular lease of the job.
  auto failed = jobs::fail_job_lease(conn, job.id, outcome.error().to_string(), job.started_at, now);
  // Nothing more can be done at this point, as the function returns no result. The error is logged
  // and the job keeps its current state.
  if (!failed) {
    log::error(detail::kTarget, fmt::format("Failed to persist forecast job failure: {}", failed.error().to_string()));
  }
}

void process_forecast_job(Connection& conn, const LeasedJob& job) {
  // The clock is read once, so the model's creation, its promotion and the job's completion all
  // carry the same second. Callers that need a fixed time use process_forecast_job_at.
  process_forecast_job_at(conn, job, time::unix_seconds(time::now_utc()));
}

}  // namespace quenvor_worker::forecast_store
