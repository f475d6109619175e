// The runtime's publishing, back-off, state file, backlog and relay, with scripted clients.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "quenvor_crm_monitor/runtime_async.hpp"
#include "quenvor_test_support.hpp"

namespace {

using namespace quenvor_crm_monitor;
using runtime::Runtime;
using std::chrono::seconds;
namespace json = quenvor_base::json;
template <class T>
using Result = clients::Result<T>;
using boost::asio::awaitable;
using quenvor_test::TempDir;

// A gateway whose answers are scripted per call (default: accept); it records what it got.
struct FakeGateway : clients::GatewayClient {
  // Answers are used front first, one per call. Once a queue is empty the call falls back to
  // acceptance, so a test scripts only the calls it cares about.
  std::deque<Result<model::HeartbeatResponse>> heartbeat_answers;
  std::deque<Result<void>> telemetry_answers;
  std::deque<std::optional<model::NodeDeploymentBundle>> bundles;
  // When set, acknowledgements carry this id instead of the reported one, to imitate a gateway
  // that confirms the wrong event.
  std::optional<std::string> ack_override;
  std::vector<model::TelemetryRequest> telemetry;
  std::vector<std::string> reported;

  awaitable<Result<model::HeartbeatResponse>> send_heartbeat(const model::HeartbeatRequest&) override {
    if (heartbeat_answers.empty()) co_return model::HeartbeatResponse{"ok", "t", 30};
    auto a = heartbeat_answers.front();
    heartbeat_answers.pop_front();
    co_return a;
  }
  awaitable<Result<void>> send_telemetry(const model::TelemetryRequest& r) override {
    // A default Result<void> is a success, which is what an unscripted call returns.
    Result<void> a;
    if (!telemetry_answers.empty()) {
      a = telemetry_answers.front();
      telemetry_answers.pop_front();
    }
    // Only accepted readings are recorded, so the vector's size is what the gateway took, not how
    // often it was called.
    if (a) telemetry.push_back(r);
    co_return a;
  }
  awaitable<Result<std::optional<model::NodeDeploymentBundle>>> claim_deployment() override {
    // With no scripted bundle the claim succeeds with an empty optional: nothing to deploy is not
    // an error.
    std::optional<model::NodeDeploymentBundle> b;
    if (!bundles.empty()) {
      b = bundles.front();
      bundles.pop_front();
    }
    co_return b;
  }
  awaitable<Result<model::NodeDeploymentEventAck>> report_deployment_event(
      const std::string&, const model::NodeDeploymentEventReport& report) override {
    // Recorded before the answer is built, so a report is listed even when its acknowledgement
    // names another event.
    reported.push_back(report.event_id);
    co_return model::NodeDeploymentEventAck{ack_override.value_or(report.event_id), false};
  }
};

struct FakeNode : clients::NodeClient {
  bool available = true;
  std::vector<model::PendingNodeDeploymentEvent> pending;
  std::vector<std::string> acked;
  // When set, replaces the echoed intent id, so a test can make the node answer for a different
  // deployment than the one submitted.
  std::optional<std::string> answer_intent;
  int snapshots = 0;

