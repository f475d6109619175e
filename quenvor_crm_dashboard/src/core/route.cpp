// Route table: every pattern is written once, and matching and printing both walk it.
#include "quenvor_crm_dashboard/route.hpp"

#include <array>
#include <charconv>

#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard {
namespace {

// In a pattern, a segment starting with ':' is a variable and any other must match literally.
// After '?' come the names of the query fields, each with its own ':' and separated by '&'.
struct RouteInfo {
  RouteKind kind;
  std::string_view name;
  std::string_view pattern;
};

// info() uses the enum value as an index, so the rows must stand in the numeric order of
// RouteKind. A row out of place would give a kind another route's name and pattern.
constexpr std::array<RouteInfo, 20> kRoutes{{
    {RouteKind::Login, "Login", "/login"},
    {RouteKind::Health, "Health", "/health"},
    {RouteKind::Home, "Home", "/"},
    {RouteKind::Customers, "Customers", "/customers"},
    {RouteKind::NewCustomer, "NewCustomer", "/customers/new?:error"},
    {RouteKind::EditCustomer, "EditCustomer", "/customers/:id/edit?:error"},
    {RouteKind::CustomerDetail, "CustomerDetail", "/customers/:id"},
    {RouteKind::Sites, "Sites", "/sites?:customer_id&:view"},
    {RouteKind::NewSite, "NewSite", "/sites/new?:customer_id&:error"},
    {RouteKind::EditSite, "EditSite", "/sites/:id/edit?:error"},
    {RouteKind::SiteDetail, "SiteDetail", "/sites/:id"},
    {RouteKind::ProfileRevisionDetail, "ProfileRevisionDetail", "/sites/:site_id/profiles/:revision_id"},
    {RouteKind::ProfileRevisionDiff, "ProfileRevisionDiff", "/sites/:site_id/profile-diff/:from/:to"},
    {RouteKind::Devices, "Devices", "/sites/:site_id/devices"},
    {RouteKind::NewDevice, "NewDevice", "/sites/:site_id/devices/new?:error"},
    {RouteKind::EditDevice, "EditDevice", "/sites/:site_id/devices/:id/edit?:error"},
    {RouteKind::Audit, "Audit", "/audit?:resource_type&:actor&:action&:from&:to"},
    {RouteKind::Users, "Users", "/users?:error"},
    {RouteKind::Monitors, "Monitors", "/monitors"},
    {RouteKind::MonitorDetail, "MonitorDetail", "/monitors/:id"},
}};

const RouteInfo& info(RouteKind k) { return kRoutes[static_cast<std::size_t>(k)]; }

// A group of routes sharing a first static segment; `routes` in the order they are tried,
// `reported` is the route a mismatch of the first segment is recorded for.
struct Group {
  std::string_view first;  // empty for Home
  RouteKind reported;
  std::vector<RouteKind> routes;
};

// Within a group the order of kinds is also the order in which failed attempts are reported. A
// route added to kRoutes can be printed at once, but parse_route finds it only if it is listed
// here too.
const std::vector<Group>& groups() {
  using K = RouteKind;
  static const std::vector<Group> g{
      {"login", K::Login, {K::Login}},
      {"health", K::Health, {K::Health}},
      {"", K::Home, {K::Home}},
      {"customers", K::Customers, {K::NewCustomer, K::Customers, K::EditCustomer, K::CustomerDetail}},
      {"sites",
       K::Sites,
       {K::NewSite, K::Sites, K::EditSite, K::SiteDetail, K::ProfileRevisionDetail, K::ProfileRevisionDiff, K::Devices,
        K::NewDevice, K::EditDevice}},
      {"audit", K::Audit, {K::Audit}},
      {"users", K::Users, {K::Users}},
      {"monitors", K::Monitors, {K::Monitors, K::MonitorDetail}},
  };
  return g;
}

// Keeps empty pieces and returns at least one: "a//b" gives "a", "" and "b", and an empty string
// gives one empty piece. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

struct Pattern {
  std::vector<std::string_view> segments;  // "sites", ":id", ...
  std::vector<std::string_view> query;     // field names
};

// Splits a table pattern into its parts: "/sites/:id/edit?:error" gives the segments "sites",
// ":id", "edit" and the query name "error". Segments keep their colon, which marks them as
// variables, while query names lose it. The views point into the static table and stay valid.
Pattern pattern_of(RouteKind k) {
  Pattern p;
  std::string_view pat = info(k).pattern;
  auto q = pat.find('?');
  std::string_view path = pat.substr(0, q);
  if (q != std::string_view::npos) {
    for (auto part : split(pat.substr(q + 1), '&')) p.query.push_back(part.substr(1));
  }
  // Home has no segments; splitting "/" would instead produce one empty segment.
  if (path != "/") {
    auto segs = split(path.substr(1), '/');
    p.segments.assign(segs.begin(), segs.end());
  }
  return p;
}

// These path fields are parsed as 64-bit integers; all other path variables are kept as text. The
// integer customer_id occurs only in queries and is handled there.
bool is_int_field(std::string_view name) { return name == "id" || name == "site_id"; }

// Any name not tested here falls through to `to`, so a new text variable in a path needs its own
// branch, or it would overwrite that field.
std::string& text_slot(Route& r, std::string_view name) {
  if (name == "revision_id") return r.revision_id;
  if (name == "from") return r.from;
  return r.to;
}
std::int64_t& int_slot(Route& r, std::string_view name) { return name == "id" ? r.id : r.site_id; }
const std::int64_t& int_slot(const Route& r, std::string_view name) { return name == "id" ? r.id : r.site_id; }
// The cast lets both versions share one name lookup. The shared version only picks a member and
// changes nothing, and the result is const again.
const std::string& text_slot(const Route& r, std::string_view name) { return text_slot(const_cast<Route&>(r), name); }

// The names "from" and "to" also occur as path variables, so the query versions have their own
// members, from_filter and to_filter. Unlisted names end up in to_filter; callers must deal with
// customer_id first, as it is not text.
std::optional<std::string>& query_slot(Route& r, std::string_view name) {
  if (name == "error") return r.error;
  if (name == "view") return r.view;
  if (name == "resource_type") return r.resource_type;
  if (name == "actor") return r.actor;
  if (name == "action") return r.action;
  if (name == "from") return r.from_filter;
  return r.to_filter;
}

std::string static_mismatch(std::string_view literal, std::string_view found) {
  return "Static segment '" + std::string(literal) + "' did not match instead found '" + std::string(found) + "'";
}

std::string join(const std::vector<std::string>& segs, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

// Outcome of trying one route on the segments after its group's first one.
enum class Try { Matched, Failed, Skipped };

// Compares the pattern with `segs` from `pos` on. Values are collected in a local Route and moved
// to `out` only on a full match, so a failed attempt leaves `out` untouched and explains itself in
// `detail`.
Try try_route(RouteKind k, const std::vector<std::string>& segs, std::size_t pos, Route& out, std::string& detail) {
  Pattern p = pattern_of(k);
  Route r;
  r.kind = k;
  std::size_t first_spec = p.segments.empty() ? 0 : 1;  // the group's first segment is already matched
  for (std::size_t i = first_spec; i < p.segments.size(); ++i, ++pos) {
    std::string_view spec = p.segments[i];
    bool have = pos < segs.size();
    if (spec[0] != ':') {
      if (!have) {
        // When the path ends right after the group's first segment, a route that wants a literal
        // next is passed over without a report. So "/customers" skips NewCustomer silently and
        // goes on to Customers. A missing variable, by contrast, counts as a failure.
        if (i == first_spec) return Try::Skipped;
        detail = static_mismatch(spec, "");
        return Try::Failed;
      }
      if (segs[pos] != spec) {
        detail = static_mismatch(spec, segs[pos]);
        return Try::Failed;
      }
      continue;
    }
    std::string_view name = spec.substr(1);
    if (is_int_field(name)) {
      if (!have) {
        detail = "Dynamic segment '(" + std::string(name) + ":i64)' was missing";
        return Try::Failed;
      }
      auto v = text::parse_i64(segs[pos]);
      if (!v) {
        detail = "Dynamic segment '(" + std::string(name) + ":i64)' did not match: " + v.error().to_string();
        return Try::Failed;
      }
      int_slot(r, name) = *v;
    } else {
      if (!have) {
        detail = "Dynamic segment '(" + std::string(name) + ":String)' was missing";
        return Try::Failed;
      }
      text_slot(r, name) = segs[pos];
    }
  }
  // Segments left over mean the path is longer than the pattern; without this check
  // "/customers/5/edit" would match CustomerDetail.
  if (pos < segs.size()) {
    detail = "Found additional trailing segments: " + join(segs, pos);
    return Try::Failed;
  }
  out = std::move(r);
  return Try::Matched;
}

// Runs after the path has matched and cannot undo the match. Unknown keys and pieces without '='
// are ignored, and the last of several equal keys wins. Only the first '=' separates, so
// "actor=a=b" gives actor the value "a=b".
void read_query(Route& r, std::string_view raw_query) {
  Pattern p = pattern_of(r.kind);
  if (p.query.empty()) return;
  std::string query = text::route_percent_decode(raw_query);
  for (auto piece : split(query, '&')) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    for (auto name : p.query) {
      if (name != key) continue;
      if (name == "customer_id") {
        auto v = text::parse_i64(value);
        // A number that cannot be parsed clears the field, even if an earlier customer_id in the
        // same query was valid.
        r.customer_id = v ? std::optional<std::int64_t>(*v) : std::nullopt;
      } else {
        // Copied into a string because `value` is a view into the local decoded query.
        query_slot(r, name) = std::string(value);
      }
    }
  }
}

}  // namespace

