// What the monitor agents send, processed on the database thread: heartbeats (with their rate
// limit), telemetry readings with their export checks, the liveness sweep and the alert queue.
//
// Every function here takes the database thread's `Sql` and is meant to run as one closure,
// so a request's checks and writes commit together (store::call). Not thread-safe beyond that:
// only the database thread calls them. Pure helpers (keys, hashes, texts) are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/monitoring.hpp"

namespace quenvor_crm_gateway::monitors {

namespace monitoring = quenvor_crm_shared::monitoring;
using quenvor_base::time::UtcTime;

// The monitor lifecycle durations in seconds.
struct MonitorLifecycleConfig {
  std::int64_t stale_after_seconds = 120;
  std::int64_t offline_after_seconds = 300;
  std::int64_t alert_dedupe_seconds = 900;
  // 0 < stale < offline and a window of 0 or more.
  bool valid() const {
    return stale_after_seconds > 0 && offline_after_seconds > 0 && stale_after_seconds < offline_after_seconds &&
           alert_dedupe_seconds >= 0;
  }
};

inline constexpr MonitorLifecycleConfig kLifecycle{};
// One heartbeat per monitor per this many seconds.
inline constexpr std::int64_t kHeartbeatMinSpacingSeconds = 15;
// Bounds of monitor-supplied diagnostic texts (bytes, cut at a UTF-8 boundary).
inline constexpr std::size_t kDiagnosticCodeMax = 128;
inline constexpr std::size_t kDiagnosticMessageMax = 2000;

// A new monitor key: a fixed prefix and 43 characters of unpadded URL-safe Base64 of 32 random bytes.
std::string generate_monitor_api_key();
// SHA-256 of the key's bytes as 64 lower-case hex characters.
std::string monitor_token_hash(std::string_view key);
// A monitor-supplied diagnostic made safe to keep and to mail: the code on one line (control
// characters as blanks), both texts bounded in length.
monitoring::MonitorDiagnostic bounded_diagnostic(const monitoring::MonitorDiagnostic& d);
// The advised heartbeat delay: HEARTBEAT_INTERVAL_SECS (at least 15), 30 when unset or bad.
std::uint64_t heartbeat_interval_advice();
// A HeartbeatResponse of `status` with the current server time and the advice.
monitoring::HeartbeatResponse heartbeat_response(std::string_view status);

// Queues an alert of the monitor unless one of the same type was created within the window.
// Returns nothing; NotFound when the monitor has no row; Database on a failing statement.
[[nodiscard]] store::GwResult<void> queue_alert(store::Sql& sql, std::string_view alert_type, std::string_view title,
                                                std::string_view message, std::int64_t monitor_id,
                                                std::int64_t dedupe_seconds, UtcTime now);

// The monitor a key belongs to (looked up by the key's digest; a failing lookup counts as an
// unknown key).
struct KeyedMonitor {
  std::int64_t id = 0;
  std::int64_t site_id = 0;
  bool enabled = false;
};
// Returns the monitor whose key hash matches `key`, or none (also when the lookup fails).
std::optional<KeyedMonitor> authenticate_monitor_token(store::Sql& sql, std::string_view key);

enum class Refusal { kNone, kInvalidCredentials, kSiteMismatch, kDisabled, kInvalidBody, kRateLimited };

struct HeartbeatOutcome {
  Refusal refusal = Refusal::kNone;
  std::int64_t monitor_id = 0;
  std::int64_t configured_site_id = 0;
  std::int64_t retry_after_seconds = 0;  // kRateLimited
};

// Authenticates the key for the body's site, validates the body, applies the rate limit and
// stores the heartbeat (monitor online, status event on a change, recovery alert after
// offline). A refusal writes nothing; the error is a database failure or an invalid `cfg`.
// `monitor_seen`, when given, receives the key's monitor id as soon as it is known, so a
// caller can name the monitor also when a later step (or the commit) fails.
[[nodiscard]] store::GwResult<HeartbeatOutcome> process_heartbeat(store::Sql& sql, std::string_view key,
                                                                  const monitoring::HeartbeatRequest& body,
                                                                  const MonitorLifecycleConfig& cfg, UtcTime now,
                                                                  std::optional<std::int64_t>* monitor_seen = nullptr);

struct TelemetryOutcome {
  Refusal refusal = Refusal::kNone;
  std::int64_t monitor_id = 0;
  std::int64_t configured_site_id = 0;
  monitoring::TelemetryResponse response;
  bool repeated = false;  // the same reading was stored before; nothing new was written
};

// What failed in a telemetry request after authentication, to be answered by the route.
struct TelemetryFailure {
  store::GatewayError error;
  // "not_found", "database_unavailable", "alert_enqueue_failed" or empty: answer `error` as it
  // is (a Conflict for a reading that differs from the one stored under its key).
  std::string_view code = "database_unavailable";
  std::string_view message = "failed to store telemetry";
};

// Authenticates, resolves the device, stores the reading with its canonical document and
// queues the export and diagnostic alerts. A reading already stored for the same monitor,
// device and observed_at with the same values (numbers by value, the document as JSON) is
// answered with its id and writes nothing; one with other values fails with a Conflict that
// names the key and writes nothing. `monitor_seen` as for process_heartbeat.
[[nodiscard]] std::expected<TelemetryOutcome, TelemetryFailure> process_telemetry(
    store::Sql& sql, std::string_view key, const monitoring::TelemetryRequest& body, UtcTime now,
    std::optional<std::int64_t>* monitor_seen = nullptr);

// The rank of a device kind when a reading names no device (controller first).
int device_priority(std::string_view kind);
// The telemetry document kept with a reading: {"capabilities","last_error","payload"}, compact,
// object keys sorted at every level.
std::string telemetry_document(const monitoring::TelemetryRequest& body);

// One liveness pass: enabled monitors silent beyond the offline window go offline (with an
// alert, re-raised once per window), then those beyond the stale window go stale.
[[nodiscard]] store::GwResult<void> sweep_liveness(store::Sql& sql, const MonitorLifecycleConfig& cfg, UtcTime now);

}  // namespace quenvor_crm_gateway::monitors
