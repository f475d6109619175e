/*
 * Renders the HTML document for a request target, with its data already loaded on the server.
 * render_page resolves the route, writes the head and, except for the health and login routes,
 * loads the current user before anything else; without a user it draws the login form in place.
 * Otherwise page runs the loaders of the route and hands their results to the components, writing
 * to a separate buffer that is then placed inside the navigation frame. Each loader result passes
 * through PageContext::record, and the collected entries end up in a script element, so the order
 * of loader calls is part of the output.
 */
#include "pages.hpp"

#include "functions.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_crm_dashboard/banner.hpp"
#include "quenvor_crm_dashboard/components.hpp"
#include "quenvor_crm_dashboard/html.hpp"
#include "quenvor_crm_dashboard/hydration.hpp"
#include "quenvor_crm_dashboard/route.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::server {
namespace {

using html::Writer;

// No page is wider than its window: long unbroken values (profile hashes, the audit log's JSON,
// a site's name in its title or a table cell) wrap where they stand, main may be narrower than
// its content's longest word and clips the glow that reaches past its edge, the audit rows stack
// where their four columns do not fit, and a table too wide for its room scrolls in its own box.
// In a phone's window the navigation goes above the content as a wrapping row, so that the
// content has the whole width; from 761 px up the frame is the sidebar beside main. Below 1005 px,
// where main can be narrower than a title with its actions or a card than its longest badge, the
// actions go below the title and a badge may wrap.
constexpr html::Markup kStyle =
    ":root{--bg:#0d1117;--text:#c9d1d9;--primary:#58a6ff;--primary-glow:rgba(88, 166, 255, 0.4);"
    "--sidebar-bg:rgba(22, 27, 34, 0.7);--card-bg:rgba(22, 27, 34, 0.5);--border:rgba(48, 54, 61, 0.8)}"
    "*{box-sizing:border-box;margin:0;padding:0}"
    "body{font-family:'Outfit',sans-serif;background:var(--bg);color:var(--text);min-height:100vh;display:flex;"
    "overflow-x:hidden}"
    "#dashboard-layout{display:flex;width:100vw;min-height:100vh}"
    "nav{width:260px;background:var(--sidebar-bg);backdrop-filter:blur(16px);border-right:1px solid "
    "var(--border);padding:2rem 1rem}"
    "main{flex:1;min-width:0;padding:3rem;overflow-x:hidden;overflow-y:auto;position:relative}"
    ".logo-container{display:flex;align-items:center;gap:.75rem;margin-bottom:2rem}"
    ".logo-icon{width:32px;height:32px;border-radius:8px;background:linear-gradient(135deg,#58a6ff,#bc8cff);box-shadow:"
    "0 0 12px var(--primary-glow)}"
    ".logo-text{font-size:1.5rem;font-weight:700;color:#fff}"
    ".nav-link{display:flex;font-size:1.1rem;font-weight:500;padding:12px "
    "1rem;border-radius:12px;color:#8b949e;text-decoration:none;transition:all .2s}"
    ".nav-link:hover{background:rgba(255,255,255,0.05);color:#fff;transform:translateX(4px)}"
    ".nav-link.active{background:rgba(88, 166, 255, 0.1);color:var(--primary);font-weight:600;box-shadow:inset 3px 0 0 "
    "var(--primary)}"
    ".bg-glow{position:absolute;top:-200px;right:-200px;width:600px;height:600px;background:radial-gradient(circle,"
    "rgba(88,166,255,0.15),transparent 70%);z-index:-1;pointer-events:none}"
    ".page-container{animation:fadeIn .5s ease}"
    "@keyframes fadeIn{from{opacity:0;transform:translateY(10px)}to{opacity:1;transform:translateY(0)}}"
    ".page-header{display:flex;justify-content:space-between;align-items:center;margin-bottom:2rem}"
    ".page-title{font-size:2.5rem;font-weight:700;color:#fff;overflow-wrap:anywhere}"
    ".card-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:1.5rem}"
    ".card{background:var(--card-bg);backdrop-filter:blur(12px);border:1px solid "
    "var(--border);border-radius:16px;padding:1.5rem;transition:all .2s;overflow-wrap:anywhere}"
    ".card:hover{transform:translateY(-5px);box-shadow:0 8px 24px rgba(0,0,0,0.3);border-color:rgba(88,166,255,0.4)}"
    ".card-title{font-size:1.25rem;font-weight:600;color:#fff;margin-bottom:.5rem}"
    ".card-content{color:#8b949e}.card pre{white-space:pre-wrap}"
    ".stat-value{font-size:2.5rem;font-weight:700;color:var(--primary)}"
    ".form-container{background:#161b22;border:1px solid "
    "var(--border);border-radius:16px;padding:2rem;max-width:600px;width:100%}"
    ".form-group{margin-bottom:1.25rem}.form-group "
    "label{display:block;color:#8b949e;font-size:.9rem;margin-bottom:.4rem}"
    ".form-control{width:100%;padding:.75rem;background:rgba(0,0,0,0.2);border:1px solid "
    "var(--border);border-radius:8px;color:#fff}"
    ".form-control:focus{outline:none;border-color:var(--primary)}"
    // A label breaks between its words only, whatever the card around it lets long values do;
    // a card's row of buttons wraps instead.
    ".btn{display:inline-block;padding:.75rem "
    "1.5rem;border-radius:8px;font-weight:600;border:none;cursor:pointer;text-decoration:none;overflow-wrap:normal}"
    ".card-actions{flex-wrap:wrap}"
    ".btn-primary{background:var(--primary);color:#0d1117}.btn-primary:hover{box-shadow:0 0 12px "
    "var(--primary-glow);transform:translateY(-1px)}"
    ".btn-secondary{background:rgba(255,255,255,0.1);color:#fff}.btn-secondary:hover{background:rgba(255,255,255,0.15)}"
    ".btn-danger{background:#da3633;color:#fff}.btn-danger:hover{background:#b62324}"
    ".btn-small{padding:.45rem .7rem;font-size:.8rem}"
    ".view-switch{display:inline-flex;gap:.5rem;margin-left:auto;margin-right:.75rem}"
    ".table-scroll{overflow-x:auto}"
    ".fleet-table{width:100%;min-width:600px;table-layout:fixed;border-collapse:collapse}"
    ".fleet-table th,.fleet-table td{font-size:.9rem;padding:.6rem;border-bottom:1px solid "
    "var(--border);text-align:left;overflow-wrap:anywhere}"
    ".fleet-table th{color:#8b949e;font-weight:600}.fleet-table tr:hover td{background:rgba(88,166,255,0.04)}"
    ".status-dot{display:inline-block;width:10px;height:10px;border-radius:50%;margin-right:.4rem}"
    ".warn{color:#f85149;font-weight:700}"
    ".monitor-section{margin-top:1rem}.monitor-heading{color:#fff;font-weight:600;margin-bottom:.5rem}"
    ".monitor-row{padding:.5rem 0;border-top:1px solid var(--border)}.monitor-row:first-child{border-top:none}"
    ".monitor-row-header{display:flex;justify-content:space-between;align-items:center}"
    ".status-badge{display:inline-flex;align-items:center;min-height:22px;padding:0 "
    ".5rem;border-radius:6px;color:#0d1117;font-size:.75rem;font-weight:700;white-space:nowrap}"
    ".monitor-meta{color:#8b949e;font-size:.82rem}.monitor-actions{display:flex;flex-wrap:wrap;gap:.5rem;margin-top:."
    "5rem}"
    ".monitor-enroll-form{display:grid;grid-template-columns:1fr auto;gap:.5rem;margin-top:.75rem}"
    ".alert-list{display:flex;flex-direction:column;gap:.75rem}.alert-row{border:1px solid "
    "var(--border);border-radius:8px;padding:.75rem;background:rgba(0,0,0,0.15)}"
    ".alert-title{color:#fff;font-weight:600}.alert-meta{color:#8b949e;font-size:.82rem}"
    ".audit-list{border:1px solid var(--border);border-radius:8px}"
    ".audit-row{display:grid;grid-template-columns:minmax(150px,.9fr) minmax(170px,1fr) minmax(130px,.8fr) "
    "minmax(220px,1.6fr);gap:.75rem;padding:.75rem}"
    "@media (max-width:1100px){.audit-row{grid-template-columns:1fr}}"
    ".audit-label{color:#8b949e;font-size:.75rem;font-weight:700;text-transform:uppercase}"
    ".audit-value{color:#fff;word-break:break-all}.audit-changes{font-family:monospace;font-size:.82rem;overflow-wrap:"
    "anywhere}"
    // The sign-in page clips its glow as main does, and keeps its card off a phone's edges.
    ".login-container{display:flex;align-items:center;justify-content:center;width:100vw;min-height:100vh;"
    "position:relative;overflow:hidden;padding:1rem}"
    "@media (max-width:760px){#dashboard-layout{flex-direction:column}"
    "nav{width:auto;display:flex;flex-wrap:wrap;align-items:center;gap:.25rem;padding:1rem;border-right:none;"
    "border-bottom:1px solid var(--border)}"
    "nav .logo-container{width:100%;margin-bottom:.5rem}nav .nav-link{font-size:1rem;padding:8px .75rem}"
    "main{padding:1.5rem 1rem}.page-header{column-gap:.75rem}.page-title{font-size:2rem}"
    ".card-grid{grid-template-columns:1fr}.form-container{padding:1.25rem}}"
    "@media (max-width:1004px){.page-header{flex-wrap:wrap;row-gap:.75rem}.status-badge{white-space:normal}}";

// The loader results of one page render, recorded as hydration entries in call order.
struct PageContext {
  // A copy owned by the render, which the page loaders are given by name across their suspensions.
  gateway::Cookie cookie;
  std::vector<std::string> entries;

