// The pages of one site and what hangs off it: site detail with its managed profile, site,
// customer and device forms and lists, monitors.
#include "component_parts.hpp"
#include "quenvor_crm_dashboard/components.hpp"

namespace quenvor_crm_dashboard::components {

namespace {

using parts::dec;
using parts::fixed;
using parts::is_admin;
using parts::line;
using parts::link;
using parts::monitor_badge;
using parts::page_header;
using parts::route;

}  // namespace

// Writes a whole page body around the one sentence the caller supplies. There is no heading and no
// link back, so the sentence has to explain the situation by itself.
void not_found(Writer& w, std::string_view sentence) {
  w.open("div", {{"class", "page-container"}});
  w.element("div", {{"class", "card-content"}}, sentence);
  w.close("div");
}

namespace {

// An absent count prints as 0, so on the page it looks the same as a reported zero. Use a textual
// fallback instead wherever the two must be told apart.
std::string count(std::optional<std::uint64_t> v) { return std::to_string(v.value_or(0)); }
// An absent flag prints as "false", the same text as a reported false.
std::string flag(std::optional<bool> v) { return v.value_or(false) ? "true" : "false"; }

// Writes the telemetry card from a summary whose readings may each be missing. Measurements fall
// back to "n/a", state texts to "unknown", and counts and flags to 0 and "false" through the
// helpers above. One missing reading therefore never removes its line or the card.
void telemetry_card(Writer& w, const model::SiteTelemetrySummary& s) {
  w.open("div", {{"class", "card"}, {"style", "margin-top: 1rem;"}});
  w.element("h2", {{"class", "card-title"}}, "Latest telemetry");
  w.open("div", {{"class", "card-content"}});
  // Grey is the starting colour and stays for an absent state as well as for a state text not
  // tested below. Comparing an empty optional with a string is simply false, so no separate check
  // for a value is needed.
  std::string_view colour = "#8b949e";
  if (s.export_control_state == "violation") colour = "#f85149";
  else if (s.export_control_state == "within_limit") colour = "#3fb950";
  w.element("div", {{"style", "color: " + std::string(colour) + "; font-weight: 600;"}},
            "Export control: " + s.export_control_state.value_or("unknown"));
  line(w, "Battery SoC: " + fixed(s.battery_soc_percent, "%.1f%%", "n/a"));
  line(w, "Grid power: " + fixed(s.grid_power_w, "%.0f W", "n/a"));
  line(w, "PV power: " + fixed(s.pv_power_w, "%.0f W", "n/a"));
  line(w, "House load: " + fixed(s.house_load_w, "%.0f W", "n/a"));
  line(w, "Forecast: " + s.forecast_state.value_or("unknown"));
  line(w, "Planner: " + s.scheduler_state.value_or("unknown"));
  line(w, "Connectors: " + s.connector_health.value_or("unknown"));
  line(w, "Manual override slots: " + count(s.manual_fixed_slots));
  line(w, "Confirmed proposal slots: " + count(s.confirmed_proposal_slots));
  line(w, "Charge inhibited: " + flag(s.charge_inhibited));
  line(w, "Discharge inhibited: " + flag(s.discharge_inhibited));
  // The number in brackets comes from its own field and is not computed from the total: 3 pending
  // with 1 for peak discharge reads "Pending proposals: 3 (1 peak-discharge)".
  line(w, "Pending proposals: " + count(s.pending_proposals) + " (" + count(s.pending_peak_discharge_proposals) +
              " peak-discharge)");
  line(w, "Applying proposals: " + count(s.applying_proposals));
  w.close("div");
  w.close("div");
}

}  // namespace

// Builds the page from top to bottom: header, details, the two optional cards, devices, monitors.
// Devices and monitors are written exactly as passed, without a check of their site, so the caller
// must hand over only those that belong to this site. An empty summary or a null managed pointer
// just leaves that card out. The time is used only by the managed profile card.
void site_detail(Writer& w, const models::Site& site, const std::vector<models::Device>& devices,
                 const std::vector<models::Monitor>& monitors,
                 const std::optional<model::SiteTelemetrySummary>& summary,
                 const read_models::ManagedProfileSiteData* managed, std::int64_t now_unix) {
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, site.name);
  w.open("div", {{"style", "display: flex; gap: 8px;"}});
  Route edit = route(RouteKind::EditSite);
  edit.id = site.id;
  link(w, edit, "btn btn-secondary", "Edit");
  // Back leads to the site list with this site's customer set on the route, so the customer
  // context is kept.
  Route back = route(RouteKind::Sites);
  back.customer_id = site.customer_id;
  link(w, back, "btn btn-secondary", "Back");
  w.close("div");
  w.close("div");
  w.open("div", {{"class", "card"}});
  w.element("h2", {{"class", "card-title"}}, "Details");
  w.open("div", {{"class", "card-content"}});
  line(w, "Customer: " + dec(site.customer_id));
  line(w, "Address: " + site.address.value_or("N/A"));
  line(w, "Install kind: " + site.install_kind);
  line(w, "Lifecycle: " + site.lifecycle_status);
  line(w, "Timezone: " + site.timezone);
  // A missing limit is turned into 0 before formatting, so the line reads "0 W" and the empty
  // fallback text does not come into play. This agrees with the default stated on the edit form.
  line(w, "Max export limit: " + fixed(site.max_export_limit_w.value_or(0.0f), "%.0f W", ""));
  w.close("div");
  w.close("div");
  if (summary) telemetry_card(w, *summary);
  if (managed) managed_profile_card(w, *managed, site.id, now_unix);
  w.open("div", {{"class", "page-header"}, {"style", "margin-top: 1.5rem;"}});
  w.element("h2", {{"class", "card-title"}}, "Devices");
  Route add = route(RouteKind::NewDevice);
  add.site_id = site.id;
  link(w, add, "btn btn-primary", "+ Add Device");
  w.close("div");
  w.open("div", {{"class", "card-grid"}});
  if (devices.empty()) w.element("div", {{"class", "card-content"}}, "No devices.");
  for (const auto& d : devices) {
    w.open("div", {{"class", "card"}, {"data-key", dec(d.id)}});
    w.element("h2", {{"class", "card-title"}}, d.name);
    w.open("div", {{"class", "card-content"}});
    line(w, "Type: " + d.type);
    line(w, "Vendor: " + d.vendor.value_or("N/A"));
    line(w, "Serial: " + d.serial.value_or("N/A"));
    w.close("div");
    // The edit route carries the site as well as the device, because edit_device needs the site
    // for its Back link and its hidden field.
    Route e = route(RouteKind::EditDevice);
    e.site_id = site.id;
    e.id = d.id;
    link(w, e, "btn btn-secondary", "Edit");
    w.close("div");
  }
  w.close("div");
  w.element("h2", {{"class", "card-title"}, {"style", "margin-top: 1.5rem;"}}, "Monitors");
  w.open("div", {{"class", "card-grid"}});
  if (monitors.empty()) w.element("div", {{"class", "card-content"}}, "No monitors.");
  for (const auto& m : monitors) {
    Route detail = route(RouteKind::MonitorDetail);
    detail.id = m.id;
    // The whole card is one anchor, so nothing interactive may be put inside it: HTML does not
    // allow links or buttons nested in a link. The inline style takes away the usual link look.
    w.open("a", {{"class", "card"},
                 {"href", print_route(detail)},
                 {"style", "text-decoration: none; color: inherit; display: block;"},
                 {"data-key", dec(m.id)}});
    w.open("div", {{"style", "display: flex; justify-content: space-between; align-items: center;"}});
    w.element("h2", {{"class", "card-title"}}, m.name);
    // Label and colour come from a single call, so the text and its background describe the same
    // status.
    auto [label, colour] = model::monitor_status_badge(m);
    w.element("span", {{"class", "status-badge"}, {"style", "background-color: " + std::string(colour) + ";"}}, label);
    w.close("div");
    w.open("div", {{"class", "card-content"}});
    line(w, "Last seen: " + m.last_seen_at.value_or("never"));
    w.close("div");
    w.close("a");
  }
  w.close("div");
  w.close("div");
}

