// The layout around every signed-in page, the sign-in page, and the pages of no site: overview,
// users, audit log, and a profile revision with its diff.
#include "component_parts.hpp"
#include "quenvor_crm_dashboard/banner.hpp"
#include "quenvor_crm_dashboard/components.hpp"

namespace quenvor_crm_dashboard::components {

namespace {

using parts::dec;
using parts::is_admin;
using parts::line;
using parts::link;
using parts::page_header;
using parts::route;

}  // namespace

// Two divs, login-container and form-container, stay open after the first markup call; the last
// call closes both. The sign-in button is an ordinary link, so following it sends a GET request.
void login(Writer& w) {
  w.markup(
      "<div class=\"login-container\"><div class=\"bg-glow\"></div>"
      "<div class=\"form-container\" style=\"text-align: center;\">"
      "<h2 style=\"color: white; margin-bottom: 2rem;\">Welcome to QuenVOR CRM</h2>");
  w.element("a", {{"href", "/api/v1/auth/google/login"}, {"class", "btn btn-primary"}, {"style", "width: 100%;"}},
            "Sign in with Google");
  w.markup("</div></div>");
}

// `page` is a callback that runs between the fixed head and tail, so whatever it writes lands
// inside main. It must close every element it opens, because the tail closes only main and the
// outer div.
void nav_layout(Writer& w, RouteKind current, std::string_view role, const Children& page) {
  w.markup(
      "<div id=\"dashboard-layout\"><nav><div class=\"logo-container\"><div class=\"logo-icon\"></div>"
      "<div class=\"logo-text\">QuenVOR</div></div>");
  // A link is highlighted only when `current` equals its target exactly. A caller showing a site's
  // detail page must pass Sites to light up "Sites"; passing SiteDetail highlights nothing.
  auto nav = [&](RouteKind target, std::string_view label) {
    link(w, route(target), current == target ? "nav-link active" : "nav-link", label);
  };
  nav(RouteKind::Home, "Dashboard");
  nav(RouteKind::Customers, "Customers");
  nav(RouteKind::Sites, "Sites");
  nav(RouteKind::Monitors, "Monitors");
  nav(RouteKind::Audit, "Audit");
  // The role decides only whether this link is drawn; the other links appear for every role.
  if (is_admin(role)) nav(RouteKind::Users, "Users");
  // Logging out is a POST form rather than a link; the button borrows the nav-link class to look
  // like its neighbours.
  w.markup(
      "<div style=\"flex: 1;\"></div>"
      "<form method=\"POST\" action=\"/api/auth/logout\" style=\"margin: 0;\">"
      "<button type=\"submit\" class=\"nav-link\" style=\"background: none; border: none; cursor: pointer;\">"
      "Logout</button></form></nav><main><div class=\"bg-glow\"></div>");
  page(w);
  w.markup("</main></div>");
}

void home(Writer& w, const model::OverviewSummary& s) {
  w.open("div", {{"class", "page-container"}});
  page_header(w, "System Overview");
  w.open("div", {{"class", "card-grid"}});
  // Draws the frame of one card and calls `content` for the inner part. The frame is closed after
  // the callback returns, so a callback may return early but must balance its own elements.
  auto card = [&](std::string_view title, std::uint64_t value, const Children& content) {
    w.open("div", {{"class", "card"}});
    w.element("h2", {{"class", "card-title"}}, title);
    w.element("div", {{"class", "stat-value"}}, dec(value));
    w.open("div", {{"class", "card-content"}});
    content(w);
    w.close("div");
    w.close("div");
  };
  card("Sites", s.total_sites, [](Writer& body) { body.text("Tracked QuenVOR installations."); });
  card("Online Monitors", s.online_monitors,
       [](Writer& body) { body.text("Sites checked in within the live window."); });
  // The large number is the offline count; stale monitors appear only in the sentence below. With
  // 2 offline and 3 stale the card shows 2 and "Offline monitors. Stale: 3."
  card("Attention", s.offline_monitors,
       [&](Writer& body) { body.text("Offline monitors. Stale: " + dec(s.stale_monitors) + "."); });
  card("Pending Alerts", s.pending_alerts, [&](Writer& body) {
    // The heading number comes from pending_alerts and the list from recent_alerts. They are
    // separate fields, so the count can be above zero while this branch says there are no recent
    // alerts.
    if (s.recent_alerts.empty()) {
      body.element("div", {}, "No recent alerts.");
      return;
    }
    body.open("div", {{"class", "alert-list"}});
    for (const auto& a : s.recent_alerts) {
      body.open("div", {{"class", "alert-row"}, {"data-key", dec(a.id)}});
      body.element("div", {{"class", "alert-title"}}, a.title);
      body.element("div", {{"class", "alert-meta"}}, "Site " + dec(a.site_id) + " / " + a.type + " / " + a.status);
      body.close("div");
    }
    body.close("div");
  });
  w.close("div");
  w.close("div");
}

namespace {

// `current` selected; the add form passes none, so it starts at the first role.
void role_options(Writer& w, std::string_view current) { fixed_options(w, {"viewer", "maintainer", "admin"}, current); }

}  // namespace

// Writes the add form first, then one card per user in the order given. Each card holds two
// independent POST forms, both of which identify the user by email and not by id.
void users_page(Writer& w, const std::vector<models::User>& users, const std::optional<std::string>& error) {
  w.open("div", {{"class", "page-container"}});
  page_header(w, "Users");
  w.open("div", {{"class", "form-container"}, {"style", "margin-bottom: 1.5rem;"}});
  client::error_banner(w, error);
  // This markup stops inside the open select so that role_options can fill it. The markup after
  // that call closes the select, its group and the form, and its last closing div ends the
  // form-container opened through w.open above.
  w.markup(
      "<h2 class=\"card-title\">Add user</h2><form method=\"POST\" action=\"/api/users/add\">"
      "<div class=\"form-group\"><label for=\"email\">Email</label>"
      "<input id=\"email\" type=\"email\" name=\"email\" class=\"form-control\" required></div>"
      "<div class=\"form-group\"><label for=\"display_name\">Display name</label>"
      "<input id=\"display_name\" type=\"text\" name=\"display_name\" class=\"form-control\"></div>"
      "<div class=\"form-group\"><label for=\"role\">Role</label>"
      "<select id=\"role\" name=\"role\" class=\"form-control\">");
  role_options(w, "");
  w.markup("</select></div><button type=\"submit\" class=\"btn btn-primary\">Add user</button></form></div>");
  w.open("div", {{"class", "card-grid"}});
  for (const auto& u : users) {
    w.open("div", {{"class", "card"}, {"data-key", dec(u.id)}});
    w.element("h2", {{"class", "card-title"}}, u.email);
    w.open("div", {{"class", "card-content"}});
    line(w, "Name: " + u.display_name.value_or("N/A"));
    line(w, "Role: " + u.role);
    line(w, std::string("Active: ") + (u.active ? "true" : "false"));
    w.close("div");
    w.open("div", {{"class", "card-actions"}, {"style", "margin-top: 10px; display: flex; gap: 8px;"}});
    w.open("form", {{"method", "POST"}, {"action", "/api/users/role"}, {"style", "display: flex; gap: 6px;"}});
    // The email travels as a hidden field because the visible part of this form submits only the
    // role.
    hidden_input(w, "email", u.email);
    // The select starts at the user's own role, so "Set role" without a choice changes nothing.
    w.open("select", {{"name", "role"}, {"class", "form-control"}});
    role_options(w, u.role);
    w.close("select");
    w.element("button", {{"type", "submit"}, {"class", "btn btn-secondary"}}, "Set role");
    w.close("form");
    w.open("form", {{"method", "POST"}, {"action", "/api/users/deactivate"}});
    hidden_input(w, "email", u.email);
    w.element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, "Deactivate");
    w.close("form");
    w.close("div");
    w.close("div");
  }
  w.close("div");
  w.close("div");
}

