// End-to-end tests of the real quenvor-crm-monitor program against loopback peers: the
// gateway stand-in (the agent's routes of the gateway, peers.py), the node's local API and
// Home Assistant. `GatewayStandIn` is the seam where the real gateway binary can take over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "process.hpp"
#include "quenvor_test_support.hpp"
#include "real_gateway.hpp"

namespace {

namespace json = quenvor_base::json;
using monitor_test::Child;
using monitor_test::Peer;
using quenvor_test::TempDir;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kApiKey = "qvm_test-monitor-key-0123456789";
// 37 bytes long, above the 32-byte minimum that the short_credential case expects the agent to
// enforce. A shorter value would make each agent start end in a refusal.
constexpr std::string_view kNodeCredential = "node-credential-0123456789-abcdefghij";
constexpr std::string_view kHaToken = "ha-token-secret-42";
// Expected texts further down spell this number out, such as "site_id=12 count=3" and the start of
// the status document, so they have to change with it.
constexpr std::int64_t kSiteId = 12;

// Creates missing parent directories and replaces any existing content. The temporary stream is
// closed at the end of its statement, so the text is written out before the mode is set.
void write_file(const std::filesystem::path& p, std::string_view text, int mode = 0600) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

// The gateway as the agent sees it. Restarting keeps its port and what it stored.
class GatewayStandIn {
 public:
  // The directory is kept by reference and must outlive this object. The port is chosen once,
  // before the first start, and start() relies on all three members being set.
  GatewayStandIn(const TempDir& dir, std::vector<std::string> extra = {})
      : dir_(dir), port_(monitor_test::free_port()), extra_(std::move(extra)) {
    start();
  }
  void start() {
    std::vector<std::string> args{"--port",    std::to_string(port_), "--store",   (dir_ / "gateway.json").string(),
                                  "--api-key", std::string(kApiKey),  "--site-id", std::to_string(kSiteId)};
    args.insert(args.end(), extra_.begin(), extra_.end());
    // emplace destroys a peer that is still held before the new one is built. The same port and
    // store file are passed on each start, which is what lets a restart carry on where the last
    // one ended.
    peer_.emplace("gateway", args, dir_.path());
  }
  // After this the optional is empty, so inspect() and count() may be called again only after
  // start(). url() still works because it needs just the port.
  void stop() { peer_.reset(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  json::Value inspect() const { return peer_->inspect(); }
  // Serves both kinds of member in the inspected document: for an array it gives the length, for a
  // number the number itself, and for a missing key 0. So "telemetry" counts stored readings while
  // "telemetry_posts" reads a counter.
  std::size_t count(std::string_view key) const {
    const auto v = inspect();
    const auto* member = v.find(key);
    if (!member) return 0;
    return member->is_array() ? member->as_array().size() : static_cast<std::size_t>(member->as_uint());
  }

 private:
  const TempDir& dir_;
  // Fixed for the life of the object, so an environment built before stop() still points at the
  // gateway after start().
  int port_;
  std::vector<std::string> extra_;
  std::optional<Peer> peer_;
};

// Gives each test its own directory, a running node peer and helpers to start the agent. Files the
// agent writes go under "var" in that directory, so runs within one test share state, stored
// enrollment and buffered telemetry, while separate tests share nothing.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node peer and the agent are both pointed at this one file, so they agree on the
    // credential. The line feed at its end is not part of the credential, and the agent has to
    // cope with it.
    write_file(dir_ / "node-credential", std::string(kNodeCredential) + "\n");
    node_.emplace("node", std::vector<std::string>{"--credential-file", (dir_ / "node-credential").string()},
                  dir_.path());
  }

  // The environment of an enrolled agent talking to `gateway` and the node peer.
  Env env_for(const GatewayStandIn& gateway) const { return env_for(gateway.url(), kSiteId); }
  // Tests take this as a working base and erase or replace single names. "absent.toml" is not
  // created, so no config file takes part unless a test names one. RUST_LOG is set to info because
  // many checks look for info lines. The state path also decides the buffer's name: "state.json"
  // leads to "state-telemetry-buffer.jsonl" beside it.
  Env env_for(const std::string& gateway_url, std::int64_t site_id) const {
    return {{"GATEWAY_URL", gateway_url},
            {"SITE_ID", std::to_string(site_id)},
            {"MONITOR_API_KEY", std::string(kApiKey)},
            {"QUENVOR_NODE_URL", node_->url()},
            {"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", (dir_ / "node-credential").string()},
            {"MONITOR_STATE_PATH", (dir_ / "var" / "state.json").string()},
            {"MONITOR_CONFIG_PATH", (dir_ / "absent.toml").string()},
            {"ENROLLMENT_CREDENTIALS_FILE", (dir_ / "var" / "enrollment.json").string()},
            {"RUST_LOG", "info"}};
  }

