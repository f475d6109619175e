// The site list (cards or table) and the new-site form.
#include "component_parts.hpp"
#include "quenvor_crm_dashboard/components.hpp"

namespace quenvor_crm_dashboard::components {

namespace {

using parts::dec;
using parts::fixed;
using parts::line;
using parts::link;
using parts::route;

constexpr std::string_view kGreen = "#3fb950";
constexpr std::string_view kRed = "#f85149";
constexpr std::string_view kGrey = "#8b949e";

// Green when any of the site's monitors is online, else red when any is offline, else grey.
std::string_view status_dot_colour(const std::vector<models::Monitor>& monitors, std::int64_t site_id) {
  bool offline = false;
  for (const auto& m : monitors) {
    if (m.site_id != site_id) continue;
    if (m.status == "online") return kGreen;
    // Only remembered, not returned, because a later monitor of the same site may still be online
    // and would win.
    if (m.status == "offline") offline = true;
  }
  return offline ? kRed : kGrey;
}

// A null summary means the site has no telemetry at all and gets a single line. With a summary,
// each missing reading shows "n/a" on its own line, so partial data stays visible.
void telemetry_block(Writer& w, const model::SiteTelemetrySummary* s) {
  if (!s) {
    w.element(
        "div",
        {{"style", "margin-top: 1rem; padding-top: 0.75rem; border-top: 1px solid var(--border); color: #8b949e;"}},
        "Telemetry: no readings yet");
    return;
  }
  w.open("div", {{"style", "margin-top: 1rem; padding-top: 0.75rem; border-top: 1px solid var(--border);"}});
  line(w, "Battery SOC: " + fixed(s->battery_soc_percent, "%.1f%%", "n/a"));
  line(w, "Grid power: " + fixed(s->grid_power_w, "%.0f W", "n/a"));
  line(w, "Export limit: " + fixed(s->export_limit_w, "%.0f W", "n/a"));
  // Grey remains for a missing state and for any state other than the two tested; an empty
  // optional never equals a string.
  std::string_view colour = kGrey;
  if (s->export_control_state == "within_limit") colour = kGreen;
  else if (s->export_control_state == "violation") colour = kRed;
  w.element("div", {{"style", "color: " + std::string(colour) + "; font-weight: 600;"}},
            "Export control: " + s->export_control_state.value_or("unknown") + " (" +
                fixed(s->export_control_margin_w, "%.0f W", "n/a") + ")");
  w.element("div", {{"style", "font-size: 0.8rem; color: #8b949e;"}}, "Observed: " + s->observed_at);
  w.close("div");
}

// Wraps a single button in its own form so that the action is sent as a POST. As forms cannot be
// nested in HTML, do not call this while another form is open.
void post_button(Writer& w, const std::string& action, std::string_view cls, std::string_view text) {
  w.open("form", {{"method", "POST"}, {"action", action}});
  w.element("button", {{"type", "submit"}, {"class", cls}}, text);
  w.close("form");
}

// Shows one monitor with its badge, details and actions. The monitor's id is part of the action
// paths, so these forms need no hidden fields.
void monitor_row(Writer& w, const models::Monitor& m) {
  w.open("div", {{"class", "monitor-row"}, {"data-key", dec(m.id)}});
  w.open("div", {{"class", "monitor-row-header"}});
  w.element("strong", {}, m.name);
  parts::monitor_badge(w, m);
  w.close("div");
  std::string capabilities;
  // The separator is written before every name but the first, so "a" and "b" give "a, b" with
  // nothing to trim at the end.
  for (const auto& c : m.capabilities) capabilities += (capabilities.empty() ? "" : ", ") + c;
  w.open("div", {{"class", "monitor-meta"}});
  line(w, "Monitor: " + m.monitor_version.value_or("n/a") + " / QuenVOR: " + m.quenvor_version.value_or("n/a"));
  line(w, "Last seen: " + m.last_seen_at.value_or("never"));
  line(w, "Missed heartbeats: " + dec(m.consecutive_failures));
  line(w, "Capabilities: " + (capabilities.empty() ? std::string("n/a") : capabilities));
  w.close("div");
  w.open("div", {{"class", "monitor-actions"}});
  const std::string id = dec(m.id);
  post_button(w, "/api/monitors/rotate/" + id, "btn btn-secondary btn-small", "Rotate key");
  // Only the action that changes the current state is offered: an enabled monitor can be disabled
  // and a disabled one enabled.
  if (m.enabled) post_button(w, "/api/monitors/disable/" + id, "btn btn-danger btn-small", "Disable");
  else post_button(w, "/api/monitors/enable/" + id, "btn btn-primary btn-small", "Enable");
  w.close("div");
  w.close("div");
}

// Looks up the site's monitors and telemetry in the page-wide lists of `data` by site id, so every
// card scans those lists again.
void site_card(Writer& w, const models::Site& site, const SitesPageData& data) {
  w.open("div", {{"class", "card"}, {"data-key", dec(site.id)}});
  Route devices = route(RouteKind::Devices);
  // The Devices pattern uses site_id, while SiteDetail and EditSite below use id. Filling the
  // wrong member would print a link to a different site.
  devices.site_id = site.id;
  // The link covers the title, the dot and the telemetry, and is closed before the monitor
  // section. HTML does not allow buttons and inputs inside a link, so new controls belong after
  // the closing tag.
  w.open("a", {{"href", print_route(devices)}, {"style", "text-decoration: none; color: inherit; display: block;"}});
  w.open("div", {{"style", "display: flex; justify-content: space-between; align-items: center;"}});
  w.element("h2", {{"class", "card-title"}}, site.name);
  // The colour is used twice, for the dot and for its glow, hence the named copy.
  const std::string dot(status_dot_colour(data.monitors, site.id));
  w.element("div",
            {{"title", "Monitor Status"},
             {"style", "width: 12px; height: 12px; border-radius: 50%; background-color: " + dot +
                           "; box-shadow: 0 0 8px " + dot + ";"}},
            "");
  w.close("div");
  w.open("div", {{"class", "card-content"}});
  line(w, "Type: " + site.install_kind);
  line(w, "Address: " + site.address.value_or("N/A"));
  const model::SiteTelemetrySummary* summary = nullptr;
  // The first summary for the site is used, the same choice site_table_rows makes, so cards and
  // table agree when given the same lists.
  for (const auto& s : data.summaries) {
    if (s.site_id == site.id) {
      summary = &s;
      break;
    }
  }
  telemetry_block(w, summary);
  w.close("div");
  w.close("a");

  w.open("div", {{"class", "monitor-section"}});
  w.element("div", {{"class", "monitor-heading"}}, "Monitors");
  bool any = false;
  // A separate pass, because the "No monitor enrolled" line has to be decided before any row is
  // written.
  for (const auto& m : data.monitors) any = any || m.site_id == site.id;
  if (!any) w.element("div", {{"class", "monitor-meta"}}, "No monitor enrolled");
  for (const auto& m : data.monitors) {
    if (m.site_id == site.id) monitor_row(w, m);
  }
  w.open("form", {{"class", "monitor-enroll-form"}, {"method", "POST"}, {"action", "/api/monitors/add"}});
  // Ties the new monitor to this card's site; the user types only the name.
  w.open("input", {{"type", "hidden"}, {"name", "site_id"}, {"value", dec(site.id)}});
  w.open("input", {{"type", "text"}, {"name", "name"}, {"class", "form-control"}, {"placeholder", "Monitor name"}});
  w.element("button", {{"type", "submit"}, {"class", "btn btn-primary btn-small"}}, "Enroll");
  w.close("form");
  w.close("div");

  w.open("div", {{"class", "card-actions"}, {"style", "margin-top: 10px; display: flex; gap: 8px;"}});
  Route detail = route(RouteKind::SiteDetail);
  detail.id = site.id;
  link(w, detail, "btn btn-secondary", "Details");
  Route edit = route(RouteKind::EditSite);
  edit.id = site.id;
  link(w, edit, "btn btn-secondary", "Edit");
  post_button(w, "/api/sites/delete/" + dec(site.id), "btn btn-danger", "Delete");
  w.close("div");
  w.close("div");
}

// The rows come ready-made, with status text, colour and limits already worked out. Without a
// customer all rows are shown; with one, only that customer's rows.
void sites_table(Writer& w, const std::vector<read_models::SiteTableRow>& rows, std::optional<std::int64_t> customer) {
  w.markup(
      "<div class=\"table-scroll\"><table class=\"fleet-table\"><thead><tr><th>Site</th><th>Address</th><th>Current / Max export limit</th>"
      "<th>Monitor status</th><th>Last seen</th></tr></thead><tbody>");
  for (const auto& r : rows) {
    if (customer && r.customer_id != *customer) continue;
    w.open("tr", {{"data-key", dec(r.site_id)}});
    Route detail = route(RouteKind::SiteDetail);
    detail.id = r.site_id;
    w.markup("<td>");
    w.element("a", {{"href", print_route(detail)}, {"style", "color: inherit; text-decoration: none;"}}, r.name);
    w.markup("</td>");
    w.element("td", {}, r.address.value_or("n/a"));
    w.markup("<td>");
    // The class is empty unless the row is flagged; the flag is taken from the row and not
    // recalculated from the two limits shown.
    w.element("span", {{"class", r.export_limit_exceeded ? "warn" : ""}},
              read_models::format_export_limit_pair(r.current_export_limit_w, r.max_export_limit_w));
    w.markup("</td><td>");
    w.element("span", {{"class", "status-dot"}, {"style", "background-color: " + r.monitor_status_color + ";"}}, "");
    w.text(r.monitor_status);
    w.markup("</td>");
    w.element("td", {}, r.last_seen_at.value_or("n/a"));
    w.close("tr");
  }
  w.markup("</tbody></table></div>");
}

}  // namespace

// Draws the same sites either as cards from `data.sites` or as a table from `data.rows`. Both
// lists are filtered by customer here, so a caller may pass them unfiltered.
void sites_page(Writer& w, const SitesPageData& data, std::optional<std::int64_t> customer_id,
                const std::optional<std::string>& view) {
  // Only the exact value "table" selects the table; a missing or unknown view falls back to cards.
  const bool as_table = view && *view == "table";
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, customer_id ? "Customer Sites" : "All Sites");
  Route cards = route(RouteKind::Sites);
  cards.customer_id = customer_id;
  // Copied after customer_id is set, so switching between the views keeps the customer filter.
  Route table = cards;
  table.view = "table";
  w.open("div", {{"class", "view-switch"}});
  link(w, cards, as_table ? "btn btn-secondary" : "btn btn-primary", "Cards");
  link(w, table, as_table ? "btn btn-primary" : "btn btn-secondary", "Table");
  w.close("div");
  Route add = route(RouteKind::NewSite);
  // Passes the customer on, so that the form can start with the right customer id.
  add.customer_id = customer_id;
  link(w, add, "btn btn-primary", "+ Add Site");
  w.close("div");
  if (as_table) {
    sites_table(w, data.rows, customer_id);
  } else {
    w.open("div", {{"class", "card-grid"}});
    for (const auto& site : data.sites) {
      if (!customer_id || site.customer_id == *customer_id) site_card(w, site, data);
    }
    w.close("div");
  }
  w.close("div");
}

