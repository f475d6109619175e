// The dashboard's page routes: one value per page, parsed from a location and printed back.
//
// A `Route` is a plain value (copyable, comparable). Only the fields its kind names are set;
// every other field keeps its default, so two routes of one kind compare by their own fields.
// Parsing and printing are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor_crm_dashboard {

enum class RouteKind {
  Login,
  Health,
  Home,
  Customers,
  NewCustomer,
  EditCustomer,
  CustomerDetail,
  Sites,
  NewSite,
  EditSite,
  SiteDetail,
  ProfileRevisionDetail,
  ProfileRevisionDiff,
  Devices,
  NewDevice,
  EditDevice,
  Audit,
  Users,
  Monitors,
  MonitorDetail,
};

struct Route {
  RouteKind kind = RouteKind::Home;
  std::int64_t id = 0;       // EditCustomer, CustomerDetail, EditSite, SiteDetail, EditDevice, MonitorDetail
  std::int64_t site_id = 0;  // ProfileRevision*, Devices, NewDevice, EditDevice
  std::string revision_id;   // ProfileRevisionDetail
  std::string from, to;      // ProfileRevisionDiff (path texts)
  std::optional<std::int64_t> customer_id;                                          // Sites, NewSite
  std::optional<std::string> error;                                                 // the form pages and Users
  std::optional<std::string> view;                                                  // Sites
  std::optional<std::string> resource_type, actor, action, from_filter, to_filter;  // Audit ("from", "to")

  bool operator==(const Route&) const = default;
};

// The variant's name ("EditSite") and its pattern ("/sites/:id/edit?:error").
std::string_view route_name(RouteKind kind);
std::string_view route_pattern(RouteKind kind);

// Why one route (or the group sharing its first segment) did not match.
struct RouteMatchError {
  RouteKind route;
  std::string detail;  // e.g. "Dynamic segment '(id:i64)' did not match: invalid digit found in string"
  // "Route 'EditSite' ('/sites/:id/edit?:error') did not match:\n" + detail.
  std::string to_string() const;
};

// A location that matched no route: the attempts in the order they were made (empty for a
// location that is empty or does not start with "/").
struct RouteParseError {
  std::vector<RouteMatchError> attempts;
  // "Route did not match:\nAttempted Matches:\n1) ...\n2) ...\n".
  std::string to_string() const;
};

// Parses a location (path, optional query and fragment). Returns the route, or every failed
// attempt.
[[nodiscard]] std::expected<Route, RouteParseError> parse_route(std::string_view location);

// Returns the route's location: its path with each value percent-encoded, and for a route with
// query fields "?" followed by the present ones ("/sites?customer_id=5&", "/users?").
std::string print_route(const Route& route);

// The route the router shows for a location: the parsed one, or Home when none matched.
Route route_or_home(std::string_view location);

}  // namespace quenvor_crm_dashboard