namespace {

// One form serves initial deployment, upgrade and downgrade. The button has no name, so its
// wording is not submitted: the endpoint receives only the site and the target revision and cannot
// learn from this form which label was pressed.
void deploy_form(Writer& w, std::int64_t site_id, std::string_view revision_id, std::string_view button) {
  w.open("form", {{"method", "POST"}, {"action", "/api/sites/profile-deployment"}});
  hidden_input(w, "site_id", dec(site_id));
  hidden_input(w, "target_revision_id", revision_id);
  w.element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, button);
  w.close("form");
}

// The card's badges carry the badge's dark text on a status colour, as the monitor badges do:
// on the dark card itself that text could not be read.
void card_badge(Writer& w, std::string_view text, std::string_view colour) {
  w.element("div",
            {{"class", "status-badge"},
             {"style", "background-color: " + std::string(colour) + "; margin: 0.4rem 0.5rem 0.4rem 0;"}},
            text);
}

// Any value other than Upgrade is named "Downgrade", so a further direction added to the enum
// would need a branch of its own here.
std::string_view direction_name(deployments::DeploymentDirection d) {
  return d == deployments::DeploymentDirection::Upgrade ? "Upgrade" : "Downgrade";
}

}  // namespace

// Settles three questions before writing anything: may this viewer act, which listed revision is
// active, and is the node ready for a first deployment. The revision loop and the intent timeline
// then only combine those answers to decide which buttons appear. The site id is passed separately
// and goes into the links and forms.
void managed_profile_card(Writer& w, const read_models::ManagedProfileSiteData& data, std::int64_t site_id,
                          std::int64_t now_unix) {
  using State = deployments::ManagedProfileActivationState;
  // The test for presence must come first, since the entitlement is dereferenced right after it. A
  // missing entitlement counts as inactive. The same now_unix later decides whether intents have
  // expired, so the whole card is judged at one moment.
  const bool entitled = data.entitlement && read_models::entitlement_is_effective(*data.entitlement, now_unix);
  // Deploying and cancelling need both the administrator role and an effective entitlement; either
  // one alone is not enough.
  const bool allowed = is_admin(data.actor_role) && entitled;
  // Points into data.revisions, so it is valid only while data is alive and unchanged. It stays
  // null when there is no projection, when the projection lacks the id or the hash, or when no
  // listed revision matches. Null suppresses the diff links and the upgrade and downgrade forms.
  const deployments::ProfileRevision* active = nullptr;
  if (data.projection && data.projection->active.profile_revision_id && data.projection->active.profile_sha256) {
    for (const auto& r : data.revisions) {
      // Id and hash must both match. A revision with the reported id but a different hash is not
      // taken as the active one, so no ordinal comparison is based on it.
      if (r.id == *data.projection->active.profile_revision_id &&
          r.profile_sha256 == *data.projection->active.profile_sha256) {
        active = &r;
        break;
      }
    }
  }
  // Both the state and the hash must say that nothing is active. An absent hash does not equal the
  // constant, so it gives false here and no initial deployment is offered.
  const bool bootstrap_ready = data.projection && data.projection->active.state == State::Bootstrap &&
                               data.projection->active.profile_sha256 == read_models::kNoActiveProfileHash;

  w.open("div", {{"class", "card"}, {"style", "margin-top: 1rem;"}});
  w.element("h2", {{"class", "card-title"}}, "Managed installation profile");
  w.open("div", {{"class", "card-content"}});
  w.markup("<div>Entitlement: ");
  w.element("strong", {}, entitled ? "active" : "inactive");
  w.markup("</div>");
  line(w, "Access: " + data.actor_role);
  if (data.projection) {
    const auto& a = data.projection->active;
    // The switch has no default, so a state added to the enum would write no badge until it gets a
    // case here.
    switch (a.state) {
      case State::Bootstrap: card_badge(w, "No active managed profile (bootstrap)", "#8b949e"); break;
      case State::Active:
        // This badge shows the id the projection reports, even if no listed revision matches it.
        // In that case the active pointer is null and the list below has no upgrade or downgrade
        // buttons.
        card_badge(w, "Active revision " + a.profile_revision_id.value_or("unknown"), "#3fb950");
        break;
      case State::Unmanaged: card_badge(w, "Node reports an unmanaged active profile", "#d29922"); break;
      case State::Unknown: card_badge(w, "Active managed profile is unknown", "#8b949e"); break;
    }
    // Independent of the state badge above: a staged revision is shown in addition to it, so two
    // badges can stand side by side.
    if (data.projection->staged_only) {
      card_badge(w, "Staged only revision " + data.projection->staged_only->profile_revision_id + " (not active)",
                 "#d29922");
    }
  } else {
    // Without a projection there is neither an active revision nor bootstrap readiness, so no
    // deploy form can appear below. The cancel form does not depend on the projection and may
    // still be shown.
    card_badge(w, "Deployment actions unavailable", "#8b949e");
    line(w, data.projection_error.value_or("No authoritative managed-node projection is available."));
  }
  w.close("div");

  w.open("div", {{"class", "card-grid"}});
  if (data.revisions.empty()) w.element("div", {{"class", "card-content"}}, "No immutable profile revisions.");
  for (const auto& r : data.revisions) {
    w.open("div", {{"class", "card"}, {"data-key", r.id}});
    w.element("h3", {}, "Revision " + dec(r.revision_ordinal));
    line(w, "Git: " + r.git_sha);
    line(w, "Profile SHA-256: " + r.profile_sha256);
    line(w, "Created: " + r.created_at);
    line(w, "Approval: " + r.approved_at.value_or("pending"));
    // Only the role counts here, not the entitlement, so an administrator can still read the
    // profile after the entitlement has lapsed.
    if (is_admin(data.actor_role)) {
      Route detail = route(RouteKind::ProfileRevisionDetail);
      detail.site_id = site_id;
      detail.revision_id = r.id;
      link(w, detail, "btn btn-secondary", "View exact immutable profile");
    }
    const bool approved = r.approved_at.has_value();
    // Everything in this block is relative to the active revision and has no meaning without one.
    if (active) {
      // Leaves out a comparison of the active revision with itself. For the others the diff runs
      // from the active revision to the listed one, which fixes which side counts as old. Approval
      // is not needed for it.
      if (r.id != active->id) {
        Route diff = route(RouteKind::ProfileRevisionDiff);
        diff.site_id = site_id;
        diff.from = active->id;
        diff.to = r.id;
        link(w, diff, "btn btn-secondary", "Server diff");
      }
      // The ordinal gives the direction. With revision 5 active, revision 7 gets "Upgrade",
      // revision 3 gets "Downgrade" and revision 5 itself gets no form. A revision that is not yet
      // approved gets none either.
      if (approved && allowed && r.revision_ordinal != active->revision_ordinal) {
        deploy_form(w, site_id, r.id, r.revision_ordinal > active->revision_ordinal ? "Upgrade" : "Downgrade");
      }
    }
    // During bootstrap there is no active ordinal to compare with, so each approved revision gets
    // the same label whatever its number.
    if (approved && allowed && bootstrap_ready) deploy_form(w, site_id, r.id, "Initial deployment");
    w.close("div");
  }
  w.close("div");

  w.element("h3", {}, "Deployment intent timeline");
  if (data.intents.empty()) w.element("div", {{"class", "card-content"}}, "No deployment intents.");
  // Intents are written in the order received, with no sorting here, so the order of the timeline
  // is up to the caller.
  for (const auto& i : data.intents) {
    w.open("div", {{"class", "card-content"}, {"data-key", i.id}});
    w.element("strong", {}, read_models::deployment_state_label(i.latest_event));
    w.element("span", {}, " \u2014 " + std::string(direction_name(i.direction)) + " revision " + i.profile_revision_id);
    // Cancelling is offered only while "issued" is still the latest event; once another event is
    // the latest, the form is gone. The expiry second itself still counts: an intent expiring at
    // 1000 can be cancelled at 1000 but not at 1001.
    if (i.latest_event == "issued" && allowed && i.expires_at_unix >= now_unix) {
      // The intent id goes into the path as received; the endpoint's path parameter decodes
      // it and the gateway call encodes it again as one segment.
      w.markup("<form method=\"POST\" action=\"/api/sites/");
      w.text(dec(site_id));
      w.markup("/profile-deployment/");
      w.text(i.id);
      w.markup("/cancel\"><button type=\"submit\" class=\"btn btn-danger\">Cancel pending deployment</button></form>");
    }
    w.close("div");
  }
  w.element("h3", {}, "Deployment events");
  for (const auto& e : data.events) {
    w.open("div", {{"class", "card-content"}, {"data-key", e.event_id}});
    w.element("strong", {}, read_models::deployment_state_label(e.event_type));
    w.element("span", {}, " \u2014 " + e.created_at + " / " + e.source);
    // The failure line appears only for events that carry a code, so ordinary events stay at one
    // line.
    if (e.failure_code) line(w, "Failure: " + *e.failure_code);
    w.close("div");
  }
  // The buttons above disappear without a word when the viewer may not act, so this sentence gives
  // the reason. It is shown when either condition is missing, which includes an administrator
  // without an effective entitlement.
  if (!allowed) {
    w.element(
        "div", {{"class", "card-content"}},
        "Upgrade, downgrade, and cancel require administrator access and an active managed-deployment entitlement.");
  }
  w.close("div");
}