// `customer_id` has two uses: the way back leads to the same filtered list, and the form starts
// with that customer. `error` is handed on to the form page.
void new_site(Writer& w, std::optional<std::int64_t> customer_id, const std::optional<std::string>& error) {
  Route back = route(RouteKind::Sites);
  back.customer_id = customer_id;
  crud_form_page(w, {"New Site", back, error, "/api/sites/add", "Save Site"}, [&](Writer& form) {
    // Without a customer the required field starts at 1, which the user can overwrite.
    form_input(form, {"Customer ID", "customer_id", "number", true, customer_id ? dec(*customer_id) : "1", "", ""});
    form_input(form, {"Name", "name", "text", true, "", "", ""});
    form_input(form, {"Address", "address", "text", false, "", "", ""});
    // Neither option is marked as selected, so a browser starts at the first one, Legacy.
    // Reordering them would change the default.
    form_select(form, "Type", "type_", [](Writer& options) {
      option(options, "legacy", "Legacy", false);
      option(options, "hybrid", "Hybrid", false);
    });
    // Starting at 0 makes a higher limit a deliberate entry by the user.
    form_input(form, {"Max export limit (W)", "max_export_limit_w", "number", false, "0",
                      "Defaults to 0 W; set higher only when explicitly allowed", "0.1"});
  });
}

}  // namespace quenvor_crm_dashboard::components
