// The forward-plan job end to end on a real node database: enqueue, claim, plan with the real
// parametric planner, and the stored result.
#include "forward_plan_test_support.hpp"

#include <cstdio>

#include "quenvor_base/json.hpp"
#include "quenvor_core/forward_planner/job_fingerprint.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/jobs/queue.hpp"

namespace {

using namespace forward_plan_test;
namespace rt = quenvor_worker::runtime;
namespace jobs = quenvor_worker::jobs;
namespace json = quenvor_base::json;
using rt::ForwardPlanTrigger;

// Tests drive a job through enqueue, claim and process, then judge it by its database rows and
// captured log lines, since processing hands back no outcome of its own.
class ForwardPlanJob : public ForwardPlanDb {
 protected:
  void SetUp() override {
    ForwardPlanDb::SetUp();
    set_runtime_config(kRuntimeConfig);
    // The reading of 40.0 is stamped one minute before now_, so it already lies in the past when
    // the job looks for a state of charge.
    exec(fmt::format("INSERT INTO telemetry VALUES ({}, 40.0)", quenvor_base::time::unix_seconds(now_) - 60));
    set_day_prices(today_);
    // A goal whose model the planner proves optimal quickly.
    exec(R"(UPDATE profiles SET goal = '{"name":"Reserve","aggressiveness":3,"priority":"max_backup_reserve",)"
         R"("export_policy":{"type":"allow"},"force_discharge_min_soc":0.2,"force_discharge_min_price_czk":5.0}')"
         " WHERE active = 1");
  }

  // Day and zone stay fixed while the caller varies what de-duplication may look at. The result is
  // returned unchecked so that tests can also examine a refused enqueue.
  rt::EnqueueResult enqueue(ForwardPlanTrigger trigger, UtcTime at, std::string requested_by = "worker_scheduler") {
    return run(rt::enqueue_forward_plan_job(*conn_, today_, zone_, trigger, std::move(requested_by), at));
  }
  // The outer layer of the result reports a failed query and the inner one an empty queue. EXPECT
  // does not stop the function, so a job must already be queued when this is called or the
  // dereference below has nothing to read.
  jobs::LeasedJob claim() {
    auto claimed = jobs::claim_next_job(*conn_, quenvor_base::time::unix_seconds(quenvor_base::time::now_utc()));
    EXPECT_TRUE(claimed && *claimed);
    return **claimed;
  }
  void process(jobs::LeasedJob job) {
    // The same planning_ cell serves every call within a test, so a second job meets whatever the
    // first one left in it.
    run_void(rt::process_forward_plan_job(*conn_, planning_, std::move(job), zone_, rt::system_clock()));
  }
  // An unset column reads as an empty string instead of NULL, which lets the error column be
  // streamed into a failure message whatever the job's status. The column name is spliced into the
  // SQL, so pass only literal names.
  std::string job_field(const std::string& id, const std::string& column) {
    return scalar<std::string>(fmt::format("SELECT COALESCE({}, '') FROM worker_jobs WHERE id = '{}'", column, id));
  }

