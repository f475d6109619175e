/*
 * Turns gateway models into the flat records and text the dashboard shows, and describes those
 * records to the JSON layer. Telemetry is built in two steps: typed fields are taken from the
 * reading first, then optional details are dug out of its raw JSON through lookup and the typed
 * readers above it. Audit entries become rows through audit_log_row, which filter_audit_rows can
 * then narrow. The functions share no mutable state, and missing or wrongly typed raw values
 * become empty optionals instead of errors.
 */
#include "quenvor_crm_dashboard/view_models.hpp"

#include <algorithm>

#include "quenvor_base/text.hpp"
#include "quenvor_crm_dashboard/html.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::model {

const json::RecordSpec<OverviewSummary>& json_spec(json::Tag<OverviewSummary>) {
  using T = OverviewSummary;
  // The function-local static is built once, on first use, and lives until the program ends, so
  // the returned reference stays valid; the specs below follow the same pattern. The name string
  // is written apart from the member pointer, so renaming a member does not rename its field.
  static const auto spec = json::record<T>(
      "OverviewSummary",
      {json::field<&T::total_sites>("total_sites"), json::field<&T::online_monitors>("online_monitors"),
       json::field<&T::stale_monitors>("stale_monitors"), json::field<&T::offline_monitors>("offline_monitors"),
       json::field<&T::pending_alerts>("pending_alerts"), json::field<&T::recent_alerts>("recent_alerts")});
  return spec;
}

const json::RecordSpec<SiteTelemetrySummary>& json_spec(json::Tag<SiteTelemetrySummary>) {
  using T = SiteTelemetrySummary;
  static const auto spec = json::record<T>(
      "SiteTelemetrySummary", {json::field<&T::site_id>("site_id"),
                               json::field<&T::observed_at>("observed_at"),
                               json::field<&T::battery_soc_percent>("battery_soc_percent"),
                               json::field<&T::inverter_mode>("inverter_mode"),
                               json::field<&T::export_limit_w>("export_limit_w"),
                               json::field<&T::max_export_limit_w>("max_export_limit_w"),
                               json::field<&T::export_limit_exceeded>("export_limit_exceeded"),
                               json::field<&T::grid_power_w>("grid_power_w"),
                               json::field<&T::export_control_state>("export_control_state"),
                               json::field<&T::export_control_margin_w>("export_control_margin_w"),
                               json::field<&T::pv_power_w>("pv_power_w"),
                               json::field<&T::house_load_w>("house_load_w"),
                               json::field<&T::forecast_state>("forecast_state"),
                               json::field<&T::scheduler_state>("scheduler_state"),
                               json::field<&T::connector_health>("connector_health"),
                               json::field<&T::manual_fixed_slots>("manual_fixed_slots"),
                               json::field<&T::confirmed_proposal_slots>("confirmed_proposal_slots"),
                               json::field<&T::charge_inhibited>("charge_inhibited"),
                               json::field<&T::discharge_inhibited>("discharge_inhibited"),
                               json::field<&T::pending_proposals>("pending_proposals"),
                               json::field<&T::pending_peak_discharge_proposals>("pending_peak_discharge_proposals"),
                               json::field<&T::applying_proposals>("applying_proposals")});
  return spec;
}

const json::RecordSpec<MeResponse>& json_spec(json::Tag<MeResponse>) {
  using T = MeResponse;
  static const auto spec = json::record<T>(
      "MeResponse", {json::field<&T::email>("email", std::string()),
                     json::field<&T::display_name>("display_name", std::optional<std::string>()),
                     json::field<&T::role>("role", std::string()),
                     json::field<&T::tenant_customer_id>("tenant_customer_id", std::optional<std::int64_t>())});
  return spec;
}

const json::RecordSpec<AuditLogRow>& json_spec(json::Tag<AuditLogRow>) {
  using T = AuditLogRow;
  static const auto spec =
      json::record<T>("AuditLogRow", {json::field<&T::id>("id"), json::field<&T::created_at>("created_at"),
                                      json::field<&T::actor_email>("actor_email"), json::field<&T::action>("action"),
                                      json::field<&T::resource_type>("resource_type"),
                                      json::field<&T::resource>("resource"), json::field<&T::changes>("changes")});
  return spec;
}

OverviewSummary overview_summary(const std::vector<models::Site>& sites, const std::vector<models::Monitor>& monitors,
                                 const std::vector<models::Alert>& alerts) {
  OverviewSummary s;
  s.total_sites = sites.size();
  for (const auto& m : monitors) {
    // Disabled monitors are left out whatever their status says. An enabled monitor with some
    // other status lands in no bucket, so the three counts can add up to less than the number of
    // enabled monitors.
    if (!m.enabled) continue;
    if (m.status == "online") ++s.online_monitors;
    else if (m.status == "stale") ++s.stale_monitors;
    else if (m.status == "offline") ++s.offline_monitors;
  }
  for (const auto& a : alerts) {
    if (a.status == "pending") ++s.pending_alerts;
  }
  s.recent_alerts = alerts;
  return s;
}

