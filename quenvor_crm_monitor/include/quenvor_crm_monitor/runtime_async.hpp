// The agent's runtime: its clients, the offline buffer, the shared status and the counters
// and delays of its three activities (heartbeat, telemetry, deployment relay), with the run
// loop that drives them.
//
// All operations run on the run loop's single coroutine, one after another; only the shared
// status (`state()`) is read concurrently, by the health endpoint.
//
// Includes Asio's awaitable: include this only in files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quenvor_base/error.hpp"
#include "quenvor_crm_monitor/buffer.hpp"
#include "quenvor_crm_monitor/clients_async.hpp"
#include "quenvor_crm_monitor/config.hpp"
#include "quenvor_crm_monitor/state.hpp"

namespace quenvor_crm_monitor::runtime {

using boost::asio::awaitable;
using std::chrono::seconds;

// 30 s after the first consecutive failure, doubling, at most 300 s.
seconds failure_backoff(std::uint32_t failures);

// One probe cycle: the node's snapshot and the Home Assistant outcome.
struct LocalProbeResult {
  clients::NodeProbeResult node;
  clients::HaProbeResult ha;
  // Returns the diagnostic a heartbeat reports: Home Assistant's first, else the node's.
  std::optional<model::MonitorDiagnostic> heartbeat_error() const;
};

// What one run-once cycle did.
struct RunOnceFlags {
  bool heartbeat_accepted = false;
  bool node_available = false;
  bool telemetry_attempted = false;
  bool telemetry_accepted = false;
  bool relay_succeeded = false;
  bool succeeded() const {
    return heartbeat_accepted && (!telemetry_attempted || telemetry_accepted) && relay_succeeded;
  }
};

class Runtime {
 public:
  // How long a flush sends before the buffer file is rewritten without the entries the gateway
  // took (a crash resends at most those of this span; the gateway's intake is idempotent).
  static constexpr std::chrono::milliseconds kFlushCheckpointEvery{1000};

  // Restores the state file (problems are logged and give a fresh state). Never fails.
  Runtime(config::MonitorConfig config, std::unique_ptr<clients::GatewayClient> gateway,
          std::unique_ptr<clients::NodeClient> node, std::unique_ptr<clients::HaClient> ha, std::string version);

  // Starts the health listener when configured, then runs one cycle (run-once: returns
  // "run-once monitor cycle failed" when it failed) or loops for ever.
  [[nodiscard]] awaitable<quenvor_base::Result<void>> run();
  [[nodiscard]] awaitable<RunOnceFlags> run_once();

  [[nodiscard]] awaitable<LocalProbeResult> collect_probe();
  model::HeartbeatRequest snapshot_heartbeat_request(const LocalProbeResult& probe) const;
  // Returns true when the gateway took the heartbeat.
  [[nodiscard]] awaitable<bool> publish_heartbeat(const LocalProbeResult& probe);
  // Returns whether the gateway took the telemetry and the delay before the next attempt.
  [[nodiscard]] awaitable<std::pair<bool, seconds>> publish_telemetry(const LocalProbeResult& probe);
  // Sends the buffered backlog oldest first; entries leave the file only after acceptance.
  [[nodiscard]] awaitable<void> flush_buffered_telemetry();
  // Returns true when the relay run succeeded.
  [[nodiscard]] awaitable<bool> relay_managed_deployments();
  [[nodiscard]] awaitable<quenvor_base::Result<void>> relay_managed_deployments_inner();
  [[nodiscard]] awaitable<quenvor_base::Result<void>> report_pending_deployment_events();
  // Writes the state file; a failure is logged.
  void persist_state();

  const std::shared_ptr<state::SharedState>& state() const { return state_; }
  const buffer::TelemetryBuffer& telemetry_buffer() const { return buffer_; }
  seconds base_interval() const { return base_interval_; }
  seconds heartbeat_delay() const { return heartbeat_delay_; }
  seconds telemetry_delay() const { return telemetry_delay_; }
  seconds relay_delay() const { return relay_delay_; }
  std::uint32_t heartbeat_failures() const { return heartbeat_failures_; }
  std::uint32_t telemetry_failures() const { return telemetry_failures_; }
  std::uint32_t relay_failures() const { return relay_failures_; }

 private:
  config::MonitorConfig config_;
  std::unique_ptr<clients::GatewayClient> gateway_;
  std::unique_ptr<clients::NodeClient> node_;
  std::unique_ptr<clients::HaClient> ha_;
  std::string monitor_version_;
  buffer::TelemetryBuffer buffer_;
  std::chrono::steady_clock::time_point started_at_;
  seconds base_interval_{30};
  seconds heartbeat_delay_{30};
  seconds telemetry_delay_{30};
  seconds relay_delay_{30};
  std::uint32_t heartbeat_failures_ = 0;
  std::uint32_t telemetry_failures_ = 0;
  std::uint32_t relay_failures_ = 0;
  std::shared_ptr<state::SharedState> state_;
};

}  // namespace quenvor_crm_monitor::runtime