  // Takes the result, encodes it and returns it unchanged, so a caller can wrap a loader call and
  // still test for failure. Encoding comes first, which lets callers such as sites_page move the
  // data out afterwards without touching the entry.
  template <class T>
  Result<T> record(Result<T> r) {
    // A failure is recorded too, as its display text, so a failed loader keeps its position in the
    // list instead of shifting the entries after it.
    entries.push_back(r ? hydration::ok_entry(*r) : hydration::err_entry(server_error_display(r.error())));
    return r;
  }
};

void page_header(Writer& w, std::string_view title) {
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, title);
  w.close("div");
}

void load_failed(Writer& w, const DashboardGatewayError& e) {
  w.element("p", {{"class", "warn"}}, "Could not load: " + e.to_string());
}

// Both loaders run on every render, whichever view is shown; either failing fails the page.
asio::awaitable<void> sites_page(Writer& w, PageContext& ctx, const Route& route) {
  // With the user loaded before the page, a full render of this route records three entries: user,
  // sites, table rows. If this loader fails, the page ends with two, the second being the error.
  auto sites = ctx.record(co_await get_sites(ctx.cookie));
  if (!sites) {
    load_failed(w, sites.error());
    co_return;
  }
  auto rows = ctx.record(co_await get_sites_table(ctx.cookie));
  if (!rows) {
    load_failed(w, rows.error());
    co_return;
  }
  // The parts are moved, not copied, which is allowed because record has already encoded both
  // results.
  components::SitesPageData data{std::move(sites->sites), std::move(sites->monitors), std::move(sites->summaries),
                                 std::move(*rows)};
  components::sites_page(w, data, route.customer_id, route.view);
}