// Takes the rows by value because they are handed to the filter and replaced by its result.
// Everything below, including the event count, therefore sees filtered rows, while the filter bar
// is refilled from `f` so that the user's choices survive a reload.
void audit_page(Writer& w, std::vector<model::AuditLogRow> rows, const AuditFilters& f,
                const std::optional<std::string>& load_error) {
  // Treats an absent filter and an empty one alike, as "". The view points into the optional's own
  // string, so `f` has to outlive every use of it.
  auto v = [](const std::optional<std::string>& o) -> std::string_view { return o ? std::string_view(*o) : ""; };
  rows = model::filter_audit_rows(std::move(rows), v(f.resource_type), v(f.actor), v(f.action), v(f.from), v(f.to));
  w.open("div", {{"class", "page-container"}});
  page_header(w, "Audit Logs");
  // Submitting with GET puts the filters in the page address. The control names must therefore
  // equal the query names in the Audit route pattern: resource_type, actor, action, from and to. A
  // control renamed on one side only would no longer filter.
  w.open("form", {{"method", "get"},
                  {"action", "/audit"},
                  {"class", "filter-bar"},
                  {"style", "display: flex; flex-wrap: wrap; gap: 8px; align-items: flex-end; margin-bottom: 16px;"}});
  w.markup(
      "<div><label class=\"form-label\" for=\"resource_type\">Resource</label>"
      "<select id=\"resource_type\" name=\"resource_type\" class=\"form-control\">");
  // "All" submits an empty value, which `v` makes equal to no filter, so this option is selected
  // both on a first visit and after choosing it.
  option(w, "", "All", v(f.resource_type).empty());
  fixed_options(w, {"customer", "site", "device", "monitor", "alert", "user"}, v(f.resource_type));
  w.markup("</select></div>");
  // `id` serves as both the element id, which ties the label to the input, and the submitted field
  // name, so the two cannot drift apart.
  auto group = [&](std::string_view id, std::string_view label, std::string_view type, std::string_view placeholder,
                   std::string_view value) {
    w.markup("<div>");
    w.element("label", {{"class", "form-label"}, {"for", id}}, label);
    // An empty placeholder leaves the attribute out entirely; the two date inputs use this branch.
    if (placeholder.empty()) {
      w.open("input", {{"id", id}, {"type", type}, {"name", id}, {"class", "form-control"}, {"value", value}});
    } else {
      w.open("input", {{"id", id},
                       {"type", type},
                       {"name", id},
                       {"class", "form-control"},
                       {"placeholder", placeholder},
                       {"value", value}});
    }
    w.markup("</div>");
  };
  group("actor", "Actor", "text", "email contains", v(f.actor));
  group("action", "Action", "text", "e.g. customer.update", v(f.action));
  group("from", "From", "date", "", v(f.from));
  group("to", "To", "date", "", v(f.to));
  w.markup("<button type=\"submit\" class=\"btn btn-primary\">Filter</button>");
  // Links to the audit route with no filter field set, which drops all current filters at once.
  link(w, route(RouteKind::Audit), "btn btn-secondary", "Reset");
  w.close("form");
  // A failed load is no empty log: its banner stands where the count and the rows would.
  if (load_error) {
    // The filter bar is already written and closed here, so the user can retry with the same
    // filters. Only page-container is still open and needs closing before the return.
    client::error_banner(w, load_error);
    w.close("div");
    return;
  }
  // Counts the rows left after filtering: if 50 were loaded and 3 match, this reads "3 event(s)".
  w.element("div", {{"class", "card-content"}, {"style", "margin-bottom: 8px; color: #8b949e;"}},
            std::to_string(rows.size()) + " event(s)");
  if (rows.empty()) {
    w.element("div", {{"class", "card-content"}}, "No audit events match the current filters.");
  } else {
    w.open("div", {{"class", "audit-list"}});
    for (const auto& r : rows) {
      w.open("div", {{"class", "audit-row"}, {"data-key", dec(r.id)}});
      // Takes a callback instead of a string so that one label can stand over several values, as
      // "Actor / Action" does. The callback runs at once, so capturing the loop's row by reference
      // is fine.
      auto cell = [&](std::string_view label, auto&& values) {
        w.markup("<div>");
        w.element("div", {{"class", "audit-label"}}, label);
        values();
        w.markup("</div>");
      };
      cell("Time", [&] { w.element("div", {{"class", "audit-value"}}, r.created_at); });
      cell("Actor / Action", [&] {
        w.element("div", {{"class", "audit-value"}}, r.actor_email);
        w.element("div", {{"class", "audit-value"}}, r.action);
      });
      cell("Resource", [&] { w.element("div", {{"class", "audit-value"}}, r.resource); });
      cell("Before / After", [&] { w.element("div", {{"class", "audit-changes"}}, r.changes); });
      w.close("div");
    }
    w.close("div");
  }
  w.close("div");
}

