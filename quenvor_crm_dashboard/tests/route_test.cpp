/*
 * Checks the route parser and printer against fixed tables, first each direction by itself, then
 * one feeding the other. Parsing turns a location into a Route or into an error that holds a list
 * of attempts, one for each route pattern tried; printing turns a Route back into text. Expected
 * routes are built from a kind plus the few fields a case sets, so a stray value in another field
 * also shows up in the comparison. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "quenvor_crm_dashboard/route.hpp"

namespace qd = quenvor_crm_dashboard;
using qd::Route;
using qd::RouteKind;

namespace {

// Leaves the fields other than the kind at their defaults. A case that expects a bare `make(...)`
// therefore also states that the parser stored nothing else, as for "/sites?error=x", where the
// unlisted parameter is dropped.
Route make(RouteKind k) {
  Route r;
  r.kind = k;
  return r;
}

// Returns the names in the order the router tried the routes. A location that parses is reported
// as a test failure and gives an empty list. EXPECT is needed here because gtest's ASSERT macros
// return without a value, which a function with a result cannot do.
std::vector<std::string> attempt_names(std::string_view location) {
  auto r = qd::parse_route(location);
  EXPECT_FALSE(r.has_value()) << location;
  std::vector<std::string> names;
  // Only a failed parse has an error to read; touching it on a success would be undefined.
  if (!r)
    for (auto& a : r.error().attempts) names.emplace_back(qd::route_name(a.route));
  return names;
}

}  // namespace

TEST(RouteParse, LocationsResolveToTheirRoutes) {
  struct Case {
    std::string_view location;
    Route expected;
  };
  auto with = [](RouteKind k, auto&& set) {
    Route r = make(k);
    set(r);
    return r;
  };
  // The table fixes the lenient rules: one trailing slash is ignored, a fragment is dropped, and
  // escapes are decoded before static segments and ids are matched. A query value that does not
  // parse leaves its field unset instead of failing the route, and a repeated key keeps the last
  // value. `error=` gives an empty text, which is different from no error at all.
  std::vector<Case> cases = {
      {"/", make(RouteKind::Home)},
      {"/?x=1", make(RouteKind::Home)},
      {"/#top", make(RouteKind::Home)},
      {"/login/", make(RouteKind::Login)},
      {"/health", make(RouteKind::Health)},
      {"/users/?error=bad", with(RouteKind::Users, [](Route& r) { r.error = "bad"; })},
      {"/customers/new", make(RouteKind::NewCustomer)},
      {"/customers/new?error=", with(RouteKind::NewCustomer, [](Route& r) { r.error = ""; })},
      {"/customers/5", with(RouteKind::CustomerDetail, [](Route& r) { r.id = 5; })},
      {"/customers/+5", with(RouteKind::CustomerDetail, [](Route& r) { r.id = 5; })},
      {"/customers/0005", with(RouteKind::CustomerDetail, [](Route& r) { r.id = 5; })},
      {"/customers/-2", with(RouteKind::CustomerDetail, [](Route& r) { r.id = -2; })},
      {"/customers/5/edit", with(RouteKind::EditCustomer, [](Route& r) { r.id = 5; })},
      {"/customer%73", make(RouteKind::Customers)},
      {"/sites/%31", with(RouteKind::SiteDetail, [](Route& r) { r.id = 1; })},
      {"/sites?customer_id=abc&view=table", with(RouteKind::Sites, [](Route& r) { r.view = "table"; })},
      {"/sites?customer_id=1&customer_id=2", with(RouteKind::Sites, [](Route& r) { r.customer_id = 2; })},
      {"/sites?error=x", make(RouteKind::Sites)},
      {"/sites?customer_id=4", with(RouteKind::Sites, [](Route& r) { r.customer_id = 4; })},
      {"/sites/7/devices/3/edit?error=x", with(RouteKind::EditDevice,
                                               [](Route& r) {
                                                 // With two ids in the path, the outer one goes to
                                                 // `site_id` and the inner one to `id`, so 7 and 3
                                                 // must not be swapped.
                                                 r.site_id = 7;
                                                 r.id = 3;
                                                 r.error = "x";
                                               })},
      {"/sites/7/devices/new", with(RouteKind::NewDevice, [](Route& r) { r.site_id = 7; })},
      {"/sites/7/devices", with(RouteKind::Devices, [](Route& r) { r.site_id = 7; })},
      {"/sites/new?customer_id=3&error=not%5Ffound", with(RouteKind::NewSite,
                                                          [](Route& r) {
                                                            // "new" has to win over the dynamic id segment at
                                                            // the same position, and `%5F` comes back as an
                                                            // underscore.
                                                            r.customer_id = 3;
                                                            r.error = "not_found";
                                                          })},
      {"/sites/2/profiles/rev-1", with(RouteKind::ProfileRevisionDetail,
                                       [](Route& r) {
                                         r.site_id = 2;
                                         r.revision_id = "rev-1";
                                       })},
      {"/sites/2/profile-diff/a/b", with(RouteKind::ProfileRevisionDiff,
                                         [](Route& r) {
                                           r.site_id = 2;
                                           r.from = "a";
                                           r.to = "b";
                                         })},
      {"/audit?actor=a%26action%3Dx", with(RouteKind::Audit,
                                           [](Route& r) {
                                             // The query is decoded before it is split:
                                             // `a%26action%3Dx` becomes `a&action=x` and so yields
                                             // two parameters. An escaped separator does not
                                             // protect a value.
                                             r.actor = "a";
                                             r.action = "x";
                                           })},
      {"/audit?from=2026-01-01&to=x=y", with(RouteKind::Audit,
                                             [](Route& r) {
                                               // The query keys `from` and `to` fill `from_filter`
                                               // and `to_filter`; the plain `from` and `to` fields
                                               // belong to the revision diff path. A pair is split
                                               // at its first equals sign, so `to=x=y` keeps `x=y`.
                                               r.from_filter = "2026-01-01";
                                               r.to_filter = "x=y";
                                             })},
      {"/monitors", make(RouteKind::Monitors)},
      {"/monitors/9", with(RouteKind::MonitorDetail, [](Route& r) { r.id = 9; })},
  };
  for (const auto& c : cases) {
    auto r = qd::parse_route(c.location);
    // The streamed error text is evaluated only when the assertion fails, so `error()` is not
    // called on a success. The assertion also has to stop the test before `*r` is read below.
    ASSERT_TRUE(r.has_value()) << c.location << "\n" << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.location;
  }
}

TEST(RouteParse, FailuresListEveryAttemptWithItsText) {
  // Without a leading slash the location is refused before any route is tried, hence the empty
  // attempt list.
  for (auto loc : {"", "login"}) {
    auto r = qd::parse_route(loc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().attempts.empty());
  }

  auto r = qd::parse_route("/customers/5x");
  ASSERT_FALSE(r);
  // Order matters: "new" is tried before the dynamic id. Nested routes are listed only when their
  // parent segment matched, so `Sites` and `Monitors` appear here without their detail routes.
  EXPECT_EQ(attempt_names("/customers/5x"),
            (std::vector<std::string>{"Login", "Health", "Home", "NewCustomer", "Customers", "EditCustomer",
                                      "CustomerDetail", "Sites", "Audit", "Users", "Monitors"}));
  // Pins the whole text, including the numbering from 1 and the pattern shown for each route. "5x"
  // fails as an integer for both id routes, and a route whose own segments matched reports what
  // was left over.
  EXPECT_EQ(
      r.error().to_string(),
      "Route did not match:\nAttempted Matches:\n"
      "1) Route 'Login' ('/login') did not match:\nStatic segment 'login' did not match instead found 'customers'\n"
      "2) Route 'Health' ('/health') did not match:\nStatic segment 'health' did not match instead found 'customers'\n"
      "3) Route 'Home' ('/') did not match:\nFound additional trailing segments: customers/5x\n"
      "4) Route 'NewCustomer' ('/customers/new?:error') did not match:\nStatic segment 'new' did not match instead "
      "found '5x'\n"
      "5) Route 'Customers' ('/customers') did not match:\nFound additional trailing segments: 5x\n"
      "6) Route 'EditCustomer' ('/customers/:id/edit?:error') did not match:\nDynamic segment '(id:i64)' did not "
      "match: invalid digit found in string\n"
      "7) Route 'CustomerDetail' ('/customers/:id') did not match:\nDynamic segment '(id:i64)' did not match: invalid "
      "digit found in string\n"
      "8) Route 'Sites' ('/sites?:customer_id&:view') did not match:\nStatic segment 'sites' did not match instead "
      "found 'customers'\n"
      "9) Route 'Audit' ('/audit?:resource_type&:actor&:action&:from&:to') did not match:\nStatic segment 'audit' did "
      "not match instead found 'customers'\n"
      "10) Route 'Users' ('/users?:error') did not match:\nStatic segment 'users' did not match instead found "
      "'customers'\n"
      "11) Route 'Monitors' ('/monitors') did not match:\nStatic segment 'monitors' did not match instead found "
      "'customers'\n");
  // The fallback drops the error and gives a plain Home route.
  EXPECT_EQ(qd::route_or_home("/customers/5x"), make(RouteKind::Home));

  struct Detail {
    std::string_view location;
    RouteKind route;
    std::string_view detail;
  };
  // Each row checks one attempt out of the list, so a location may appear twice with different
  // routes. Empty segments are kept: "/login//" has one left over after the tolerated slash, which
  // prints as nothing, and "/sites//edit" parses an empty id. The twenty-digit numbers exceed 64
  // bits, and their sign decides between "too large" and "too small".
  std::vector<Detail> details = {
      {"/login//", RouteKind::Login, "Found additional trailing segments: "},
      {"/sites/1/profiles", RouteKind::ProfileRevisionDetail, "Dynamic segment '(revision_id:String)' was missing"},
      {"/sites/1/profiles", RouteKind::EditSite, "Static segment 'edit' did not match instead found 'profiles'"},
      {"/sites/99999999999999999999", RouteKind::SiteDetail,
       "Dynamic segment '(id:i64)' did not match: number too large to fit in target type"},
      {"/sites/-99999999999999999999", RouteKind::SiteDetail,
       "Dynamic segment '(id:i64)' did not match: number too small to fit in target type"},
      {"/sites/+", RouteKind::SiteDetail, "Dynamic segment '(id:i64)' did not match: invalid digit found in string"},
      {"/sites//edit", RouteKind::EditSite,
       "Dynamic segment '(id:i64)' did not match: cannot parse integer from empty string"},
      {"/sites/1/devices/x/edit", RouteKind::EditDevice,
       "Dynamic segment '(id:i64)' did not match: invalid digit found in string"},
      {"/customers/1/edit/x", RouteKind::EditCustomer, "Found additional trailing segments: x"},
      {"/monitors/1/%41", RouteKind::MonitorDetail, "Found additional trailing segments: A"},
  };
  for (const auto& d : details) {
    auto p = qd::parse_route(d.location);
    ASSERT_FALSE(p) << d.location;
    // Without this flag a row whose route was not attempted would pass silently, since the
    // comparison inside the loop would never run.
    bool found = false;
    for (auto& a : p.error().attempts) {
      if (a.route == d.route) {
        EXPECT_EQ(a.detail, d.detail) << d.location;
        found = true;
      }
    }
    EXPECT_TRUE(found) << d.location << " has no attempt for " << qd::route_name(d.route);
  }
}

TEST(RoutePrint, PrintsPathAndQueryAsTheRouterWritesThem) {
  auto with = [](RouteKind k, auto&& set) {
    Route r = make(k);
    set(r);
    return r;
  };
  struct Case {
    Route route;
    std::string_view text;
  };
  // A route with query parameters prints its `?` even when none is set. Each parameter that is
  // set, except the last one in the pattern, is followed by `&` whether or not another comes after
  // it, so a lone `customer_id` ends in `&` while a lone `view` does not.
  std::vector<Case> cases = {
      {make(RouteKind::Home), "/"},
      {make(RouteKind::Users), "/users?"},
      {with(RouteKind::Sites, [](Route& r) { r.customer_id = 5; }), "/sites?customer_id=5&"},
      {with(RouteKind::Sites, [](Route& r) { r.view = "table"; }), "/sites?view=table"},
      {with(RouteKind::NewSite,
            [](Route& r) {
              r.customer_id = 7;
              r.error = "a b";
            }),
       "/sites/new?customer_id=7&error=a%20b"},
      {with(RouteKind::EditDevice,
            [](Route& r) {
              r.site_id = 3;
              r.id = 9;
            }),
       "/sites/3/devices/9/edit?"},
      {with(RouteKind::ProfileRevisionDiff,
            [](Route& r) {
              // Path texts have `?` and braces escaped, so a question mark in a revision cannot
              // start the query.
              r.site_id = 1;
              r.from = "a?b";
              r.to = "{x}";
            }),
       "/sites/1/profile-diff/a%3Fb/%7Bx%7D"},
      {with(RouteKind::CustomerDetail, [](Route& r) { r.id = -4; }), "/customers/-4"},
      {make(RouteKind::Audit), "/audit?"},
      {with(RouteKind::Audit,
            [](Route& r) {
              // Quotes and angle brackets are escaped in query values, but the `Users` row below
              // shows that `&`, `=`, `%`, `+` and `/` go out as they are.
              r.actor = "\"<a>\"";
              r.to_filter = "z";
            }),
       "/audit?actor=%22%3Ca%3E%22&to=z"},
      {with(RouteKind::Users, [](Route& r) { r.error = "x&y=%+/"; }), "/users?error=x&y=%+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::print_route(c.route), c.text);
}

TEST(RoutePrint, PrintedRoutesParseBackUnlessTheirTextsHoldSeparators) {
  auto with = [](RouteKind k, auto&& set) {
    Route r = make(k);
    set(r);
    return r;
  };
  // These values come back unchanged: negative ids, spaces, non-ASCII text, and `?` or `#` inside
  // a path segment.
  std::vector<Route> round_trip = {
      with(RouteKind::EditCustomer,
           [](Route& r) {
             r.id = 12;
             r.error = "not_found";
           }),
      with(RouteKind::NewSite,
           [](Route& r) {
             r.customer_id = -3;
             r.error = "x y<é>";
           }),
      with(RouteKind::ProfileRevisionDetail,
           [](Route& r) {
             r.site_id = 4;
             r.revision_id = "r 1?#";
           }),
      with(RouteKind::ProfileRevisionDiff,
           [](Route& r) {
             r.site_id = 4;
             r.from = "a";
             r.to = "b";
           }),
      with(RouteKind::Audit,
           [](Route& r) {
             r.resource_type = "site";
             r.from_filter = "2026";
             r.to_filter = "2027";
           }),
      with(RouteKind::Sites,
           [](Route& r) {
             r.customer_id = 2;
             r.view = "table";
           }),
  };
  for (const auto& r : round_trip) {
    auto back = qd::parse_route(qd::print_route(r));
    ASSERT_TRUE(back) << qd::print_route(r);
    EXPECT_EQ(*back, r) << qd::print_route(r);
  }
  // Separators inside values do not survive.
  std::vector<Route> lossy = {
      with(RouteKind::ProfileRevisionDetail,
           [](Route& r) {
             r.site_id = 4;
             r.revision_id = "a/b";
           }),
      with(RouteKind::ProfileRevisionDetail,
           [](Route& r) {
             r.site_id = 4;
             r.revision_id = "%41";
           }),
      with(RouteKind::Users, [](Route& r) { r.error = "a&error=b"; }),
  };
  for (const auto& r : lossy) {
    auto back = qd::parse_route(qd::print_route(r));
    // Either outcome is accepted, a failed parse or a different route. The failure is tested first
    // so that `*back` is read only when there is a value.
    EXPECT_TRUE(!back || !(*back == r)) << qd::print_route(r);
  }
}