  // The clock is read once and today_ is derived from that reading, so the two agree even if a
  // test runs across midnight. This also fixes the declaration order: now_ has to be initialized
  // before today_.
  UtcTime now_ = quenvor_base::time::now_utc();
  year_month_day today_ = zone_.local_date(now_);
  runtime_test::LogCapture logs_;
  rt::PlanningServiceCell planning_;
};

// Follows one job from enqueue to its stored plan, then a second one to show what accumulates and
// what is replaced.
TEST_F(ForwardPlanJob, StoresPlanBlocksForecastInputsAndPlannerState) {
  auto enqueued = enqueue(ForwardPlanTrigger::ote_update(), now_);
  ASSERT_TRUE(enqueued) << enqueued.error();
  EXPECT_EQ(enqueued->status, "queued");
  auto job = claim();
  ASSERT_EQ(job.id, enqueued->id);
  process(job);

  // The job's own error text is attached, so a failed run shows its reason and not just the wrong
  // status.
  ASSERT_EQ(job_field(job.id, "status"), "succeeded") << job_field(job.id, "error");
  auto result = json::parse(job_field(job.id, "result"));
  ASSERT_TRUE(result);
  const std::string plan_id = result->find("plan_id")->as_string();
  const auto& state = *result->find("planner_state");
  EXPECT_EQ(state.find("backend")->as_string(), "highs_parametric");
  EXPECT_EQ(state.find("state")->as_string(), "healthy");
  EXPECT_TRUE(state.find("fresh_optimization")->as_bool());
  // Searching backwards from position 0 can match only at the start, so this pins plan_id as the
  // first key of the raw text, which the parsed object would not reveal.
  EXPECT_EQ(job_field(job.id, "result").rfind("{\"plan_id\":", 0), 0u);

  EXPECT_EQ(scalar<std::string>("SELECT triggered_by FROM forward_plans WHERE id = '" + plan_id + "'"), "ote_update");
  EXPECT_EQ(scalar<std::string>("SELECT plan_date FROM forward_plans WHERE id = '" + plan_id + "'"),
            quenvor_core::forward_planner::plan_store::format_date(today_));
  EXPECT_EQ(scalar<int>("SELECT activation_eligible FROM forward_plans WHERE id = '" + plan_id + "'"), 0);
  // Slots are quarter hours: 36 hours times 4 gives 144 blocks.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plan_blocks WHERE plan_id = '" + plan_id + "'"), 144);
  // The first 96 slots are the plan's first 24 hours, and each needs a target. Nothing is required
  // here of the targets in slots 96 to 143.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plan_blocks WHERE plan_id = '" + plan_id +
                        "' AND slot < 96 AND soc_target IS NOT NULL"),
            96);
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plan_forecast_inputs WHERE plan_id = '" + plan_id + "'"), 2);
  EXPECT_EQ(scalar<std::string>("SELECT source_plan_id FROM planner_state"), plan_id);
  EXPECT_EQ(scalar<std::string>("SELECT source_job_id FROM planner_state"), job.id);
  EXPECT_EQ(scalar<std::string>("SELECT health_status FROM planner_state"), "healthy");
  // The database returns a signed integer, so it is cast back before the comparison with the
  // unsigned revision in the JSON.
  EXPECT_EQ(static_cast<std::uint64_t>(scalar<std::int64_t>("SELECT revision FROM planner_state")),
            state.find("revision")->as_uint());
  EXPECT_EQ(logs_.count("Forward-plan worker job succeeded"), 1u);
  EXPECT_EQ(logs_.count("Selected exact forward-plan forecast inputs"), 1u);

  // A second job restores the stored state into the service and replaces it with its own plan.
  auto second = enqueue(ForwardPlanTrigger::manual(), now_);
  ASSERT_TRUE(second) << second.error();
  // The trigger differs from the first job's, so the same instant still gives a new row. If the
  // first id came back, the claim below would have no fresh job to take.
  ASSERT_NE(second->id, enqueued->id);
  process(claim());
  ASSERT_EQ(job_field(second->id, "status"), "succeeded") << job_field(second->id, "error");
  // Plans accumulate, one per successful job, whereas the planner state now names the second job
  // as its source.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plans"), 2);
  EXPECT_EQ(scalar<std::string>("SELECT source_job_id FROM planner_state"), second->id);
}

TEST_F(ForwardPlanJob, ChangedPricesFailTheJobAsStale) {
  auto enqueued = enqueue(ForwardPlanTrigger::ote_update(), now_);
  ASSERT_TRUE(enqueued) << enqueued.error();
  // The job carries a fingerprint of the inputs it was queued for. Raising every price after the
  // enqueue makes the current inputs differ from it before processing starts.
  exec("UPDATE ote_prices SET price_czk_kwh = price_czk_kwh + 1.0");
  process(claim());

  EXPECT_EQ(job_field(enqueued->id, "status"), "failed");
  EXPECT_EQ(job_field(enqueued->id, "error"),
            "forward-plan job fingerprint is stale; enqueue a fresh job for current inputs");
  // The staleness is settled before anything is stored, so neither a plan nor planner state is
  // left behind.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plans"), 0);
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM planner_state"), 0);
  // Nothing is queued in its place.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM worker_jobs"), 1);
  EXPECT_EQ(logs_.count("Forward-plan worker job failed: forward-plan job fingerprint is stale"), 1u);
}