// Fills the shared form page with the site's current values; an error, if given, is handed on to
// that page. The field callbacks capture by reference, so they must run before this function
// returns and must not be stored.
void edit_site(Writer& w, const models::Site& site, const std::optional<std::string>& error) {
  Route back = route(RouteKind::Sites);
  back.customer_id = site.customer_id;
  crud_form_page(w, {"Edit Site", back, error, "/api/sites/update", "Save Site"}, [&](Writer& form) {
    // The hidden id tells the update endpoint which site is meant. The customer id is an ordinary
    // editable field, so saving can submit a different customer for the site.
    hidden_input(form, "id", dec(site.id));
    // The values go by position: label, posted field name, input type, a flag, then the current
    // value. The last two are empty except on the export limit row. Swapping the first two would
    // change the name under which the value is posted.
    form_input(form, {"Customer ID", "customer_id", "number", true, dec(site.customer_id), "", ""});
    form_input(form, {"Name", "name", "text", true, site.name, "", ""});
    form_input(form, {"Address", "address", "text", false, site.address.value_or(""), "", ""});
    // The posted name is type_ although the value comes from install_kind. The device forms use
    // the same name for the device type, so the meaning depends on which endpoint receives it.
    form_select(form, "Install kind", "type_", [&](Writer& options) {
      fixed_options(options, {"new", "legacy", "hybrid"}, site.install_kind);
    });
    form_select(form, "Lifecycle status", "lifecycle_status", [&](Writer& options) {
      fixed_options(options, {"planning", "active", "maintenance", "retired"}, site.lifecycle_status);
    });
    // The optional is handed over as it is, not replaced by 0 first as on the detail page.
    form_input(form,
               {"Max export limit (W)", "max_export_limit_w", "number", false, float_text(site.max_export_limit_w),
                "Defaults to 0 W; set higher only when explicitly allowed", "0.1"});
    form_input(form, {"Timezone", "timezone", "text", false, site.timezone, "", ""});
  });
}

