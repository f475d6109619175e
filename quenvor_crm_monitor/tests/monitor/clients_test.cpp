// The gateway, node and Home Assistant clients against a loopback peer with scripted answers.
#include <gtest/gtest.h>

#include "process.hpp"
#include "quenvor_crm_monitor/clients_async.hpp"
#include "quenvor_test_support.hpp"

namespace {

using namespace quenvor_crm_monitor;
namespace json = quenvor_base::json;
using monitor_test::Peer;
using quenvor_test::TempDir;

// The tests script answers by path, point a client at the peer, run calls to completion through
// quenvor_test::run and compare results or error texts. Where the sent request matters, a test
// then reads back the peer's record of what arrived, so both directions are covered. Some bad
// input is rejected while a client is built, some when it sends, and the tests keep the two apart.
// The TempDir is declared before the peer, so the peer process is killed before the TempDir is
// destroyed.
const std::string kCredential(40, 'n');

// A scripted peer: path -> [status, body, delay seconds].
class ScriptedPeer {
 public:
  ScriptedPeer(const TempDir& dir, const json::Object& script) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child process that reads it starts.
    std::ofstream(dir / "script.json") << json::to_string(json::Value(script));
    // Blocks until the child prints its port and throws if that takes over 15 seconds, so url() is
    // usable once construction ends.
    peer_.emplace("scripted", std::vector<std::string>{"--script", (dir / "script.json").string()}, dir.path());
  }
  std::string url() const { return peer_->url(); }
  // Asks the peer anew at each call, so call it after the requests of interest. The array is
  // returned by value because the Value from inspect() lives just to the end of the statement.
  json::Array requests() const { return peer_->inspect().find("requests")->as_array(); }

 private:
  // Optional so that construction can wait until the script is on disk.
  std::optional<Peer> peer_;
};

// The elements go by position: answer(204, "") gives [204, "", 0], a reply with no body and no
// delay.
json::Value answer(int status, std::string body, double delay = 0) {
  return json::Value(json::Array{json::Value(status), json::Value(std::move(body)), json::Value(delay)});
}

// Sets the derived URLs directly instead of resolving them, so they must match the scripted paths.
// The parts are simply joined, so base comes without a trailing slash.
config::MonitorConfig config_for(const std::string& base) {
  config::MonitorConfig c;
  c.gateway_api_base = base + "/api/v1";
  c.heartbeat_url = c.gateway_api_base + "/heartbeat";
  c.telemetry_url = c.gateway_api_base + "/telemetry";
  c.deployment_claim_url = c.gateway_api_base + "/deployments/claim";
  c.deployments_url = c.gateway_api_base + "/deployments";
  // A header value may hold a tab and non-ASCII bytes but no line feed, so this key checks that
  // unusual yet valid bytes are sent unchanged.
  c.api_key = "key\twith-tab-é";
  c.home_assistant = config::HomeAssistantConfig{base + "/ha/api", "ha-token"};
  return c;
}