  Child agent(const Env& env, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{monitor_test::kAgent.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The running number gives each start its own output file, so a second run in a test does not
    // overwrite the output of the first.
    return Child(argv, env, dir_ / ("agent-" + std::to_string(++runs_) + ".out"));
  }

  // Runs the agent in run-once mode and returns its exit status (-1 when it was still running
  // after `limit`).
  int run_once(const Env& env, std::vector<std::string> args = {},
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Placed in front of the caller's arguments. With this option the agent performs one cycle and
    // its exit status tells how the cycle went, which is what most tests here assert.
    args.insert(args.begin(), {"--run-once", "true"});
    auto a = agent(env, args);
    const int status = a.wait_exit(limit);
    // Holds standard output and standard error of the latest run only; checks on an earlier run
    // must come before the next call.
    last_out_ = a.out() + a.err();
    return status;
  }

  // Declared before the node peer and therefore destroyed after it, so the directory outlasts the
  // process that uses it.
  TempDir dir_;
  std::optional<Peer> node_;
  std::string last_out_;
  int runs_ = 0;
};

// Keeps the order of the gateway's array, which the outage test relies on. The "telemetry" member
// must be present, since the result of find is dereferenced unchecked.
std::vector<std::string> observed_times(const json::Value& gateway_state) {
  std::vector<std::string> out;
  for (const auto& t : gateway_state.find("telemetry")->as_array()) out.push_back(t.find("observed_at")->as_string());
  return out;
}

// Walks through a first start that has a claim code but no site id or key, then a second start
// with the same environment. It checks what was stored, sent and logged, and that the two peers
// saw the expected calls.
TEST_F(AgentTest, EnrollsWithClaimCodeStoresCredentialAndReusesIt) {
  GatewayStandIn gateway(dir_, {"--claim-code", "qvc_claim-123", "--monitor-id", "7"});
  Peer ha("ha", {"--token", std::string(kHaToken)}, dir_.path());
  Env env = env_for(gateway);
  // Without these two names the run can succeed only with the site id and key obtained through the
  // claim.
  env.erase("SITE_ID");
  env.erase("MONITOR_API_KEY");
  // The padding has to be trimmed by the agent: the claim request checked below carries the bare
  // code.
  env["ENROLLMENT_CLAIM_CODE"] = "  qvc_claim-123\n";
  // The trailing slash must not spoil the probe address; the probe count of 1 and the refusal
  // count of 0 below confirm it.
  env["HA_URL"] = ha.url() + "/";
  env["HA_TOKEN"] = std::string(kHaToken);

  ASSERT_EQ(run_once(env), 0) << last_out_;
  const auto creds_path = dir_ / "var" / "enrollment.json";
  struct stat st {};
  ASSERT_EQ(::stat(creds_path.c_str(), &st), 0);
  // The file contains the API key, so group and others must have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto creds = *json::parse(monitor_test::slurp(creds_path));
  EXPECT_EQ(creds.find("site_id")->as_uint(), static_cast<std::uint64_t>(kSiteId));
  EXPECT_EQ(creds.find("monitor_id")->as_uint(), 7u);
  EXPECT_EQ(creds.find("api_key")->as_string(), kApiKey);
  // Compares raw text, not parsed values, which also pins the key order and the two-space
  // indentation.
  EXPECT_TRUE(monitor_test::slurp(creds_path).starts_with("{\n  \"site_id\": 12,\n  \"monitor_id\": 7,\n"));
  EXPECT_EQ(last_out_.find("qvc_claim-123"), std::string::npos) << "the claim code is never logged";
  EXPECT_EQ(last_out_.find(kApiKey), std::string::npos) << "the key is never logged";

  auto seen = gateway.inspect();
  const auto& claims = seen.find("claim_requests")->as_array();
  ASSERT_EQ(claims.size(), 1u);
  // The claim reports a null quenvor_version, while the heartbeat of the same run carries "2.3.4".
  // Comparing the serialized text fixes the set and order of members too.
  EXPECT_EQ(json::to_string(claims[0]),
            R"({"claim_code":"qvc_claim-123","monitor_version":"0.4.197","quenvor_version":null})");
  const auto& heartbeats = seen.find("heartbeats")->as_array();
  ASSERT_EQ(heartbeats.size(), 1u);
  // The list is compared as text, so a capability that is added, dropped or moved fails here.
  EXPECT_EQ(json::to_string(*heartbeats[0].find("capabilities")),
            R"(["heartbeat_v1","telemetry_v1","export_control_state_v1","quenvor_version_probe_v1",)"
            R"("node_state_probe_v1","node_settings_probe_v1","node_management_summary_v1","ha_probe_v1"])");
  EXPECT_EQ(heartbeats[0].find("quenvor_version")->as_string(), "2.3.4");
  const auto& telemetry = seen.find("telemetry")->as_array();
  ASSERT_EQ(telemetry.size(), 1u);
  // The limit is 4000 although the node's settings, checked below in raw_json, say 5000. The
  // differing numbers show that the reading does not take its limit from max_export_power_w.
  EXPECT_EQ(telemetry[0].find("export_limit_w")->as_number(), 4000.0);
  EXPECT_EQ(telemetry[0].find("battery_soc_percent")->as_number(), 55.5);
  EXPECT_TRUE(telemetry[0].find("device_id")->is_null());
  EXPECT_EQ(json::to_string(*telemetry[0].find("raw_json")->find("settings")),
            R"({"control":{"max_export_power_w":5000}})");

  auto ha_seen = ha.inspect();
  EXPECT_EQ(ha_seen.find("probes")->as_uint(), 1u);
  EXPECT_EQ(ha_seen.find("refused")->as_uint(), 0u);
  auto node_seen = node_->inspect();
  EXPECT_GE(node_seen.find("management_calls")->as_uint(), 1u);
  EXPECT_EQ(node_seen.find("credential_failures")->as_uint(), 0u);
  // The node credential belongs to the management calls; this count shows that it was not attached
  // to public ones.
  EXPECT_EQ(node_seen.find("public_calls_with_credential")->as_uint(), 0u);

  // A second start uses the stored credential: the claim code is not sent again.
  ASSERT_EQ(run_once(env), 0) << last_out_;
  // Replaces the document that claims, heartbeats and telemetry refer into, so those references
  // must not be used from here on.
  seen = gateway.inspect();
  EXPECT_EQ(seen.find("claim_requests")->as_array().size(), 1u);
  // Two heartbeats against one claim request: the second run did reach the gateway, but with the
  // stored credential.
  EXPECT_EQ(seen.find("heartbeats")->as_array().size(), 2u);
}

// The environment still has SITE_ID and MONITOR_API_KEY, so the agent has something to fall back
// on when the claim is refused, and the run ends with status 0.
TEST_F(AgentTest, RefusedClaimIsAWarningAndConfiguredCredentialsStillRun) {
  GatewayStandIn gateway(dir_, {"--claim-code", "qvc_right"});
  Env env = env_for(gateway);
  env["ENROLLMENT_CLAIM_CODE"] = "qvc_wrong";
  ASSERT_EQ(run_once(env), 0) << last_out_;
  EXPECT_NE(last_out_.find("zero-touch enrollment did not complete: enrollment claim rejected with HTTP 404 Not Found"),
            std::string::npos)
      << last_out_;
  // A refused claim must leave no credential file, or a later start would pick it up.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "var" / "enrollment.json"));
}

// One row of the table below: which peers are up or refusing, the exit status to expect, and a
// piece of text the log must contain.
struct RunOnceCase {
  const char* name;
  bool gateway_up;
  bool fail_telemetry;
  bool node_up;
  int status;
  const char* log_part;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure reports in
// place of the struct's bytes.
void PrintTo(const RunOnceCase& c, std::ostream* os) { *os << c.name; }

class RunOnceStatus : public AgentTest, public ::testing::WithParamInterface<RunOnceCase> {};

TEST_P(RunOnceStatus, ExitStatusFollowsTheCycle) {
  const auto& c = GetParam();
  std::vector<std::string> extra;
  if (c.fail_telemetry) extra.push_back("--fail-telemetry");
  GatewayStandIn gateway(dir_, extra);
  // The gateway is started and then stopped, so the URL is well formed but its port has no
  // listener.
  if (!c.gateway_up) gateway.stop();
  if (!c.node_up) node_->stop();
  EXPECT_EQ(run_once(env_for(gateway)), c.status) << last_out_;
  EXPECT_NE(last_out_.find(c.log_part), std::string::npos) << last_out_;
  // Status 1 means that the cycle ran and failed, and it comes with this closing error line.
  // Refused configuration ends with status 2 instead and is covered by ConfigRefusal.
  if (c.status == 1) {
    EXPECT_NE(last_out_.find("monitor run failed error=\"run-once monitor cycle failed\""), std::string::npos)
        << last_out_;
  }
}

// One success and three ways to fail. In telemetry_refused the gateway is up and still the status
// is 1, so a cycle counts as good only when its telemetry is accepted as well. The names become
// part of the test names, so they may hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunOnceStatus,
    ::testing::Values(RunOnceCase{"all_accepted", true, false, true, 0,
                                  "run-once monitor cycle completed successfully."},
                      RunOnceCase{"telemetry_refused", true, true, true, 1, "telemetry buffered for later retry"},
                      RunOnceCase{"gateway_down", false, false, true, 1, "code=gateway_heartbeat_failed"},
                      RunOnceCase{"node_down", true, false, false, 1, "telemetry skipped: node is not available"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Three runs without a gateway fill the buffer file, then one run with the gateway back has to
// empty it.
TEST_F(AgentTest, GatewayOutageBuffersTelemetryAndDeliversItOldestFirstOnce) {
  GatewayStandIn gateway(dir_);
  const Env env = env_for(gateway);
  gateway.stop();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run_once(env), 1) << last_out_;
    // The pause keeps the three readings apart in time, so that their order can be checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto buffer = dir_ / "var" / "state-telemetry-buffer.jsonl";
  struct stat st {};
  ASSERT_EQ(::stat(buffer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> buffered;
  std::istringstream lines(monitor_test::slurp(buffer));
  // The buffer holds one JSON object per line, and the reading itself sits under "request". The
  // times are read before the gateway returns, because the flush removes the file.
  for (std::string line; std::getline(lines, line);) {
    buffered.push_back(json::parse(line)->find("request")->find("observed_at")->as_string());
  }
  ASSERT_EQ(buffered.size(), 3u);

  gateway.start();
  ASSERT_EQ(run_once(env), 0) << last_out_;
  EXPECT_NE(last_out_.find("flushing buffered telemetry site_id=12 count=3"), std::string::npos) << last_out_;
  const auto seen = gateway.inspect();
  const auto times = observed_times(seen);
  // Three buffered readings plus the one taken by the last run.
  ASSERT_EQ(times.size(), 4u);
  // The current reading arrives first and the backlog after it, so the comparison starts at the
  // second element.
  EXPECT_EQ(std::vector<std::string>(times.begin() + 1, times.end()), buffered) << "backlog oldest first";
  // Counts posts, not stored readings. With the same number for both, no reading was posted again
  // and dropped as a repeat.
  EXPECT_EQ(seen.find("telemetry_posts")->as_uint(), 4u) << "nothing sent twice";
  EXPECT_FALSE(std::filesystem::exists(buffer));
}

TEST_F(AgentTest, KilledDuringAFlushLosesNothing) {
  // The delay slows the flush, so that a kill after 150 posts falls well inside a backlog of 1000.
  GatewayStandIn gateway(dir_, {"--telemetry-delay-ms", "3"});
  const Env env = env_for(gateway);
  // A full backlog of 1000 readings, as an outage leaves it.
  std::string lines;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    char observed[64];
    // Gives each i its own second: 0 becomes 10:00:00 and 999 becomes 10:16:39, since 16 * 60 + 39
    // = 999. Distinct times let the test tell the readings apart.
    std::snprintf(observed, sizeof observed, "2026-03-01T10:%02d:%02d+00:00", i / 60, i % 60);
    expected.emplace_back(observed);
    lines += R"({"timestamp":"2026-03-01T11:00:00+00:00","request":{"site_id":12,"device_id":null,"observed_at":")" +
             std::string(observed) + R"(","capabilities":[],"pv_power_w":)" + std::to_string(i) + "}}\n";
  }
  write_file(dir_ / "var" / "state-telemetry-buffer.jsonl", lines);