// The fields always start empty, also when the page is shown again with an error, since no earlier
// input is passed in. Phone and status are offered only on the edit form.
void new_customer(Writer& w, const std::optional<std::string>& error) {
  crud_form_page(w, {"New Customer", route(RouteKind::Customers), error, "/api/customers/add", "Save Customer"},
                 [](Writer& form) {
                   form_input(form, {"Name", "name", "text", true, "", "", ""});
                   form_input(form, {"Email", "email", "email", false, "", "", ""});
                   form_input(form, {"Company", "company", "text", false, "", "", ""});
                   form_textarea(form, "Notes", "notes", "");
                 });
}

// Same form as for a new customer plus phone and status, with a hidden id to name the record.
// Absent optional values are shown as empty fields, so the form does not distinguish an absent
// value from an empty one.
void edit_customer(Writer& w, const models::Customer& c, const std::optional<std::string>& error) {
  crud_form_page(w, {"Edit Customer", route(RouteKind::Customers), error, "/api/customers/update", "Save Customer"},
                 [&](Writer& form) {
                   hidden_input(form, "id", dec(c.id));
                   form_input(form, {"Name", "name", "text", true, c.name, "", ""});
                   form_input(form, {"Email", "email", "email", false, c.email.value_or(""), "", ""});
                   form_input(form, {"Phone", "phone", "text", false, c.phone.value_or(""), "", ""});
                   form_input(form, {"Company", "company", "text", false, c.company.value_or(""), "", ""});
                   form_textarea(form, "Notes", "notes", c.notes.value_or(""));
                   form_select(form, "Status", "status", [&](Writer& options) {
                     fixed_options(options, {"active", "archived"}, c.status);
                   });
                 });
}

