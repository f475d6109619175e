/*
 * Queues forward-plan jobs and later tells whether a queued one still describes current inputs.
 * Enqueueing resolves the forecasts for a selection instant, fingerprints the plan inputs, adds
 * the forecast digests and that instant, and derives both the dedupe key and the stored payload
 * from the result. The matching check goes the other way: it takes a queued fingerprint, repeats
 * the selection at the recorded instant and compares digests. Both sides must use the same
 * resolver and digest function, or unchanged inputs would look stale.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <utility>

#include "internal.hpp"
#include "quenvor_base/db_async.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_core/forward_planner/job_fingerprint.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/jobs/queue_async.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

namespace json = quenvor_base::json;
namespace jf = quenvor_core::forward_planner::job_fingerprint;
namespace provider = quenvor_worker::forecast_provider;
using namespace forward_plan_detail;

boost::asio::awaitable<EnqueueResult> enqueue_forward_plan_job(Connection& conn, std::chrono::year_month_day plan_date,
                                                               Zone zone, ForwardPlanTrigger trigger,
                                                               std::string requested_by, UtcTime now) {
  auto recovering = jobs::async::recover_stale_worker_jobs(conn);
  // The outcome of the recovery is dropped on purpose of flow: whatever it returns, the enqueue
  // goes on.
  co_await std::move(recovering);
  const std::string trigger_text(quenvor_core::forward_planner::plan_store::to_text(trigger));
  // The selection instant is derived from now and may differ from it, so both are passed on: one
  // picks the forecasts, the other is the current time.
  const UtcTime selected_at = forecast_selection_context(now);

  auto resolving = provider::resolve_planner_forecasts_for_selection_at(conn, plan_date, zone, selected_at, now);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return quenvor_base::fail(resolved.error().to_string());
  const auto digests = provider::effective_forecast_fingerprint(resolved->identity, resolved->forecasts);

  // The closure holds copies, so it does not depend on this coroutine's variables while the
  // database call runs.
  auto compute = [plan_date, trigger_text, requested_by, zone](SQLite::Database& db) {
    return jf::forward_plan_job_fingerprint(db, plan_date, trigger_text, requested_by, zone);
  };
  auto fingerprint = co_await quenvor_base::db::call(conn, std::move(compute));
  if (!fingerprint) {
    co_return quenvor_base::fail(
        fmt::format("failed to fingerprint forward-plan job: {}", db_call_debug(fingerprint.error())));
  }
  // The core fingerprint comes from the database without these three values. They are filled in
  // before the key and payload are built, so that both are taken from the completed fingerprint.
  fingerprint->effective_load_sha256 = digests.load_sha256;
  fingerprint->effective_pv_sha256 = digests.pv_sha256;
  fingerprint->forecast_selected_at = quenvor_base::time::unix_seconds(selected_at);

  std::string key = fingerprint->dedupe_key();
  std::string payload = json::to_canonical_string(fingerprint->to_payload());
  auto enqueue = jobs::async::enqueue_with_dedupe_key(conn, jobs::JobKind::ForwardPlan, std::move(key),
                                                      std::move(payload), quenvor_base::time::unix_seconds(now));
  auto enqueued = co_await std::move(enqueue);
  if (!enqueued) {
    co_return quenvor_base::fail(
        fmt::format("failed to enqueue forward-plan worker job: {}", enqueued.error().to_string()));
  }
  co_return std::move(*enqueued);
}

void log_enqueue_result(const EnqueueResult& result, std::string_view date_label) {
  if (result) {
    quenvor_base::log::info(
        kTarget, fmt::format("Forward-plan worker job scheduled for {}", date_label),
        {quenvor_base::log::field("job_id", result->id), quenvor_base::log::field("status", result->status)});
  } else {
    quenvor_base::log::error(kTarget, fmt::format("Failed to enqueue forward-plan worker job for {}: {}", date_label,
                                                  result.error().to_string()));
  }
}

boost::asio::awaitable<quenvor_base::Result<bool>> forward_plan_payload_matches_current_effective_fingerprint(
    Connection& conn, jf::ForwardPlanJobFingerprint queued, UtcTime now, Zone zone) {
  using Out = quenvor_base::Result<bool>;
  // A different version or a missing forecast field means the job cannot be compared, which counts
  // as stale (false) and not as an error. This test is also what makes the digest dereferences at
  // the end valid.
  if (queued.forecast_fingerprint_version != jf::kForecastFingerprintVersion || !queued.forecast_selected_at ||
      !queued.effective_load_sha256 || !queued.effective_pv_sha256) {
    co_return Out(false);
  }

  auto check = [queued, zone](SQLite::Database& db) {
    return jf::forward_plan_fingerprint_matches_current(db, queued, zone);
  };
  auto core_matches = co_await quenvor_base::db::call(conn, std::move(check));
  if (!core_matches) {
    co_return quenvor_base::fail(
        fmt::format("failed to validate core plan fingerprint: {}", db_call_debug(core_matches.error())));
  }
  // A mismatch in the core inputs settles the answer, so the forecasts are not resolved at all.
  if (!*core_matches) co_return Out(false);

  auto date = jf::parse_plan_date(queued.date);
  if (!date) co_return std::unexpected(std::move(date.error()));
  const auto selected_at = selection_instant(queued.forecast_selected_at);
  if (!selected_at) co_return quenvor_base::fail("invalid forecast selection context");

  // The queued instant is used for the selection, not now; choosing afresh by the current time
  // could pick other forecasts although the queued ones still stand.
  auto resolving = provider::resolve_planner_forecasts_for_selection_at(conn, *date, zone, *selected_at, now);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return quenvor_base::fail(resolved.error().to_string());
  // Freshness is judged at now. Forecasts that have expired since queueing make the job stale even
  // if their digests would still match.
  if (!resolved->forecasts.load.envelope.is_fresh_at(now) || !resolved->forecasts.pv.envelope.is_fresh_at(now)) {
    co_return Out(false);
  }
  const auto digests = provider::effective_forecast_fingerprint(resolved->identity, resolved->forecasts);
  // Both digests have to agree; a changed load forecast with an unchanged PV forecast gives false.
  co_return Out(digests.load_sha256 == *queued.effective_load_sha256 &&
                digests.pv_sha256 == *queued.effective_pv_sha256);
}

}  // namespace quenvor_worker::runtime
