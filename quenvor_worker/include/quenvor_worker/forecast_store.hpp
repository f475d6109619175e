// The durable side of forecasting in the node database: fitted models and their promotion
// (`forecast_models`), tuning trials (`forecast_trials`), predictions and their back-test
// (`forecast_predictions`), the history and external PV rows that feed them, the daily forecast
// job plan, the forecast jobs themselves, and the forecast inputs of stored plans
// (`forward_plan_forecast_inputs`).
//
// Three forms, all stateless:
//  - functions taking `SQLite::Database&` run on the connection thread, on the connection or
//    inside the transaction their caller opened; they never begin or commit one themselves
//    (except the job bodies `*_transaction`, which own theirs);
//  - functions taking a `Connection&` send one closure per database step to the connection
//    thread and block until it has run;
//  - awaitable forms for the worker's loops are in "quenvor_worker/forecast_store_async.hpp".
// Values are plain; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/forecast.hpp"
#include "quenvor_worker/forecast.hpp"
#include "quenvor_worker/jobs/kinds.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace quenvor_worker::forecast_store {

using quenvor_base::db::Connection;
using quenvor_base::db::DbError;
using quenvor_base::db::DbResult;
using quenvor_base::digest::sha256_hex;
using quenvor_base::time::UtcTime;
using quenvor_types::forecast::ForecastEnvelope;
using quenvor_types::forecast::ForecastFallbackReason;
using quenvor_types::forecast::ForecastQuality;
using quenvor_types::forecast::ForecastSeriesKind;
using quenvor_worker::forecast::BehaviorModel;
using quenvor_worker::forecast::BehaviorModelFit;
using quenvor_worker::forecast::Observation;
using quenvor_worker::jobs::JobKind;
using quenvor_worker::jobs::JobPayload;
using quenvor_worker::jobs::LeasedJob;

// Identifies the artifact layout of the behaviour model; written into every model and required
// of every model a prediction uses.
inline constexpr std::string_view kModelSchemaHash = "5f1c0a3e9b7d42c6a8e0f3b1d5c7a9e2b4d6f8a0c2e4a6b8d0f2a4c6e8b0d2f4";
// The artifact format version of new models; the only one accepted.
inline constexpr std::uint32_t kFormatVersion = 1;
// Fixed values of the forecast job plan and the tune job.
inline constexpr double kMinimumRelativeImprovement = 0.1;
inline constexpr std::uint32_t kTuneSlotDurationSeconds = 900;
inline constexpr std::uint32_t kTuneHistoryDays[] = {14, 28, 56};

// The one error of the forecast lifecycle. Display texts (`to_string`) are fixed per variant.
struct LifecycleError {
  enum class Kind {
    LostLease,           // "forecast worker job lease is no longer active"
    WrongJobKind,        // "expected {expected} job, received {actual}"
    MissingActiveModel,  // "no active compatible forecast model exists"
    FormatVersion,       // "unsupported forecast artifact format version {version}"
    SchemaMismatch,      // "forecast artifact schema hash is incompatible"
    SiteMismatch,        // "forecast artifact site mismatch: expected {expected}, found {found}"
    SeriesKindMismatch,  // "forecast artifact series kind mismatch"
    ProfileMismatch,     // "forecast artifact profile mismatch: expected {expected}, found {found}"
    ChecksumMismatch,    // "forecast artifact checksum mismatch"
    CorruptArtifact,     // "corrupt forecast artifact: {text}"
    Model,               // "forecast model operation failed: {text}"
    Database,            // "forecast lifecycle database failed: {text}"
  };
  Kind kind = Kind::Database;
  JobKind expected_kind = JobKind::ForwardPlan;  // WrongJobKind
  JobKind actual_kind = JobKind::ForwardPlan;    // WrongJobKind
  std::uint32_t version = 0;                     // FormatVersion
  std::string expected;                          // SiteMismatch, ProfileMismatch
  std::string found;                             // SiteMismatch, ProfileMismatch
  std::string text;                              // CorruptArtifact, Model, Database
  // Database: SQLite's extended result code when the cause came from SQLite, else 0.
  int db_code = 0;

  static LifecycleError of(Kind kind);
  static LifecycleError wrong_job_kind(JobKind expected, JobKind actual);
  static LifecycleError format_version(std::uint32_t version);
  static LifecycleError site_mismatch(std::string expected, std::string found);
  static LifecycleError profile_mismatch(std::string expected, std::string found);
  static LifecycleError corrupt(std::string text);
  static LifecycleError model(std::string text);
  static LifecycleError database(std::string text, int code = 0);
  // The database layer's error, by its chain of messages.
  static LifecycleError database(const DbError& error);

