/*
 * Takes one claimed forward-plan job from its stored payload to a saved plan. The lease becomes a
 * typed job, its fingerprint is compared with current inputs, and a planning service is obtained
 * and, where the database holds a valid earlier state, seeded with it. The built result then goes
 * to the normal or the degraded persist function. Errors travel back as values, and the outer
 * coroutine logs them and records them on the lease.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <utility>
#include <variant>

#include "internal.hpp"
#include "quenvor_base/db_async.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_core/forward_planner/job_fingerprint.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/jobs/queue_async.hpp"
#include "quenvor_worker/plan_bridge_async.hpp"
#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/planner/store.hpp"
#include "quenvor_worker/runtime/cli.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

namespace json = quenvor_base::json;
namespace jf = quenvor_core::forward_planner::job_fingerprint;
namespace store = quenvor_worker::planner::store;
using namespace forward_plan_detail;
using Outcome = quenvor_base::Result<std::string>;

namespace {

// A missing member, a non-string value and unknown text all fall back to manual, so an odd trigger
// does not reject the job. The text "soc_delta" carries no size, so the rebuilt trigger holds a
// delta of 0.0 and not the deviation that was measured.
ForwardPlanTrigger trigger_of(const json::Value* member) {
  if (member == nullptr || !member->is_string()) return ForwardPlanTrigger::manual();
  const auto& text = member->as_string();
  if (text == "midnight") return ForwardPlanTrigger::midnight();
  if (text == "ote_update") return ForwardPlanTrigger::ote_update();
  if (text == "soc_delta") return ForwardPlanTrigger::soc_delta(0.0f);
  if (text == "forecast_update") return ForwardPlanTrigger::forecast_update();
  return ForwardPlanTrigger::manual();
}

// Backend names stored with plans by this worker and by the node's main service's earlier
// planner; stored identifiers, so they keep the solver name they were written with.
constexpr std::string_view kEarlierBackendName = "good_lp_highs";

// The match is exact. A stored state under any other name makes run_forward_plan_job fail instead
// of planning without that state.
bool recoverable_backend(std::string_view backend) {
  return backend == kEarlierBackendName || backend == planner::parametric::kBackendName;
}

}  // namespace

quenvor_base::Result<ForwardPlanJob> ForwardPlanJob::from_claim(jobs::LeasedJob leased) {
  // The claim already read a bare row whole. A row in the tagged form is read whole as well,
  // as every step of the job always read the text, not the object the claim found inside it.
  std::optional<json::Value> whole;
  if (leased.payload_form != jobs::JobPayload::StoredForm::Bare) {
    auto parsed = json::parse(leased.payload_json);
    if (!parsed) return quenvor_base::fail(fmt::format("invalid worker job payload for {}", leased.id));
    whole = std::move(*parsed);
  }
  // This reference points either into `whole` or into `leased`, so neither may be moved or
  // reassigned while it is in use. The date, trigger and fingerprint are therefore all read before
  // `leased` is moved into the job on the last line.
  const json::Value& document = whole ? *whole : leased.payload.payload;
  const json::Value* date_member = document.find("date");
  if (date_member == nullptr || !date_member->is_string()) {
    return quenvor_base::fail("forward-plan job payload missing date");
  }
  auto plan_date = jf::parse_plan_date(date_member->as_string());
  if (!plan_date) {
    return quenvor_base::fail(
        fmt::format("invalid forward-plan job date {}", quenvor_base::json::debug_quoted(date_member->as_string())));
  }
  const ForwardPlanTrigger trigger = trigger_of(document.find("trigger"));
  auto queued = jf::ForwardPlanJobFingerprint::from_payload(document);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return ForwardPlanJob{std::move(leased), std::move(*queued), *plan_date, trigger};
}

// On success the string is the one process_forward_plan_job logs as the plan id. `conn`,
// `planning` and `leased` are references, so the caller has to keep them alive until the coroutine
// has finished.
boost::asio::awaitable<Outcome> run_forward_plan_job(Connection& conn, PlanningServiceCell& planning,
                                                     const jobs::LeasedJob& leased, Zone zone, Clock clock) {
  // from_claim takes its argument by value, so the lease is copied here. The caller still needs
  // its own id and started_at to fail the job afterwards.
  auto read = ForwardPlanJob::from_claim(leased);
  if (!read) co_return std::unexpected(read.error());
  const ForwardPlanJob job = std::move(*read);

  // Before the solve: a job whose inputs changed since it was queued plans nothing worth storing.
  auto checking = forward_plan_payload_matches_current_effective_fingerprint(conn, job.queued, clock(), zone);
  auto current = co_await std::move(checking);
  if (!current) co_return std::unexpected(current.error());
  if (!*current) {
    co_return quenvor_base::fail("forward-plan job fingerprint is stale; enqueue a fresh job for current inputs");
  }

  // The instant comes from the queued job, not from the clock, so the plan is built for the
  // forecast selection the job was queued with.
  const auto selected_at = selection_instant(job.queued.forecast_selected_at);
  if (!selected_at) co_return quenvor_base::fail("forward-plan job missing forecast selection context");

  auto loading = forecast_provider::load_forecast_identity(conn);
  auto identity = co_await std::move(loading);
  if (!identity) co_return quenvor_base::fail(identity.error().to_string());

  // The id and version are those the job was queued with, while the hash comes from the identity
  // just loaded. Planner state is looked up by all three together.
  const planner::service::ProfileIdentity key{job.queued.profile_id, job.queued.profile_version,
                                              identity->profile_sha256};
  // The lambda owns copies of the key and the clock. The clock is called inside it, so the time
  // used is that of the read and not that of the job's start.
  auto read_state = [key, clock](SQLite::Database& db) { return store::load_planner_state(db, key, clock()); };
  auto stored = co_await quenvor_base::db::call(conn, std::move(read_state));
  if (!stored) co_return quenvor_base::fail(stored.error().to_string());

  std::optional<planner::service::PlanningService> service;
  // Only the Valid alternative seeds the service. With any other alternative `service` stays empty
  // and is filled further down without an earlier plan.
  if (const auto* valid = std::get_if<store::PlannerStateLoad::Valid>(&stored->value)) {
    const auto& record = valid->record;
    if (!recoverable_backend(record.diagnostics.backend)) {
      co_return quenvor_base::fail("stored planner backend is not recoverable");
    }
    auto created = planning.get();
    if (!created) co_return std::unexpected(created.error());
    service = std::move(*created);
    // The earlier plan has to be installed before the build call below, which uses this same
    // service object. A refused install ends the job.
    auto installed = service->install_last_valid(record.identity(), record.diagnostics.to_output(record.advisory_plan));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
  }
  if (!service) {
    auto created = planning.get();
    if (!created) co_return std::unexpected(created.error());
    service = std::move(*created);
  }
  // Read once, after the database reads, and passed on as a fixed value. It can be later than the
  // time used for the fingerprint check.
  const UtcTime planning_instant = clock();

  // The flag after the zone is true only for a midnight trigger; an ote_update job, for example,
  // passes false.
  auto building = plan_bridge::build_plan_for_selection_at(conn, *service, job.trigger, job.plan_date, zone,
                                                           job.trigger.kind == ForwardPlanTrigger::Kind::Midnight,
                                                           *selected_at, planning_instant);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));

  // A planner failure arrives inside a successful Result, as one of the variant's alternatives, so
  // it needs its own test after the error check above.
  if (auto* reason = std::get_if<planner::service::PlannerFailureReason>(&*built)) {
    co_return quenvor_base::fail(fmt::format("general advisory planner unavailable: {}", reason->to_string()));
  }
  if (auto* plan = std::get_if<plan_bridge::BuiltForwardPlan>(&*built)) {
    auto persisting = persist_forward_plan_job_success(conn, job, std::move(*plan), zone, clock);
    co_return co_await std::move(persisting);
  }
  // With the failure reason and the full plan ruled out above, std::get can take the degraded
  // attempt; on another alternative it would throw.
  auto persisting = persist_degraded_forward_plan_job_success(
      conn, job, std::move(std::get<plan_bridge::DegradedPlannerAttempt>(*built)), zone, clock);
  co_return co_await std::move(persisting);
}

// `job` is held by value in this coroutine's frame, which keeps the reference given to
// run_forward_plan_job valid across its suspensions.
boost::asio::awaitable<void> process_forward_plan_job(Connection& conn, PlanningServiceCell& planning,
                                                      jobs::LeasedJob job, Zone zone, Clock clock) {
  auto running = run_forward_plan_job(conn, planning, job, zone, clock);
  auto outcome = co_await std::move(running);
  if (outcome) {
    quenvor_base::log::info(
        kTarget, "Forward-plan worker job succeeded",
        {quenvor_base::log::field("job_id", job.id), quenvor_base::log::field("plan_id", *outcome)});
    co_return;
  }
  quenvor_base::log::warn(kTarget, fmt::format("Forward-plan worker job failed: {}", outcome.error().to_string()),
                          {quenvor_base::log::field("job_id", job.id)});
  // The lease is named by id and started_at together. The result has two layers: an error means
  // the write failed, while false means the lease was no longer active.
  auto failing = jobs::async::fail_job_lease(conn, job.id, outcome.error().to_string(), job.started_at,
                                             quenvor_base::time::unix_seconds(clock()));
  auto failed = co_await std::move(failing);
  if (!failed) {
    quenvor_base::log::error(kTarget,
                             fmt::format("Failed to persist forward-plan job failure: {}", failed.error().to_string()));
  } else if (!*failed) {
    // Another writer finished or re-queued the row meanwhile: nothing was recorded.
    quenvor_base::log::error(kTarget,
                             "Failed to persist forward-plan job failure: forward-plan job lease is no longer active");
  }
}

}  // namespace quenvor_worker::runtime
