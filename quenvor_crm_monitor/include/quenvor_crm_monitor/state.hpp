// The agent's externally visible status (`RuntimeState`), the state file around it
// (`PersistedRuntimeState`), and the lock that the run loop and the health endpoint share.
//
// The records are plain values. `SharedState` is thread-safe; its lock is held only while a
// record is copied or fields are assigned, never across network or file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include "quenvor_base/error.hpp"
#include "quenvor_crm_monitor/model.hpp"

namespace quenvor_crm_monitor::state {

struct RuntimeState {
  std::int64_t site_id = 0;
  std::string monitor_version;
  std::optional<model::HeartbeatRequest> latest_heartbeat;
  std::optional<model::TelemetryRequest> latest_telemetry;
  std::optional<std::string> latest_snapshot_observed_at;
  std::optional<model::MonitorDiagnostic> last_error;
  bool node_available = false;
  bool ha_configured = false;
  std::optional<bool> ha_available;
  std::optional<std::string> last_ha_check_at;
  std::optional<std::string> last_heartbeat_attempted_at;
  std::optional<std::string> last_heartbeat_sent_at;
  std::optional<std::string> last_telemetry_attempted_at;
  std::optional<std::string> last_telemetry_sent_at;
};

struct PersistedRuntimeState {
  RuntimeState state;
  std::uint32_t heartbeat_failures = 0;
  std::uint32_t telemetry_failures = 0;
  std::uint64_t heartbeat_backoff_secs = 0;
  std::uint64_t telemetry_backoff_secs = 0;
};

// One RuntimeState behind a reader/writer lock. Thread-safe.
class SharedState {
 public:
  explicit SharedState(RuntimeState s) : state_(std::move(s)) {}
  // Returns a copy taken under the read lock.
  RuntimeState copy() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  // Runs `f` on the record under the write lock; `f` must only assign fields.
  template <class F>
  void update(F&& f) {
    std::unique_lock lock(mutex_);
    f(state_);
  }

 private:
  mutable std::shared_mutex mutex_;
  RuntimeState state_;
};

// How loading the state file went.
struct LoadedState {
  std::optional<PersistedRuntimeState> record;  // none: start fresh
  std::optional<std::string> warning;           // "failed to read/parse persisted monitor state"
  std::string error;                            // the reason behind the warning
};

// Reads the state file at `path`. A missing file gives no record and no warning.
LoadedState load_persisted_state(const std::filesystem::path& path);

// Writes `record` as the state file at `path` (temporary file: `path` with extension "tmp").
// Returns nothing, or one of "failed to prepare monitor state dir: {}", "failed to write
// monitor state temp file: {}", "failed to promote monitor state temp file: {}".
[[nodiscard]] quenvor_base::Result<void> write_persisted_state(const std::filesystem::path& path,
                                                               const PersistedRuntimeState& record);

// Returns the two-space indented JSON of the status, as the health endpoint serves it.
std::string to_pretty_json(const RuntimeState& s);

const quenvor_base::json::RecordSpec<RuntimeState>& json_spec(quenvor_base::json::Tag<RuntimeState>);
const quenvor_base::json::RecordSpec<PersistedRuntimeState>& json_spec(quenvor_base::json::Tag<PersistedRuntimeState>);

}  // namespace quenvor_crm_monitor::state