// Writes one card for each customer in the order given. With no customers, only the header with
// its add button and an empty grid remain; there is no message as on the other lists.
void customers_page(Writer& w, const std::vector<models::Customer>& customers) {
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, "Customers");
  link(w, route(RouteKind::NewCustomer), "btn btn-primary", "+ Add Customer");
  w.close("div");
  w.open("div", {{"class", "card-grid"}});
  for (const auto& c : customers) {
    w.open("div", {{"class", "card"}, {"data-key", dec(c.id)}});
    Route detail = route(RouteKind::CustomerDetail);
    detail.id = c.id;
    // The link covers only the upper part of the card and is closed before the actions start,
    // because the Edit link and the Delete button must not be nested inside another link.
    w.open("a", {{"href", print_route(detail)}, {"style", "text-decoration: none; color: inherit; display: block;"}});
    w.element("h2", {{"class", "card-title"}}, c.name);
    w.open("div", {{"class", "card-content"}});
    line(w, "Email: " + c.email.value_or("N/A"));
    line(w, "Company: " + c.company.value_or("N/A"));
    w.close("div");
    w.close("a");
    w.open("div", {{"class", "card-actions"}, {"style", "margin-top: 10px; display: flex; gap: 8px;"}});
    Route edit = route(RouteKind::EditCustomer);
    edit.id = c.id;
    link(w, edit, "btn btn-secondary", "Edit");
    // Deleting changes data, so it goes through a POST form; a plain link would send a GET. The id
    // is in the path and the form has no fields.
    w.open("form", {{"method", "POST"}, {"action", "/api/customers/delete/" + dec(c.id)}});
    w.element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, "Delete");
    w.close("form");
    w.close("div");
    w.close("div");
  }
  w.close("div");
  w.close("div");
}