  // True for a Database error whose cause is another connection holding a lock (SQLite BUSY or
  // LOCKED): the same work may succeed when run again.
  bool is_transient() const;

  std::string to_string() const;
};

// One `forecast_models` row.
struct ModelRecord {
  std::string id;
  std::string site_id;
  ForecastSeriesKind series_kind = ForecastSeriesKind::Load;
  std::uint32_t format_version = kFormatVersion;
  std::string model_schema_hash;
  std::string profile_sha256;
  std::string model_json;
  std::string model_sha256;
  UtcTime training_start{};
  UtcTime training_end{};
  std::uint64_t sample_count = 0;  // training observations
  // Hold-out quality; its errors are the row's error columns.
  ForecastQuality quality;
  std::string status;  // "candidate", "active", "rejected"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> promoted_at;
};

// One `forecast_predictions` row without its evaluation columns.
struct PredictionRecord {
  std::string id;
  std::string site_id;
  ForecastSeriesKind series_kind = ForecastSeriesKind::Load;
  std::string model_id;
  std::string envelope_json;
  std::int64_t horizon_start = 0;
  std::uint32_t horizon_slots = 0;
  std::uint32_t slot_duration_seconds = 0;
  std::int64_t created_at = 0;
  std::int64_t fresh_until = 0;
};

// A prediction with the model row that produced it.
struct PredictionCandidate {
  PredictionRecord prediction;
  ModelRecord model;
};

// ---- Models and promotion -------------------------------------------------------------------

// Returns the series text, "load" or "pv".
std::string_view kind_text(ForecastSeriesKind kind);
// Returns the kind named exactly by "load" or "pv", else CorruptArtifact
// "unknown series kind {text}".
[[nodiscard]] std::expected<ForecastSeriesKind, LifecycleError> parse_kind(std::string_view text);

// Returns a candidate record of the fit (new id, artifact JSON and its SHA-256, schema hash,
// format version 1, created at `created_at`), or CorruptArtifact.
[[nodiscard]] std::expected<ModelRecord, LifecycleError> make_model_record(std::string site_id, ForecastSeriesKind kind,
                                                                           std::string profile_sha256,
                                                                           const BehaviorModelFit& fit,
                                                                           std::int64_t created_at);

// Inserts the record's row. Returns nothing or the database error.
[[nodiscard]] DbResult<void> insert_model(SQLite::Database& db, const ModelRecord& record);

// Reads the 17 model columns starting at column `first` of the current row. Returns the record
// (quality level accepted, its sample count the row's), CorruptArtifact for an unknown kind or
// unrepresentable training instant, or Database for a missing column or one of the wrong type.
[[nodiscard]] std::expected<ModelRecord, LifecycleError> row_to_model_at(const SQLite::Statement& row, int first);
[[nodiscard]] std::expected<ModelRecord, LifecycleError> row_to_model(const SQLite::Statement& row);

// Returns the active model of the site and kind, MissingActiveModel, or Database.
[[nodiscard]] std::expected<ModelRecord, LifecycleError> load_active_model(SQLite::Database& db,
                                                                           std::string_view site_id,
                                                                           ForecastSeriesKind kind);

// Returns the `mae_watts` of the active model with the record's site, kind, profile digest,
// format version and schema hash; nothing when there is none; or the database error.
[[nodiscard]] DbResult<std::optional<double>> comparable_active_mae(SQLite::Database& db, const ModelRecord& record);

// Applies the promotion rule to an inserted candidate (changed in place). Returns true when it
// became active (the site's previous active model of the kind rejected), false when it was
// rejected, or the database error of the first failing statement.
[[nodiscard]] DbResult<bool> promote_candidate(SQLite::Database& db, ModelRecord& candidate, std::int64_t now,
                                               double minimum_relative_improvement);

// Returns the call's own value, or Database with the connection layer's error.
using quenvor_base::db::flatten;

// ---- Predictions, history, external rows -----------------------------------------------------

// Back-tests every unevaluated prediction whose horizon has ended by `at` against
// `historical_plant_data` (exact slot timestamps); a prediction with a missing measurement
// stays unevaluated. A row whose envelope does not read or validate is skipped (and logged) so
// that it cannot block the others. Returns the number of rows marked, or Database.
[[nodiscard]] std::expected<std::uint64_t, LifecycleError> evaluate_due_predictions_tx(SQLite::Database& db,
                                                                                       UtcTime at);