namespace {

// The SiteDetail pattern is filled from `id`, not from `site_id`, so the site's number has to go
// into r.id for the link to point at the right page.
void back_to_site(Writer& w, std::int64_t site_id) {
  Route r = route(RouteKind::SiteDetail);
  r.id = site_id;
  link(w, r, "btn btn-secondary", "Back to site");
}

}  // namespace

// A null `rev` means there is nothing to show: the page then holds only a message, without the
// back link. `site_id` is used just for that link and is not compared with the revision.
void profile_revision_detail(Writer& w, std::int64_t site_id, const deployments::ProfileRevisionDetail* rev) {
  w.open("div", {{"class", "page-container"}});
  if (!rev) {
    w.text("Profile revision unavailable.");
    w.close("div");
    return;
  }
  w.open("div", {{"class", "page-header"}});
  const auto& meta = rev->revision;
  // The title shows the revision's ordinal, while the lines below give its id; the two are
  // different fields.
  w.element("h1", {{"class", "page-title"}}, "Immutable profile revision " + dec(meta.revision_ordinal));
  back_to_site(w, site_id);
  w.close("div");
  w.open("div", {{"class", "card"}});
  line(w, "Revision ID: " + meta.id);
  line(w, "Git SHA: " + meta.git_sha);
  line(w, "Profile SHA-256: " + meta.profile_sha256);
  line(w, "Schema version: " + std::to_string(meta.schema_version));
  line(w, "Created: " + meta.created_at);
  line(w, "Approved: " + meta.approved_at.value_or("not approved"));
  w.element("h2", {{"class", "card-title"}}, "Exact CRM-owned profile content");
  // The TOML is text: escaped, with its line breaks kept by the pre block.
  w.element("pre", {{"class", "card-content"}}, rev->profile_toml);
  w.close("div");
  w.close("div");
}