// The sites are listed as passed, without comparing their customer, so the caller must supply only
// this customer's sites.
void customer_detail(Writer& w, const models::Customer& c, const std::vector<models::Site>& sites) {
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, c.name);
  w.open("div", {{"style", "display: flex; gap: 8px;"}});
  Route edit = route(RouteKind::EditCustomer);
  edit.id = c.id;
  link(w, edit, "btn btn-secondary", "Edit");
  link(w, route(RouteKind::Customers), "btn btn-secondary", "Back");
  w.close("div");
  w.close("div");
  w.open("div", {{"class", "card"}});
  w.element("h2", {{"class", "card-title"}}, "Details");
  w.open("div", {{"class", "card-content"}});
  line(w, "Email: " + c.email.value_or("N/A"));
  line(w, "Company: " + c.company.value_or("N/A"));
  line(w, "Notes: " + c.notes.value_or("N/A"));
  line(w, "Status: " + c.status);
  w.close("div");
  w.close("div");
  w.open("div", {{"class", "page-header"}, {"style", "margin-top: 1.5rem;"}});
  w.element("h2", {{"class", "card-title"}}, "Sites");
  // The new site route carries the customer, so the site is started from this customer's context.
  Route add = route(RouteKind::NewSite);
  add.customer_id = c.id;
  link(w, add, "btn btn-primary", "+ Add Site");
  w.close("div");
  w.open("div", {{"class", "card-grid"}});
  if (sites.empty()) w.element("div", {{"class", "card-content"}}, "No sites for this customer.");
  for (const auto& s : sites) {
    Route detail = route(RouteKind::SiteDetail);
    detail.id = s.id;
    w.open("a", {{"class", "card"},
                 {"href", print_route(detail)},
                 {"style", "text-decoration: none; color: inherit; display: block;"},
                 {"data-key", dec(s.id)}});
    w.element("h2", {{"class", "card-title"}}, s.name);
    w.open("div", {{"class", "card-content"}});
    line(w, "Lifecycle: " + s.lifecycle_status);
    line(w, "Install kind: " + s.install_kind);
    w.close("div");
    w.close("a");
  }
  w.close("div");
  w.close("div");
}

