/*
 * Speaks HTTP to the gateway, the local node and Home Assistant, and turns the answers into typed
 * values or errors. The factories check that credentials fit in a header and build the HTTP client
 * first, so a client object exists only when it is ready to send. Gateway calls and the node's
 * deployment calls return a Result, while the two probes put failures into the record they return.
 * A bundle from claim_deployment() is what submit_deployment() takes, and
 * pending_deployment_events() lists events that ack_deployment_event() confirms by id.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "quenvor_base/http_client.hpp"
#include "quenvor_base/http_client_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_monitor/clients_async.hpp"

namespace quenvor_crm_monitor::clients {

namespace http = quenvor_base::http;
namespace json = quenvor_base::json;
namespace log = quenvor_base::log;
using namespace std::chrono_literals;

namespace {

// Bytes a header value can carry: TAB and 0x20..0xFF except DEL.
bool header_value_ok(std::string_view v) {
  // Read as unsigned, bytes from 0x80 up stay above 0x20; as negative signed chars they would be
  // refused. CR and LF fall below 0x20, so an accepted value cannot start another header line.
  for (unsigned char c : v) {
    if (c != 0x09 && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

// Used by the node's deployment calls, which pass on the parser's detail; the gateway calls report
// the bare text.
std::string decode_error(const json::Error& e) { return "error decoding response body: " + e.to_string(); }

}  // namespace

// Percent-encodes bytes other than letters, digits and "-._~", so the result stays one path
// segment. It works byte by byte: "a/b c" becomes "a%2Fb%20c", and a multi-byte UTF-8 character
// becomes one escape per byte.
std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: for "/" (0x2F) the indexes are 2 and 15, giving "2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- gateway ----

Result<std::unique_ptr<HttpGatewayClient>> HttpGatewayClient::from_config(const config::MonitorConfig& c) {
  std::unique_ptr<HttpGatewayClient> g(new HttpGatewayClient());
  // The complete header value is built and checked once here, then reused by the gateway requests,
  // so a malformed key fails at startup and not at the first heartbeat.
  g->authorization_ = "Bearer " + c.api_key;
  if (!header_value_ok(g->authorization_)) {
    return quenvor_base::fail("invalid API key for Authorization header: failed to parse header value");
  }
  auto client = http::Client::create();
  if (!client) return quenvor_base::fail("gateway client build failed: " + client.error().message);
  g->client_ = std::move(*client);
  g->heartbeat_url_ = c.heartbeat_url;
  g->telemetry_url_ = c.telemetry_url;
  g->deployment_claim_url_ = c.deployment_claim_url;
  g->deployments_url_ = c.deployments_url;
  return g;
}

// Sends one authorized JSON POST and treats only 2xx as success; for another status the error
// carries the answer's body. With `want_body` false a success returns an empty string, so the
// caller must not decode it.
awaitable<Result<std::string>> HttpGatewayClient::post_json(const std::string& url, std::string body, bool want_body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"authorization", authorization_}, {"content-type", "application/json"}};
  req.body = std::move(body);
  req.total_timeout = 10s;
  req.carries_credential = true;
  auto resp = co_await http::async_send(*client_, std::move(req));
  if (!resp) co_return quenvor_base::fail(resp.error().message);
  if (resp->status < 200 || resp->status > 299) {
    co_return quenvor_base::fail("request failed with " + model::status_text(resp->status) + ": " + resp->body);
  }
  co_return want_body ? std::move(resp->body) : std::string();
}

// An answer that is 2xx but cannot be decoded is returned as an error, so the caller sees a failed
// heartbeat although the gateway replied.
awaitable<Result<model::HeartbeatResponse>> HttpGatewayClient::send_heartbeat(const model::HeartbeatRequest& r) {
  std::string text = json::to_string(r);
  auto body = co_await post_json(heartbeat_url_, std::move(text), true);
  if (!body) co_return std::unexpected(body.error());
  auto decoded = json::from_str<model::HeartbeatResponse>(*body);
  if (!decoded) co_return quenvor_base::fail("error decoding response body");
  co_return std::move(*decoded);
}

// A 2xx status alone counts as acceptance; the answer's body is dropped.
awaitable<Result<void>> HttpGatewayClient::send_telemetry(const model::TelemetryRequest& r) {
  std::string text = json::to_string(r);
  auto body = co_await post_json(telemetry_url_, std::move(text), false);
  if (!body) co_return std::unexpected(body.error());
  co_return Result<void>{};
}

awaitable<Result<model::NodeDeploymentEventAck>> HttpGatewayClient::report_deployment_event(
    const std::string& intent_id, const model::NodeDeploymentEventReport& report) {
  // The id must be encoded because it sits in the middle of the path: a "/" in it would otherwise
  // address another route.
  const auto url = deployments_url_ + "/" + encode_path_segment(intent_id) + "/events";
  std::string text = json::to_string(report);
  auto body = co_await post_json(url, std::move(text), true);
  if (!body) co_return std::unexpected(body.error());
  auto decoded = json::from_str<model::NodeDeploymentEventAck>(*body);
  if (!decoded) co_return quenvor_base::fail("error decoding response body");
  co_return std::move(*decoded);
}

// Has three outcomes: an error, success with a bundle, or success with an empty optional when
// there is nothing to deploy. Callers must test both the Result and the optional. It does not go
// through post_json(), which would hide the status needed to tell the last two apart.
awaitable<Result<std::optional<model::NodeDeploymentBundle>>> HttpGatewayClient::claim_deployment() {
  http::ClientRequest req;
  req.method = "POST";
  req.url = deployment_claim_url_;
  req.headers = {{"authorization", authorization_}};
  req.total_timeout = 10s;
  req.carries_credential = true;
  auto resp = co_await http::async_send(*client_, std::move(req));
  if (!resp) co_return quenvor_base::fail(resp.error().message);
  // 204 also lies in the 2xx range, so it has to be handled before the decoding below, which would
  // fail on an empty body.
  if (resp->status == 204) co_return std::optional<model::NodeDeploymentBundle>();
  if (resp->status < 200 || resp->status > 299) {
    co_return quenvor_base::fail("deployment claim failed with " + model::status_text(resp->status) + ": " +
                                 resp->body);
  }
  auto decoded = json::from_str<model::ClaimNodeDeploymentResponse>(resp->body);
  if (!decoded) co_return quenvor_base::fail("error decoding response body");
  co_return std::optional<model::NodeDeploymentBundle>(std::move(decoded->deployment));
}

// ---- node ----

struct HttpNodeClient::Fetched {
  std::optional<json::Value> value;  // the parsed answer on success
  std::string body;
  // `code` is set before the request is sent; `message` is filled only on failure.
  model::MonitorDiagnostic error;
};

// Removes all trailing slashes from the base, since the request paths begin with one: a base
// ending in "//" would otherwise give "///api/health".
Result<std::unique_ptr<HttpNodeClient>> HttpNodeClient::create(std::string base_url, std::string credential) {
  std::unique_ptr<HttpNodeClient> n(new HttpNodeClient());
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  n->base_url_ = std::move(base_url);
  if (!header_value_ok(credential)) {
    return quenvor_base::fail("validated local monitor credential must be a valid HTTP header value");
  }
  n->credential_ = std::move(credential);
  auto client = http::Client::create();
  if (!client) return quenvor_base::fail("node client should build");
  n->client_ = std::move(*client);
  return n;
}

// Gets one JSON document from the node. An HTTP or parse failure is returned in `error` with
// `value` left empty, not thrown, because an exception in one of the probes joined with && would
// cancel the others.
awaitable<HttpNodeClient::Fetched> HttpNodeClient::fetch(const char* path, const char* code, bool credential,
                                                         bool accept_503) {
  Fetched out;
  out.error.code = code;
  http::ClientRequest req;
  req.url = base_url_ + path;
  req.total_timeout = 5s;
  if (credential) {
    req.headers.push_back({"x-quenvor-monitor-credential", credential_});
    req.carries_credential = true;
  }
  // Copied because `req` is moved into the send, while the messages below still need the URL.
  const std::string url = req.url;
  auto resp = co_await http::async_send(*client_, std::move(req));
  if (!resp) {
    out.error.message = url + " request failed: " + resp.error().message;
    co_return out;
  }
  // The health probe sets `accept_503`, so a node answering 503 with a JSON report still has that
  // report read instead of counting as unreachable.
  const bool ok = (resp->status >= 200 && resp->status <= 299) || (accept_503 && resp->status == 503);
  if (!ok) {
    out.error.message = url + " returned HTTP status " + model::status_text(resp->status);
    co_return out;
  }
  auto parsed = json::parse(resp->body);
  if (!parsed) {
    out.error.message = url + " returned invalid JSON: " + parsed.error().to_string();
    co_return out;
  }
  out.value = std::move(*parsed);
  co_return out;
}

// Builds one snapshot from four independent probes, and succeeds even if they all fail. Each good
// answer adds its raw JSON and a capability name and marks the node available, so one answer out
// of four is enough for that.
awaitable<NodeProbeResult> HttpNodeClient::collect_snapshot() {
  using namespace boost::asio::experimental::awaitable_operators;
  NodeProbeResult result{model::TelemetrySnapshot::create(model::now_rfc3339()), false};
  auto& s = result.snapshot;
  // The requests run concurrently, so with 5 s each the wait is bounded by about 5 s and not 20 s.
  // The results arrive in operand order, which the names on the left must match.
  auto [health, state, settings, management] =
      co_await (fetch("/api/health", "quenvor_node_health_probe_failed", false, true) &&
                fetch("/api/state", "quenvor_state_probe_failed", false, false) &&
                fetch("/api/settings", "quenvor_settings_probe_failed", false, false) &&
                fetch("/api/internal/crm-monitor/status", "quenvor_management_probe_failed", true, false));
  // Decodes a probe's record from its parsed answer; a failure becomes the diagnostic.
  auto decode = [&]<class T>(Fetched& f, const std::string& url, T& out) {
    // The fetch has already described its failure in `f.error`, so that message is kept.
    if (!f.value) return false;
    auto rec = json::from_value<T>(*f.value);
    if (!rec) {
      // Only the message is replaced; the probe's code stays, so a wrong shape is reported under
      // the same code as a failed request.
      f.error.message = url + " could not be decoded: " + rec.error().to_string();
      f.value.reset();
      return false;
    }
    out = std::move(*rec);
    return true;
  };
  model::NodeHealthResponse h;
  if (decode(health, base_url_ + "/api/health", h)) {
    s.quenvor_version = h.version;
    // The raw value is moved out only after decode() has read the record from it.
    s.raw_json["health"] = std::move(*health.value);
    s.capabilities.push_back("quenvor_version_probe_v1");
    result.node_available = true;
  } else {
    s.record_error(health.error.code, health.error.message);
  }
  model::NodeStateResponse st;
  if (decode(state, base_url_ + "/api/state", st)) {
    model::apply_node_state(s, std::move(st));
    s.raw_json["state"] = std::move(*state.value);
    s.capabilities.push_back("node_state_probe_v1");
    result.node_available = true;
  } else {
    s.record_error(state.error.code, state.error.message);
  }
  model::NodeSettingsResponse se;
  if (decode(settings, base_url_ + "/api/settings", se)) {
    // The setting is a fallback, so this block must follow the state block: if the snapshot
    // already holds 5000 W and the settings say 4600 W, 5000 W stays.
    if (!s.export_limit_w && se.control.max_export_power_w) {
      s.export_limit_w = static_cast<float>(*se.control.max_export_power_w);
    }
    s.raw_json["settings"] = std::move(*settings.value);
    s.capabilities.push_back("node_settings_probe_v1");
    result.node_available = true;
  } else {
    s.record_error(settings.error.code, settings.error.message);
  }
  // This probe is optional. Its answer is stored as raw JSON without a typed decode, and a failure
  // goes to the debug log and not into the snapshot's errors.
  if (management.value) {
    s.raw_json["management"] = std::move(*management.value);
    s.capabilities.push_back("node_management_summary_v1");
    result.node_available = true;
  } else {
    log::debug("quenvor_crm_monitor", "optional node management summary unavailable",
               {log::field("code", management.error.code)});
  }
  co_return result;
}

// Shared by the node's deployment calls: sends the credential, requires a 2xx status and returns
// the text for the caller to decode. Without a `body`, the content type is left out too.
awaitable<Result<std::string>> HttpNodeClient::deployment_json(const char* method, const char* path,
                                                               std::optional<std::string> body) {
  http::ClientRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.total_timeout = 5s;
  req.headers.push_back({"x-quenvor-monitor-credential", credential_});
  req.carries_credential = true;
  if (body) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(*body);
  }
  auto resp = co_await http::async_send(*client_, std::move(req));
  if (!resp) co_return quenvor_base::fail(resp.error().message);
  if (resp->status < 200 || resp->status > 299) {
    co_return quenvor_base::fail("node deployment request failed with " + model::status_text(resp->status) + ": " +
                                 resp->body);
  }
  co_return std::move(resp->body);
}

awaitable<Result<model::SubmitNodeDeploymentResponse>> HttpNodeClient::submit_deployment(
    const model::NodeDeploymentBundle& bundle) {
  std::string text = json::to_string(bundle);
  auto body = co_await deployment_json("POST", "/api/internal/managed-profile/intents", std::move(text));
  if (!body) co_return std::unexpected(body.error());
  auto decoded = json::from_str<model::SubmitNodeDeploymentResponse>(*body);
  if (!decoded) co_return quenvor_base::fail(decode_error(decoded.error()));
  co_return std::move(*decoded);
}

awaitable<Result<void>> HttpNodeClient::ack_deployment_event(const std::string& event_id) {
  // Named values, not temporaries, in co_await operands: g++ 12 may destroy those twice.
  model::AckNodeDeploymentEventRequest ack;
  ack.event_id = event_id;
  std::string text = json::to_string(ack);
  auto body = co_await deployment_json("POST", "/api/internal/managed-profile/events/ack", std::move(text));
  if (!body) co_return std::unexpected(body.error());
  // The answer only has to be well-formed JSON; its content is not looked at. An empty body
  // therefore makes the acknowledgement an error.
  auto decoded = json::parse(*body);
  if (!decoded) co_return quenvor_base::fail(decode_error(decoded.error()));
  co_return Result<void>{};
}

// An empty list is a success and means that no event is waiting.
awaitable<Result<std::vector<model::PendingNodeDeploymentEvent>>> HttpNodeClient::pending_deployment_events() {
  std::optional<std::string> none;
  auto body = co_await deployment_json("GET", "/api/internal/managed-profile/events", std::move(none));
  if (!body) co_return std::unexpected(body.error());
  auto decoded = json::from_str<model::PendingNodeDeploymentEventsResponse>(*body);
  if (!decoded) co_return quenvor_base::fail(decode_error(decoded.error()));
  co_return std::move(decoded->events);
}

// ---- Home Assistant ----

awaitable<HaProbeResult> DisabledHaClient::collect_summary() { co_return HaProbeResult{}; }

// Success with an empty optional means Home Assistant is not configured; an error means that it
// is, but its client cannot be built.
Result<std::optional<std::unique_ptr<HttpHaClient>>> HttpHaClient::from_config(const config::MonitorConfig& c) {
  if (!c.home_assistant) return std::optional<std::unique_ptr<HttpHaClient>>();
  std::unique_ptr<HttpHaClient> h(new HttpHaClient());
  h->base_url_ = c.home_assistant->base_url;
  h->token_ = c.home_assistant->token;
  // Checking the bare token is enough, as the "Bearer " prefix added for the request contains only
  // permitted bytes.
  if (!header_value_ok(h->token_)) {
    return quenvor_base::fail("HA client build failed: failed to parse header value");
  }
  auto client = http::Client::create();
  if (!client) return quenvor_base::fail("HA client build failed: " + client.error().message);
  h->client_ = std::move(*client);
  return std::optional<std::unique_ptr<HttpHaClient>>(std::move(h));
}

// Probes reachability and authorization only: a 2xx answer from the base URL means available, and
// its body is not read. Failures are returned in the record with `available` false and a
// diagnostic.
awaitable<HaProbeResult> HttpHaClient::collect_summary() {
  HaProbeResult r;
  r.configured = true;
  r.probed_at = model::now_rfc3339();
  http::ClientRequest req;
  req.url = base_url_;
  req.headers.push_back({"authorization", "Bearer " + token_});
  req.total_timeout = 5s;
  req.carries_credential = true;
  auto resp = co_await http::async_send(*client_, std::move(req));
  if (!resp) {
    r.available = false;
    r.error =
        model::MonitorDiagnostic{"ha_unreachable", "Home Assistant did not respond within 5s: " + resp.error().message};
    co_return r;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    r.available = true;
    co_return r;
  }
  r.available = false;
  // A refused token gets its own code, so that it can be told apart from an instance that is down
  // or failing.
  if (resp->status == 401 || resp->status == 403) {
    r.error = model::MonitorDiagnostic{"ha_auth_failed",
                                       "Home Assistant rejected monitor auth: " + model::status_text(resp->status)};
    co_return r;
  }
  // The answer's text is appended only if it is more than white space, so a blank body leaves no
  // dangling ": " after the status.
  std::string body = quenvor_base::text::trim_unicode_space(resp->body).empty() ? std::string() : ": " + resp->body;
  r.error = model::MonitorDiagnostic{"ha_unreachable",
                                     "Home Assistant returned HTTP status " + model::status_text(resp->status) + body};
  co_return r;
}

}  // namespace quenvor_crm_monitor::clients
