/*
 * Stores the outcome of a solved forward-plan job, either a new plan or a degraded attempt that
 * keeps the retained advisory state. Both paths first check that the queued inputs are current and
 * that the outcome belongs to them, then run one immediate transaction through save_within_lease.
 * That transaction repeats the lease and input checks, writes the data and marks the job succeeded
 * last. The early checks avoid needless locking; the repeated ones are what the commit relies on,
 * since inputs can change in between.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "internal.hpp"
#include "quenvor_base/db_async.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_core/forward_planner/job_fingerprint.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/forecast_store.hpp"
#include "quenvor_worker/jobs/queue.hpp"
#include "quenvor_worker/planner/store.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

namespace json = quenvor_base::json;
namespace jf = quenvor_core::forward_planner::job_fingerprint;
namespace provider = quenvor_worker::forecast_provider;
namespace store = quenvor_worker::planner::store;
using quenvor_base::db::DbResult;
using quenvor_base::db::make_error;
using namespace forward_plan_detail;
using Outcome = quenvor_base::Result<std::string>;

namespace {

// Returned in place of a plan id when the retained state records no source plan.
constexpr std::string_view kNoRetainedPlanId = "planner-state:1";

// Before the saving transaction: the inputs are checked again after the solve, so a job whose
// inputs changed meanwhile fails as stale before the write lock is taken.
boost::asio::awaitable<quenvor_base::Result<void>> require_current(Connection& conn, const ForwardPlanJob& job,
                                                                   Zone zone, UtcTime now) {
  auto checking = forward_plan_payload_matches_current_effective_fingerprint(conn, job.queued, now, zone);
  auto current = co_await std::move(checking);
  if (!current) co_return std::unexpected(current.error());
  // An answer of "no longer current" becomes a failure with its own message, apart from a check
  // that could not be carried out.
  if (!*current) co_return quenvor_base::fail("forward-plan effective forecast fingerprint became stale");
  co_return quenvor_base::Result<void>{};
}

// Fails with `message` unless `ok`.
DbResult<void> require(DbResult<bool> ok, std::string_view message) {
  // The database error is passed on unchanged, so save_within_lease can still recognise lock
  // contention in it. A plain false becomes a new error with the given message.
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return std::unexpected(make_error(std::string(message)));
  return {};
}

// Same contract as require, but the identity error is of another type and is carried over as text.
DbResult<void> require_forecasts(std::expected<bool, provider::ForecastIdentityError> ok, std::string_view message) {
  if (!ok) return std::unexpected(make_error(ok.error().to_string()));
  return require(*ok, message);
}

// Runs the saving `transaction` of `job`'s computed result. A result that took minutes to
// compute is not thrown away for another writer's lock: while the lease is current, a
// transient lock is retried after a short pause (each try already waits the busy timeout).
template <class F>
boost::asio::awaitable<DbResult<std::string>> save_within_lease(Connection& conn, const jobs::LeasedJob& job,
                                                                Clock clock, F& transaction) {
  for (;;) {
    // The transaction is borrowed, not moved, because a later try runs the same closure again. It
    // therefore has to leave its captured plan and job intact; the borrow is sound as this
    // coroutine awaits the call before going on.
    auto attempt = [&transaction](SQLite::Database& db) { return transaction(db); };
    auto calling = quenvor_base::db::call(conn, std::move(attempt));
    DbResult<std::string> saved = co_await std::move(calling);
    // Success and errors other than lock contention end the loop at once; repeating a failed input
    // check would not help.
    if (saved || !saved.error().is_lock_contention()) co_return saved;
    // Lease age is measured after the failed try. With a limit of N seconds, a failure at age N -
    // 1 is retried and one at age N returns the lock error. A retry that starts just inside the
    // limit is still covered by the lease check in the transaction.
    if (quenvor_base::time::unix_seconds(clock()) - job.started_at >= jobs::kStaleLeaseSeconds) co_return saved;
    quenvor_base::log::warn(kTarget, "Database locked while saving a computed forward plan; retrying",
                            {quenvor_base::log::field("job_id", job.id)});
    // The timer suspends this coroutine and leaves its executor free for other work during the
    // pause.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// Saves a newly built plan and yields its id. The job is held by reference across suspensions, so
// the caller must keep it alive until this completes.
boost::asio::awaitable<Outcome> persist_forward_plan_job_success(Connection& conn, const ForwardPlanJob& job,
                                                                 plan_bridge::BuiltForwardPlan built, Zone zone,
                                                                 Clock clock) {
  auto checking = require_current(conn, job, zone, clock());
  if (auto current = co_await std::move(checking); !current) co_return std::unexpected(current.error());
  const jf::ForwardPlanJobFingerprint& fingerprint = job.queued;

  auto loading = provider::load_forecast_identity(conn);
  auto identity = co_await std::move(loading);
  if (!identity) co_return quenvor_base::fail(identity.error().to_string());

  const auto selected_at = selection_instant(fingerprint.forecast_selected_at);
  if (!selected_at) co_return quenvor_base::fail("invalid forecast selection context");
  // The plan has to be solved for the very instant the job was queued with; a plan from another
  // selection is refused even if its forecasts are the same.
  if (*selected_at != built.forecast_selected_at) {
    co_return quenvor_base::fail("built forward-plan selection context does not match queued fingerprint");
  }
  // The digests are recomputed from the forecasts the plan was built with, under the identity just
  // loaded, so the comparison covers the data itself and not a digest recorded by the builder.
  const auto digests = provider::effective_forecast_fingerprint(*identity, built.forecasts);
  if (fingerprint.effective_load_sha256 != digests.load_sha256 ||
      fingerprint.effective_pv_sha256 != digests.pv_sha256) {
    co_return quenvor_base::fail("built forward-plan forecasts do not match queued fingerprint");
  }
  if (built.planner_state) {
    const auto& state = *built.planner_state;
    // Profile id and version are compared with the queued job, while the profile hash is compared
    // with the identity loaded above.
    if (state.identity.profile_id != fingerprint.profile_id ||
        state.identity.profile_version != fingerprint.profile_version ||
        state.identity.profile_sha256 != identity->profile_sha256) {
      co_return quenvor_base::fail("built advisory profile does not match queued active profile identity");
    }
    // The state's own record of instant and digests must agree too, because it is saved as lineage
    // next to the plan.
    if (state.forecast_selected_at != *selected_at || state.effective_load_sha256 != digests.load_sha256 ||
        state.effective_pv_sha256 != digests.pv_sha256) {
      co_return quenvor_base::fail("built advisory lineage does not match exact queued forecast selection");
    }
  }

  json::Object result;
  result.emplace("plan_id", built.plan.id);
  if (built.planner_state) {
    json::Object state;
    state.emplace("backend", built.planner_state->backend);
    state.emplace("fresh_optimization", true);
    state.emplace("revision", built.planner_state->advisory_plan.revision);
    state.emplace("state", "healthy");
    result.emplace("planner_state", std::move(state));
  } else {
    // The key is written as null when there is no planner state, so a reader finds planner_state
    // in both cases, as in {"plan_id":"p1","planner_state":null}.
    result.emplace("planner_state", nullptr);
  }
  // Finished before the transaction is built, because the plan id is read from built, which is
  // moved into the closure next.
  std::string result_json = json::to_canonical_string(json::Value(std::move(result)));

  // The closure owns what it needs, since it may run several times. Inside it, job means the
  // leased job, not the ForwardPlanJob parameter.
  auto transaction = [job = job.leased, queued = job.queued, built = std::move(built), identity = *identity, digests,
                      zone, clock, result_json = std::move(result_json)](SQLite::Database& db) {
    // Immediate mode takes SQLite's write lock at the start, so no other writer can alter what the
    // checks below have read before the writes commit.
    return quenvor_base::db::in_transaction(
        db,
        [&]() -> DbResult<std::string> {
          // The lease comes first: a worker that has lost the job must not write a plan for it.
          if (auto r = require(jobs::require_active_lease(db, job), "forward-plan job lease is no longer active"); !r) {
            return std::unexpected(r.error());
          }
          // Read on each try, so a retry after a lock judges the forecasts by the current time and
          // not by that of the first attempt.
          const UtcTime now = clock();
          // Inside the transaction: the forecasts are chosen again from what this commit writes against.
          if (auto r = require_forecasts(
                  provider::verify_effective_forecasts_current_tx(db, built.plan_date, identity, built.forecasts,
                                                                  built.forecast_selected_at, now),
                  "effective forecast sources changed before atomic persistence");
              !r) {
            return std::unexpected(r.error());
          }
          // Likewise the profile and the day's prices, as this transaction sees them.
          if (auto r = require(jf::forward_plan_fingerprint_matches_current(db, queued, zone),
                               "forward-plan job fingerprint became stale before plan persistence");
              !r) {
            return std::unexpected(r.error());
          }
          if (auto r =
                  quenvor_core::forward_planner::plan_store::persist_generated_advisory_forward_plan(db, built.plan);
              !r) {
            return std::unexpected(r.error());
          }
          // Stored after the plan whose id the inputs are filed under.
          if (auto r = forecast_store::persist_plan_forecast_inputs(db, built.plan.id, built.forecasts,
                                                                    built.forecast_selected_at);
              !r) {
            return std::unexpected(make_error(r.error().to_string()));
          }
          // Without a planner state this step is skipped, and the plan is saved with no state
          // record written here.
          if (built.planner_state) {
            const auto& state = *built.planner_state;
            store::PlannerStateRecord record;
            record.profile_id = state.identity.profile_id;
            record.profile_version = state.identity.profile_version;
            record.profile_sha256 = state.identity.profile_sha256;
            record.structural_signature = state.structural_signature;
            record.planner_backend = state.backend;
            // A fresh solve sets the health to healthy, whatever an earlier degraded attempt had
            // recorded.
            record.health = store::PlannerStateHealth::healthy();
            record.advisory_plan = state.advisory_plan;
            record.diagnostics = state.diagnostics;
            record.lineage.forecast_fingerprint_version = 3;
            record.lineage.forecast_selected_at = built.forecast_selected_at;
            record.lineage.effective_load_sha256 = digests.load_sha256;
            record.lineage.effective_pv_sha256 = digests.pv_sha256;
            // A later degraded attempt that retains this state reports this plan id as its result.
            record.lineage.source_plan_id = built.plan.id;
            record.lineage.source_job_id = job.id;
            record.updated_at = now;
            if (auto r = store::persist_planner_state(db, record); !r) return std::unexpected(r.error());
          }
          // Completion is part of the same transaction as the plan, so success is not recorded
          // separately from the data. The clock is read again because the writes above take time,
          // and a false answer means the lease went to someone else meanwhile.
          if (auto r = require(jobs::mark_succeeded(db, job, result_json, quenvor_base::time::unix_seconds(clock())),
                               "forward-plan job lease was lost before completion");
              !r) {
            return std::unexpected(r.error());
          }
          return built.plan.id;
        },
        quenvor_base::db::TransactionMode::Immediate);
  };
  // The closure is a local passed by reference; awaiting the save here keeps it alive through
  // every retry.
  auto saving = save_within_lease(conn, job.leased, clock, transaction);
  auto persisted = co_await std::move(saving);
  if (!persisted) {
    // Covers failed checks inside the transaction as well as a lock that outlasted the lease.
    co_return quenvor_base::fail(
        fmt::format("failed to persist forward-plan worker result: {}", db_call_debug(persisted.error())));
  }
  co_return std::move(*persisted);
}

// Completes a job whose solve failed but for which an earlier advisory state can stand. No plan is
// created: the retained state is marked degraded, and the id of the plan it came from is returned.
boost::asio::awaitable<Outcome> persist_degraded_forward_plan_job_success(Connection& conn, const ForwardPlanJob& job,
                                                                          plan_bridge::DegradedPlannerAttempt attempt,
                                                                          Zone zone, Clock clock) {
  auto checking = require_current(conn, job, zone, clock());
  if (auto current = co_await std::move(checking); !current) co_return std::unexpected(current.error());
  const jf::ForwardPlanJobFingerprint& fingerprint = job.queued;

  const auto selected_at = selection_instant(fingerprint.forecast_selected_at);
  if (!selected_at) co_return quenvor_base::fail("invalid degraded forecast selection context");
  // Uses the identity captured with the attempt, where the success path loads the current one; the
  // transaction then verifies that identity against the database.
  const auto digests = provider::effective_forecast_fingerprint(attempt.forecast_identity, attempt.forecasts);
  // Three descriptions of the forecasts have to agree: the digests recorded in the attempt, those
  // recomputed from its forecasts, and those queued with the job. The profile id and version are
  // tied to the queue, and the hash to the attempt's forecast identity.
  const bool matches =
      attempt.forecast_selected_at == *selected_at && attempt.effective_load_sha256 == digests.load_sha256 &&
      attempt.effective_pv_sha256 == digests.pv_sha256 && fingerprint.effective_load_sha256 == digests.load_sha256 &&
      fingerprint.effective_pv_sha256 == digests.pv_sha256 && attempt.identity.profile_id == fingerprint.profile_id &&
      attempt.identity.profile_version == fingerprint.profile_version &&
      attempt.identity.profile_sha256 == attempt.forecast_identity.profile_sha256;
  if (!matches) {
    co_return quenvor_base::fail("degraded attempt does not match queued immutable forecast/profile context");
  }

  auto transaction = [job = job.leased, queued = job.queued, attempt = std::move(attempt), zone,
                      clock](SQLite::Database& db) {
    return quenvor_base::db::in_transaction(
        db,
        [&]() -> DbResult<std::string> {
          if (auto r = require(jobs::require_active_lease(db, job), "forward-plan job lease is no longer active"); !r) {
            return std::unexpected(r.error());
          }
          // One instant serves this whole try: it judges the forecasts and the retained state,
          // stamps the record and marks completion.
          const UtcTime now = clock();
          // Inside the transaction: the forecasts are chosen again from what this commit writes against.
          if (auto r = require_forecasts(
                  provider::verify_effective_forecasts_current_tx(db, attempt.plan_date, attempt.forecast_identity,
                                                                  attempt.forecasts, attempt.forecast_selected_at, now),
                  "effective forecast sources changed before degraded persistence");
              !r) {
            return std::unexpected(r.error());
          }
          // Likewise the profile and the day's prices, as this transaction sees them.
          if (auto r = require(jf::forward_plan_fingerprint_matches_current(db, queued, zone),
                               "forward-plan job fingerprint became stale before degraded persistence");
              !r) {
            return std::unexpected(r.error());
          }
          auto loaded = store::load_planner_state(db, attempt.identity, now);
          if (!loaded) return std::unexpected(loaded.error());
          auto* valid = std::get_if<store::PlannerStateLoad::Valid>(&loaded->value);
          // A load can succeed and still hold something other than a valid state. There is then
          // nothing to fall back on, so the job fails instead of completing as degraded.
          if (valid == nullptr) {
            return std::unexpected(make_error("no safe retained advisory state exists for degraded persistence"));
          }
          // Starting from a copy keeps the retained plan, diagnostics and lineage as they were;
          // health and update time are what change.
          store::PlannerStateRecord record = valid->record;
          // The attempt was made against a particular revision. If it saw revision 7 and the store
          // now holds 8, another save came between, and marking 8 as degraded would blame the
          // wrong state.
          if (record.advisory_plan.revision != attempt.retained_revision) {
            return std::unexpected(make_error("retained advisory revision changed before degraded persistence"));
          }
          record.health = store::PlannerStateHealth::degraded(attempt.reason, attempt.failed_revision);
          record.updated_at = now;
          if (auto r = store::persist_planner_state(db, record); !r) return std::unexpected(r.error());

          json::Object state;
          state.emplace("attempt_job_id", job.id);
          state.emplace("failed_revision", attempt.failed_revision);
          // Mirrors the success result, where this flag is true, so a reader can tell a retained
          // plan from a new one.
          state.emplace("fresh_optimization", false);
          state.emplace("new_legacy_plan_created", false);
          state.emplace("reason", json::to_value(attempt.reason));
          state.emplace("retained_revision", record.advisory_plan.revision);
          // The source plan is optional in the lineage; its absence is written as an explicit
          // null.
          state.emplace("retained_source_plan_id", record.lineage.source_plan_id
                                                       ? json::Value(*record.lineage.source_plan_id)
                                                       : json::Value(nullptr));
          state.emplace("state", "degraded");
          json::Object result;
          result.emplace("planner_state", std::move(state));
          const std::string result_json = json::to_canonical_string(json::Value(std::move(result)));

          // As in the success path, losing the lease at this point fails the transaction body
          // after the state was written, so completion and the degraded mark belong together.
          if (auto r = require(jobs::mark_succeeded(db, job, result_json, quenvor_base::time::unix_seconds(now)),
                               "forward-plan job lease was lost before degraded completion");
              !r) {
            return std::unexpected(r.error());
          }
          // Gives the retained plan's id, or the fixed placeholder, so the caller receives text in
          // either case.
          return record.lineage.source_plan_id.value_or(std::string(kNoRetainedPlanId));
        },
        quenvor_base::db::TransactionMode::Immediate);
  };
  auto saving = save_within_lease(conn, job.leased, clock, transaction);
  auto persisted = co_await std::move(saving);
  if (!persisted) {
    co_return quenvor_base::fail(
        fmt::format("failed to persist degraded planner result: {}", db_call_debug(persisted.error())));
  }
  co_return std::move(*persisted);
}

}  // namespace quenvor_worker::runtime