  {
    auto a = agent(env, {"--run-once", "true"});
    // Waits for proof that the flush is under way before killing. A fixed sleep could strike
    // before the first post or after the last.
    ASSERT_TRUE(monitor_test::wait_for([&] { return gateway.count("telemetry_posts") > 150; })) << a.out();
    a.kill();
  }
  const auto delivered_before_restart = gateway.count("telemetry");
  // 1000 buffered readings and the current one make 1001. Reaching that number would mean the
  // flush had already finished and the kill had tested nothing.
  ASSERT_LT(delivered_before_restart, 1001u) << "the kill came after the flush ended";

  ASSERT_EQ(run_once(env), 0) << last_out_;
  const auto seen = gateway.inspect();
  auto times = observed_times(seen);
  // binary_search needs sorted input, and arrival order does not matter in this test.
  std::sort(times.begin(), times.end());
  for (const auto& t : expected) EXPECT_TRUE(std::binary_search(times.begin(), times.end(), t)) << t << " lost";
  // 1000 from the backlog and one current reading from each of the two runs. A reading that was
  // delivered before the kill and sent again afterwards must not add to the total.
  EXPECT_EQ(times.size(), 1002u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "var" / "state-telemetry-buffer.jsonl"));
}

// Follows one deployment from the gateway through the agent to the node, and the resulting events
// back again, within a single run.
TEST_F(AgentTest, SignedDeploymentIsRelayedToTheNodeAndItsEventsReportedToSuccess) {
  // The raw string must stay valid JSON, since it is parsed again for comparison. The profile text
  // includes a non-ASCII letter, escaped quotes and line feeds, so relaying has to preserve those
  // too.
  const std::string bundle =
      R"({"signed_intent":{"key_id":"crm-key-1","payload":{"protocol_version":1,)"
      R"("intent_id":"01900000-0000-7000-8000-000000000001",)"
      R"("trust_domain_id":"01900000-0000-7000-8000-000000000002",)"
      R"("installation_id":"01900000-0000-7000-8000-000000000003",)"
      R"("node_id":"01900000-0000-7000-8000-000000000004","sequence":3,)"
      R"("artifact_kind":"installation_profile",)"
      R"("profile_revision_id":"01900000-0000-7000-8000-000000000005",)"
      R"("profile_git_sha":"0123456789abcdef0123456789abcdef01234567",)"
      R"("profile_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("expected_active_profile_sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("issued_at_unix":1767000000,"expires_at_unix":1767000300},)"
      R"("signature":"c2lnbmF0dXJl"},"profile_toml":"[site]\nname = \"Dům\"\n"})";
  write_file(dir_ / "bundle.json", bundle);
  GatewayStandIn gateway(dir_, {"--deployment", (dir_ / "bundle.json").string()});
  ASSERT_EQ(run_once(env_for(gateway)), 0) << last_out_;

  const auto node_seen = node_->inspect();
  const auto& bundles = node_seen.find("bundles")->as_array();
  ASSERT_EQ(bundles.size(), 1u);
  // Compares parsed values, so differences in whitespace would not show here.
  EXPECT_EQ(bundles[0], *json::parse(bundle)) << "relayed unchanged";
  // Nothing is left waiting on the node: its four events were acknowledged in this one cycle. The
  // gateway's list below has five.
  EXPECT_TRUE(node_seen.find("pending")->as_array().empty());
  EXPECT_EQ(node_seen.find("acked")->as_array().size(), 4u);
  const auto seen = gateway.inspect();
  const auto& d = *seen.find("deployment");
  EXPECT_EQ(d.find("latest")->as_string(), "succeeded");
  EXPECT_EQ(d.find("events")->as_array().size(), 5u);  // received, staged, applying, verifying, succeeded
}