std::pair<std::string, std::string_view> monitor_status_badge(const models::Monitor& m) {
  // The enabled flag is tested before the status, so a disabled monitor whose last status was
  // "online" shows as "disabled". This agrees with overview_summary, which leaves such monitors
  // out of its counts. An unknown status keeps its own text and gets the neutral colour.
  if (!m.enabled) return {"disabled", kColorOther};
  if (m.status == "online") return {m.status, kColorOnline};
  if (m.status == "stale") return {m.status, kColorStale};
  if (m.status == "offline") return {m.status, kColorOffline};
  return {m.status, kColorOther};
}

// When only one side exists its JSON is shown alone, without an arrow, so a creation and a
// deletion look alike here. With both sides, {"a":1} and {"a":2} give {"a":1} -> {"a":2}. Each
// optional is checked before it is dereferenced.
std::string audit_change_summary(const models::AuditLog& e) {
  if (!e.before && !e.after) return "no field diff";
  if (!e.before) return json::to_string(*e.after);
  if (!e.after) return json::to_string(*e.before);
  return json::to_string(*e.before) + " -> " + json::to_string(*e.after);
}

namespace {

// The value at a constant pointer ("/a/b"), or nullptr.
const json::Value* at_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* v = &root;
  // Each pass strips the leading slash, takes one token and leaves the rest with its own slash:
  // "/a/b" gives "a" with "/b" remaining, then "b" with nothing remaining. The pointer must
  // therefore start with a slash unless it is empty, in which case the root itself is returned.
  // Escapes inside tokens are not interpreted.
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    auto slash = pointer.find('/');
    std::string_view token = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    v = v->find(token);
    if (!v) return nullptr;
  }
  return v;
}

// Below "/payload" first; the top level only when nothing exists there.
const json::Value* lookup(const json::Value& raw, std::string_view pointer) {
  if (const auto* payload = raw.find("payload")) {
    // Existence alone decides, not type. If the payload holds a number where string_at wants a
    // string, the result is empty even when the top level has a usable string under the same
    // pointer.
    if (const auto* v = at_pointer(*payload, pointer)) return v;
  }
  return at_pointer(raw, pointer);
}

std::optional<std::string> string_at(const json::Value& raw, std::string_view p) {
  const auto* v = lookup(raw, p);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}
std::optional<std::uint64_t> count_at(const json::Value& raw, std::string_view p) {
  const auto* v = lookup(raw, p);
  // Only the unsigned integer kind counts, so a value stored as any other kind, such as a string,
  // is treated as absent instead of being converted.
  if (v && v->kind() == json::Value::Kind::UInt) return v->as_uint();
  return std::nullopt;
}
std::optional<bool> bool_at(const json::Value& raw, std::string_view p) {
  const auto* v = lookup(raw, p);
  if (v && v->kind() == json::Value::Kind::Bool) return v->as_bool();
  return std::nullopt;
}

