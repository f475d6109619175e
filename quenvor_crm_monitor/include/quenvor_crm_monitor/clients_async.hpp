// The agent's three peers behind small interfaces: the gateway (heartbeats, telemetry,
// deployment claims and event reports), the node's local API (four probes and the
// managed-profile relay calls) and Home Assistant (one reachability probe).
//
// Each Http* implementation holds one HTTP client for the process's lifetime; calls carrying
// the monitor key, the node credential or the Home Assistant token never follow redirects,
// use no proxy and go over plain http only to a literal loopback host. Error texts never hold
// a credential. Implementations are safe to call from several coroutines at once.
//
// Includes Asio's awaitable: include this only in files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/error.hpp"
#include "quenvor_crm_monitor/config.hpp"
#include "quenvor_crm_monitor/model.hpp"

namespace quenvor_base::http {
class Client;
}

namespace quenvor_crm_monitor::clients {

template <class T>
using Result = quenvor_base::Result<T>;
using boost::asio::awaitable;

// The agent's calls to the gateway; each makes one request and retries nothing.
class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  // Returns the gateway's advice, or the error text.
  [[nodiscard]] virtual awaitable<Result<model::HeartbeatResponse>> send_heartbeat(
      const model::HeartbeatRequest& r) = 0;
  // Returns nothing on a 2xx answer, or the error text.
  [[nodiscard]] virtual awaitable<Result<void>> send_telemetry(const model::TelemetryRequest& r) = 0;
  // Returns the waiting bundle, none for 204, or the error text.
  [[nodiscard]] virtual awaitable<Result<std::optional<model::NodeDeploymentBundle>>> claim_deployment() = 0;
  // Returns the gateway's acknowledgement, or the error text.
  [[nodiscard]] virtual awaitable<Result<model::NodeDeploymentEventAck>> report_deployment_event(
      const std::string& intent_id, const model::NodeDeploymentEventReport& report) = 0;
};

class HttpGatewayClient final : public GatewayClient {
 public:
  // Returns the client for the configuration's URLs and key, or the error text.
  [[nodiscard]] static Result<std::unique_ptr<HttpGatewayClient>> from_config(const config::MonitorConfig& c);

  awaitable<Result<model::HeartbeatResponse>> send_heartbeat(const model::HeartbeatRequest& r) override;
  awaitable<Result<void>> send_telemetry(const model::TelemetryRequest& r) override;
  awaitable<Result<std::optional<model::NodeDeploymentBundle>>> claim_deployment() override;
  awaitable<Result<model::NodeDeploymentEventAck>> report_deployment_event(
      const std::string& intent_id, const model::NodeDeploymentEventReport& report) override;

 private:
  HttpGatewayClient() = default;
  awaitable<Result<std::string>> post_json(const std::string& url, std::string body, bool want_body);
  std::string heartbeat_url_, telemetry_url_, deployment_claim_url_, deployments_url_;
  std::string authorization_;
  std::shared_ptr<quenvor_base::http::Client> client_;
};

// One probe cycle of the node.
struct NodeProbeResult {
  model::TelemetrySnapshot snapshot;
  bool node_available = false;
};

// The node's local API as the agent uses it.
class NodeClient {
 public:
  virtual ~NodeClient() = default;
  // Returns the snapshot of the four probes; failures are diagnostics inside it.
  [[nodiscard]] virtual awaitable<NodeProbeResult> collect_snapshot() = 0;
  // Returns the node's answer to the bundle, or the error text.
  [[nodiscard]] virtual awaitable<Result<model::SubmitNodeDeploymentResponse>> submit_deployment(
      const model::NodeDeploymentBundle& bundle) = 0;
  // Returns nothing once the node took the acknowledgement, or the error text.
  [[nodiscard]] virtual awaitable<Result<void>> ack_deployment_event(const std::string& event_id) = 0;
  // Returns the node's pending events in its order, or the error text.
  [[nodiscard]] virtual awaitable<Result<std::vector<model::PendingNodeDeploymentEvent>>>
  pending_deployment_events() = 0;
};

class HttpNodeClient final : public NodeClient {
 public:
  // Returns the client for `base_url` (trailing slashes removed), or the start-up error.
  [[nodiscard]] static Result<std::unique_ptr<HttpNodeClient>> create(std::string base_url, std::string credential);

  awaitable<NodeProbeResult> collect_snapshot() override;
  awaitable<Result<model::SubmitNodeDeploymentResponse>> submit_deployment(
      const model::NodeDeploymentBundle& bundle) override;
  awaitable<Result<void>> ack_deployment_event(const std::string& event_id) override;
  awaitable<Result<std::vector<model::PendingNodeDeploymentEvent>>> pending_deployment_events() override;

 private:
  HttpNodeClient() = default;
  struct Fetched;
  awaitable<Fetched> fetch(const char* path, const char* code, bool credential, bool accept_503);
  awaitable<Result<std::string>> deployment_json(const char* method, const char* path, std::optional<std::string> body);
  std::string base_url_;
  std::string credential_;
  std::shared_ptr<quenvor_base::http::Client> client_;
};

// One Home Assistant probe.
struct HaProbeResult {
  std::optional<std::string> probed_at;
  std::optional<model::MonitorDiagnostic> error;
  bool configured = false;
  std::optional<bool> available;
};

class HaClient {
 public:
  virtual ~HaClient() = default;
  // Returns the probe's outcome; never fails.
  [[nodiscard]] virtual awaitable<HaProbeResult> collect_summary() = 0;
};

// Stands in when Home Assistant is not configured: answers at once, sends nothing.
class DisabledHaClient final : public HaClient {
 public:
  awaitable<HaProbeResult> collect_summary() override;
};

class HttpHaClient final : public HaClient {
 public:
  // Returns none without Home Assistant settings, the client, or "HA client build failed: {}".
  [[nodiscard]] static Result<std::optional<std::unique_ptr<HttpHaClient>>> from_config(const config::MonitorConfig& c);
  awaitable<HaProbeResult> collect_summary() override;

 private:
  HttpHaClient() = default;
  std::string base_url_;
  std::string token_;
  std::shared_ptr<quenvor_base::http::Client> client_;
};

// Returns `s` with every byte outside the URI unreserved set percent-encoded.
std::string encode_path_segment(std::string_view s);

}  // namespace quenvor_crm_monitor::clients