// Runs the agent as a lasting process and talks to its health port over plain sockets, which
// allows input that an HTTP client would not send.
TEST_F(AgentTest, HealthEndpointAnswersGarbageWithTheExactStatusDocument) {
  GatewayStandIn gateway(dir_);
  Env env = env_for(gateway);
  const int port = monitor_test::free_port();
  env["MONITOR_HEALTH_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  // Home Assistant is configured but does not answer at this address. That leads to the
  // ha_configured, ha_available and ha_unreachable values checked at the end.
  env["HA_URL"] = "http://127.0.0.1:9";
  env["HA_TOKEN"] = std::string(kHaToken);
  auto a = agent(env);
  // The first heartbeat shows that the agent is up and has begun its cycle; connecting earlier
  // could find no listener or an unfilled status.
  ASSERT_TRUE(a.wait_for_output("heartbeat sent successfully")) << a.out();

  // Sends `request` (possibly nothing) and reads until the agent closes.
  auto exchange = [&](const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A receive that waits five seconds returns an error, so an endpoint that does not answer
    // fails the test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!request.empty()) {
      // With MSG_NOSIGNAL a connection already closed by the agent gives an error return;
      // otherwise SIGPIPE would end the whole test program.
      EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    std::string answer;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // 0 is an orderly close by the agent, while -1 stands for a reset or the timeout. TCP
        // commonly resets when a socket is closed with unread input, which the long garbage
        // request would bring out.
        EXPECT_EQ(n, 0) << "closed cleanly, not reset";
        break;
      }
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  };
  // More clients at once than the endpoint serves at a time: each still gets its whole answer.
  {
    std::vector<int> fds;
    // All 80 connections are opened before any is read, so they are pending together. None of them
    // sends a request; the endpoint has to answer without one.
    for (int i = 0; i < 80; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      fds.push_back(fd);
    }
    int complete = 0;
    for (int fd : fds) {
      std::string answer;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      const auto end = answer.find("\r\n\r\n");
      // An answer counts as complete when it has the blank line after the headers and ends with
      // the closing brace of the indented document. A cut-off answer lacks one of the two.
      if (end != std::string::npos && answer.ends_with("\n}")) ++complete;
    }
    EXPECT_EQ(complete, 80);
  }

  // The length is given because the text starts with a zero byte and would otherwise be taken as
  // empty: 5 control bytes, 16 of text and 4 of line ends make 25.
  std::string garbage("\x00\xff\x16\x03\x01 not http at all\r\n\r\n", 25);
  // Brings the request to 20025 bytes, far more than a short request line and headers would need.
  garbage += std::string(20000, 'x');
  for (const std::string& request :
       {garbage, std::string(), std::string("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    const auto answer = exchange(request);
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
    ASSERT_TRUE(answer.starts_with(head)) << answer;
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The text between the fixed head and the blank line is the content length, which must then
    // equal the size of the body received.
    const auto length = std::stoul(answer.substr(head.size(), end - head.size()));
    const auto body = answer.substr(end + 4);
    EXPECT_EQ(body.size(), length);
    EXPECT_TRUE(body.starts_with("{\n  \"site_id\": 12,\n  \"monitor_version\": \"0.4.197\",\n")) << body;
    auto doc = json::parse(body);
    ASSERT_TRUE(doc) << body;
    EXPECT_EQ(doc->find("ha_configured")->as_bool(), true);
    EXPECT_EQ(doc->find("ha_available")->as_bool(), false);
    EXPECT_EQ(doc->find("last_error")->find("code")->as_string(), "ha_unreachable");
    // Searches the whole answer, headers included, for each credential the agent was given.
    for (std::string_view secret : {kApiKey, kNodeCredential, kHaToken}) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << "served a credential";
    }
  }
}

// ---- configuration refusals: every one ends with status 2 and one ERROR line ----

struct Refusal {
  // One refused configuration, written as changes to a working one: options to add, names to set,
  // names to remove, and a piece of the expected message. The text "{dir}" in a value or option
  // stands for the test directory, whose path is not known when the table is written.
  const char* name;
  std::vector<std::string> args;
  Env env;  // set (an empty value sets the name to empty)
  std::vector<std::string> unset;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ConfigRefusal : public AgentTest, public ::testing::WithParamInterface<Refusal> {};

// Applies the changes of one row, runs the agent once, and expects status 2, the row's message and
// no heartbeat at the gateway.
TEST_P(ConfigRefusal, ExitsWithStatusTwo) {
  const auto& r = GetParam();
  GatewayStandIn gateway(dir_);
  Env env = env_for(gateway);
  // Refusals have to be visible without any log setting, so the level set by env_for is taken
  // away.
  env.erase("RUST_LOG");
  for (const auto& name : r.unset) env.erase(name);
  // Each pair is copied because v is edited. Names are removed before this loop, so a name listed
  // in both places would end up set.
  for (auto [k, v] : r.env) {
    for (std::string_view placeholder : {"{dir}"}) {
      if (auto pos = v.find(placeholder); pos != std::string::npos)
        v.replace(pos, placeholder.size(), dir_.path().string());
    }
    env[k] = v;
  }
  // Shorter than 32 bytes, so it trips the length rule.
  write_file(dir_ / "short-credential", "too-short\n");
  // 43 bytes before the line feed, long enough to pass the length rule, which leaves the tab as
  // the reason for refusal.
  write_file(dir_ / "control-credential", "credential-with-a-tab\there-0123456789abcdef\n");
  // A quoted number has the wrong type, while the next file repeats a key. Both must be reported
  // as parse errors.
  write_file(dir_ / "bad.toml", "site_id = \"12\"\n");
  write_file(dir_ / "broken.toml", "site_id = 12\nsite_id = 13\n");
  // The target is the valid credential file, so the link itself is what gets refused.
  std::filesystem::create_symlink(dir_ / "node-credential", dir_ / "linked-credential");
  std::vector<std::string> args{"--run-once", "true"};
  for (auto a : r.args) {
    if (auto pos = a.find("{dir}"); pos != std::string::npos) a.replace(pos, 5, dir_.path().string());
    args.push_back(a);
  }
  // A run ending with 0 or 1 would mean the configuration was accepted and a cycle was tried.
  EXPECT_EQ(run_once(env, args), 2) << last_out_;
  EXPECT_NE(last_out_.find(r.message), std::string::npos) << last_out_;
  EXPECT_EQ(gateway.count("heartbeats"), 0u);
}

// Shared by two rows that keep a pointer to its characters, so it has to live as long as the table
// does.
const std::string kHttps =
    "GATEWAY_URL must use HTTPS unless its host is literal loopback (localhost, 127.0.0.0/8, or ::1)";

// Each row departs from a valid setup in one respect, so its message points to a single cause.
// ftp_localhost gets the HTTPS message despite its loopback host, because the exception does not
// extend to other schemes. toml_unreadable names a directory: a config path that exists but cannot
// be read is an error, whereas the missing file used elsewhere is accepted. The last three rows
// look just for the option's name in the output.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusal,
    ::testing::Values(
        Refusal{"no_gateway", {}, {}, {"GATEWAY_URL"}, "invalid monitor configuration: GATEWAY_URL is required"},
        Refusal{"relative_gateway",
                {},
                {{"GATEWAY_URL", "gateway.example"}},
                {},
                "GATEWAY_URL must be an absolute HTTP(S) URL"},
        Refusal{"plain_http_remote", {}, {{"GATEWAY_URL", "http://192.0.2.10/api/v1"}}, {}, kHttps.c_str()},
        Refusal{"ftp_localhost", {}, {{"GATEWAY_URL", "ftp://localhost/"}}, {}, kHttps.c_str()},
        Refusal{"site_id_space", {}, {{"SITE_ID", " 12"}}, {}, "SITE_ID failed: SITE_ID must be a valid integer"},
        Refusal{"no_site", {}, {}, {"SITE_ID"}, "SITE_ID is required"},
        Refusal{"no_key", {}, {}, {"MONITOR_API_KEY"}, "MONITOR_API_KEY or MONITOR_API_KEY_FILE is required"},
        Refusal{"key_file_missing",
                {"--monitor-api-key-file", "{dir}/no-such-key"},
                {},
                {},
                ": failed to read monitor API key from "},
        Refusal{"no_node_credential",
                {},
                {},
                {"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE"},
                "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE is required for the private node API"},
        Refusal{"relative_credential",
                {},
                {{"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", "node-credential"}},
                {},
                "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE must be an absolute path"},
        Refusal{"symlinked_credential",
                {},
                {{"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", "{dir}/linked-credential"}},
                {},
                "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE must be a regular non-symlink file"},
        Refusal{"directory_credential",
                {},
                {{"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", "{dir}"}},
                {},
                "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE must be a regular non-symlink file"},
        Refusal{"short_credential",
                {},
                {{"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", "{dir}/short-credential"}},
                {},
                "local node monitor credential must be at least 32 bytes"},
        Refusal{"control_credential",
                {},
                {{"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", "{dir}/control-credential"}},
                {},
                "local node monitor credential contains a control character"},
        Refusal{"interval_unit",
                {},
                {{"HEARTBEAT_INTERVAL_SECS", "30s"}},
                {},
                "HEARTBEAT_INTERVAL_SECS failed: HEARTBEAT_INTERVAL_SECS must be a valid integer"},
        Refusal{
            "bool_word", {}, {{"MONITOR_HEALTH_ENABLED", "y"}}, {}, "y must be one of true/false, 1/0, yes/no, on/off"},
        Refusal{"ha_token_only", {}, {{"HA_TOKEN", "t"}}, {}, "HA_URL is required when HA_TOKEN is set"},
        Refusal{"ha_url_only",
                {},
                {{"HA_BASE_URL", "http://127.0.0.1:8123"}},
                {},
                "HA_TOKEN is required when HA_URL is set"},
        Refusal{"toml_wrong_type", {"--config-path", "{dir}/bad.toml"}, {}, {}, "could not parse monitor config file "},
        Refusal{"toml_unreadable", {}, {{"MONITOR_CONFIG_PATH", "{dir}"}}, {}, "could not read monitor config file "},
        Refusal{"toml_duplicate_key",
                {},
                {{"MONITOR_CONFIG_PATH", "{dir}/broken.toml"}},
                {},
                "could not parse monitor config file "},
        Refusal{"key_with_line_feed",
                {},
                {{"MONITOR_API_KEY", "key\nwith-line-feed"}},
                {},
                "invalid monitor gateway configuration: invalid API key for Authorization header: failed to parse "
                "header value"},
        Refusal{"unknown_option", {"--no-such-option", "1"}, {}, {}, "no-such-option"},
        Refusal{"site_id_letters", {"--site-id", "12a"}, {}, {}, "--site-id"},
        Refusal{"negative_interval", {"--heartbeat-interval-secs=-5"}, {}, {}, "--heartbeat-interval-secs"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Puts different values for the same setting at several levels and reads the winners from the
// startup line.
TEST_F(AgentTest, OptionsWinOverEnvironmentOverFileOverEnrollment) {
  GatewayStandIn gateway(dir_);
  // Each top-level value here loses to an environment variable or an option. The site_id inside
  // the section is a separate key and must not be mistaken for the top-level one.
  write_file(dir_ / "monitor.toml",
             "site_id = 99\nnode_url = \"http://127.0.0.1:1\"\nheartbeat_interval_secs = 45\n"
             "[section]\nsite_id = 5\n");
  Env env = env_for(gateway);
  env["MONITOR_CONFIG_PATH"] = (dir_ / "monitor.toml").string();
  env["SITE_ID"] = "not a number";  // never examined: the option wins
  // The leading plus is accepted as a number, unlike "30s" in the refusal table. The startup line
  // then shows 15, neither the 5 given here nor the 45 from the file.
  env["HEARTBEAT_INTERVAL_SECS"] = "+5";
  // The two slashes at the end have to disappear: the expected line shows the base ending in
  // /api/v1.
  ASSERT_EQ(run_once(env, {"--site-id", "12", "--gateway-url", gateway.url() + "/api/v1//"}), 0) << last_out_;
  EXPECT_NE(last_out_.find("site_id=12, gateway_api_base=" + gateway.url() + "/api/v1, node_url=" + node_->url() +
                           ", heartbeat_interval_secs=15, ha_configured=false, state_path="),
            std::string::npos)
      << last_out_;

  // Help is status 0 and a usage text.
  auto help = agent({}, {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(help.out().find("Single-use claim code redeemed on first start (QVR-242)"), std::string::npos);
}

// ---- against the real gateway program ----

class RealGatewayAgent : public AgentTest {
 protected:
  void SetUp() override {
    // The base part must run first: it creates the node peer whose address env() needs.
    AgentTest::SetUp();
    gateway_.emplace(dir_.path(), std::string(kApiKey));
  }
  // The site id comes from the gateway that was started, so tests of this class must not assume
  // kSiteId.
  Env env() const { return env_for(gateway_->url(), gateway_->site_id()); }
  std::optional<monitor_test::RealGateway> gateway_;
};

TEST_F(RealGatewayAgent, HeartbeatsAndTelemetryArrive) {
  // Heartbeat, telemetry and the deployment relay (nothing to claim) all accepted: status 0.
  EXPECT_EQ(run_once(env()), 0) << last_out_;
  EXPECT_NE(last_out_.find("heartbeat sent successfully"), std::string::npos) << last_out_;
  EXPECT_NE(last_out_.find("telemetry sent successfully"), std::string::npos) << last_out_;
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitor_heartbeats"), 1);
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitors WHERE status = 'online' AND "
                              "monitor_version = '0.4.197' AND quenvor_version = '2.3.4'"),
            1);
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM telemetry_readings WHERE export_limit_w = 4000 AND "
                              "battery_soc_percent = 55.5 AND site_id = " +
                              std::to_string(gateway_->site_id())),
            1);
  // The gateway keeps the spacing between heartbeats: a second cycle at once is refused with
  // 429 and counts as a failed cycle, while its reading is still taken.
  EXPECT_EQ(run_once(env()), 1) << last_out_;
  EXPECT_NE(last_out_.find("429 Too Many Requests"), std::string::npos) << last_out_;
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitor_heartbeats"), 1);
  // One stored heartbeat but two readings: a refused heartbeat does not keep the telemetry of that
  // cycle from being sent.
  EXPECT_EQ(gateway_->observed_times().size(), 2u);
}

TEST_F(RealGatewayAgent, GatewayOutageBuffersTelemetryAndDeliversItOldestFirstOnce) {
  const Env agent_env = env();
  // The environment was built beforehand, and its address is used again once the gateway is back.
  gateway_->stop();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run_once(agent_env), 1) << last_out_;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto buffer = dir_ / "var" / "state-telemetry-buffer.jsonl";
  // Collected while the gateway is down; the delivered times are later compared with this list in
  // order.
  std::vector<std::string> buffered;
  std::istringstream lines(monitor_test::slurp(buffer));
  for (std::string line; std::getline(lines, line);) {
    buffered.push_back(json::parse(line)->find("request")->find("observed_at")->as_string());
  }
  ASSERT_EQ(buffered.size(), 3u);

  gateway_->start();
  (void)run_once(agent_env);
  // The exit status of this run is not examined; the log line shows that all three buffered
  // readings were found.
  EXPECT_NE(last_out_.find("flushing buffered telemetry site_id=" + std::to_string(gateway_->site_id()) + " count=3"),
            std::string::npos)
      << last_out_;
  const auto times = gateway_->observed_times();
  ASSERT_EQ(times.size(), 4u) << "none lost, none twice";
  // Skips the first stored time, which belongs to the run's own reading and was sent ahead of the
  // backlog.
  EXPECT_EQ(std::vector<std::string>(times.begin() + 1, times.end()), buffered) << "backlog oldest first";
  EXPECT_FALSE(std::filesystem::exists(buffer));
}

TEST_F(RealGatewayAgent, KilledDuringAFlushLosesNothingAndStoresNothingTwice) {
  const Env agent_env = env();
  const auto site = std::to_string(gateway_->site_id());
  std::string lines;
  const std::vector<std::string> expected = monitor_test::recent_times(1000);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    lines += R"({"timestamp":")" + expected[i] + R"(","request":{"site_id":)" + site +
             R"(,"device_id":null,"observed_at":")" + expected[i] + R"(","capabilities":[],"pv_power_w":)" +
             std::to_string(i) + "}}\n";
  }
  write_file(dir_ / "var" / "state-telemetry-buffer.jsonl", lines);
  {
    auto a = agent(agent_env, {"--run-once", "true"});
    ASSERT_TRUE(monitor_test::wait_for([&] {
      // Counts stored rows, so the kill comes after the gateway has really taken part of the
      // backlog and while most of it is still to be sent.
      return gateway_->integer("SELECT COUNT(*) FROM telemetry_readings") > 100;
    })) << a.out();
    a.kill();
  }
  // Without this the next run would come too soon after the previous heartbeat and be refused with
  // 429, as the first test of this class shows.
  gateway_->age_heartbeats();
  // The exit status also reflects the deployment relay; what matters here is the backlog.
  // A sanitizer build on a busy machine drains the backlog slowly: wait for the run to end.
  EXPECT_NE(run_once(agent_env, {}, std::chrono::minutes(4)), -1) << "the run did not end";
  EXPECT_NE(last_out_.find("flushing buffered telemetry"), std::string::npos) << last_out_;
  auto times = gateway_->observed_times();
  // 1000 from the backlog plus one current reading from each of the two runs.
  EXPECT_EQ(times.size(), 1002u) << "the backlog and the two current readings, each once\n" << last_out_;
  std::sort(times.begin(), times.end());
  // In a sorted list equal times are neighbours, so finding no equal pair means each reading was
  // stored once.
  EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "stored twice";
  for (const auto& t : expected) EXPECT_TRUE(std::binary_search(times.begin(), times.end(), t)) << t << " lost";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "var" / "state-telemetry-buffer.jsonl"));
}

