/*
 * Drives the monitor: probes the node and ha clients, reports to the gateway, relays deployments,
 * and records progress in a state that is shared with the health endpoint and saved to disk. One
 * coroutine does this work in sequence, so counters, delays and the telemetry buffer need no
 * locking between the tasks, but a slow request also holds up whatever is due next. Heartbeat,
 * telemetry and relay each have their own delay, set by backoff after a failure and back in the
 * normal range after a success. Telemetry that could not be sent waits in a file buffer until a
 * later send succeeds.
 */
#include "quenvor_crm_monitor/runtime_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include "quenvor_base/log.hpp"
#include "quenvor_crm_monitor/health_async.hpp"

namespace quenvor_crm_monitor::runtime {

namespace log = quenvor_base::log;
namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quenvor_crm_monitor::runtime";

// Stays at the maximum instead of wrapping to 0, which failure_backoff would answer with its
// shortest delay.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The upper bound is applied while the value is still unsigned: 2^64-1 becomes 300 for hi 300,
// where a direct cast to signed would give -1 and end up at lo. hi must not be negative, and lo
// must not exceed it.
seconds clamp_seconds(std::uint64_t value, std::int64_t lo, std::int64_t hi) {
  const auto v = static_cast<std::int64_t>(std::min<std::uint64_t>(value, static_cast<std::uint64_t>(hi)));
  return seconds(std::clamp<std::int64_t>(v, lo, hi));
}

}  // namespace

// Delay by failures in a row: 30 s for 0 or 1, then 60, 120, 240, and 300 from the fifth on. The
// early return for large counts also keeps the shift small, 3 at most.
seconds failure_backoff(std::uint32_t failures) {
  if (failures <= 1) return seconds(30);
  if (failures >= 5) return seconds(300);
  return seconds(std::min<std::int64_t>(30LL << (failures - 1), 300));
}

// The ha error wins; the node's is reported only when there is none, as a heartbeat has room for
// one.
std::optional<model::MonitorDiagnostic> LocalProbeResult::heartbeat_error() const {
  if (ha.error) return ha.error;
  return node.snapshot.last_error;
}

// Restores counters, delays and the last state from disk, then lets the configuration override
// what it decides. config_ has to be declared before buffer_ in the class, since members are
// initialised in declaration order and buffer_ reads config_.state_path.
Runtime::Runtime(config::MonitorConfig config, std::unique_ptr<clients::GatewayClient> gateway,
                 std::unique_ptr<clients::NodeClient> node, std::unique_ptr<clients::HaClient> ha, std::string version)
    : config_(std::move(config)),
      gateway_(std::move(gateway)),
      node_(std::move(node)),
      ha_(std::move(ha)),
      monitor_version_(std::move(version)),
      buffer_(buffer::buffer_path_for(config_.state_path)) {
  // A configured 10 s becomes 30 s, and 120 s becomes 60 s. The result is the regular pace of
  // telemetry and relay too, not only of heartbeats.
  base_interval_ = std::clamp(config_.heartbeat_interval, seconds(30), seconds(60));
  relay_delay_ = base_interval_;
  auto loaded = state::load_persisted_state(config_.state_path);
  if (loaded.warning) {
    log::warn(kTarget, *loaded.warning,
              {log::field("state_path", config_.state_path), log::field("error", loaded.error)});
  }
  state::PersistedRuntimeState record;
  if (loaded.record) {
    record = std::move(*loaded.record);
  } else {
    record.heartbeat_backoff_secs = static_cast<std::uint64_t>(base_interval_.count());
    record.telemetry_backoff_secs = record.heartbeat_backoff_secs;
  }
  auto& s = record.state;
  // The file may come from a run with another site, version or ha setup, so these are set again,
  // and old ha results are cleared when it is not configured.
  s.site_id = config_.site_id;
  s.monitor_version = monitor_version_;
  s.ha_configured = config_.home_assistant.has_value();
  if (!s.ha_configured) {
    s.ha_available.reset();
    s.last_ha_check_at.reset();
  }
  heartbeat_delay_ = clamp_seconds(record.heartbeat_backoff_secs, base_interval_.count(), 300);
  telemetry_delay_ = clamp_seconds(record.telemetry_backoff_secs, base_interval_.count(), 300);
  heartbeat_failures_ = record.heartbeat_failures;
  telemetry_failures_ = record.telemetry_failures;
  started_at_ = steady_clock::now();
  state_ = std::make_shared<state::SharedState>(std::move(s));
}

