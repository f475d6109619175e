/*
 * Authenticates monitors by the digest of their key, stores their heartbeats and telemetry, and
 * derives status changes and alerts. A heartbeat sets a monitor online and stamps its last time
 * seen; sweep_liveness reads that stamp and moves silent monitors to stale or offline, skipping
 * disabled ones. Alerts from all three paths end in queue_site_alert, which drops repeats within a
 * time window. Refusals such as a wrong site come back inside the outcome, while failed writes
 * come back as errors. No transaction is opened here, so the caller has to wrap each processing
 * call in one to keep its rows together.
 */
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"

namespace quenvor_crm_gateway::monitors {

namespace json = quenvor_base::json;
namespace qtime = quenvor_base::time;
using store::args;
using store::GatewayError;
using store::GwResult;
using store::Sql;

namespace {

constexpr std::string_view kKeyPrefix = "qvmon_live__";  // 12 characters
static_assert(kKeyPrefix.size() == 12);

GatewayError db(quenvor_base::db::DbError e) { return GatewayError::database(std::move(e)); }

// Builds an SQLite date modifier: 300 gives "-300 seconds", which datetime() applies to a time to
// find the start of a window.
std::string window_modifier(std::int64_t seconds) { return "-" + std::to_string(seconds) + " seconds"; }

bool blank(std::string_view s) { return quenvor_base::text::trim_ascii_space(s).empty(); }

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string bounded(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // Steps back while the first dropped byte is a continuation byte (10xxxxxx). For "aé", bytes 61
  // C3 A9, and a max of 2, s[2] is A9, so n falls to 1 and the result is "a". Reading s[n] is in
  // range because s is longer than max.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string_view severity_of(std::string_view type) {
  if (type == "monitor_error" || type == "export_power_violation") return "critical";
  if (type == "monitor_recovered") return "info";
  return "warning";
}

// The callers pass values of float range, whose largest has 39 digits, so 64 bytes are enough. A
// value such as -0.4 prints as "-0", which is turned into "0".
std::string zero_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  std::string s = buf;
  if (s == "-0") s = "0";
  return s;
}

// Rounds through single precision, so 0.1 becomes 0.10000000149011612. A resent reading goes
// through the same rounding and so still equals its stored columns.
std::optional<double> widened(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<double>(static_cast<float>(*v));
}

// Refusal of the key's monitor for `site_id`, checked in the order site, then enabled.
Refusal monitor_refusal(const std::optional<KeyedMonitor>& m, std::int64_t site_id) {
  if (!m) return Refusal::kInvalidCredentials;
  if (m->site_id != site_id) return Refusal::kSiteMismatch;
  if (!m->enabled) return Refusal::kDisabled;
  return Refusal::kNone;
}

}  // namespace

std::string generate_monitor_api_key() {
  return std::string(kKeyPrefix) + quenvor_base::base64::encode_url(quenvor_base::random::random_bytes(32));
}

// The digest is unsalted and deterministic, which lets a key be found by an equality test on
// api_key_hash. That suits keys made of 32 random bytes, not text that people choose. Another
// algorithm here would make the stored digests of monitors and claims stop matching.
std::string monitor_token_hash(std::string_view key) { return quenvor_base::digest::sha256_hex(key); }

// Returns a disabled monitor too, with its flag, so callers must test enabled themselves. A
// database failure looks the same as an unknown key.
std::optional<KeyedMonitor> authenticate_monitor_token(Sql& sql, std::string_view key) {
  auto row =
      sql.query_row("SELECT id, site_id, enabled FROM monitors WHERE api_key_hash = ?1", args(monitor_token_hash(key)));
  if (!row || !*row) return std::nullopt;
  auto id = (*row)->try_integer(0);
  auto site = (*row)->try_integer(1);
  if (!id || !site) return std::nullopt;
  return KeyedMonitor{*id, *site, (*row)->try_integer(2).value_or(0) != 0};
}