// Obtains a claim through the gateway's own API, enrolls an agent with it, and starts the agent a
// second time after the claim has been used up.
TEST_F(RealGatewayAgent, EnrollsWithAClaimCodeMadeThroughTheGatewayAndReusesItsCredential) {
  const auto site = gateway_->site_id();
  auto [status, body] = gateway_->api("POST", "sites/" + std::to_string(site) + "/enrollment-claims",
                                      R"({"monitor_name":"Enrolled agent"})");
  ASSERT_EQ(status, 201) << body;
  const auto claim = json::parse(body);
  // The member is checked before the next line dereferences it; an error body would have no
  // claim_code.
  ASSERT_TRUE(claim && claim->find("claim_code")) << body;
  const std::string code = claim->find("claim_code")->as_string();
  Env agent_env = env();
  // Leaves the claim code as the agent's one way to a site id and key.
  agent_env.erase("SITE_ID");
  agent_env.erase("MONITOR_API_KEY");
  agent_env["ENROLLMENT_CLAIM_CODE"] = "  " + code + "\n";
  (void)run_once(agent_env);
  EXPECT_NE(last_out_.find("heartbeat sent successfully"), std::string::npos) << last_out_;
  EXPECT_EQ(last_out_.find(code), std::string::npos) << "the claim code is never logged";
  const auto creds_path = dir_ / "var" / "enrollment.json";
  struct stat st {};
  ASSERT_EQ(::stat(creds_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto creds = *json::parse(monitor_test::slurp(creds_path));
  EXPECT_EQ(creds.find("site_id")->as_uint(), static_cast<std::uint64_t>(site));
  // The gateway also holds a seeded monitor, so the queries below are narrowed to the one just
  // enrolled.
  const auto monitor_id = std::to_string(creds.find("monitor_id")->as_uint());
  // The gateway issued this key during enrollment, so it is read from the stored file and not
  // taken from kApiKey.
  EXPECT_EQ(last_out_.find(creds.find("api_key")->as_string()), std::string::npos) << "the key is never logged";
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitor_heartbeats WHERE monitor_id = " + monitor_id), 1);
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitors WHERE id = " + monitor_id + " AND enabled = 1"), 1);

  // A second start uses the stored credential: the (consumed) claim is not redeemed again.
  gateway_->age_heartbeats();
  (void)run_once(agent_env);
  // Redeeming a consumed claim would be refused and logged with this text, so its absence shows
  // that the stored credential was used.
  EXPECT_EQ(last_out_.find("zero-touch enrollment did not complete"), std::string::npos) << last_out_;
  // The second heartbeat belongs to the same monitor id, so the restart did not enroll a new
  // monitor.
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitor_heartbeats WHERE monitor_id = " + monitor_id), 2);
  EXPECT_EQ(gateway_->integer("SELECT COUNT(*) FROM monitors"), 2);  // the seeded one and this one
}

}  // namespace