// Writes the shared state together with the counters and delays, so call it after changing them. A
// failed write is only logged, and the monitor goes on with the state in memory. The relay's
// counter and delay are not part of the record.
void Runtime::persist_state() {
  state::PersistedRuntimeState record;
  record.state = state_->copy();
  record.heartbeat_failures = heartbeat_failures_;
  record.telemetry_failures = telemetry_failures_;
  record.heartbeat_backoff_secs = static_cast<std::uint64_t>(heartbeat_delay_.count());
  record.telemetry_backoff_secs = static_cast<std::uint64_t>(telemetry_delay_.count());
  if (auto ok = state::write_persisted_state(config_.state_path, record); !ok) {
    log::warn(kTarget, "failed to persist monitor state",
              {log::field("state_path", config_.state_path), log::field("error", ok.error().to_string())});
  }
}

// ---- probing and publishing ----

awaitable<LocalProbeResult> Runtime::collect_probe() {
  LocalProbeResult probe;
  probe.node = co_await node_->collect_snapshot();
  probe.ha = co_await ha_->collect_summary();
  if (probe.ha.configured) probe.node.snapshot.capabilities.push_back("ha_probe_v1");
  co_return probe;
}

model::HeartbeatRequest Runtime::snapshot_heartbeat_request(const LocalProbeResult& probe) const {
  const auto uptime = std::chrono::duration_cast<seconds>(steady_clock::now() - started_at_).count();
  auto request = probe.node.snapshot.heartbeat_request(monitor_version_, config_.site_id,
                                                       static_cast<std::uint64_t>(std::max<std::int64_t>(uptime, 0)));
  request.last_error = probe.heartbeat_error();
  return request;
}

awaitable<bool> Runtime::publish_heartbeat(const LocalProbeResult& probe) {
  auto request = snapshot_heartbeat_request(probe);
  const auto attempted_at = model::now_rfc3339();
  state_->update([&](state::RuntimeState& s) {
    s.site_id = config_.site_id;
    s.monitor_version = monitor_version_;
    s.latest_snapshot_observed_at = probe.node.snapshot.observed_at;
    s.last_error = probe.heartbeat_error();
    s.node_available = probe.node.node_available;
    s.ha_configured = probe.ha.configured;
    s.ha_available = probe.ha.available;
    s.last_ha_check_at = probe.ha.probed_at;
    s.last_heartbeat_attempted_at = attempted_at;
    s.latest_heartbeat = request;
  });
  // Saved before the request goes out, so the attempt is on record even if the process ends while
  // waiting for the answer.
  persist_state();
  auto answer = co_await gateway_->send_heartbeat(request);
  if (answer) {
    heartbeat_failures_ = 0;
    // The gateway can stretch the interval up to 60 s but not shorten it: with a base of 45,
    // advice of 20 gives 45 and advice of 600 gives 60.
    const auto advice = std::max<std::uint64_t>(static_cast<std::uint64_t>(base_interval_.count()),
                                                answer->next_heartbeat_after_seconds);
    heartbeat_delay_ = clamp_seconds(advice, 30, 60);
    log::info(kTarget, "heartbeat sent successfully",
              {log::field("site_id", config_.site_id), log::field("next_delay_seconds", heartbeat_delay_.count())});
    state_->update([&](state::RuntimeState& s) {
      s.last_error = probe.heartbeat_error();
      s.last_heartbeat_sent_at = model::now_rfc3339();
    });
    persist_state();
    co_return true;
  }
  heartbeat_failures_ = saturating_increment(heartbeat_failures_);
  heartbeat_delay_ = failure_backoff(heartbeat_failures_);
  log::warn(kTarget, "heartbeat failed",
            {log::field("site_id", config_.site_id), log::field("code", "gateway_heartbeat_failed"),
             log::field("error", answer.error().to_string()), log::field("backoff_seconds", heartbeat_delay_.count())});
  state_->update([&](state::RuntimeState& s) {
    s.last_error = model::MonitorDiagnostic{"gateway_heartbeat_failed", answer.error().to_string()};
  });
  persist_state();
  co_return false;
}