// Unlike site_detail, this page filters the devices itself, so it can be given a list that covers
// several sites.
void devices_page(Writer& w, std::int64_t site_id, const std::vector<models::Device>& devices) {
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, "Site Devices");
  Route add = route(RouteKind::NewDevice);
  add.site_id = site_id;
  link(w, add, "btn btn-primary", "+ Add Device");
  w.close("div");
  w.open("div", {{"class", "card-grid"}});
  // Testing the list for emptiness would not be enough: given two devices of site 4 while showing
  // site 7, the list is not empty, yet no card is written. The flag records whether a card was
  // really written, and the message depends on that.
  bool any = false;
  for (const auto& d : devices) {
    if (d.site_id != site_id) continue;
    any = true;
    w.open("div", {{"class", "card"}, {"data-key", dec(d.id)}});
    w.element("h2", {{"class", "card-title"}}, d.name);
    w.open("div", {{"class", "card-content"}});
    line(w, "Type: " + d.type);
    line(w, "Serial: " + d.serial.value_or("N/A"));
    w.close("div");
    w.open("div", {{"class", "card-actions"}, {"style", "margin-top: 10px; display: flex; gap: 8px;"}});
    Route e = route(RouteKind::EditDevice);
    e.site_id = site_id;
    e.id = d.id;
    link(w, e, "btn btn-secondary", "Edit");
    // The path holds the device id first and the site id second: device 12 on site 7 gives
    // /api/devices/delete/12/7. Both are plain numbers, so swapping them would go unnoticed and
    // address another device.
    w.open("form", {{"method", "POST"}, {"action", "/api/devices/delete/" + dec(d.id) + "/" + dec(site_id)}});
    w.element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, "Delete");
    w.close("form");
    w.close("div");
    w.close("div");
  }
  if (!any) w.element("div", {{"class", "card-content"}}, "No devices found for this site.");
  w.close("div");
  w.close("div");
}

// The hidden site id ties the new device to its site, and Back returns to that site's device list.
// The form asks only for name, serial and type; model, vendor, firmware and role are left to the
// edit form.
void new_device(Writer& w, std::int64_t site_id, const std::optional<std::string>& error) {
  Route back = route(RouteKind::Devices);
  back.site_id = site_id;
  crud_form_page(w, {"New Device", back, error, "/api/devices/add", "Save Device"}, [&](Writer& form) {
    hidden_input(form, "site_id", dec(site_id));
    form_input(form, {"Name", "name", "text", true, "", "", ""});
    form_input(form, {"Serial Number", "serial", "text", false, "", "", ""});
    form_select(form, "Device Type", "type_", [](Writer& options) {
      // These seven values must stay the same as the list in edit_device. A type added only here
      // could be saved but would have no matching entry when the device is edited.
      option(options, "inverter", "Inverter", false);
      option(options, "gateway", "Gateway", false);
      option(options, "battery", "Battery", false);
      option(options, "controller", "Controller", false);
      option(options, "meter", "Meter", false);
      option(options, "sensor", "Sensor", false);
      option(options, "other", "Other", false);
    });
  });
}

// The site id comes from the caller and not from the device. It is used both for the Back link and
// for the posted field, so the two always name the same site.
void edit_device(Writer& w, std::int64_t site_id, const models::Device& d, const std::optional<std::string>& error) {
  Route back = route(RouteKind::Devices);
  back.site_id = site_id;
  crud_form_page(w, {"Edit Device", back, error, "/api/devices/update", "Save Device"}, [&](Writer& form) {
    hidden_input(form, "id", dec(d.id));
    hidden_input(form, "site_id", dec(site_id));
    form_input(form, {"Name", "name", "text", true, d.name, "", ""});
    form_select(form, "Device Type", "type_", [&](Writer& options) {
      fixed_options(options, {"inverter", "gateway", "battery", "controller", "meter", "sensor", "other"}, d.type);
    });
    form_input(form, {"Serial Number", "serial", "text", false, d.serial.value_or(""), "", ""});
    form_input(form, {"Model", "model", "text", false, d.model.value_or(""), "", ""});
    form_input(form, {"Vendor", "vendor", "text", false, d.vendor.value_or(""), "", ""});
    form_input(form, {"Firmware", "firmware", "text", false, d.firmware.value_or(""), "", ""});
    form_input(form, {"Role", "role", "text", false, d.role.value_or(""), "", ""});
  });
}