// The `error` code a failed delete, deploy or cancel brings back to a page whose route takes no
// such argument (the lists and the site page): shown as the banner above the page, so a failed
// action is never silent.
std::optional<std::string> returned_error(const Route& route, std::string_view target) {
  // Only these four kinds take their error from the raw target. Other kinds return nothing here;
  // the forms and the users page get route.error handed to their component in page, so a banner as
  // well would show it twice.
  switch (route.kind) {
    case RouteKind::Customers:
    case RouteKind::Sites:
    case RouteKind::Devices:
    case RouteKind::SiteDetail: break;
    default: return std::nullopt;
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // A fragment is not part of the query. Without a '#', find gives npos and substr keeps the whole
  // rest.
  query = query.substr(0, query.find('#'));
  // Walks the pairs from left to right and returns the first error value. For
  // "/sites?view=table&error=no%20access#top" the query is "view=table&error=no%20access"; the
  // first pair does not match, 11 characters are removed, and the second pair yields the part
  // after "error=" for decoding.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // substr clips at the end, so a pair shorter than six characters simply fails to match. The
    // '=' belongs to the comparison, which keeps "errors=1" from matching.
    if (pair.substr(0, 6) == "error=") return text::route_percent_decode(pair.substr(6));
    // The last pair has no '&' after it. Stopping here matters, since npos + 1 wraps to 0 and
    // remove_prefix would then leave the query unchanged for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::int64_t now_unix() { return quenvor_base::time::unix_seconds(quenvor_base::time::now_utc()); }

// Writes the content for one route into w. Loaders are awaited one after another, which fixes the
// order of the recorded entries; adding, removing or swapping a call changes what a reader of
// those entries finds at each position. Where the main loader fails, the lists print the error,
// while most single-item pages say that the item was not found, whatever the cause.
asio::awaitable<void> page(Writer& w, PageContext& ctx, const Route& route) {
  namespace c = components;
  switch (route.kind) {
    case RouteKind::Home: {
      auto s = ctx.record(co_await get_overview(ctx.cookie));
      if (s) c::home(w, *s);
      else load_failed(w, s.error());
      co_return;
    }
    case RouteKind::Users: {
      auto users = ctx.record(co_await get_users(ctx.cookie));
      if (users) c::users_page(w, *users, route.error);
      else load_failed(w, users.error());
      co_return;
    }
    case RouteKind::Audit: {
      // Only the resource type and the two time bounds go to the loader. Actor and action are
      // passed to the component alone, so the recorded entry does not depend on them.
      quenvor_crm_shared::server_args::AuditLogArgs args{route.resource_type, route.from_filter, route.to_filter};
      auto rows = ctx.record(co_await get_audit_logs(args, ctx.cookie));
      std::optional<std::string> failed;
      if (!rows) failed = rows.error().code;
      // The page is drawn even when loading failed, with no rows, the error code and the filters
      // as given, so the filter values are not lost. The rows are moved only on success.
      c::audit_page(w, rows ? std::move(*rows) : std::vector<model::AuditLogRow>{},
                    {route.resource_type, route.actor, route.action, route.from_filter, route.to_filter}, failed);
      co_return;
    }
    case RouteKind::ProfileRevisionDetail: {
      // Arguments as named objects: g++ 12 mishandles temporaries that live across a co_await.
      quenvor_crm_shared::server_args::ProfileRevisionDetailArgs args{route.site_id, route.revision_id};
      auto rev = ctx.record(co_await get_profile_revision_detail(args, ctx.cookie));
      // The component takes a pointer so that null can stand for a failed load. It points into the
      // local result, which outlives this plain, non-suspending call.
      c::profile_revision_detail(w, route.site_id, rev ? &*rev : nullptr);
      co_return;
    }
    case RouteKind::ProfileRevisionDiff: {
      quenvor_crm_shared::server_args::ProfileRevisionDiffArgs args{route.site_id, route.from, route.to};
      auto diff = ctx.record(co_await get_profile_revision_diff(args, ctx.cookie));
      c::profile_revision_diff(w, route.site_id, diff ? &*diff : nullptr);
      co_return;
    }
    case RouteKind::SiteDetail: {
      auto detail = ctx.record(co_await get_site_detail(route.id, ctx.cookie));
      // Loaded before the first result is tested, so this route records both entries even when the
      // site itself is not found.
      auto managed = ctx.record(co_await get_managed_profile_site(route.id, ctx.cookie));
      if (!detail) {
        c::not_found(w, "Site not found.");
        co_return;
      }
      // The managed profile is optional: if its loader failed, the site is still shown and the
      // component receives null. The current time is read here, after both loaders have finished.
      c::site_detail(w, detail->site, detail->devices, detail->monitors, detail->summary, managed ? &*managed : nullptr,
                     now_unix());
      co_return;
    }
    // The empty forms load nothing, so the user's entry is the only one recorded for them.
    case RouteKind::NewSite: c::new_site(w, route.customer_id, route.error); co_return;
    case RouteKind::EditSite: {
      auto site = ctx.record(co_await get_site(route.id, ctx.cookie));
      if (site) c::edit_site(w, *site, route.error);
      else c::not_found(w, "Site not found.");
      co_return;
    }
    case RouteKind::NewCustomer: c::new_customer(w, route.error); co_return;
    case RouteKind::EditCustomer: {
      auto customer = ctx.record(co_await get_customer(route.id, ctx.cookie));
      if (customer) c::edit_customer(w, *customer, route.error);
      else c::not_found(w, "Customer not found.");
      co_return;
    }
    case RouteKind::Devices: {
      auto devices = ctx.record(co_await get_devices(ctx.cookie));
      // The loader takes no site, so the recorded entry holds its full answer; the route's site_id
      // reaches only the component.
      if (devices) c::devices_page(w, route.site_id, *devices);
      else load_failed(w, devices.error());
      co_return;
    }
    case RouteKind::NewDevice: c::new_device(w, route.site_id, route.error); co_return;
    case RouteKind::Customers: {
      auto customers = ctx.record(co_await get_customers(ctx.cookie));
      if (customers) c::customers_page(w, *customers);
      else load_failed(w, customers.error());
      co_return;
    }
    case RouteKind::CustomerDetail: {
      auto customer = ctx.record(co_await get_customer(route.id, ctx.cookie));
      if (!customer) {
        c::not_found(w, "Customer not found.");
        co_return;
      }
      // Unlike the site page, this second loader runs only once the first has succeeded, so an
      // unknown customer leaves one entry fewer. If the sites fail to load, the customer is still
      // shown with an empty list.
      auto sites = ctx.record(co_await get_customer_sites(route.id, ctx.cookie));
      c::customer_detail(w, *customer, sites ? *sites : std::vector<models::Site>{});
      co_return;
    }
    case RouteKind::Monitors: {
      auto monitors = ctx.record(co_await get_monitors(ctx.cookie));
      if (monitors) c::monitors_page(w, *monitors);
      else load_failed(w, monitors.error());
      co_return;
    }
    case RouteKind::MonitorDetail: {
      auto monitor = ctx.record(co_await get_monitor(route.id, ctx.cookie));
      if (monitor) c::monitor_detail(w, *monitor);
      else c::not_found(w, "Monitor not found.");
      co_return;
    }
    case RouteKind::EditDevice: {
      auto device = ctx.record(co_await get_device(route.id, ctx.cookie));
      if (device) c::edit_device(w, route.site_id, *device, route.error);
      else c::not_found(w, "Device not found.");
      co_return;
    }
    case RouteKind::Sites: co_await sites_page(w, ctx, route); co_return;
    // Reached by a kind that has no case above; it gets a bare page with the route's name as its
    // title. Health and Login do not come here, because render_page handles them first.
    default: break;
  }
  w.open("div", {{"class", "page-container"}});
  page_header(w, route_name(route.kind));
  w.close("div");
}

}  // namespace

// Both parameters are a view and a reference, and the target is read again after the first
// suspension. The caller must keep the target and the cookie alive until the awaitable has
// finished.
asio::awaitable<http::Response> render_page(std::string_view target, const gateway::Cookie& cookie) {
  Route route = route_or_home(target);
  PageContext ctx{cookie, {}};
  std::string body;
  // The writer appends to body, so body may be moved into the response only after the last write.
  Writer w(body);
  w.markup(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>QuenVOR</title>"
      "<link rel=\"preconnect\" href=\"https://fonts.googleapis.com\">"
      "<link rel=\"preconnect\" href=\"https://fonts.gstatic.com\" crossorigin>"
      "<link rel=\"stylesheet\" "
      "href=\"https://fonts.googleapis.com/css2?family=Outfit:wght@300;400;500;600;700&amp;display=swap\">"
      "<style>");
  w.markup(kStyle);
  w.markup("</style></head><body>");
  // Health and login answer without calling a loader, so they do not depend on the gateway and
  // their hydration list is an empty "[]".
  if (route.kind == RouteKind::Health) {
    w.text("ok");
  } else if (route.kind == RouteKind::Login) {
    components::login(w);
  } else {
    auto me = ctx.record(co_await get_me(cookie));
    // A failed load, for whatever reason, and a user with a blank email both count as not signed
    // in. The login form is drawn under the requested URL without a redirect, and the page's own
    // loaders do not run; the list then holds just the user's entry.
    if (!me || text::trim(me->email).empty()) {
      components::login(w);
    } else {
      // The page's loaders run first so the layout can be written around the finished page.
      std::string inner;
      Writer pw(inner);
      // Written before the page into the same buffer, which is what puts the banner above the
      // content. It is called for each signed-in render; without an error it is passed an empty
      // optional.
      client::error_banner(pw, returned_error(route, target));
      co_await page(pw, ctx, route);
      // The callback is an ordinary lambda and cannot await, so the content has to be complete
      // before the frame is written. It appends inner straight to the output, because that text is
      // finished markup already.
      components::nav_layout(w, route.kind, me->role, [&](Writer& lw) { lw.out() += inner; });
    }
  }
  // The loaders' results for a browser part: base64 of each CBOR entry, in call order.
  w.markup("<script id=\"quenvor-hydration\" type=\"application/json\">[");
  for (std::size_t i = 0; i < ctx.entries.size(); ++i) {
    // The comma goes before each entry but the first, since JSON allows none after the last: two
    // entries give ["a","b"].
    if (i) w.markup(",");
    w.markup("\"");
    // The Base64 alphabet has no quote, backslash or angle bracket, so an entry can neither end
    // its JSON string nor close the script element, whatever bytes the loader's data holds.
    w.text(quenvor_base::base64::encode(ctx.entries[i]));
    w.markup("\"");
  }
  w.markup("]</script></body></html>");
  co_return http::Response::with_body(200, "text/html; charset=utf-8", std::move(body));
}

}  // namespace quenvor_crm_dashboard::server