TEST(GatewayClient, SuccessTestsAndFailureTexts) {
  TempDir dir;
  // The event path is keyed in percent-encoded form: the id a/b?c must go out as the one segment
  // a%2Fb%3Fc, or its slash would split the path and its question mark start a query.
  ScriptedPeer peer(dir,
                    {{"/api/v1/heartbeat", answer(429, R"({"error":{"code":"rate_limited"}})")},
                     {"/api/v1/telemetry", answer(422, "")},
                     {"/api/v1/deployments/claim", answer(200, R"({"deployment":null})")},
                     {"/api/v1/deployments/a%2Fb%3Fc/events", answer(200, R"({"event_id":"e","duplicate":true})")}});
  auto client = std::move(*clients::HttpGatewayClient::from_config(config_for(peer.url())));
  auto hb = quenvor_test::run(client->send_heartbeat(model::HeartbeatRequest{}));
  EXPECT_EQ(hb.error().to_string(), R"(request failed with 429 Too Many Requests: {"error":{"code":"rate_limited"}})");
  auto t = quenvor_test::run(client->send_telemetry(model::TelemetryRequest{}));
  // An empty body leaves the colon and space at the end of the text.
  EXPECT_EQ(t.error().to_string(), "request failed with 422 Unprocessable Entity: ");
  auto claim = quenvor_test::run(client->claim_deployment());
  // A 200 with a null deployment is a decoding failure; having no work is expressed by 204, as in
  // the next test.
  EXPECT_EQ(claim.error().to_string(), "error decoding response body");
  model::NodeDeploymentEventReport report;
  report.event_id = "e";
  auto ack = quenvor_test::run(client->report_deployment_event("a/b?c", report));
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_TRUE(ack->duplicate);
  const auto seen = peer.requests();
  // The record is in call order: 0 heartbeat, 1 telemetry, 2 claim, 3 event report. The failed
  // calls count too, since they reached the peer.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.find("headers")->find("authorization")->as_string(), "Bearer key\twith-tab-é");
  }
  EXPECT_EQ(seen[0].find("headers")->find("content-type")->as_string(), "application/json");
  EXPECT_EQ(seen[2].find("body")->as_string(), "") << "the claim has no body";
  EXPECT_EQ(seen[2].find("headers")->find("content-type"), nullptr);
  // The report set just event_id, so this pins the defaults: unset optional fields are written as
  // null, not left out, and the event type starts as rejected.
  EXPECT_EQ(
      seen[3].find("body")->as_string(),
      R"({"event_id":"e","event_type":"rejected","reported_profile_sha256":null,"failure_code":null,"detail":null})");

  // A line feed would end the header early, so this key is rejected when the client is built,
  // before any request.
  auto bad = config_for(peer.url());
  bad.api_key = "line\nfeed";
  EXPECT_EQ(clients::HttpGatewayClient::from_config(bad).error().to_string(),
            "invalid API key for Authorization header: failed to parse header value");
}

TEST(GatewayClient, EmptyHeartbeatBodyNoClaimAndRemoteRefusal) {
  TempDir dir;
  ScriptedPeer peer(dir, {{"/api/v1/heartbeat", answer(200, "")}, {"/api/v1/deployments/claim", answer(204, "")}});
  auto client = std::move(*clients::HttpGatewayClient::from_config(config_for(peer.url())));
  EXPECT_EQ(quenvor_test::run(client->send_heartbeat(model::HeartbeatRequest{})).error().to_string(),
            "error decoding response body");
  auto claim = quenvor_test::run(client->claim_deployment());
  ASSERT_TRUE(claim);
  // Two layers: the Result holds a value, and that value is an empty optional.
  EXPECT_FALSE(*claim);
  // The key never travels over plain http to a host that is not loopback.
  auto remote = config_for("http://192.0.2.10");
  // Building a client for a remote http address succeeds; the refusal comes from the send.
  auto far = std::move(*clients::HttpGatewayClient::from_config(remote));
  auto refused = quenvor_test::run(far->send_telemetry(model::TelemetryRequest{}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("refused"), std::string::npos) << refused.error();
}

TEST(NodeClient, ProbesRelayCallsAndTheirTexts) {
  TempDir dir;
  ScriptedPeer peer(dir, {{"/api/health", answer(503, "{}")},
                          {"/api/state", answer(200, R"({"solar_power":"3200"})")},
                          {"/api/settings", answer(200, R"({"control":{"max_export_power_w":5000}})")},
                          {"/api/internal/crm-monitor/status", answer(401, "no")},
                          {"/api/internal/managed-profile/events/ack", answer(204, "")},
                          {"/api/internal/managed-profile/intents", answer(409, "conflict")},
                          {"/api/internal/managed-profile/events", answer(200, R"({"events":[]})")}});
  // Both trailing slashes must be removed, or the request paths would start with // and fail the
  // loop at the end.
  auto node = std::move(*clients::HttpNodeClient::create(peer.url() + "//", kCredential));
  auto probe = quenvor_test::run(node->collect_snapshot());
  // Health answers 503, yet the node counts as available because it did answer.
  EXPECT_TRUE(probe.node_available);
  const auto& s = probe.snapshot;
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"heartbeat_v1", "telemetry_v1", "export_control_state_v1",
                                                      "quenvor_version_probe_v1", "node_settings_probe_v1"}));
  EXPECT_EQ(s.export_limit_w, 5000.0f) << "the state probe failed, so the setting fills in";
  EXPECT_FALSE(s.pv_power_w) << "nothing of an undecodable answer is used";
  EXPECT_FALSE(s.export_control_state);
  ASSERT_TRUE(s.last_error);
  EXPECT_EQ(s.last_error->code, "quenvor_state_probe_failed");
  EXPECT_TRUE(s.last_error->message.starts_with(peer.url() + "/api/state could not be decoded: "))
      << s.last_error->message;
  // The undecodable state answer is left out here too, while the body of the 503 health answer is
  // kept.
  EXPECT_EQ(json::to_string(json::Value(s.raw_json)),
            R"({"health":{},"settings":{"control":{"max_export_power_w":5000}}})");

  // A 204 has no body to decode, so the acknowledgement fails. The first 29 characters are the
  // fixed part up to the colon.
  EXPECT_EQ(quenvor_test::run(node->ack_deployment_event("e")).error().to_string().substr(0, 29),
            "error decoding response body:");
  EXPECT_EQ(quenvor_test::run(node->submit_deployment(model::NodeDeploymentBundle{})).error().to_string(),
            "node deployment request failed with 409 Conflict: conflict");
  auto events = quenvor_test::run(node->pending_deployment_events());
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());

  for (const auto& r : peer.requests()) {
    const auto path = r.find("path")->as_string();
    EXPECT_FALSE(path.starts_with("//")) << "one slash before api";
    const bool private_call = path.starts_with("/api/internal/");
    const auto* cred = r.find("headers")->find("x-quenvor-monitor-credential");
    EXPECT_EQ(cred != nullptr, private_call) << path;
    if (cred) { EXPECT_EQ(cred->as_string(), kCredential); }
  }
}