// Returns whether this request was accepted and the delay to the next attempt; trouble while
// flushing older entries changes neither.
awaitable<std::pair<bool, seconds>> Runtime::publish_telemetry(const LocalProbeResult& probe) {
  auto request = probe.node.snapshot.telemetry_request(config_.site_id, std::nullopt);
  state_->update([&](state::RuntimeState& s) {
    s.latest_telemetry = request;
    s.last_telemetry_attempted_at = model::now_rfc3339();
  });
  persist_state();
  auto sent = co_await gateway_->send_telemetry(request);
  if (sent) {
    telemetry_failures_ = 0;
    telemetry_delay_ = base_interval_;
    log::info(kTarget, "telemetry sent successfully", {log::field("site_id", config_.site_id)});
    state_->update([&](state::RuntimeState& s) { s.last_telemetry_sent_at = model::now_rfc3339(); });
    persist_state();
    // A success shows that the gateway is taking telemetry, so the backlog is tried now. Buffered
    // entries therefore arrive after this newer reading.
    co_await flush_buffered_telemetry();
    co_return std::pair{true, base_interval_};
  }
  telemetry_failures_ = saturating_increment(telemetry_failures_);
  telemetry_delay_ = failure_backoff(telemetry_failures_);
  log::warn(kTarget, "telemetry failed",
            {log::field("site_id", config_.site_id), log::field("code", "gateway_telemetry_failed"),
             log::field("error", sent.error().to_string()), log::field("backoff_seconds", telemetry_delay_.count())});
  // request is moved into the buffer here and must not be read afterwards; the shared state got
  // its own copy above.
  if (auto pushed = buffer_.push(std::move(request)); pushed) {
    log::info(kTarget, "telemetry buffered for later retry", {log::field("site_id", config_.site_id)});
  } else {
    log::warn(kTarget, "failed to buffer telemetry",
              {log::field("site_id", config_.site_id), log::field("error", pushed.error().to_string())});
  }
  state_->update([&](state::RuntimeState& s) {
    s.last_error = model::MonitorDiagnostic{"gateway_telemetry_failed", sent.error().to_string()};
  });
  persist_state();
  co_return std::pair{false, telemetry_delay_};
}