  awaitable<clients::NodeProbeResult> collect_snapshot() override {
    ++snapshots;
    auto s = model::TelemetrySnapshot::create(model::now_rfc3339());
    // An unavailable node still yields a snapshot, carrying the diagnostic, so a heartbeat can be
    // sent without any readings.
    if (!available) s.record_error("quenvor_settings_probe_failed", "down");
    co_return clients::NodeProbeResult{s, available};
  }
  awaitable<Result<model::SubmitNodeDeploymentResponse>> submit_deployment(
      const model::NodeDeploymentBundle& b) override {
    co_return model::SubmitNodeDeploymentResponse{answer_intent.value_or(b.signed_intent.payload.intent_id), false,
                                                  false, "x"};
  }
  awaitable<Result<void>> ack_deployment_event(const std::string& id) override {
    acked.push_back(id);
    // An acknowledged event leaves the pending list, as it must for the next relay round not to
    // report it again. Unacknowledged ones stay and are offered once more.
    std::erase_if(pending, [&](const auto& e) { return e.report.event_id == id; });
    co_return Result<void>{};
  }
  awaitable<Result<std::vector<model::PendingNodeDeploymentEvent>>> pending_deployment_events() override {
    co_return pending;
  }
};

struct FakeHa : clients::HaClient {
  awaitable<clients::HaProbeResult> collect_summary() override {
    co_return clients::HaProbeResult{"2025-01-01T00:00:00+00:00", model::MonitorDiagnostic{"ha_unreachable", "no"},
                                     true, false};
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Each call uses the same state path, so a second runtime in one test starts from what the first
  // one saved, as after a restart.
  std::unique_ptr<Runtime> make(seconds interval = seconds(30), bool ha = false) {
    config::MonitorConfig c;
    c.site_id = 12;
    c.state_path = (dir_ / "var" / "state.json").string();
    c.heartbeat_interval = interval;
    if (ha) c.home_assistant = config::HomeAssistantConfig{"http://h/api", "t"};
    auto g = std::make_unique<FakeGateway>();
    auto n = std::make_unique<FakeNode>();
    // The runtime takes ownership of the fakes below; these pointers are for scripting and
    // inspection. They are valid only while that runtime lives, and the next make() points them at
    // the new fakes.
    gateway_ = g.get();
    node_ = n.get();
    std::unique_ptr<clients::HaClient> h;
    if (ha) h = std::make_unique<FakeHa>();
    else h = std::make_unique<clients::DisabledHaClient>();
    return std::make_unique<Runtime>(c, std::move(g), std::move(n), std::move(h), "0.4.197");
  }
  bool heartbeat(Runtime& rt) {
    // The lambda is a temporary and its coroutine reads the captures through it. run() finishes
    // within the same full expression, so the closure is still alive throughout; storing the
    // awaitable for later would break that.
    return quenvor_test::run([&]() -> awaitable<bool> {
      auto probe = co_await rt.collect_probe();
      co_return co_await rt.publish_heartbeat(probe);
    }());
  }
  bool telemetry(Runtime& rt) {
    return quenvor_test::run([&]() -> awaitable<bool> {
      auto probe = co_await rt.collect_probe();
      // The first element of the result tells whether the live reading was accepted.
      auto r = co_await rt.publish_telemetry(probe);
      co_return r.first;
    }());
  }
  // Runtimes are locals of the test bodies and are destroyed before the fixture, so the directory
  // outlives whatever writes into it.
  TempDir dir_;
  FakeGateway* gateway_ = nullptr;
  FakeNode* node_ = nullptr;
};

TEST(Backoff, DoublesFromThirtyToAtMostThreeHundred) {
  // The delay is 30 doubled n - 1 times, held at 300: four failures give 240, five would give 480
  // and are cut to 300. The largest 32-bit count checks that the doubling can't overflow.
  const std::vector<std::pair<std::uint32_t, int>> table = {{1, 30},  {2, 60},  {3, 120},          {4, 240},
                                                            {5, 300}, {6, 300}, {4294967295u, 300}};
  for (auto [n, s] : table) EXPECT_EQ(runtime::failure_backoff(n).count(), s) << n;
}

TEST_F(RuntimeTest, HeartbeatDelayFollowsAdviceWithinBoundsAndBacksOffOnFailure) {
  auto rt = make();
  // With a 30 second interval, advice of 45 is taken as it is, 600 is cut to 60 and 0 gives 30, so
  // a gateway can neither stall the heartbeat nor make it spin.
  for (auto [advice, delay] : {std::pair{45, 45}, {600, 60}, {0, 30}}) {
    gateway_->heartbeat_answers.push_back(model::HeartbeatResponse{"ok", "t", static_cast<std::uint64_t>(advice)});
    EXPECT_TRUE(heartbeat(*rt));
    EXPECT_EQ(rt->heartbeat_delay().count(), delay) << advice;
  }
  std::vector<int> delays;
  for (int i = 0; i < 6; ++i) {
    gateway_->heartbeat_answers.push_back(quenvor_base::fail("request failed with 503 Service Unavailable: "));
    EXPECT_FALSE(heartbeat(*rt));
    delays.push_back(static_cast<int>(rt->heartbeat_delay().count()));
  }
  // Consecutive failures climb the back-off table from its first entry, since the accepted
  // heartbeats before them left the count at zero.
  EXPECT_EQ(delays, (std::vector<int>{30, 60, 120, 240, 300, 300}));
  const auto s = rt->state()->copy();
  EXPECT_EQ(s.last_error->code, "gateway_heartbeat_failed");
  EXPECT_EQ(s.last_error->message, "request failed with 503 Service Unavailable: ");
  // No answer is scripted, so the gateway accepts; one success is enough to clear all six
  // failures.
  EXPECT_TRUE(heartbeat(*rt));
  EXPECT_EQ(rt->heartbeat_failures(), 0u);

  auto ninety = make(seconds(90));
  // The configured interval has the same 60 second ceiling as the advice: 90 becomes 60.
  EXPECT_EQ(ninety->base_interval().count(), 60);
}

TEST_F(RuntimeTest, StateFileCarriesCountsAndDelaysAcrossRestarts) {
  {
    // The inner scope destroys this runtime before the next is made, so the second can know the
    // failures only from the state file.
    auto rt = make(seconds(45), true);
    for (int i = 0; i < 3; ++i) {
      gateway_->heartbeat_answers.push_back(quenvor_base::fail("down"));
      heartbeat(*rt);
    }
    const auto s = rt->state()->copy();
    // Two diagnostics coexist: the state holds the failed send, while the heartbeat itself carries
    // what the probe found before sending.
    EXPECT_EQ(s.last_error->code, "gateway_heartbeat_failed");
    EXPECT_EQ(s.ha_available, false);
    EXPECT_EQ(s.latest_heartbeat->capabilities.back(), "ha_probe_v1");
    EXPECT_EQ(s.latest_heartbeat->last_error->code, "ha_unreachable") << "Home Assistant's diagnostic first";
  }
  auto rt = make(seconds(45), false);
  EXPECT_EQ(rt->heartbeat_failures(), 3u);
  // Three saved failures mean 30, 60, then 120, and that delay applies at once, so a restart does
  // not shorten the wait.
  EXPECT_EQ(rt->heartbeat_delay().count(), 120);
  const auto s = rt->state()->copy();
  // Without Home Assistant configured, its availability and check time from the earlier run are
  // not carried over, while the last heartbeat is.
  EXPECT_FALSE(s.ha_configured);
  EXPECT_FALSE(s.ha_available);
  EXPECT_FALSE(s.last_ha_check_at);
  EXPECT_TRUE(s.latest_heartbeat);
  gateway_->heartbeat_answers.push_back(quenvor_base::fail("down"));
  heartbeat(*rt);
  // The restored count goes on from 3 to 4, hence 240. Starting again from zero would have given
  // 30.
  EXPECT_EQ(rt->heartbeat_delay().count(), 240);

  // Back-off restored within [interval, 300]; a bad file starts fresh with a warning.
  const auto path = dir_ / "var" / "state.json";
  std::ifstream in(path);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // The 29 replaced characters are the key with its value 240. The saved 5 is below the 45 second
  // interval and is raised to it on loading.
  file.replace(file.find("\"heartbeat_backoff_secs\": 240"), 29, "\"heartbeat_backoff_secs\": 5");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next runtime reads it.
  std::ofstream(path) << file;
  EXPECT_EQ(make(seconds(45))->heartbeat_delay().count(), 45);
  // A negative count does not fit the unsigned field, and that one bad value makes the whole file
  // unreadable, not just the field.
  file.replace(file.find("\"heartbeat_failures\": 4"), 23, "\"heartbeat_failures\": -4");
  std::ofstream(path) << file;
  quenvor_test::LogCapture log("quenvor_crm_monitor=warn");
  auto fresh = make();
  EXPECT_EQ(fresh->heartbeat_failures(), 0u);
  EXPECT_EQ(log.count("failed to parse persisted monitor state"), 1u);
}

TEST_F(RuntimeTest, BacklogLeavesOnlyWhatTheGatewayTook) {
  auto rt = make();
  for (int i = 0; i < 3; ++i) {
    gateway_->telemetry_answers.push_back(quenvor_base::fail("down"));
    EXPECT_FALSE(telemetry(*rt));
  }
  // Three failures in a row give 120 seconds, counted by the same table as heartbeats but
  // separately from them.
  EXPECT_EQ(rt->telemetry_delay().count(), 120);
  auto buffered = *rt->telemetry_buffer().load_all();
  ASSERT_EQ(buffered.size(), 3u);
  // The live reading is taken, the first buffered one too, then the gateway fails again.
  gateway_->telemetry_answers = {Result<void>{}, Result<void>{}, quenvor_base::fail("down again")};
  // True although the backlog then failed: the result and the failure count follow the live
  // reading alone.
  EXPECT_TRUE(telemetry(*rt));
  EXPECT_EQ(rt->telemetry_failures(), 0u);
  ASSERT_EQ(gateway_->telemetry.size(), 2u);
  // The live reading goes first, at index 0, and the oldest buffered one follows.
  EXPECT_EQ(gateway_->telemetry[1].observed_at, buffered[0].request.observed_at);
  auto left = *rt->telemetry_buffer().load_all();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].request.observed_at, buffered[1].request.observed_at);
  EXPECT_EQ(left[0].timestamp, buffered[1].timestamp) << "kept in place, not pushed again";
  EXPECT_EQ(left[1].request.observed_at, buffered[2].request.observed_at);
  EXPECT_TRUE(telemetry(*rt));
  EXPECT_TRUE(rt->telemetry_buffer().load_all()->empty());
  // The 2 taken earlier, one more live reading and the 2 that were left make 5, so nothing was
  // sent twice or lost.
  EXPECT_EQ(gateway_->telemetry.size(), 5u);
}

