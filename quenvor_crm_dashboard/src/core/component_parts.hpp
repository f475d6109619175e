// Small pieces the page components share: decimal and fixed-decimal texts, router links, a
// text line, a page's title header, the admin check, and a monitor's status badge. Pure
// functions over the caller's writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_dashboard/html.hpp"
#include "quenvor_crm_dashboard/route.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"
#include "quenvor_crm_shared/models.hpp"

namespace quenvor_crm_dashboard::components::parts {

using html::Writer;

inline std::string dec(std::int64_t v) { return std::to_string(v); }
inline std::string dec(std::uint64_t v) { return std::to_string(v); }

// `v` written with a printf format ("%.0f W", "%.1f%%"), or `absent`.
inline std::string fixed(std::optional<float> v, const char* format, std::string_view absent) {
  if (!v) return std::string(absent);
  char buf[64];
  // "%.Nf" rounds half to even in the default rounding mode and keeps "-0".
  std::snprintf(buf, sizeof buf, format, static_cast<double>(*v));
  return buf;
}

inline Route route(RouteKind kind) {
  Route r;
  r.kind = kind;
  return r;
}

// An `a` with `class` and the route's location as `href`.
inline void link(Writer& w, const Route& to, std::string_view cls, std::string_view text) {
  w.element("a", {{"class", cls}, {"href", print_route(to)}}, text);
}

inline void line(Writer& w, std::string_view text) { w.element("div", {}, text); }

inline void page_header(Writer& w, std::string_view title) {
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, title);
  w.close("div");
}

inline bool is_admin(std::string_view role) { return role == "admin"; }

// The badge of `monitor_status_badge`: its text on its colour.
inline void monitor_badge(Writer& w, const quenvor_crm_shared::models::Monitor& m) {
  auto [label, colour] = model::monitor_status_badge(m);
  w.element("span", {{"class", "status-badge"}, {"style", "background-color: " + std::string(colour) + ";"}}, label);
}

}  // namespace quenvor_crm_dashboard::components::parts