std::string_view route_name(RouteKind kind) { return info(kind).name; }
std::string_view route_pattern(RouteKind kind) { return info(kind).pattern; }

std::string RouteMatchError::to_string() const {
  return "Route '" + std::string(route_name(route)) + "' ('" + std::string(route_pattern(route)) +
         "') did not match:\n" + detail;
}

std::string RouteParseError::to_string() const {
  std::string out = "Route did not match:\nAttempted Matches:\n";
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    out += std::to_string(i + 1) + ") " + attempts[i].to_string() + "\n";
  }
  return out;
}

// Tries the groups in order and returns the first match; otherwise the error lists the attempts
// made. A location that does not start with '/' fails at once with an empty list.
std::expected<Route, RouteParseError> parse_route(std::string_view location) {
  RouteParseError failure;
  if (location.empty() || location[0] != '/') return std::unexpected(failure);
  // The fragment goes first, so a '?' after '#' is not taken for the start of a query.
  std::string_view rest = location.substr(0, location.find('#'));
  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  // Drops one trailing slash, so "/sites/7/" equals "/sites/7". "/" becomes empty, which leads to
  // Home.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::vector<std::string> segs;
  if (!path.empty()) {
    auto pieces = split(path, '/');
    // The path starts with '/', so piece 0 is always empty and is skipped. Decoding comes after
    // splitting, so an encoded slash stays within its segment.
    for (std::size_t i = 1; i < pieces.size(); ++i) segs.push_back(text::route_percent_decode(pieces[i]));
  }

  for (const auto& g : groups()) {
    if (g.first.empty()) {  // Home: no segment at all
      if (segs.empty()) {
        Route r;
        r.kind = RouteKind::Home;
        return r;
      }
      failure.attempts.push_back({g.reported, "Found additional trailing segments: " + join(segs, 0)});
      continue;
    }
    // With no segments only Home can match; the groups listed before it are passed over without
    // recording an attempt.
    if (segs.empty()) continue;
    if (segs[0] != g.first) {
      failure.attempts.push_back({g.reported, static_mismatch(g.first, segs[0])});
      continue;
    }
    for (RouteKind k : g.routes) {
      Route r;
      std::string detail;
      switch (try_route(k, segs, 1, r, detail)) {
        case Try::Matched: read_query(r, query); return r;
        case Try::Failed: failure.attempts.push_back({k, std::move(detail)}); break;
        case Try::Skipped: break;
      }
    }
  }
  return std::unexpected(std::move(failure));
}