// The test relies on nothing listening on port 9. last_error has room for one failure, and the
// settings one is what remains.
TEST(NodeClient, ANodeThatIsNotThereLeavesTheSettingsFailure) {
  auto node = std::move(*clients::HttpNodeClient::create("http://127.0.0.1:9", kCredential));
  auto probe = quenvor_test::run(node->collect_snapshot());
  EXPECT_FALSE(probe.node_available);
  EXPECT_TRUE(probe.snapshot.raw_json.empty());
  EXPECT_EQ(probe.snapshot.last_error->code, "quenvor_settings_probe_failed");
  EXPECT_TRUE(probe.snapshot.last_error->message.starts_with("http://127.0.0.1:9/api/settings request failed: "));
}

TEST(HaClient, StatusesBecomeDiagnostics) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> code;
    std::string message;
  };
  // The body is appended unless it is blank: " boom " keeps its spaces, giving two after the
  // colon, and "  " adds nothing. The 401 row drops its body.
  for (const auto& c : std::vector<Case>{
           {200, "", std::nullopt, ""},
           {401, "denied", "ha_auth_failed", "Home Assistant rejected monitor auth: 401 Unauthorized"},
           {500, " boom ", "ha_unreachable", "Home Assistant returned HTTP status 500 Internal Server Error:  boom "},
           {502, "  ", "ha_unreachable", "Home Assistant returned HTTP status 502 Bad Gateway"},
       }) {
    TempDir dir;
    ScriptedPeer peer(dir, {{"/ha/api", answer(c.status, c.body)}});
    // The first dereference opens the Result, the second the value inside, which is empty when
    // Home Assistant is not configured, as checked after the loop.
    auto ha = std::move(**clients::HttpHaClient::from_config(config_for(peer.url())));
    auto r = quenvor_test::run(ha->collect_summary());
    EXPECT_TRUE(r.configured);
    EXPECT_TRUE(r.probed_at);
    EXPECT_EQ(*r.available, !c.code) << c.status;
    EXPECT_EQ(r.error ? std::optional(r.error->code) : std::nullopt, c.code);
    if (r.error) { EXPECT_EQ(r.error->message, c.message); }
    EXPECT_EQ(peer.requests()[0].find("headers")->find("authorization")->as_string(), "Bearer ha-token");
  }
  auto none = config_for("http://127.0.0.1:9");
  none.home_assistant.reset();
  EXPECT_FALSE(*clients::HttpHaClient::from_config(none));
  auto refused = std::move(**clients::HttpHaClient::from_config(config_for("http://127.0.0.1:9")));
  auto r = quenvor_test::run(refused->collect_summary());
  // A refused connection gets the same prefix as a timeout; the cause follows the colon.
  EXPECT_TRUE(r.error->message.starts_with("Home Assistant did not respond within 5s: ")) << r.error->message;
}

}  // namespace