model::PendingNodeDeploymentEvent pending(std::string id) {
  model::PendingNodeDeploymentEvent e;
  e.intent_id = "intent";
  e.report.event_id = std::move(id);
  e.report.event_type = model::NodeDeploymentEventType::Staged;
  return e;
}

TEST_F(RuntimeTest, RelayChecksBothEchoesAndBacksOff) {
  auto rt = make();
  auto relay = [&] { return quenvor_test::run(rt->relay_managed_deployments()); };
  node_->pending = {pending("e1"), pending("e2")};
  EXPECT_TRUE(relay());
  EXPECT_EQ(node_->acked, (std::vector<std::string>{"e1", "e2"}));

  node_->pending = {pending("e3")};
  gateway_->ack_override = "other";
  quenvor_test::LogCapture log("quenvor_crm_monitor=warn");
  EXPECT_FALSE(relay());
  // The gateway confirmed another id, so e3 must stay pending on the node; acknowledging it would
  // lose an event the gateway may not have stored.
  EXPECT_EQ(node_->acked.size(), 2u) << "nothing acknowledged to the node";
  EXPECT_EQ(log.count("error=\"gateway acknowledged a different deployment event\" retry_after_seconds=30"), 1u);
  gateway_->ack_override.reset();

  model::NodeDeploymentBundle bundle;
  bundle.signed_intent.payload.intent_id = "intent-9";
  gateway_->bundles.push_back(bundle);
  node_->answer_intent = "intent-8";
  // The bundle is for intent-9 but the node answers intent-8, so the round fails. It is the second
  // failure in a row, which doubles the delay from 30 to 60.
  EXPECT_FALSE(relay());
  EXPECT_EQ(log.count("node returned a mismatched managed deployment intent_id"), 1u);
  EXPECT_EQ(rt->relay_delay().count(), 60);
  // The bundle was handed out once and is gone from the queue, so the wrong node answer no longer
  // matters. The clean round resets delay and count.
  EXPECT_TRUE(relay());
  EXPECT_EQ(rt->relay_delay().count(), 30);
  EXPECT_EQ(rt->relay_failures(), 0u);
}

TEST_F(RuntimeTest, RunOnceFailsOnARefusedTelemetryButNotOnAMissingNode) {
  auto rt = make();
  gateway_->telemetry_answers.push_back(quenvor_base::fail("422"));
  auto flags = quenvor_test::run(rt->run_once());
  // The heartbeat and the telemetry are judged separately: a refused reading does not undo the
  // accepted heartbeat, yet the run as a whole fails.
  EXPECT_TRUE(flags.heartbeat_accepted && flags.telemetry_attempted && !flags.telemetry_accepted);
  EXPECT_FALSE(flags.succeeded());
  node_->available = false;
  flags = quenvor_test::run(rt->run_once());
  // With the node down there is nothing to send, so telemetry is not attempted, and the accepted
  // heartbeat alone makes the run succeed.
  EXPECT_FALSE(flags.telemetry_attempted);
  EXPECT_TRUE(flags.succeeded());
  // Two runs, two snapshots: the heartbeat and the telemetry of the first run shared one probe.
  EXPECT_EQ(node_->snapshots, 2) << "one probe per cycle";
}

}  // namespace
