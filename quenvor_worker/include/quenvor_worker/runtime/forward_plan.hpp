// The forward-plan job from enqueue to persisted result, and the SOC-deviation monitor.
//
//  - enqueue_forward_plan_job chooses the plan's forecasts for the current 15-minute selection
//    instant, fingerprints every input and queues a `forward_plan` job under that key, so that
//    repeated requests with unchanged inputs return the job already queued, running or done.
//  - process_forward_plan_job runs a claimed job: confirms its inputs are still current,
//    restores a valid stored planner state into the planning service, plans through the
//    planning bridge and stores the result (or a degraded result) in one transaction that
//    re-checks the lease, the forecasts and the fingerprint; any failure fails the job.
//  - check_soc_deviation compares the latest measured state of charge with what the current
//    local day's plan expects now and queues a `soc_delta` replan when the drift exceeds the
//    threshold, at most once per debounce interval.
//
// A claimed job's payload is taken apart once, into a ForwardPlanJob that its steps share: a bare
// row from the document the claim parsed, a tagged row from its stored text parsed again whole.
// The planning service is a PlanningServiceCell owned where the runtime is assembled and handed
// to the steps.
//
// Every function is a coroutine for the worker's loops (include this only there): each database
// step is one closure on the connection thread. Stateless apart from the planning service and
// the debounce state a scheduler loop owns. Errors are texts: the outermost message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_core/forward_planner/deviation.hpp"
#include "quenvor_core/forward_planner/job_fingerprint.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_worker/jobs/kinds.hpp"
#include "quenvor_worker/plan_bridge.hpp"
#include "quenvor_worker/planner/planning_service.hpp"
#include "quenvor_worker/runtime/loops.hpp"

namespace quenvor_worker::runtime {

using quenvor_base::db::Connection;
using quenvor_base::zone::Zone;

// The requester of the SOC monitor's replans.
inline constexpr std::string_view kSocMonitorRequester = "soc_deviation_monitor";
// Solve budget of the worker's planner.
inline constexpr std::chrono::seconds kPlannerBudget{120};

using EnqueueResult = quenvor_base::Result<jobs::EnqueuedJob>;

// ---- Enqueue -------------------------------------------------------------------------------

// Queues the forward plan of `plan_date` (after a stale-lease recovery pass) with the
// forecasts selected at `now` floored to 900 s. Returns the new or existing job, or fails with
// the forecast selection's error, "failed to fingerprint forward-plan job: {}" or "failed to
// enqueue forward-plan worker job: {}". Logs nothing (see log_enqueue_result).
[[nodiscard]] boost::asio::awaitable<EnqueueResult> enqueue_forward_plan_job(Connection& conn,
                                                                             std::chrono::year_month_day plan_date,
                                                                             Zone zone, ForwardPlanTrigger trigger,
                                                                             std::string requested_by, UtcTime now);

// Logs INFO "Forward-plan worker job scheduled for {date}" (job_id, status) or ERROR "Failed to
// enqueue forward-plan worker job for {date}: {error}".
void log_enqueue_result(const EnqueueResult& result, std::string_view date_label);

// Returns whether a queued fingerprint's inputs, its forecasts included, are those of `now`:
// false for fingerprints without the forecast fields or version 3, for changed profile, prices,
// date or trigger, for expired forecasts and for a changed forecast choice. Fails with the date
// error, "failed to validate core plan fingerprint: {}", "invalid forecast selection context" or
// the forecast selection's error.
[[nodiscard]] boost::asio::awaitable<quenvor_base::Result<bool>>
forward_plan_payload_matches_current_effective_fingerprint(
    Connection& conn, quenvor_core::forward_planner::job_fingerprint::ForwardPlanJobFingerprint queued, UtcTime now,
    Zone zone);

// ---- Processing ----------------------------------------------------------------------------

// The worker's planning service, made on first use: the parametric CBC planner with the 120 s
// budget, which starts its solver thread, so a worker that runs no forward-plan job starts none.
// Owned where the runtime is assembled; must outlive every job given it. Thread-safe.
class PlanningServiceCell {
 public:
  PlanningServiceCell();
  ~PlanningServiceCell();
  PlanningServiceCell(const PlanningServiceCell&) = delete;
  PlanningServiceCell& operator=(const PlanningServiceCell&) = delete;

  // Returns the service, creating it on the first call; later calls return the same service.
  // Fails with the planner's start-up error, and then tries again on the next call.
  [[nodiscard]] quenvor_base::Result<planner::service::PlanningService> get();