// Another process holds the write lock for longer than the busy timeout while the job runs:
// the computed plan waits for the lock and is saved, not thrown away.
TEST_F(ForwardPlanJob, AnotherProcessHoldingTheWriteLockDelaysTheSave) {
  auto enqueued = enqueue(ForwardPlanTrigger::ote_update(), now_);
  ASSERT_TRUE(enqueued) << enqueued.error();
  // Claiming updates the row and so needs the write lock itself; it has to happen before the other
  // process takes that lock.
  auto job = claim();
  // With isolation_level=None Python opens no transactions of its own, so BEGIN IMMEDIATE takes
  // the write lock at that statement. "locked" is printed only once the lock is held, and flushed
  // because a pipe is otherwise buffered. The timeout command ends the child after 60 seconds if
  // it hangs. The test needs python3 and timeout on the path.
  const std::string holder = fmt::format(
      "timeout 60 python3 -c \"import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('BEGIN IMMEDIATE')\n"
      "print('locked', flush=True)\n"
      "time.sleep(8)\n"
      "c.execute('COMMIT')\" '{}'",
      conn_->path().string());
  FILE* lock = popen(holder.c_str(), "r");
  ASSERT_NE(lock, nullptr);
  char line[32] = {};
  // The read blocks until the child reports, so processing cannot begin before the lock is held.
  ASSERT_NE(fgets(line, sizeof line, lock), nullptr);
  ASSERT_STREQ(line, "locked\n");
  process(job);
  // Waits for the child to end; status 0 means that its COMMIT went through as well.
  EXPECT_EQ(pclose(lock), 0);

  EXPECT_EQ(job_field(job.id, "status"), "succeeded") << job_field(job.id, "error");
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plans"), 1);
  EXPECT_EQ(logs_.count("Forward-plan worker job succeeded"), 1u);
}

// A hostile row's text is quoted only in part in the log and the stored error.
TEST_F(ForwardPlanJob, HugeDateInTheRowGivesABoundedError) {
  auto enqueued = enqueue(ForwardPlanTrigger::manual(), now_);
  ASSERT_TRUE(enqueued) << enqueued.error();
  // The date is planted in the stored row after a normal enqueue. A blob of 1048576 zero bytes has
  // a hex form of 1048576 "00" pairs, and each pair becomes one x, so the date is exactly 1048576
  // characters long.
  exec(
      "UPDATE worker_jobs SET payload = json_set(payload, '$.date', "
      "replace(hex(zeroblob(1048576)), '00', 'x'))");
  process(claim());
  EXPECT_EQ(job_field(enqueued->id, "status"), "failed");
  const std::string error = job_field(enqueued->id, "error");
  // The first 200 characters are quoted, and the full byte count follows so that the real size is
  // still known.
  EXPECT_EQ(error, "invalid forward-plan job date \"" + std::string(200, 'x') + "\"... (1048576 bytes)");
  const auto logged = logs_.matching("Forward-plan worker job failed: invalid forward-plan job date");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_LT(logged[0].size(), 1000u);
}

// The job reads the row's text whole: a row in the tagged form has no plan date of its own and
// fails, even though the claim found a complete input object inside it.
TEST_F(ForwardPlanJob, TaggedRowIsReadWhole) {
  auto enqueued = enqueue(ForwardPlanTrigger::manual(), now_);
  ASSERT_TRUE(enqueued) << enqueued.error();
  // The inner json() call keeps the old payload as a nested object; without it the text would be
  // stored as one quoted string.
  exec("UPDATE worker_jobs SET payload = json_object('kind', 'forward_plan', 'payload', json(payload))");
  auto job = claim();
  // The claim recognizes the wrapper and looks through it, which is why date is found here. The
  // row's own top level has just kind and payload, so the lookup during processing finds no date.
  EXPECT_EQ(job.payload_form, jobs::JobPayload::StoredForm::Tagged);
  ASSERT_TRUE(job.payload.payload.find("date") != nullptr);
  process(job);
  EXPECT_EQ(job_field(enqueued->id, "status"), "failed");
  EXPECT_EQ(job_field(enqueued->id, "error"), "forward-plan job payload missing date");
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plans"), 0);
}

TEST_F(ForwardPlanJob, MissingPricesFailUnlessMidnight) {
  exec("DELETE FROM ote_prices");
  // Missing prices do not stop the enqueue; the job is accepted and fails only when it is
  // processed. The manual trigger takes the failing side of the rule.
  auto enqueued = enqueue(ForwardPlanTrigger::manual(), now_);
  ASSERT_TRUE(enqueued) << enqueued.error();
  process(claim());
  EXPECT_EQ(job_field(enqueued->id, "error"),
            fmt::format("no OTE prices for {}; skipping MILP plan",
                        quenvor_core::forward_planner::plan_store::format_date(today_)));
}