// Inserts the prediction's row (evaluation columns NULL). Returns nothing or the database error.
[[nodiscard]] DbResult<void> insert_prediction(SQLite::Database& db, const PredictionRecord& record);

// Returns the newest prediction (by created_at, then insertion) for the exact horizon with its
// model (any status), nothing, or Database.
[[nodiscard]] std::expected<std::optional<PredictionCandidate>, LifecycleError> load_latest_prediction_candidate_conn(
    SQLite::Database& db, std::string_view site_id, ForecastSeriesKind kind, std::int64_t horizon_start,
    std::uint32_t horizon_slots, std::uint32_t slot_duration_seconds);
[[nodiscard]] std::expected<std::optional<PredictionCandidate>, LifecycleError> load_latest_prediction_candidate(
    Connection& conn, std::string site_id, ForecastSeriesKind kind, std::int64_t horizon_start,
    std::uint32_t horizon_slots, std::uint32_t slot_duration_seconds);

// Returns the (timestamp, watts) rows of `solar_forecast` with start <= timestamp < end in
// timestamp order, or the database error.
[[nodiscard]] DbResult<std::vector<std::pair<std::int64_t, double>>> load_external_pv_rows_conn(SQLite::Database& db,
                                                                                                std::int64_t start,
                                                                                                std::int64_t end);
// As above on the connection thread; a failure is Database.
[[nodiscard]] std::expected<std::vector<std::pair<std::int64_t, double>>, LifecycleError> load_external_pv_rows(
    Connection& conn, std::int64_t start, std::int64_t end);

// Returns the series' observations with lower < timestamp <= upper (no lower limit when absent)
// in timestamp order, read by a range query on the primary key, or Database.
[[nodiscard]] std::expected<std::vector<Observation>, LifecycleError> load_observations_conn(
    SQLite::Database& db, std::optional<std::int64_t> lower, std::int64_t upper, ForecastSeriesKind kind);
[[nodiscard]] std::expected<std::vector<Observation>, LifecycleError> load_observations(
    Connection& conn, std::optional<std::int64_t> lower, std::int64_t upper, ForecastSeriesKind kind);

// ---- Forecast job plan -----------------------------------------------------------------------

// Returns the forecast jobs due at `now` for the identity and a horizon starting at
// `horizon_start`: fit, [tune on UTC Mondays], predict for load, then the same for PV. Every
// field depends only on the UTC date, identity, slot length and horizon, so repeats within a
// day give the same de-duplication keys. A slot length of 0 gives no jobs.
std::vector<JobPayload> forecast_schedule_decision_for_horizon(UtcTime now, std::string_view site_id,
                                                               std::string_view profile_sha256,
                                                               std::uint32_t slot_duration_seconds,
                                                               UtcTime horizon_start);

// ---- Forecast jobs ---------------------------------------------------------------------------

// The text whose SHA-256 is a tune trial's `config_sha256`.
std::string trial_config_text(std::uint32_t history_days, double minimum_relative_improvement);

// The active model of the site and kind with its artifact, after every check a prediction
// needs (format version, schema hash, site, kind, profile, checksum, artifact, dimensions).
struct ActiveArtifact {
  ModelRecord record;
  BehaviorModel model;
};
[[nodiscard]] std::expected<ActiveArtifact, LifecycleError> load_active_artifact_conn(SQLite::Database& db,
                                                                                      std::string_view site_id,
                                                                                      ForecastSeriesKind kind,
                                                                                      std::string_view profile_sha256);
[[nodiscard]] std::expected<ActiveArtifact, LifecycleError> load_active_artifact(Connection& conn, std::string site_id,
                                                                                 ForecastSeriesKind kind,
                                                                                 std::string profile_sha256);

// Pure steps of the jobs (no database): the fitted candidate of a fit job; the tune job's
// (history days, candidate) list; the prediction of a predict job.
[[nodiscard]] std::expected<ModelRecord, LifecycleError> fit_candidate(const JobPayload& fit_payload,
                                                                       const std::vector<Observation>& observations,
                                                                       std::int64_t now);
std::vector<std::uint32_t> tune_history_days(const JobPayload& tune_payload);
[[nodiscard]] std::expected<ModelRecord, LifecycleError> tune_candidate(const JobPayload& tune_payload,
                                                                        const std::vector<Observation>& observations,
                                                                        std::int64_t now);
