/*
 * Runs one leased forecast job to its end over an async connection. process_forecast_job reads the
 * clock once, and process_forecast_job_at picks the fit, tune or predict routine by job kind. Such
 * a routine loads its input through one or more db::call closures, computes between those calls
 * without a database handle, and hands the result to one last closure that writes it. Errors
 * travel as LifecycleError values in std::expected, so the first failing step ends the routine
 * before that write, and the entry point then tries to record the failure on the job.
 */
#include <SQLiteCpp/Database.h>

#include "quenvor_base/db_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_worker/forecast_store_async.hpp"
#include "quenvor_worker/jobs/queue_async.hpp"

#include <fmt/format.h>

namespace quenvor_worker::forecast_store::async {

namespace db = quenvor_base::db;
namespace time = quenvor_base::time;
namespace log = quenvor_base::log;
using boost::asio::awaitable;

// Closures are built as named locals before co_await: g++ 12 mishandles non-trivial temporaries
// inside a co_await expression.

awaitable<std::expected<std::optional<PredictionCandidate>, LifecycleError>> load_latest_prediction_candidate(
    Connection& conn, std::string site_id, ForecastSeriesKind kind, std::int64_t horizon_start,
    std::uint32_t horizon_slots, std::uint32_t slot_duration_seconds) {
  auto fn = [site_id = std::move(site_id), kind, horizon_start, horizon_slots,
             slot_duration_seconds](SQLite::Database& d) {
    return load_latest_prediction_candidate_conn(d, site_id, kind, horizon_start, horizon_slots, slot_duration_seconds);
  };
  // Two layers can fail, db::call itself and the query inside the closure; flatten merges both
  // into the single expected that callers see.
  co_return flatten(co_await db::call(conn, std::move(fn)));
}

awaitable<std::expected<std::vector<std::pair<std::int64_t, double>>, LifecycleError>> load_external_pv_rows(
    Connection& conn, std::int64_t start, std::int64_t end) {
  auto fn = [start, end](SQLite::Database& d) { return load_external_pv_rows_conn(d, start, end); };
  auto r = co_await db::call(conn, std::move(fn));
  // The closure has no lifecycle checks of its own, so a failure here is converted directly to a
  // Database error instead of going through flatten.
  if (!r) co_return std::unexpected(LifecycleError::database(r.error()));
  co_return std::move(*r);
}

awaitable<std::expected<std::vector<Observation>, LifecycleError>> load_observations(Connection& conn,
                                                                                     std::optional<std::int64_t> lower,
                                                                                     std::int64_t upper,
                                                                                     ForecastSeriesKind kind) {
  auto fn = [lower, upper, kind](SQLite::Database& d) { return load_observations_conn(d, lower, upper, kind); };
  co_return flatten(co_await db::call(conn, std::move(fn)));
}

namespace {

awaitable<std::expected<void, LifecycleError>> run_fit(Connection& conn, const LeasedJob& job, std::int64_t now) {
  if (job.payload.kind != JobKind::ForecastFit) {
    co_return std::unexpected(LifecycleError::wrong_job_kind(JobKind::ForecastFit, job.payload.kind));
  }
  const JobPayload& p = job.payload;
  // A fit passes no lower bound and so takes the whole history up to history_end, unlike run_tune,
  // which limits each load to a window.
  auto obs = co_await load_observations(conn, std::nullopt, time::unix_seconds(p.history_end), p.series_kind);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  auto record = fit_candidate(p, *obs, now);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // job is captured by reference, which holds because the awaiting caller keeps it alive until
  // this call completes. The record is moved in, and the lambda is mutable so that fit_transaction
  // gets it as non-const.
  auto fn = [&job, rec = std::move(*record), now, mri = p.minimum_relative_improvement](SQLite::Database& d) mutable {
    return fit_transaction(d, job, rec, now, mri);
  };
  co_return flatten(co_await db::call(conn, std::move(fn)));
}

awaitable<std::expected<void, LifecycleError>> run_tune(Connection& conn, const LeasedJob& job, std::int64_t now) {
  if (job.payload.kind != JobKind::ForecastTune) {
    co_return std::unexpected(LifecycleError::wrong_job_kind(JobKind::ForecastTune, job.payload.kind));
  }
  const JobPayload& p = job.payload;
  const std::int64_t end = time::unix_seconds(p.history_end);
  std::vector<std::pair<std::uint32_t, ModelRecord>> candidates;
  // Builds one candidate per history length, all ending at the same history_end. A load or fit
  // error for one length abandons the whole job, so tune_transaction sees either the full set or
  // nothing.
  for (std::uint32_t days : tune_history_days(p)) {
    // The cast comes before the multiplication because 32-bit arithmetic would wrap above 49710
    // days. For 30 days the window starts 2592000 seconds before end.
    auto obs = co_await load_observations(conn, end - static_cast<std::int64_t>(days) * 86400, end, p.series_kind);
    if (!obs) co_return std::unexpected(std::move(obs.error()));
    auto c = tune_candidate(p, *obs, now);
    if (!c) co_return std::unexpected(std::move(c.error()));
    candidates.emplace_back(days, std::move(*c));
  }
  // The return type is spelled out because the body returns both an unexpected and an empty
  // success. The success value of tune_transaction is dropped, as the job needs only pass or fail.
  auto fn = [&job, cs = std::move(candidates), history_end = p.history_end, now,
             mri = p.minimum_relative_improvement](SQLite::Database& d) mutable -> std::expected<void, LifecycleError> {
    auto r = tune_transaction(d, job, cs, history_end, now, mri);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  co_return flatten(co_await db::call(conn, std::move(fn)));
}

awaitable<std::expected<void, LifecycleError>> run_predict(Connection& conn, const LeasedJob& job, std::int64_t now) {
  if (job.payload.kind != JobKind::ForecastPredict) {
    co_return std::unexpected(LifecycleError::wrong_job_kind(JobKind::ForecastPredict, job.payload.kind));
  }
  const JobPayload& p = job.payload;
  auto load = [site = p.site_id, kind = p.series_kind, profile = p.profile_sha256](SQLite::Database& d) {
    return load_active_artifact_conn(d, site, kind, profile);
  };
  auto artifact = flatten(co_await db::call(conn, std::move(load)));
  if (!artifact) co_return std::unexpected(std::move(artifact.error()));
  // The prediction is computed from the loaded artifact alone, between the reading call and the
  // writing call, so no database closure is occupied meanwhile.
  auto record = predict_record(p, *artifact);
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto fn = [&job, rec = std::move(*record), now](SQLite::Database& d) {
    return predict_transaction(d, job, rec, now);
  };
  co_return flatten(co_await db::call(conn, std::move(fn)));
}

}  // namespace

// Takes the job by value so that this coroutine frame owns it; the run functions and their
// closures hold references to it across suspensions.
awaitable<void> process_forecast_job_at(Connection& conn, LeasedJob job, std::int64_t now) {
  std::expected<void, LifecycleError> outcome;
  switch (job.kind) {
    // Not a forecast job: it returns before any logging or lease update.
    case JobKind::ForwardPlan: co_return;
    case JobKind::ForecastFit: outcome = co_await run_fit(conn, job, now); break;
    case JobKind::ForecastPredict: outcome = co_await run_predict(conn, job, now); break;
    case JobKind::ForecastTune: outcome = co_await run_tune(conn, job, now); break;
  }
  // A true result must mean that outcome holds an error, because outcome.error() is read right
  // after. On false the lease is left as the run function left it.
  if (!log_job_outcome(job, outcome)) co_return;
  // now is still the time taken when processing began, not the moment of failure. If this write
  // fails too, the error is only logged, since nothing is returned to the caller.
  auto failed = co_await jobs::async::fail_job_lease(conn, job.id, outcome.error().to_string(), job.started_at, now);
  if (!failed) {
    log::error("quenvor_worker", fmt::format("Failed to persist forecast job failure: {}", failed.error().to_string()));
  }
}

awaitable<void> process_forecast_job(Connection& conn, LeasedJob job) {
  const std::int64_t now = time::unix_seconds(time::now_utc());
  co_await process_forecast_job_at(conn, std::move(job), now);
}

}  // namespace quenvor_worker::forecast_store::async