TEST_F(ForwardPlanJob, EnqueueDeduplicatesWithinOneSelectionSlot) {
  // The selection time is the start of the slot that contains now_. Offsets are counted from there
  // and not from now_, so the cases land in the intended slot whenever the test runs.
  const UtcTime slot_start = quenvor_worker::forecast_selection_context(now_);
  auto first = enqueue(ForwardPlanTrigger::midnight(), slot_start + std::chrono::seconds(10));
  ASSERT_TRUE(first) << first.error();
  // Every case is compared with the first job, queued at 10 seconds into the slot. Slots last 900
  // seconds, so an offset of 500 is still the same slot and 900 is the first second of the next.
  // The requester does not count towards identity, while the trigger does.
  struct Case {
    const char* what;
    ForwardPlanTrigger trigger;
    UtcTime at;
    std::string requested_by;
    bool same_job;
  } cases[] = {
      {"same slot", ForwardPlanTrigger::midnight(), slot_start + std::chrono::seconds(500), "worker_scheduler", true},
      {"other requester", ForwardPlanTrigger::midnight(), slot_start + std::chrono::seconds(20),
       "soc_deviation_monitor", true},
      {"other trigger", ForwardPlanTrigger::soc_delta(20.0f), slot_start + std::chrono::seconds(20),
       "soc_deviation_monitor", false},
      {"next slot", ForwardPlanTrigger::midnight(), slot_start + std::chrono::seconds(900), "worker_scheduler", false},
  };
  for (const auto& c : cases) {
    auto again = enqueue(c.trigger, c.at, c.requested_by);
    ASSERT_TRUE(again) << c.what << ": " << again.error();
    EXPECT_EQ(again->id == first->id, c.same_job) << c.what;
    EXPECT_EQ(again->status, "queued") << c.what;
  }
  // The first job, the one with the other trigger and the one in the next slot make three rows;
  // the two repeats add none.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM worker_jobs"), 3);

  const std::string payload = job_field(first->id, "payload");
  auto parsed = json::parse(payload);
  ASSERT_TRUE(parsed);
  // The slot start is stored, not the enqueue time 10 seconds later, which is what lets later
  // requests in the slot match.
  EXPECT_EQ(parsed->find("forecast_selected_at")->as_uint(),
            static_cast<std::uint64_t>(quenvor_base::time::unix_seconds(slot_start)));
  EXPECT_EQ(parsed->find("trigger")->as_string(), "midnight");
  EXPECT_EQ(payload.rfind("{\"date\":", 0), 0u);
}

TEST_F(ForwardPlanJob, EnqueueWithoutInstallationFailsAndQueuesNothing) {
  // The identity comes from this row, and without it the enqueue fails before a job is written.
  exec("DELETE FROM installation_config");
  auto enqueued = enqueue(ForwardPlanTrigger::midnight(), now_);
  ASSERT_FALSE(enqueued);
  EXPECT_EQ(enqueued.error().to_string(), "installation identity is missing");
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM worker_jobs"), 0);
  // The date passed here only labels the message, so it need not be the day that was enqueued.
  rt::log_enqueue_result(enqueued, "2025-01-15");
  EXPECT_EQ(logs_.count("Failed to enqueue forward-plan worker job for 2025-01-15: installation identity is missing"),
            1u);
}

TEST_F(ForwardPlanJob, PayloadWithoutForecastFieldsIsNotCurrent) {
  const std::string payload =
      R"({"date":"2025-01-15","trigger":"midnight","requested_by":"worker_scheduler","forecast_fingerprint_version":2})";
  // Leaving out the forecast fields is no parse error. The payload is read successfully, and the
  // comparison below then answers false instead of failing, so callers can treat such a job as
  // outdated.
  auto queued = quenvor_core::forward_planner::job_fingerprint::ForwardPlanJobFingerprint::from_payload(
      json::parse(payload).value());
  ASSERT_TRUE(queued) << queued.error();
  auto current = run(rt::forward_plan_payload_matches_current_effective_fingerprint(*conn_, *queued, now_, zone_));
  ASSERT_TRUE(current) << current.error();
  EXPECT_FALSE(*current);
}

}  // namespace