monitoring::MonitorDiagnostic bounded_diagnostic(const monitoring::MonitorDiagnostic& d) {
  monitoring::MonitorDiagnostic out{bounded(d.code, kDiagnosticCodeMax), bounded(d.message, kDiagnosticMessageMax)};
  // The code becomes the title of a monitor_error alert, so control characters such as line breaks
  // turn into spaces; the message keeps its own. Replacing byte for byte leaves the length within
  // the limit.
  for (char& c : out.code) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// The environment is read on each call. "+45" gives 45, while "45s", "-5" and numbers too large
// for 64 bits fall back to 30.
std::uint64_t heartbeat_interval_advice() {
  const char* v = std::getenv("HEARTBEAT_INTERVAL_SECS");
  if (v == nullptr) return 30;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 30;
  // Advice below the minimum spacing would make a monitor that follows it run into kRateLimited.
  return std::max<std::uint64_t>(n, kHeartbeatMinSpacingSeconds);
}

monitoring::HeartbeatResponse heartbeat_response(std::string_view status) {
  return {std::string(status), qtime::format_db_utc_millis(qtime::now_utc()), heartbeat_interval_advice()};
}

namespace {

// `queue_alert` once the monitor's site is known.
GwResult<void> queue_site_alert(Sql& sql, std::int64_t site_id, std::string_view alert_type, std::string_view title,
                                std::string_view message, std::int64_t monitor_id, std::int64_t dedupe_seconds,
                                UtcTime now) {
  const std::string created = qtime::format_db_utc_millis(now);
  // The key joins type and monitor, as in "monitor_offline:monitor:7", so an alert does not hold
  // back one of another monitor or type.
  const std::string key = std::string(alert_type) + ":monitor:" + std::to_string(monitor_id);
  // The window's edge counts as inside. With a window of 300 seconds and now at 12:05:00, an alert
  // from 12:00:00 suppresses the new one and an alert from 11:59:59 does not. The earlier alert's
  // status is not considered, so one already handled suppresses as well.
  auto seen = sql.query_row(
      "SELECT 1 FROM alerts WHERE monitor_id = ?1 AND alert_type = ?2 AND dedupe_key = ?3 "
      "AND datetime(created_at) >= datetime(?4, ?5) LIMIT 1",
      args(monitor_id, alert_type, key, created, window_modifier(dedupe_seconds)));
  if (!seen) return std::unexpected(db(std::move(seen.error())));
  // A suppressed repeat is a success, so callers cannot tell from the result whether a row was
  // added.
  if (*seen) return {};
  auto r = sql.execute(
      "INSERT INTO alerts (monitor_id, site_id, alert_type, severity, dedupe_key, title, message, status, retry_count, "
      "mattermost_status, mattermost_retry_count, email_status, email_retry_count, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', 0, 'pending', 0, 'pending', 0, ?8, ?8)",
      args(monitor_id, site_id, alert_type, severity_of(alert_type), key, title, message, created));
  if (!r) return std::unexpected(db(std::move(r.error())));
  return {};
}

}  // namespace

GwResult<void> queue_alert(Sql& sql, std::string_view alert_type, std::string_view title, std::string_view message,
                           std::int64_t monitor_id, std::int64_t dedupe_seconds, UtcTime now) {
  auto site = sql.query_row("SELECT site_id FROM monitors WHERE id = ?1", args(monitor_id));
  if (!site) return std::unexpected(db(std::move(site.error())));
  if (!*site || !(*site)->try_integer(0)) return std::unexpected(GatewayError::not_found());
  return queue_site_alert(sql, *(*site)->try_integer(0), alert_type, title, message, monitor_id, dedupe_seconds, now);
}

namespace {

// The monitor of a key lookup whose first columns are id, site_id and enabled; none when no row
// matched or the lookup failed (an unknown key either way).
std::optional<KeyedMonitor> keyed_monitor(const store::DbResult<std::optional<store::Row>>& row) {
  if (!row || !*row) return std::nullopt;
  auto id = (*row)->try_integer(0);
  auto site = (*row)->try_integer(1);
  if (!id || !site) return std::nullopt;
  return KeyedMonitor{*id, *site, (*row)->try_integer(2).value_or(0) != 0};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Heartbeats.

namespace {

// Optional fields may be left out but not sent blank, and an empty capability list passes because
// none_of holds for an empty range.
bool heartbeat_valid(const monitoring::HeartbeatRequest& b) {
  if (b.site_id < 1 || blank(b.monitor_version)) return false;
  if (b.quenvor_version && blank(*b.quenvor_version)) return false;
  if (b.last_error && (blank(b.last_error->code) || blank(b.last_error->message))) return false;
  return std::none_of(b.capabilities.begin(), b.capabilities.end(), [](const std::string& c) { return blank(c); });
}

// Both statements take the same seven bindings, so one can stand in for the other without touching
// the arguments. last_insert_rowid() has to mean the heartbeat just stored, so no other insert may
// run on the connection in between. A heartbeat without an error binds NULL and thereby clears the
// previous error.
#define HEARTBEAT_UPDATE                                                                                   \
  "UPDATE monitors SET last_seen_at = ?2, last_heartbeat_id = last_insert_rowid(), monitor_version = ?3, " \
  "quenvor_version = ?4, capabilities_json = ?5, last_error_code = ?6, last_error_message = ?7, "          \
  "consecutive_failures = 0, updated_at = ?2"
constexpr std::string_view kHeartbeatStaysOnline = HEARTBEAT_UPDATE " WHERE id = ?1";
constexpr std::string_view kHeartbeatComesOnline = HEARTBEAT_UPDATE ", status = 'online' WHERE id = ?1";
#undef HEARTBEAT_UPDATE

}  // namespace

GwResult<HeartbeatOutcome> process_heartbeat(Sql& sql, std::string_view key, const monitoring::HeartbeatRequest& body,
                                             const MonitorLifecycleConfig& cfg, UtcTime now,
                                             std::optional<std::int64_t>* monitor_seen) {
  // monitor_seen is filled as soon as the key is known, so a caller still learns the monitor when
  // a later step returns an error and the outcome is lost. The checks run in the order
  // credentials, body, rate limit, configuration, and nothing is written until they have passed.
  HeartbeatOutcome out;
  // One read gives the key's monitor, its status and the time of its latest heartbeat (the
  // rate limit), all inside the transaction that stores the heartbeat, so concurrent
  // heartbeats of one monitor cannot both pass the limit.
  auto row = sql.query_row(
      "SELECT id, site_id, enabled, status, (SELECT received_at FROM monitor_heartbeats WHERE monitor_id = monitors.id "
      "ORDER BY received_at DESC, id DESC LIMIT 1) FROM monitors WHERE api_key_hash = ?1",
      args(monitor_token_hash(key)));
  const std::optional<KeyedMonitor> monitor = keyed_monitor(row);
  if (monitor) {
    out.monitor_id = monitor->id;
    out.configured_site_id = monitor->site_id;
    if (monitor_seen != nullptr) *monitor_seen = monitor->id;
  }
  out.refusal = monitor_refusal(monitor, body.site_id);
  if (out.refusal != Refusal::kNone) return out;
  if (!heartbeat_valid(body)) {
    out.refusal = Refusal::kInvalidBody;
    return out;
  }
  const std::optional<std::string> previous = (*row)->try_text(3);
  if (auto text = (*row)->try_text(4)) {
    if (auto at = qtime::parse_rfc3339(*text)) {
      const auto age_ms = qtime::unix_millis(now) - qtime::unix_millis(*at);
      const auto spacing_ms = kHeartbeatMinSpacingSeconds * 1000;
      if (age_ms < spacing_ms) {
        out.refusal = Refusal::kRateLimited;
        // Rounds the wait up to whole seconds. If the spacing were 10 seconds and the last
        // heartbeat 7200 ms old, 2800 ms would remain and (2800 + 999) / 1000 gives 3. A stored
        // time ahead of `now` gives a negative age, which counts as 0, so the wait does not exceed
        // the spacing.
        out.retry_after_seconds =
            std::max<std::int64_t>(1, (spacing_ms - std::max<std::int64_t>(age_ms, 0) + 999) / 1000);
        return out;
      }
    }
  }
  if (!cfg.valid()) return std::unexpected(GatewayError::invalid_request("invalid monitor lifecycle configuration"));

  const std::string received = qtime::format_db_utc_millis(now);
  std::string caps;
  {
    json::Writer w(caps);
    w.begin_array();
    for (const auto& c : body.capabilities) w.string(c);
    w.end_array();
  }
  std::optional<monitoring::MonitorDiagnostic> diag;
  if (body.last_error) diag = bounded_diagnostic(*body.last_error);
  const std::optional<std::string> code = diag ? std::optional(diag->code) : std::nullopt;
  const std::optional<std::string> message = diag ? std::optional(diag->message) : std::nullopt;
  // The count arrives unsigned and is stored signed; values above the signed maximum are held at
  // that maximum, where a plain cast would turn them negative.
  const auto uptime = static_cast<std::int64_t>(std::min<std::uint64_t>(
      body.uptime_seconds, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

  // Nothing of the stored heartbeat is read back: the monitor's row takes its id on the server
  // (the insert just before, on this connection), so on the remote backend both writes travel
  // with the next read or the commit instead of costing a round trip of their own.
  auto inserted = sql.execute(
      "INSERT INTO monitor_heartbeats (monitor_id, site_id, received_at, monitor_version, quenvor_version, "
      "uptime_seconds, capabilities_json, error_code, error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      args(monitor->id, body.site_id, received, body.monitor_version, body.quenvor_version, uptime, caps, code,
           message));
  if (!inserted) return std::unexpected(db(inserted.error()));

  // The status is written only when it changes, so that a monitor staying online leaves the
  // indexes on it (its site's liveness, the status filter) untouched: of the row's indexes only
  // the last time seen's moves with every heartbeat.
  const bool comes_online = previous != std::optional<std::string>("online");
  auto updated =
      sql.execute(comes_online ? kHeartbeatComesOnline : kHeartbeatStaysOnline,
                  args(monitor->id, received, body.monitor_version, body.quenvor_version, caps, code, message));
  if (!updated) return std::unexpected(db(std::move(updated.error())));

  // Has to follow the update, since a row inserted before it would change what last_insert_rowid()
  // returns. A missing previous status also counts as coming online.
  if (comes_online) {
    auto ev = store::write_status_event(sql, monitor->id, body.site_id, previous, "online", "heartbeat received");
    if (!ev) return std::unexpected(db(std::move(ev.error())));
  }
  // Only a return from offline raises the alert; coming back from stale or unknown leaves a status
  // event alone.
  if (previous == std::optional<std::string>("offline")) {
    auto q = queue_alert(sql, "monitor_recovered", "Monitor recovered",
                         "Monitor heartbeat received after offline period", monitor->id, cfg.alert_dedupe_seconds, now);
    if (!q) return std::unexpected(std::move(q.error()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Liveness.

GwResult<void> sweep_liveness(Sql& sql, const MonitorLifecycleConfig& cfg, UtcTime now) {
  if (!cfg.valid()) return std::unexpected(GatewayError::invalid_request("invalid monitor lifecycle configuration"));
  const std::string now_text = qtime::format_db_utc_millis(now);
  // The two passes below split monitors by last time seen: beyond the offline threshold, then
  // between stale and offline. With thresholds of 90 and 300 seconds, 301 seconds of silence means
  // offline, exactly 300 still means stale and exactly 90 means neither, since both limits are
  // tested with a strict comparison.
  const std::string stale_mod = window_modifier(cfg.stale_after_seconds);
  const std::string offline_mod = window_modifier(cfg.offline_after_seconds);
  constexpr std::string_view kReason = "no heartbeat for more than configured threshold";
  struct Candidate {
    std::int64_t id, site_id;
    std::optional<std::string> status;
  };
  auto collect = [&](std::string_view q, const store::Args& a) -> GwResult<std::vector<Candidate>> {
    auto rows = sql.query(q, a);
    if (!rows) return std::unexpected(db(std::move(rows.error())));
    std::vector<Candidate> out;
    for (const auto& r : *rows) {
      auto id = r.try_integer(0);
      auto site = r.try_integer(1);
      if (id && site) out.push_back({*id, *site, r.try_text(2)});
    }
    return out;
  };

  // Takes monitors that are already offline too, because the alert below is queued for them again.
  // Monitors that were never seen or are disabled stay out.
  auto offline = collect(
      "SELECT id, site_id, status FROM monitors WHERE enabled = 1 AND last_seen_at IS NOT NULL "
      "AND datetime(last_seen_at) < datetime(?1, ?2)",
      args(now_text, offline_mod));
  if (!offline) return std::unexpected(std::move(offline.error()));
  for (const auto& c : *offline) {
    if (c.status != std::optional<std::string>("offline")) {
      // The WHERE clause tests enabled and status again, so a monitor disabled since the query
      // keeps its status. The failure count grows with each move to offline, not with each sweep,
      // and a heartbeat sets it back to 0.
      auto u = sql.execute(
          "UPDATE monitors SET status = 'offline', consecutive_failures = IFNULL(consecutive_failures, 0) + 1, "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1 AND enabled = 1 AND status <> 'offline'",
          args(c.id));
      if (!u) return std::unexpected(db(std::move(u.error())));
      auto ev = store::write_status_event(sql, c.id, c.site_id, c.status, "offline", kReason);
      if (!ev) return std::unexpected(db(std::move(ev.error())));
    }
    // Stands outside the status test, so an outage that outlasts the dedupe window is announced
    // again; repeats inside the window are dropped.
    auto q = queue_alert(sql, "monitor_offline", "Monitor went offline", "Monitor went offline", c.id,
                         cfg.alert_dedupe_seconds, now);
    if (!q) return std::unexpected(std::move(q.error()));
  }

  // An offline monitor is not moved back to stale, for example after the thresholds are raised; a
  // heartbeat has to bring it back. Going stale writes an event but queues no alert and leaves the
  // failure count as it was.
  auto stale = collect(
      "SELECT id, site_id, status FROM monitors WHERE enabled = 1 AND last_seen_at IS NOT NULL "
      "AND datetime(last_seen_at) < datetime(?1, ?2) AND datetime(last_seen_at) >= datetime(?1, ?3) "
      "AND status NOT IN ('stale', 'offline')",
      args(now_text, stale_mod, offline_mod));
  if (!stale) return std::unexpected(std::move(stale.error()));
  for (const auto& c : *stale) {
    auto u = sql.execute(
        "UPDATE monitors SET status = 'stale', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
        "WHERE id = ?1 AND enabled = 1 AND status NOT IN ('stale', 'offline')",
        args(c.id));
    if (!u) return std::unexpected(db(std::move(u.error())));
    auto ev = store::write_status_event(sql, c.id, c.site_id, c.status, "stale", kReason);
    if (!ev) return std::unexpected(db(std::move(ev.error())));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Telemetry.

int device_priority(std::string_view kind) {
  // The position in the list is the rank, and a lower one is preferred: "controller" gives 0,
  // "sensor" 6 and unlisted kinds 7. Reordering the list changes which device resolve_device
  // picks, and the loop bound has to follow its length.
  static constexpr std::string_view kOrder[] = {"controller", "raspberry_pi", "gateway", "inverter",
                                                "battery",    "meter",        "sensor"};
  for (int i = 0; i < 7; ++i) {
    if (kOrder[i] == kind) return i;
  }
  return 7;
}

// Bundles what the reading has no columns for: the capabilities, the bounded error and the raw
// payload. An absent error or payload is written as null, so the document keeps its three members.
std::string telemetry_document(const monitoring::TelemetryRequest& body) {
  json::Array caps;
  for (const auto& c : body.capabilities) caps.emplace_back(c);
  json::Value last_error;
  if (body.last_error) {
    const auto d = bounded_diagnostic(*body.last_error);
    last_error = json::Object{{"code", json::Value(d.code)}, {"message", json::Value(d.message)}};
  }
  json::Object doc{{"capabilities", json::Value(std::move(caps))},
                   {"last_error", std::move(last_error)},
                   {"payload", body.raw_json ? *body.raw_json : json::Value()}};
  return json::to_canonical_string(json::Value(std::move(doc)));
}

namespace {

std::expected<std::optional<std::int64_t>, TelemetryFailure> resolve_device(Sql& sql, std::int64_t site_id,
                                                                            std::optional<std::int64_t> requested) {
  constexpr std::string_view kCode = "not_found", kMessage = "device not found";
  if (requested) {
    auto row = sql.query_row("SELECT id FROM devices WHERE id = ?1 AND site_id = ?2", args(*requested, site_id));
    if (!row) return std::unexpected(TelemetryFailure{db(std::move(row.error())), kCode, kMessage});
    if (!*row) return std::unexpected(TelemetryFailure{GatewayError::not_found(), kCode, kMessage});
    return requested;
  }
  auto rows = sql.query("SELECT id, device_type FROM devices WHERE site_id = ?1 ORDER BY id", args(site_id));
  if (!rows) return std::unexpected(TelemetryFailure{db(std::move(rows.error())), kCode, kMessage});
  std::optional<std::int64_t> best;
  // Starts one above the worst rank of 7, so a device of an unlisted kind can still be chosen.
  // Rows come in id order and the test is strict, so the lowest id wins a tie: with 3 as a sensor
  // and 5 and 9 as inverters, 5 is picked. A site without devices gives no device, which is not an
  // error.
  int best_rank = 8;
  for (const auto& r : *rows) {
    auto id = r.try_integer(0);
    auto kind = r.try_text(1);
    if (!id || !kind) continue;
    const int rank = device_priority(*kind);
    if (rank < best_rank) {
      best_rank = rank;
      best = *id;
    }
  }
  return best;
}

// The columns a reading stores, in the order of its insert's bindings.
constexpr std::string_view kReadingColumns =
    "site_id, device_id, monitor_id, observed_at, battery_soc_percent, inverter_mode, export_limit_w, grid_power_w, "
    "export_control_state, export_control_margin_w, pv_power_w, house_load_w, raw_json";

// JSON values that mean the same: numbers by value (1000, 1000.0 and 1e3 alike), objects by
// their members whatever the order, everything else exactly.
bool same_json(const json::Value& a, const json::Value& b) {
  using K = json::Value::Kind;
  // Two integers skip this branch and are compared exactly at the end; as doubles,
  // 9007199254740992 and 9007199254740993 would count as equal.
  const bool a_float = a.kind() == K::Float, b_float = b.kind() == K::Float;
  if (a.is_number() && b.is_number() && (a_float || b_float)) return a.as_number() == b.as_number();
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_json);
  }
  if (a.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& m, const auto& n) {
             return m.first == n.first && same_json(m.second, n.second);
           });
  }
  return a == b;
}

// The earlier readings under a reading's key (monitor ?3, device ?2, time ?4; the arguments are
// the first twelve of the insert's), each with its document and whether its other columns hold
// what this one would store. They are compared on the server: `IS` matches NULL with NULL,
// numbers by value (an integer with the same real), texts byte for byte, and an infinite value
// with the same infinity, which a remote server's answer cannot carry back (its JSON writes a
// real that is not finite as null).
constexpr std::string_view kEarlierReadings =
    "SELECT id, raw_json, (site_id IS ?1 AND battery_soc_percent IS ?5 AND inverter_mode IS ?6 "
    "AND export_limit_w IS ?7 AND grid_power_w IS ?8 AND export_control_state IS ?9 "
    "AND export_control_margin_w IS ?10 AND pv_power_w IS ?11 AND house_load_w IS ?12) "
    "FROM telemetry_readings WHERE monitor_id = ?3 AND device_id IS ?2 AND observed_at = ?4 ORDER BY id";

// An earlier reading (a row of kEarlierReadings) is the one `document` would store: its columns
// hold the same values, and its document is the same JSON, so one kept in another layout still
// matches.
bool same_reading(const store::Row& stored, const store::Value& document) {
  // Column 2 is the server's verdict on the other columns; a mismatch there settles the matter
  // before any JSON is parsed.
  if (stored.try_integer(2) != 1) return false;
  const auto* old_text = std::get_if<std::string>(&stored.at(1));
  const auto* new_text = std::get_if<std::string>(&document);
  if (old_text == nullptr || new_text == nullptr) return stored.at(1) == document;
  auto old_doc = json::parse(*old_text);
  auto new_doc = json::parse(*new_text);
  if (!old_doc || !new_doc) return *old_text == *new_text;
  return same_json(*old_doc, *new_doc);
}

}  // namespace

std::expected<TelemetryOutcome, TelemetryFailure> process_telemetry(Sql& sql, std::string_view key,
                                                                    const monitoring::TelemetryRequest& body,
                                                                    UtcTime now,
                                                                    std::optional<std::int64_t>* monitor_seen) {
  // The order is refusal, device, repeat check, insert, alerts. A refused or repeated reading ends
  // before the insert and queues no alert.
  TelemetryOutcome out;
  // The key's monitor and its site's export maximum in one read; a failing lookup counts as
  // an unknown key.
  auto row = sql.query_row(
      "SELECT monitors.id, monitors.site_id, monitors.enabled, sites.id, COALESCE(sites.max_export_limit_w, 0) "
      "FROM monitors LEFT JOIN sites ON sites.id = monitors.site_id WHERE monitors.api_key_hash = ?1",
      args(monitor_token_hash(key)));
  const std::optional<KeyedMonitor> monitor = keyed_monitor(row);
  if (monitor) {
    out.monitor_id = monitor->id;
    out.configured_site_id = monitor->site_id;
    if (monitor_seen != nullptr) *monitor_seen = monitor->id;
  }
  out.refusal = monitor_refusal(monitor, body.site_id);
  if (out.refusal != Refusal::kNone) return out;
  // The monitor's site is the request's here.
  if (!(*row)->try_integer(3)) return std::unexpected(TelemetryFailure{GatewayError::not_found(), {}, {}});
  // A site without a maximum counts as 0 W, so any positive export then exceeds it. Single
  // precision matches the readings: 0.1 rounded to float is greater than 0.1 as a double, so a
  // value equal to its limit could otherwise look too high.
  const float limit = static_cast<float>((*row)->try_real(4).value_or(0.0));

  auto device = resolve_device(sql, body.site_id, body.device_id);
  if (!device) return std::unexpected(std::move(device.error()));
  out.response = {"ok", 0, body.site_id, *device, body.observed_at};

  const std::optional<double> export_limit = widened(body.export_limit_w);
  const std::optional<double> grid = widened(body.grid_power_w);
  // The order is that of kReadingColumns, and the document has to stay last: the repeat check
  // passes everything except the last argument and compares the document through back().
  const store::Args row_values =
      args(body.site_id, *device, monitor->id, body.observed_at, widened(body.battery_soc_percent), body.inverter_mode,
           export_limit, grid, body.export_control_state, widened(body.export_control_margin_w),
           widened(body.pv_power_w), widened(body.house_load_w), telemetry_document(body));

  // An agent resends its backlog after an outage: the same monitor, device and time with the
  // same values is the same reading, answered as stored without a second row or second
  // alerts. Other values under that key are refused, never dropped in silence.
  auto seen = sql.query(kEarlierReadings, store::Args(row_values.begin(), row_values.end() - 1));
  if (!seen)
    return std::unexpected(
        TelemetryFailure{db(std::move(seen.error())), "database_unavailable", "failed to store telemetry"});
  if (!seen->empty()) {
    for (const store::Row& stored : *seen) {
      // One match among the rows under this key is enough, and the answer carries that row's id.
      if (same_reading(stored, row_values.back())) {
        out.response.telemetry_id = stored.try_integer(0).value_or(0);
        out.repeated = true;
        return out;
      }
    }
    std::string message =
        "a reading with other values is already stored for monitor_id " + std::to_string(monitor->id) + ", device_id " +
        (*device ? std::to_string(**device) : std::string("null")) + " and observed_at " + body.observed_at;
    return std::unexpected(TelemetryFailure{GatewayError::conflict(std::move(message)), {}, {}});
  }

  auto inserted =
      sql.query_row("INSERT INTO telemetry_readings (" + std::string(kReadingColumns) +
                        ")\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) RETURNING id",
                    row_values);
  if (!inserted) {
    return std::unexpected(
        TelemetryFailure{db(std::move(inserted.error())), "database_unavailable", "failed to store telemetry"});
  }
  out.response.telemetry_id = *inserted ? (*inserted)->try_integer(0).value_or(0) : 0;

  const MonitorLifecycleConfig cfg = kLifecycle;
  // Queues with the request's site, which the refusal check has matched to the monitor's, and so
  // saves queue_alert's lookup. A failure here comes after the reading's insert, so the caller's
  // transaction decides whether that row stays.
  auto alert = [&](std::string_view type, const std::string& title, const std::string& message,
                   std::string_view failure) -> std::expected<void, TelemetryFailure> {
    auto q = queue_site_alert(sql, body.site_id, type, title, message, monitor->id, cfg.alert_dedupe_seconds, now);
    if (!q) return std::unexpected(TelemetryFailure{std::move(q.error()), "alert_enqueue_failed", failure});
    return {};
  };
  // Tests the limit set on the node, not the power flowing, which the next check covers; one
  // reading can raise both alerts.
  if (export_limit && static_cast<float>(*export_limit) > limit) {
    auto r = alert("export_limit_exceeded", "Node export limit exceeds CRM maximum",
                   "QuenVOR node reported " + zero_decimals(*export_limit) + " W export limit above CRM maximum " +
                       zero_decimals(limit) + " W. Verify the site export allowance.",
                   "failed to queue export limit alert");
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // Negative grid power means export: -5200 gives 5200, while 300 or an absent value gives 0.
  const float export_power = std::max(grid ? -static_cast<float>(*grid) : 0.0f, 0.0f);
  if (export_power > limit) {
    auto r = alert("export_power_violation", "Site export power exceeds CRM limit",
                   "Site is currently exporting " + zero_decimals(export_power) +
                       " W to grid, which exceeds the CRM configured maximum of " + zero_decimals(limit) +
                       " W. Verify site configuration or increase the export limit.",
                   "failed to queue export power violation alert");
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (body.last_error) {
    const auto d = bounded_diagnostic(*body.last_error);
    auto r = alert("monitor_error", d.code, d.message, "failed to queue monitor error alert");
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

}  // namespace quenvor_crm_gateway::monitors