// Builds the path from the same pattern that parse_route reads. Unset query fields are left out
// but their separators are not tidied: Sites with only customer_id 3 gives
// "/sites?customer_id=3&", and read_query skips the empty piece.
std::string print_route(const Route& route) {
  Pattern p = pattern_of(route.kind);
  std::string out;
  if (p.segments.empty()) out += '/';
  for (auto spec : p.segments) {
    out += '/';
    if (spec[0] != ':') {
      out += spec;
      continue;
    }
    std::string_view name = spec.substr(1);
    if (is_int_field(name)) out += std::to_string(int_slot(route, name));
    else out += text::percent_encode_path(text_slot(route, name));
  }
  if (p.query.empty()) return out;
  out += '?';
  // query_slot has only a non-const version; the value is copied out and the route is not
  // modified.
  Route& r = const_cast<Route&>(route);
  for (std::size_t i = 0; i < p.query.size(); ++i) {
    std::string_view name = p.query[i];
    std::optional<std::string> value;
    if (name == "customer_id") {
      if (route.customer_id) value = std::to_string(*route.customer_id);
    } else {
      value = query_slot(r, name);
    }
    if (!value) continue;
    std::string field(name);
    field += '=';
    field += *value;
    out += text::percent_encode_query(field);
    if (i + 1 < p.query.size()) out += '&';
  }
  return out;
}

// For callers that need some route in any case: every location that cannot be parsed becomes Home,
// and the reasons are dropped.
Route route_or_home(std::string_view location) {
  auto r = parse_route(location);
  if (r) return *r;
  Route home;
  home.kind = RouteKind::Home;
  return home;
}

}  // namespace quenvor_crm_dashboard