// Sends entries in the order loaded and stops at the first failure, leaving that one and the later
// ones for another flush. The list is read once, so nothing may be pushed to the buffer meanwhile:
// a rewrite from this list would lose it. publish_telemetry keeps to this by awaiting the flush.
awaitable<void> Runtime::flush_buffered_telemetry() {
  auto entries = buffer_.load_all();
  if (!entries) {
    log::warn(kTarget, "failed to load buffered telemetry",
              {log::field("site_id", config_.site_id), log::field("error", entries.error().to_string())});
    co_return;
  }
  if (entries->empty()) co_return;
  log::info(kTarget, "flushing buffered telemetry",
            {log::field("site_id", config_.site_id), log::field("count", entries->size())});
  // Entries stay in the file until the gateway took them; the file is rewritten without the
  // accepted ones now and then and at the end, so a crash only resends the last few.
  std::size_t sent = 0;
  std::size_t checkpointed = 0;
  auto last_checkpoint = steady_clock::now();
  auto checkpoint = [&]() -> bool {
    last_checkpoint = steady_clock::now();
    if (sent == checkpointed) return true;
    std::vector<buffer::BufferedTelemetry> rest(entries->begin() + static_cast<std::ptrdiff_t>(sent), entries->end());
    if (auto ok = buffer_.write_all(rest); !ok) {
      log::warn(kTarget, "failed to remove sent telemetry from the buffer",
                {log::field("site_id", config_.site_id), log::field("error", ok.error().to_string())});
      return false;
    }
    checkpointed = sent;
    return true;
  };
  while (sent < entries->size()) {
    const auto& entry = (*entries)[sent];
    auto ok = co_await gateway_->send_telemetry(entry.request);
    if (!ok) {
      log::warn(kTarget, "failed to send buffered telemetry, stopping flush",
                {log::field("site_id", config_.site_id), log::field("buffered_at", entry.timestamp),
                 log::field("error", ok.error().to_string())});
      // Breaks rather than returns, so the checkpoint below still removes the entries accepted
      // before this one.
      break;
    }
    log::info(kTarget, "buffered telemetry sent successfully",
              {log::field("site_id", config_.site_id), log::field("buffered_at", entry.timestamp)});
    ++sent;
    // A failed rewrite ends the flush: going on would add to the accepted entries that stay in the
    // file and get sent again.
    if (steady_clock::now() - last_checkpoint >= kFlushCheckpointEvery && !checkpoint()) co_return;
  }
  (void)checkpoint();
}

// ---- deployment relay ----

awaitable<quenvor_base::Result<void>> Runtime::report_pending_deployment_events() {
  // The order matters for each event: the gateway must confirm it, with the same id, before the
  // node is told. An error in between leaves the event unacknowledged at the node and ends the
  // pass, so the events after it are not reported either.
  auto events = co_await node_->pending_deployment_events();
  if (!events) co_return std::unexpected(events.error());
  for (const auto& event : *events) {
    auto ack = co_await gateway_->report_deployment_event(event.intent_id, event.report);
    if (!ack) co_return std::unexpected(ack.error());
    if (ack->event_id != event.report.event_id) {
      co_return quenvor_base::fail("gateway acknowledged a different deployment event");
    }
    auto acked = co_await node_->ack_deployment_event(ack->event_id);
    if (!acked) co_return std::unexpected(acked.error());
  }
  co_return quenvor_base::Result<void>{};
}

awaitable<quenvor_base::Result<void>> Runtime::relay_managed_deployments_inner() {
  // (g++ 12 mishandles co_await inside if-initialisers and co_return operands: plain statements.)
  auto before = co_await report_pending_deployment_events();
  if (!before) co_return before;
  auto bundle = co_await gateway_->claim_deployment();
  if (!bundle) co_return std::unexpected(bundle.error());
  // The outer result tells whether the claim worked, the inner one whether there is a bundle;
  // having none is a normal outcome.
  if (*bundle) {
    const std::string intent_id = (*bundle)->signed_intent.payload.intent_id;
    auto answer = co_await node_->submit_deployment(**bundle);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->intent_id != intent_id) {
      co_return quenvor_base::fail("node returned a mismatched managed deployment intent_id");
    }
  }
  // A second pass, so that events the node already has for the new deployment go out now instead
  // of a relay interval later.
  auto after = co_await report_pending_deployment_events();
  co_return after;
}

awaitable<bool> Runtime::relay_managed_deployments() {
  auto r = co_await relay_managed_deployments_inner();
  if (r) {
    relay_failures_ = 0;
    relay_delay_ = base_interval_;
    co_return true;
  }
  relay_failures_ = saturating_increment(relay_failures_);
  relay_delay_ = failure_backoff(relay_failures_);
  log::warn(kTarget, "managed deployment relay failed; local control remains unchanged",
            {log::field("site_id", config_.site_id), log::field("error", r.error().to_string()),
             log::field("retry_after_seconds", relay_delay_.count())});
  co_return false;
}