 private:
  struct Held;
  std::mutex mutex_;
  std::unique_ptr<Held> held_;
};

// A claimed forward-plan job and what its payload holds: the fingerprint queued with it and the
// plan date and trigger taken from it. A plain value owned by the job's run.
struct ForwardPlanJob {
  jobs::LeasedJob leased;
  quenvor_core::forward_planner::job_fingerprint::ForwardPlanJobFingerprint queued;
  std::chrono::year_month_day plan_date{};
  ForwardPlanTrigger trigger = ForwardPlanTrigger::manual();

  // Reads a claimed job's payload (a tagged row's stored text parsed again): its "date" (a
  // "%Y-%m-%d" string), its "trigger" (any other text, or none, plans as manual) and its
  // fingerprint. Fails with "invalid worker job payload for {id}", "forward-plan job payload
  // missing date", "invalid forward-plan job date {date}" or the fingerprint's payload error.
  [[nodiscard]] static quenvor_base::Result<ForwardPlanJob> from_claim(jobs::LeasedJob leased);
};

// Runs a claimed forward-plan job with `planning` and returns the stored plan's id (for a
// degraded result the retained state's source plan id or "planner-state:1"), or the error that
// fails the job. Writes nothing on failure; the caller records it.
[[nodiscard]] boost::asio::awaitable<quenvor_base::Result<std::string>> run_forward_plan_job(
    Connection& conn, PlanningServiceCell& planning, const jobs::LeasedJob& job, Zone zone, Clock clock);

// Runs the job and reports its outcome: INFO "Forward-plan worker job succeeded" (job_id,
// plan_id), or WARN "Forward-plan worker job failed: {}" and fail_job_lease with the error
// (ERROR "Failed to persist forward-plan job failure: {}" when that fails). Never fails.
[[nodiscard]] boost::asio::awaitable<void> process_forward_plan_job(Connection& conn, PlanningServiceCell& planning,
                                                                    jobs::LeasedJob job, Zone zone, Clock clock);

// ---- Persistence ---------------------------------------------------------------------------

// Stores a built plan, its forecast inputs, its planner state and the job's success in one
// transaction after re-checking the job against the current inputs. Returns the plan id, or
// the first failed check's text, or "failed to persist forward-plan worker result: {}".
[[nodiscard]] boost::asio::awaitable<quenvor_base::Result<std::string>> persist_forward_plan_job_success(
    Connection& conn, const ForwardPlanJob& job, plan_bridge::BuiltForwardPlan built, Zone zone, Clock clock);

// Marks the retained planner state degraded and the job succeeded in one transaction. Returns
// the retained state's source plan id or "planner-state:1", or the failed check's text, or
// "failed to persist degraded planner result: {}".
[[nodiscard]] boost::asio::awaitable<quenvor_base::Result<std::string>> persist_degraded_forward_plan_job_success(
    Connection& conn, const ForwardPlanJob& job, plan_bridge::DegradedPlannerAttempt attempt, Zone zone, Clock clock);

// ---- SOC-deviation monitor -----------------------------------------------------------------

// The debounce of one scheduler-loop instance: empty until the first pass fills it.
struct SocDebounceState {
  std::mutex mutex;
  std::optional<quenvor_core::forward_planner::deviation::SocDeviationDebounce> debounce;
};

// One pass of the monitor at `now`. The plan compared with is the newest non-draft plan whose
// plan date is the local date of `now`, with its slots counted from that date's local midnight.
// Logs its own outcome; never fails.
[[nodiscard]] boost::asio::awaitable<void> check_soc_deviation(Connection& conn,
                                                               std::shared_ptr<SocDebounceState> state, Zone zone,
                                                               UtcTime now);

// ---- Loop steps ----------------------------------------------------------------------------

// The job-loop step for `forward_plan` jobs (process_forward_plan_job with `planning` and the
// context's clock); `planning` must outlive the step.
JobStep forward_plan_job_step(PlanningServiceCell& planning);
// The scheduler's enqueue step: enqueue_forward_plan_job with "worker_scheduler", then
// log_enqueue_result.
EnqueuePlanStep forward_plan_enqueue_step();
// Makes a SOC check with a fresh, empty debounce state (one per scheduler-loop start).
std::function<SocCheck()> soc_check_factory();

}  // namespace quenvor_worker::runtime