namespace {

// Shared by the monitor list and the monitor detail page. The title is a separate argument because
// the list puts the monitor's name there, while the detail page already has the name in its
// heading and passes "Status".
void monitor_heading(Writer& w, std::string_view title, const models::Monitor& m) {
  w.open("div", {{"style", "display: flex; justify-content: space-between; align-items: center;"}});
  w.element("h2", {{"class", "card-title"}}, title);
  monitor_badge(w, m);
  w.close("div");
}

}  // namespace

// Shows the monitors it is given without narrowing them to a site, which is why each card names
// its site id. The grid is opened only when there is something to put in it; otherwise the message
// stands alone.
void monitors_page(Writer& w, const std::vector<models::Monitor>& monitors) {
  w.open("div", {{"class", "page-container"}});
  page_header(w, "Monitors");
  if (monitors.empty()) {
    w.element("div", {{"class", "card-content"}}, "No monitors enrolled yet.");
  } else {
    w.open("div", {{"class", "card-grid"}});
    for (const auto& m : monitors) {
      Route detail = route(RouteKind::MonitorDetail);
      detail.id = m.id;
      w.open("a", {{"class", "card"},
                   {"href", print_route(detail)},
                   {"style", "text-decoration: none; color: inherit; display: block;"},
                   {"data-key", dec(m.id)}});
      monitor_heading(w, m.name, m);
      w.open("div", {{"class", "card-content"}});
      line(w, "Site: " + dec(m.site_id));
      line(w, "Monitor version: " + m.monitor_version.value_or("N/A"));
      line(w, "Node version: " + m.quenvor_version.value_or("N/A"));
      line(w, "Last seen: " + m.last_seen_at.value_or("never"));
      w.close("div");
      w.close("a");
    }
    w.close("div");
  }
  w.close("div");
}

// Shows one monitor with its state and the actions on its key and its enabled flag. Each action is
// a POST form of its own with the monitor id at the end of the path.
void monitor_detail(Writer& w, const models::Monitor& m) {
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, "Monitor: " + m.name);
  link(w, route(RouteKind::Monitors), "btn btn-secondary", "Back");
  w.close("div");
  w.open("div", {{"class", "card"}});
  monitor_heading(w, "Status", m);
  std::string capabilities;
  // The separator goes in front of an entry only once there is text already, so "a" and "b" become
  // "a, b" with no comma at either end. No entries leave the string empty, which is shown as "N/A"
  // below.
  for (const auto& c : m.capabilities) capabilities += (capabilities.empty() ? "" : ", ") + c;
  w.open("div", {{"class", "card-content"}});
  line(w, "Site: " + dec(m.site_id));
  // The explicit std::string is needed: both operands would otherwise be character pointers, which
  // cannot be added.
  line(w, std::string("Enabled: ") + (m.enabled ? "true" : "false"));
  line(w, "Monitor version: " + m.monitor_version.value_or("N/A"));
  line(w, "Node version: " + m.quenvor_version.value_or("N/A"));
  line(w, "Capabilities: " + (capabilities.empty() ? std::string("N/A") : capabilities));
  line(w, "Last seen: " + m.last_seen_at.value_or("never"));
  line(w, "Missed heartbeats: " + dec(m.consecutive_failures));
  w.close("div");
  w.open("div", {{"class", "card-actions"}, {"style", "margin-top: 10px; display: flex; gap: 8px;"}});
  const std::string id = dec(m.id);
  w.open("form", {{"method", "POST"}, {"action", "/api/monitors/rotate/" + id}});
  w.element("button", {{"type", "submit"}, {"class", "btn btn-secondary"}}, "Rotate key");
  w.close("form");
  // Only the action that changes the present state is offered. Each branch opens its own form and
  // leaves it open; the single close after the branches ends whichever was opened, so a new branch
  // must also open exactly one form.
  if (m.enabled) {
    w.open("form", {{"method", "POST"}, {"action", "/api/monitors/disable/" + id}});
    w.element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, "Disable");
  } else {
    w.open("form", {{"method", "POST"}, {"action", "/api/monitors/enable/" + id}});
    w.element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, "Enable");
  }
  w.close("form");
  w.close("div");
  w.close("div");
  w.close("div");
}

}  // namespace quenvor_crm_dashboard::components