std::optional<std::string> connector_health(const json::Value& raw) {
  const auto* v = lookup(raw, "/health/connectors");
  if (!v || !v->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& [name, connector] : v->as_object()) {
    // A connector without a string state is skipped, not reported as unknown. If none is left, the
    // result is empty instead of an empty string.
    const auto* state = connector.find("state");
    if (state && state->is_string()) parts.push_back(name + "=" + state->as_string());
  }
  if (parts.empty()) return std::nullopt;
  // Sorting makes the text independent of the order in which the object yields its members, so the
  // same states give the same line: b=down and a=ok become "a=ok, b=down".
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

// Takes the reading by value so that its strings can be moved out instead of copied. The raw JSON
// is not among the moved members, so it is still intact when the second half reads it.
SiteTelemetrySummary site_telemetry_summary_from_reading(std::int64_t site_id, responses::TelemetryReading r) {
  SiteTelemetrySummary s;
  s.site_id = site_id;
  s.observed_at = std::move(r.observed_at);
  s.battery_soc_percent = r.battery_soc_percent;
  s.inverter_mode = std::move(r.inverter_mode);
  s.export_limit_w = r.export_limit_w;
  s.grid_power_w = r.grid_power_w;
  s.export_control_state = std::move(r.export_control_state);
  s.export_control_margin_w = r.export_control_margin_w;
  s.pv_power_w = r.pv_power_w;
  s.house_load_w = r.house_load_w;
  // Without raw JSON the typed fields are still returned, and everything looked up below keeps its
  // default.
  if (!r.raw_json) return s;
  const json::Value& raw = *r.raw_json;
  s.forecast_state = string_at(raw, "/management/forecast/state");
  // The second location is tried only when the first gives no string, so the management state wins
  // when both are present. Each of the two lookups searches under the payload before the top
  // level.
  if (!s.forecast_state) s.forecast_state = string_at(raw, "/state/forecast_status/state");
  s.scheduler_state = string_at(raw, "/health/scheduler/state");
  s.connector_health = connector_health(raw);
  s.manual_fixed_slots = count_at(raw, "/management/user_control/manual_fixed_slots");
  s.confirmed_proposal_slots = count_at(raw, "/management/user_control/confirmed_proposal_slots");
  s.charge_inhibited = bool_at(raw, "/management/user_control/disallow_charge");
  s.discharge_inhibited = bool_at(raw, "/management/user_control/disallow_discharge");
  s.pending_proposals = count_at(raw, "/management/proposals/pending_total");
  s.pending_peak_discharge_proposals = count_at(raw, "/management/proposals/pending_peak_discharge");
  s.applying_proposals = count_at(raw, "/management/proposals/applying_total");
  return s;
}

// Builds a complete page around the newly issued key, which its own text says will not be shown
// again. Fixed text goes through markup(), while the title, monitor name and key go through text()
// or element(); keep new values on that second route.
std::string monitor_key_page(std::string_view title, const responses::MonitorEnrollmentResponse& e) {
  std::string out;
  html::Writer w(out);
  w.markup("<!doctype html>\n");
  w.open("html", {{"lang", "en"}});
  w.markup("\n<head>\n  ");
  w.open("meta", {{"charset", "utf-8"}});
  w.markup("\n  ");
  w.open("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  w.markup("\n  ");
  w.element("title", {}, title);
  w.markup(
      "\n  <style>\n"
      "    body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #0d1117; color: "
      "#c9d1d9; font-family: system-ui, sans-serif; }\n"
      "    main { width: min(680px, calc(100vw - 32px)); border: 1px solid rgba(48, 54, 61, 0.8); border-radius: 8px; "
      "background: #161b22; padding: 24px; }\n"
      "    h1 { margin: 0 0 12px; color: #fff; font-size: 1.5rem; }\n"
      "    code { display: block; overflow-wrap: anywhere; margin: 16px 0; padding: 16px; border-radius: 6px; "
      "background: #0d1117; color: #58a6ff; }\n"
      "    a { color: #58a6ff; }\n"
      "  </style>\n</head>\n<body>\n  <main>\n    ");
  w.element("h1", {}, title);
  w.markup("\n    <p>Store this one-time key for monitor <strong>");
  w.text(e.monitor.name);
  w.markup("</strong>. It will not be shown again.</p>\n    ");
  w.element("code", {}, e.api_key);
  w.markup("\n    ");
  w.element("a", {{"href", "/sites"}}, "Back to sites");
  // The html element was opened through the writer, but its end tag is part of this literal, as
  // are those of main and body. An element added around the content must be closed to match.
  w.markup("\n  </main>\n</body>\n</html>");
  return out;
}

}  // namespace quenvor_crm_dashboard::model

namespace quenvor_crm_dashboard::model {

AuditLogRow audit_log_row(const models::AuditLog& entry) {
  // The braces fill the members by position, so this order must follow their declaration in
  // AuditLogRow. The resource column joins type and id, for example "site #12", while the bare
  // type is kept separately for exact filtering.
  return {entry.id,
          entry.created_at,
          entry.actor_email,
          entry.action,
          entry.resource_type,
          entry.resource_type + " #" + entry.resource_id,
          audit_change_summary(entry)};
}

namespace {

std::string_view audit_date(std::string_view created_at) {
  if (created_at.size() < 10) return {};
  // A continuation byte at index 10 means that a cut after ten bytes would split a character. The
  // date is then empty, as it is for text shorter than ten bytes.
  if (created_at.size() > 10 && (static_cast<unsigned char>(created_at[10]) & 0xC0) == 0x80) return {};
  return created_at.substr(0, 10);
}

}  // namespace

std::vector<AuditLogRow> filter_audit_rows(std::vector<AuditLogRow> rows, std::string_view resource_type,
                                           std::string_view actor, std::string_view action, std::string_view from,
                                           std::string_view to) {
  // The needles are trimmed and lowercased once, before the loop. A filter of spaces alone becomes
  // empty and so matches every row. Lowercasing covers ASCII only, so accented letters must match
  // exactly.
  const std::string actor_needle = quenvor_base::text::ascii_lower(text::trim(actor));
  const std::string action_needle = quenvor_base::text::ascii_lower(text::trim(action));
  std::erase_if(rows, [&](const AuditLogRow& r) {
    // Every filter that is set must pass, and an empty one is skipped. The resource type is
    // compared whole and with case, unlike the substring matches on actor and action.
    if (!resource_type.empty() && r.resource_type != resource_type) return true;
    if (!actor_needle.empty() && quenvor_base::text::ascii_lower(r.actor_email).find(actor_needle) == std::string::npos)
      return true;
    if (!action_needle.empty() && quenvor_base::text::ascii_lower(r.action).find(action_needle) == std::string::npos)
      return true;
    auto date = audit_date(r.created_at);
    // Both bounds are inclusive, because only a strictly smaller or larger date drops the row.
    // Comparing text equals comparing dates only for zero-padded year-month-day values. An empty
    // date sorts before any bound, so it fails a lower bound but passes an upper one.
    if (!from.empty() && date < from) return true;
    if (!to.empty() && date > to) return true;
    return false;
  });
  return rows;
}

}  // namespace quenvor_crm_dashboard::model