[[nodiscard]] std::expected<PredictionRecord, LifecycleError> predict_record(const JobPayload& predict_payload,
                                                                             const ActiveArtifact& artifact);

// The jobs' transactions, run on the connection thread. Each begins a transaction, checks the
// lease, writes its rows and the job's success, and commits; on any failure it rolls back and
// returns LostLease, Database or the failing step's error.
[[nodiscard]] std::expected<void, LifecycleError> fit_transaction(SQLite::Database& db, const LeasedJob& job,
                                                                  ModelRecord& record, std::int64_t now,
                                                                  double minimum_relative_improvement);
[[nodiscard]] std::expected<std::optional<std::string>, LifecycleError> tune_transaction(
    SQLite::Database& db, const LeasedJob& job, std::vector<std::pair<std::uint32_t, ModelRecord>>& candidates,
    UtcTime history_end, std::int64_t now, double minimum_relative_improvement);
[[nodiscard]] std::expected<void, LifecycleError> predict_transaction(SQLite::Database& db, const LeasedJob& job,
                                                                      const PredictionRecord& record, std::int64_t now);

// Runs the job's kind to its end. Return the stored model (with its final status), the stored
// candidates, or the stored prediction; or the job's LifecycleError (nothing stored).
[[nodiscard]] std::expected<ModelRecord, LifecycleError> execute_fit(Connection& conn, const LeasedJob& job,
                                                                     std::int64_t now);
[[nodiscard]] std::expected<std::vector<ModelRecord>, LifecycleError> execute_tune(Connection& conn,
                                                                                   const LeasedJob& job,
                                                                                   std::int64_t now);
[[nodiscard]] std::expected<PredictionRecord, LifecycleError> execute_predict(Connection& conn, const LeasedJob& job,
                                                                              std::int64_t now);

// Runs one claimed forecast job with `now` as its instant (unix seconds) and records the
// outcome on the job and in the log; a forward-plan job is ignored. A transient database
// failure (another connection holding a lock) leaves the job running, so that the stale-lease
// recovery queues it again, instead of failing it for good; every other failure fails it under
// its lease. Never fails.
void process_forecast_job_at(Connection& conn, const LeasedJob& job, std::int64_t now);
// As above with the current time.
void process_forecast_job(Connection& conn, const LeasedJob& job);

// Logs the outcome of a job and writes a failure to the job (shared by both forms); returns
// true when the failure is to be written to the job under its lease.
bool log_job_outcome(const LeasedJob& job, const std::expected<void, LifecycleError>& outcome);

// ---- Plan forecast inputs --------------------------------------------------------------------

// Inserts one `forward_plan_forecast_inputs` row for the plan and series. Returns nothing,
// SeriesKindMismatch (envelope of another kind), CorruptArtifact (invalid envelope) or Database.
[[nodiscard]] std::expected<void, LifecycleError> persist_plan_forecast_input_row(
    SQLite::Database& db, std::string_view plan_id, ForecastSeriesKind kind, const ForecastEnvelope& envelope,
    const std::optional<std::string>& source_prediction_id, const std::optional<std::string>& source_model_id,
    const std::optional<ForecastFallbackReason>& primary_failure, UtcTime selected_at);

// The same for a selection record (members `envelope`, `source_prediction_id`,
// `source_model_id`, `primary_failure`).
template <class Selection>
[[nodiscard]] std::expected<void, LifecycleError> persist_plan_forecast_input(SQLite::Database& db,
                                                                              std::string_view plan_id,
                                                                              ForecastSeriesKind kind,
                                                                              const Selection& selection,
                                                                              UtcTime selected_at) {
  return persist_plan_forecast_input_row(db, plan_id, kind, selection.envelope, selection.source_prediction_id,
                                         selection.source_model_id, selection.primary_failure, selected_at);
}

// Writes the load row and then, when that succeeded, the PV row of a plan's forecasts (members
// `load` and `pv`). Returns the first error or nothing; the caller's transaction rolls back.
template <class Effective>
[[nodiscard]] std::expected<void, LifecycleError> persist_plan_forecast_inputs(SQLite::Database& db,
                                                                               std::string_view plan_id,
                                                                               const Effective& forecasts,
                                                                               UtcTime selected_at) {
  if (auto r = persist_plan_forecast_input(db, plan_id, ForecastSeriesKind::Load, forecasts.load, selected_at); !r) {
    return r;
  }
  return persist_plan_forecast_input(db, plan_id, ForecastSeriesKind::Pv, forecasts.pv, selected_at);
}

}  // namespace quenvor_worker::forecast_store