// A missing value and a JSON null both read "unset", so the page does not tell them apart. Any
// other value is shown as its JSON text. The presence test must come first, since the null test
// dereferences the optional.
std::string diff_value(const std::optional<quenvor_base::json::Value>& v) {
  if (!v || v->is_null()) return "unset";
  return quenvor_base::json::to_string(*v);
}

// Shows the diff as received and computes nothing itself. As on the revision page, a null pointer
// yields a message in a properly closed container.
void profile_revision_diff(Writer& w, std::int64_t site_id, const deployments::ProfileRevisionDiff* diff) {
  w.open("div", {{"class", "page-container"}});
  if (!diff) {
    w.text("Profile diff unavailable.");
    w.close("div");
    return;
  }
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, "Server-provided profile diff");
  back_to_site(w, site_id);
  w.close("div");
  w.open("div", {{"class", "card"}});
  line(w, "From: " + diff->from_revision_id + " (" + diff->from_profile_sha256 + ")");
  line(w, "To: " + diff->to_revision_id + " (" + diff->to_profile_sha256 + ")");
  // This line depends on the `changed` flag alone, and the loop below on the list alone. Neither
  // is derived from the other here, so a set flag with an empty list shows no changes and no
  // message.
  if (!diff->changed) line(w, "No server-reported field changes.");
  for (const auto& c : diff->changes) {
    w.open("div", {{"class", "card-content"}});
    w.element("strong", {}, c.path);
    w.element("pre", {}, "Before: " + diff_value(c.before));
    w.element("pre", {}, "After: " + diff_value(c.after));
    w.close("div");
  }
  w.close("div");
  w.close("div");
}

}  // namespace quenvor_crm_dashboard::components