namespace {

using namespace forward_plan_test;
namespace rt = quenvor_worker::runtime;
namespace jobs = quenvor_worker::jobs;
namespace json = quenvor_base::json;
namespace provider = quenvor_worker::forecast_provider;
using rt::ForwardPlanTrigger;

// Covers endings other than a plain success. Besides the usual job helpers it can assemble a
// degraded attempt by hand, so the degraded save is tested without having to make the solver fail.
class ForwardPlanOutcome : public ForwardPlanDb {
 protected:
  void SetUp() override {
    ForwardPlanDb::SetUp();
    set_runtime_config(kRuntimeConfig);
    set_day_prices(today_);
    exec(R"(UPDATE profiles SET goal = '{"name":"Reserve","aggressiveness":3,"priority":"max_backup_reserve",)"
         R"("export_policy":{"type":"allow"},"force_discharge_min_soc":0.2,"force_discharge_min_price_czk":5.0}')"
         " WHERE active = 1");
  }
  // Enqueue and claim both use now_, so the lease returned here starts from the fixture's instant
  // and not from a new clock reading.
  jobs::LeasedJob enqueue_and_claim(ForwardPlanTrigger trigger) {
    auto enqueued = run(rt::enqueue_forward_plan_job(*conn_, today_, zone_, trigger, "worker_scheduler", now_));
    EXPECT_TRUE(enqueued) << enqueued.error();
    auto claimed = jobs::claim_next_job(*conn_, quenvor_base::time::unix_seconds(now_));
    EXPECT_TRUE(claimed && *claimed);
    return **claimed;
  }
  std::string job_field(const std::string& id, const std::string& column) {
    return scalar<std::string>(fmt::format("SELECT COALESCE({}, '') FROM worker_jobs WHERE id = '{}'", column, id));
  }
  // The degraded attempt a failed solve of `job` would report, retaining `retained_revision`.
  quenvor_worker::plan_bridge::DegradedPlannerAttempt attempt_for(const jobs::LeasedJob& job,
                                                                  std::uint64_t retained_revision) {
    // Selection time and profile are read back from the job's own payload, and the forecasts are
    // resolved again for that selection. The attempt thus describes the inputs the job was queued
    // with. The payload must hold forecast_selected_at, since the optional is dereferenced
    // unchecked.
    auto payload = json::parse(job.payload_json);
    auto fingerprint =
        quenvor_core::forward_planner::job_fingerprint::ForwardPlanJobFingerprint::from_payload(*payload);
    const auto selected_at = quenvor_base::time::from_unix_seconds(*fingerprint->forecast_selected_at);
    auto resolved = run(provider::resolve_planner_forecasts_for_selection_at(*conn_, today_, zone_, selected_at, now_));
    EXPECT_TRUE(resolved);
    const auto digests = provider::effective_forecast_fingerprint(resolved->identity, resolved->forecasts);
    quenvor_worker::plan_bridge::DegradedPlannerAttempt a;
    a.identity = {fingerprint->profile_id, fingerprint->profile_version, resolved->identity.profile_sha256};
    a.forecast_identity = resolved->identity;
    a.forecasts = resolved->forecasts;
    a.plan_date = today_;
    a.forecast_selected_at = selected_at;
    a.effective_load_sha256 = digests.load_sha256;
    a.effective_pv_sha256 = digests.pv_sha256;
    a.reason = quenvor_worker::planner::service::PlannerFailureReason::solver("no basis");
    a.retained_revision = retained_revision;
    // An arbitrary number that only has to reappear in the stored result.
    a.failed_revision = 42;
    return a;
  }