// ---- the loop ----

awaitable<RunOnceFlags> Runtime::run_once() {
  // Each stage runs whatever the one before returned, except that telemetry is skipped when the
  // node is unavailable. The flags let the caller judge the cycle as a whole.
  RunOnceFlags f;
  auto probe = co_await collect_probe();
  f.heartbeat_accepted = co_await publish_heartbeat(probe);
  f.node_available = probe.node.node_available;
  if (f.node_available) {
    f.telemetry_attempted = true;
    auto sent = co_await publish_telemetry(probe);
    f.telemetry_accepted = sent.first;
  } else {
    log::warn(kTarget, "telemetry skipped: node is not available",
              {log::field("site_id", config_.site_id), log::field("code", "quenvor_node_unavailable")});
  }
  f.relay_succeeded = co_await relay_managed_deployments();
  log::info(kTarget, "run-once monitor cycle finished",
            {log::field("node_available", f.node_available), log::field("telemetry_attempted", f.telemetry_attempted)});
  co_return f;
}

// Starts the health endpoint if configured, then runs one cycle or loops without end; the loop has
// no return, so a normal result comes from run-once mode only.
awaitable<quenvor_base::Result<void>> Runtime::run() {
  auto executor = co_await asio::this_coro::executor;
  if (config_.health_listen_addr) {
    // One strand for the listener and its connections: they share a connection count.
    asio::co_spawn(asio::make_strand(executor), health::run_health_listener(*config_.health_listen_addr, state_),
                   asio::detached);
    log::info(kTarget, "monitor health endpoint enabled", {log::field("listen_addr", *config_.health_listen_addr)});
  }
  if (config_.run_once) {
    auto flags = co_await run_once();
    if (flags.succeeded()) {
      log::info(kTarget, "run-once monitor cycle completed successfully.");
      co_return quenvor_base::Result<void>{};
    }
    log::error(kTarget, "run-once monitor cycle failed.");
    co_return quenvor_base::fail("run-once monitor cycle failed");
  }
  asio::steady_timer timer(executor);
  const auto start = steady_clock::now();
  // All three are due at once, so the first pass does everything without waiting.
  auto heartbeat_at = start, telemetry_at = start, relay_at = start;
  for (;;) {
    const auto now = steady_clock::now();
    const auto earliest = std::min({heartbeat_at, telemetry_at, relay_at});
    if (earliest > now) {
      timer.expires_at(earliest);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    // Fixed from one reading of the clock, so a heartbeat and telemetry due together share one
    // probe. When only the relay is due, probe stays empty and must not be dereferenced.
    const bool heartbeat_due = heartbeat_at <= now;
    const bool telemetry_due = telemetry_at <= now;
    const bool relay_due = relay_at <= now;
    std::optional<LocalProbeResult> probe;
    if (heartbeat_due || telemetry_due) probe = co_await collect_probe();
    if (heartbeat_due) {
      (void)co_await publish_heartbeat(*probe);
      // Counted from the end of the request: one that took 5 s, with a delay of 60 s, is due again
      // 65 s after it began.
      heartbeat_at = steady_clock::now() + heartbeat_delay_;
    }
    if (telemetry_due) {
      if (probe->node.node_available) {
        auto [ok, delay] = co_await publish_telemetry(*probe);
        (void)ok;
        telemetry_at = steady_clock::now() + delay;
      } else {
        log::warn(kTarget, "skipping telemetry because node is unavailable", {log::field("site_id", config_.site_id)});
        // An absent node is not a sending failure: the counter and backoff stay as they are, and
        // the next try comes after the base interval.
        telemetry_at = steady_clock::now() + base_interval_;
      }
    }
    if (relay_due) {
      (void)co_await relay_managed_deployments();
      relay_at = steady_clock::now() + relay_delay_;
    }
  }
}

}  // namespace quenvor_crm_monitor::runtime