  UtcTime now_ = quenvor_base::time::now_utc();
  year_month_day today_ = zone_.local_date(now_);
  runtime_test::LogCapture logs_;
  rt::PlanningServiceCell planning_;
};

TEST_F(ForwardPlanOutcome, LostLeaseRollsTheWholeResultBack) {
  auto job = enqueue_and_claim(ForwardPlanTrigger::ote_update());
  // Another writer re-queued and re-claimed the row meanwhile.
  exec(fmt::format("UPDATE worker_jobs SET started_at = started_at + 1 WHERE id = '{}'", job.id));
  run_void(rt::process_forward_plan_job(*conn_, planning_, job, zone_, rt::system_clock()));

  EXPECT_EQ(logs_.count("Forward-plan worker job failed: failed to persist forward-plan worker result: "
                        "Error(forward-plan job lease is no longer active)"),
            1u);
  // Recording the failure needs the same lease, so that write is refused too and the row stays
  // running for its new holder.
  EXPECT_EQ(logs_.count("Failed to persist forward-plan job failure"), 1u);
  EXPECT_EQ(job_field(job.id, "status"), "running");
  // Zero rows in all three tables show that plan, inputs and state are saved together with the job
  // result or not at all.
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plans"), 0);
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plan_forecast_inputs"), 0);
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM planner_state"), 0);
}

TEST_F(ForwardPlanOutcome, RejectedBatteryConfigurationLeavesThePlannerUnavailable) {
  // Battery planning is enabled with a discharge limit of 0.0, which the planner rejects. It is
  // set before the enqueue so that the job's fingerprint includes it and the job does not fail as
  // stale instead.
  set_runtime_config(R"({"strategy":{"battery_planning_enabled":true},)"
                     R"("control":{"max_battery_charge_rate_kw":5.0,"max_battery_discharge_rate_kw":0.0}})");
  auto job = enqueue_and_claim(ForwardPlanTrigger::manual());
  run_void(rt::process_forward_plan_job(*conn_, planning_, job, zone_, rt::system_clock()));
  EXPECT_EQ(job_field(job.id, "status"), "failed");
  EXPECT_EQ(job_field(job.id, "error"),
            "general advisory planner unavailable: "
            "InvalidInput(\"enabled battery must have positive charge and discharge power limits\")");
}

TEST_F(ForwardPlanOutcome, DegradedResultKeepsTheRetainedStateAndSucceedsTheJob) {
  // A healthy run comes first, because a degraded result needs a stored plan and revision to fall
  // back on.
  auto first = enqueue_and_claim(ForwardPlanTrigger::ote_update());
  run_void(rt::process_forward_plan_job(*conn_, planning_, first, zone_, rt::system_clock()));
  ASSERT_EQ(job_field(first.id, "status"), "succeeded") << job_field(first.id, "error");
  const std::string plan_id = scalar<std::string>("SELECT source_plan_id FROM planner_state");
  const auto revision = static_cast<std::uint64_t>(scalar<std::int64_t>("SELECT revision FROM planner_state"));

  auto job = enqueue_and_claim(ForwardPlanTrigger::manual());
  auto read = rt::ForwardPlanJob::from_claim(job);
  ASSERT_TRUE(read) << read.error();
  // Naming a revision one above the stored one imitates a state that changed after the attempt
  // began. The save is refused and the job stays running, so the same job can be used again below.
  auto changed = run(rt::persist_degraded_forward_plan_job_success(*conn_, *read, attempt_for(job, revision + 1), zone_,
                                                                   rt::system_clock()));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            "failed to persist degraded planner result: "
            "Error(retained advisory revision changed before degraded persistence)");
  EXPECT_EQ(job_field(job.id, "status"), "running");

  auto kept = run(rt::persist_degraded_forward_plan_job_success(*conn_, *read, attempt_for(job, revision), zone_,
                                                                rt::system_clock()));
  ASSERT_TRUE(kept) << kept.error();
  // The returned id is that of the retained plan, since a degraded result creates none.
  EXPECT_EQ(*kept, plan_id);
  EXPECT_EQ(job_field(job.id, "status"), "succeeded");
  // The raw text is compared, so key order and spacing count. Doubled braces are how the format
  // string writes a single literal brace.
  EXPECT_EQ(job_field(job.id, "result"),
            fmt::format(R"({{"planner_state":{{"attempt_job_id":"{}","failed_revision":42,"fresh_optimization":false,)"
                        R"("new_legacy_plan_created":false,"reason":{{"Solver":"no basis"}},"retained_revision":{},)"
                        R"("retained_source_plan_id":"{}","state":"degraded"}}}})",
                        job.id, revision, plan_id));
  // Only the health changes: the revision and the number of plans remain as the healthy run left
  // them.
  EXPECT_EQ(scalar<std::string>("SELECT health_status FROM planner_state"), "degraded");
  EXPECT_EQ(static_cast<std::uint64_t>(scalar<std::int64_t>("SELECT revision FROM planner_state")), revision);
  EXPECT_EQ(scalar<int>("SELECT COUNT(*) FROM forward_plans"), 1);
}

}  // namespace

TEST(ForwardPlanSteps, TheWorkerWiresEveryForwardPlanStep) {
  quenvor_worker::runtime::PlanningServiceCell planning;
  const auto steps = quenvor_worker::runtime::default_worker_steps(planning);
  EXPECT_TRUE(steps.process_forward_plan_job);
  EXPECT_TRUE(steps.enqueue_forward_plan);
  // new_soc_check is a factory, so it is checked before it is called, and the check it produces
  // has to be usable as well.
  ASSERT_TRUE(steps.new_soc_check);
  EXPECT_TRUE(steps.new_soc_check());
}
