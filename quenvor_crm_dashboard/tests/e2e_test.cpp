// The real dashboard program against the loopback stand-in gateway: what the real gateway cannot
// be made to do (fail on cue, answer garbage or a redirect), checks of exactly what reached the
// gateway, and the monitor routes. The rest runs against the real gateway
// (real_gateway_e2e_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "quenvor_crm_dashboard/gateway_client_async.hpp"
#include "quenvor_test_support.hpp"

namespace json = quenvor_base::json;
using dashboard_e2e::Stack;
using quenvor_base::http::Header;

namespace {

// The fixture's get and post send this session unless a test passes its own headers. An empty
// header list makes the request anonymous.
const Header kAdmin{"Cookie", "quenvor_crm_session=admin"};
const Header kOperator{"Cookie", "quenvor_crm_session=operator"};
const Header kViewer{"Cookie", "quenvor_crm_session=viewer"};
// Form routes insist on this type: an admin's post without it is answered 415 in
// FrameRefusalsReachNoGateway. A test that passes its own headers to post replaces the whole
// default list, so it must name kForm again.
const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

class Dashboard : public ::testing::Test {
 protected:
  // Stack returns only after the dashboard has answered its health route with 200, so the first
  // test can send at once. A failed start throws here.
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    // Stack's members go in reverse order of declaration, so the dashboard is stopped and reaped
    // before the gateway it talks to.
    delete stack_;
    stack_ = nullptr;
  }
  // Brings back the default five sites and starts an empty request log. It also ends the failures
  // cued by an earlier test, which the next test's successful reads depend on.
  void SetUp() override { stack_->reset(); }

  const Stack& stack() const { return *stack_; }
  // The data functions take their JSON arguments in the body of a GET, hence a body parameter
  // here.
  quenvor_base::http::ClientResponse get(std::string path, std::vector<Header> h = {kAdmin}, std::string body = "") {
    return stack_->dashboard().send("GET", std::move(path), std::move(h), std::move(body));
  }
  quenvor_base::http::ClientResponse post(std::string path, std::string body, std::vector<Header> h = {kAdmin, kForm}) {
    return stack_->dashboard().send("POST", std::move(path), std::move(h), std::move(body));
  }
  // Method and target of each logged request, in the log's order. Comparing the whole list with an
  // expected one therefore also shows that nothing extra was sent.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : stack_->requests()) {
      out.push_back(r.find("method")->as_string() + " " + r.find("target")->as_string());
    }
    return out;
  }

  // Static because gtest builds a new fixture object for each test, while the processes must
  // outlive them all.
  static Stack* stack_;
};
Stack* Dashboard::stack_ = nullptr;

// Gives a readable marker when the header is absent, so a comparison fails with a message instead
// of dereferencing null.
std::string location(const quenvor_base::http::ClientResponse& r) {
  const auto* l = r.header("Location");
  return l ? *l : "(none)";
}

}  // namespace

TEST_F(Dashboard, DataFunctionsAnswerTheGatewayRecordsAsJson) {
  // The query is there to be ignored: the target checked below carries only the dashboard's own
  // limit and offset.
  auto customers = get("/api/customers/get?x=1");
  ASSERT_EQ(customers.status, 200) << customers.body;
  EXPECT_EQ(*customers.header("Content-Type"), "application/json");
  auto list = json::parse(customers.body);
  ASSERT_TRUE(list && list->is_array());
  EXPECT_EQ(list->as_array().size(), 2u);
  auto log = stack().requests();
  // Two customers are far fewer than the page size of 200, so one request is enough. A second
  // entry would mean a needless further page. The assertion also guards the indexing of log[0].
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("target")->as_string(), "/api/v1/customers?limit=200&offset=0");
  EXPECT_EQ(log[0].find("cookie")->as_string(), "quenvor_crm_session=admin");

  struct Case {
    std::string path, body;
    std::string expect;  // a part of the JSON answer
  };
  std::vector<Case> ok = {
      {"/api/sites/monitors", R"j({"site_id": 2})j", R"j("name":"Monitor 2")j"},
      {"/api/monitors/get", "", R"j("name":"Monitor 4")j"},
      {"/api/monitors/detail", R"j({"id": 3})j", R"j("status":"offline")j"},
      // Site 1 has a reading (the fourth member), site 2 none.
      {"/api/sites/detail-data", R"j({"id": 1})j", R"j("scheduler_state":"running")j"},
      {"/api/sites/detail-data", R"j({"id": 2})j", R"j(],null])j"},
  };
  for (const auto& c : ok) {
    auto r = get(c.path, {kAdmin}, c.body);
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.path << ": " << r.body;
  }

  // The triple of get_sites: sites, monitors, summaries of the sites with a reading.
  auto sites = json::parse(get("/api/sites/get").body);
  ASSERT_TRUE(sites && sites->is_array());
  // The three parts are indexed next, so their number is asserted first. With the default data
  // they hold 5 sites, 4 monitors and 3 summaries: two sites have no reading and add no entry, not
  // a null.
  ASSERT_EQ(sites->as_array().size(), 3u);
  EXPECT_EQ(sites->as_array()[0].as_array().size(), 5u);
  EXPECT_EQ(sites->as_array()[1].as_array().size(), 4u);
  EXPECT_EQ(sites->as_array()[2].as_array().size(), 3u);
}

TEST_F(Dashboard, LoaderFailuresAndArgumentErrors) {
  struct Case {
    std::string path, body;
    std::vector<Header> headers;
    std::string expect;
    // Tells a refusal of the arguments, made before any gateway call, from an error that came back
    // from the gateway. Both are answered 500, so the status alone cannot show which it was.
    bool reaches_gateway;
  };
  // The last byte is outside ASCII, which makes the whole header value unusable as text. The
  // gateway is still asked, but without a cookie, and so it answers as it does to an anonymous
  // visitor.
  std::string bad_cookie = "quenvor_crm_session=admin\x80";
  std::vector<Case> cases = {
      {"/api/customers/detail", "", {kAdmin}, R"j({"error":"missing field `id`)j", false},
      {"/api/customers/sites", R"j({"id": 1})j", {kAdmin}, "missing field `customer_id`", false},
      {"/api/customers/detail", R"j({"id": "1"})j", {kAdmin}, R"j({"error":"invalid type)j", false},
      {"/api/customers/detail", R"j({"id": 1} x)j", {kAdmin}, R"j({"error":)j", false},
      {"/api/customers/detail",
       R"j({"id": 77})j",
       {kAdmin},
       R"j({"message":"error running server function: not_found (not found) (details: none)","code":500,)j"
       R"j("data":{"ServerError":{"message":"not_found (not found)","code":500}}})j",
       true},
      {"/api/monitors/get", "", {}, R"j("message":"unauthorized (Authentication required)")j", true},
      {"/api/devices/get",
       "",
       {{"Cookie", bad_cookie}},
       R"j("message":"unauthorized (Authentication required)")j",
       true},
  };
  for (const auto& c : cases) {
    // Each case needs an empty log, or a request made by the case before it would count as its
    // own.
    stack().reset();
    auto r = get(c.path, c.headers, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.path << " " << c.body << ": " << r.body;
    auto log = stack().requests();
    // Checked in both directions: a bad argument must cause no request, and the other cases must
    // cause at least one.
    EXPECT_EQ(!log.empty(), c.reaches_gateway) << c.path;
    // A cookie that is not plain text is not forwarded at all.
    if (c.headers.empty() || c.headers[0].value == bad_cookie) {
      for (auto& req : log) EXPECT_TRUE(req.find("cookie")->is_null()) << c.path;
    }
  }

  // A failing telemetry read leaves the detail without its summary.
  stack().reset();
  // Only the telemetry route fails, so the site itself is still read. The answer stays 200 with
  // null as its last member, the same shape as for a site that has no reading.
  stack().fail("GET sites/telemetry/latest", 503, "");
  auto r = get("/api/sites/detail-data", {kAdmin}, R"j({"id": 1})j");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("],null]"), std::string::npos) << r.body;
}

TEST_F(Dashboard, ListsAreReadPageByPage) {
  // 450 sites need three pages of 200, 200 and 50. The short third page ends the loop, so offsets
  // 0, 200 and 400 are asked for and 600 is not. The readings then come from one request, not one
  // per site.
  stack().reset(450);
  auto r = get("/api/sites/table/get");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)->as_array().size(), 450u);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET /api/v1/sites?limit=200&offset=0", "GET /api/v1/sites?limit=200&offset=200",
                                      "GET /api/v1/sites?limit=200&offset=400", "GET /api/v1/sites/telemetry/latest"}));
  stack().reset(450);
  // Unlike a failed telemetry read, a failed site list has no partial answer: the whole call
  // becomes a 500.
  stack().fail("GET sites", 503, "");
  EXPECT_EQ(get("/api/sites/get").status, 500);
}

TEST_F(Dashboard, FormPostsRedirectWithTheGatewayErrorCode) {
  struct Case {
    std::string path, body;
    Header session;
    std::string location;
    std::string gateway_call;  // empty: none expected
  };
  // Success and failure both redirect with 303, and only the error parameter tells them apart. The
  // code's underscore is percent-encoded, so not_found appears as not%5Ffound.
  std::vector<Case> cases = {
      {"/api/monitors/enable/1", "x=y", kAdmin, "/sites", "POST /api/v1/monitors/1/enable"},
      {"/api/monitors/disable/999", "", kAdmin, "/sites?error=not%5Ffound", "POST /api/v1/monitors/999/disable"},
      {"/api/monitors/rotate/999", "", kAdmin, "/sites?error=not%5Ffound", "POST /api/v1/monitors/999/rotate-key"},
      {"/api/monitors/add", "site_id=77&name=x", kAdmin, "/sites?error=not%5Ffound", "POST /api/v1/monitors"},
  };
  for (const auto& c : cases) {
    stack().reset();
    auto r = post(c.path, c.body, {c.session, kForm});
    EXPECT_EQ(r.status, 303) << c.path << " " << r.body;
    EXPECT_EQ(location(r), c.location) << c.path << " " << c.body;
    EXPECT_TRUE(r.body.empty());
    auto calls = targets();
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(calls.empty()) << c.path;
    EXPECT_EQ(calls.back(), c.gateway_call) << c.path;
  }

  // A gateway answer that is not its error body.
  stack().reset();
  // The body holds no error code to pass on, so the redirect carries the general http_error
  // instead.
  stack().fail("POST customers", 502, "<html>proxy</html>");
  EXPECT_EQ(location(post("/api/customers/add", "name=a&email=&company=")), "/customers/new?error=http%5Ferror");

  // A redirect from the gateway is an answer like any other: never followed, so the cookie goes
  // nowhere else.
  stack().reset();
  stack().fail("POST customers", 307, "", stack().gateway().base() + "/api/v1/customers/elsewhere");
  EXPECT_EQ(location(post("/api/customers/add", "name=a&email=&company=")), "/customers/new?error=http%5Ferror");
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/v1/customers"}));
}

TEST_F(Dashboard, FrameRefusalsReachNoGateway) {
  struct Case {
    std::string method, path, body;
    std::vector<Header> headers;
    int status;
    std::string body_part;
  };
  // Larger than the dashboard accepts for a form body or for the JSON arguments of a GET; both are
  // tried below.
  std::string big(2'200'000, 'a');
  std::string host = stack().dashboard_host();
  // Most rows break one rule and are otherwise well formed, so the status points to that rule. In
  // a form body a plus sign means a space, so customer_id=+5 decodes to a space and 5, which is
  // refused as a number just like the empty value. An Origin of null and a cross-site
  // Sec-Fetch-Site are refused as firmly as a foreign origin.
  std::vector<Case> cases = {
      {"GET", "/api/customers/add", "", {kAdmin}, 405, ""},
      {"DELETE", "/api/customers/get", "", {kAdmin}, 405, ""},
      {"POST", "/api/customers/delete/abc", "", {kAdmin}, 400, "Invalid URL: "},
      {"POST", "/api/devices/delete/9/x", "", {kAdmin}, 400, "Invalid URL: "},
      {"POST",
       "/api/customers/add",
       R"j({"name":"a"})j",
       {kAdmin, {"Content-Type", "application/json"}},
       415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"POST", "/api/customers/add", "name=a", {kAdmin}, 415, "Form requests must have"},
      {"POST",
       "/api/sites/add",
       "customer_id=&name=S&address=&type_=&max_export_limit_w=",
       {kAdmin, kForm},
       422,
       "Failed to deserialize form body"},
      {"POST",
       "/api/sites/add",
       "customer_id=+5&name=S&address=&type_=&max_export_limit_w=",
       {kAdmin, kForm},
       422,
       "Failed to deserialize form body"},
      {"POST",
       "/api/customers/update",
       "id=x&name=a&email=&phone=&company=&status=",
       {kAdmin, kForm},
       422,
       "Failed to deserialize form body"},
      {"POST", "/api/monitors/add", "site_id=1", {kAdmin, kForm}, 422, "missing field `name`"},
      {"POST", "/api/customers/add", "name=" + big, {kAdmin, kForm}, 413, ""},
      {"GET", "/api/customers/detail", R"j({"id":)j" + big + "}", {kAdmin}, 413, ""},
      {"POST",
       "/api/customers/add",
       "name=a&email=&company=",
       {kAdmin, kForm, {"Origin", "http://evil.example"}},
       403,
       ""},
      {"POST", "/api/monitors/rotate/1", "", {kAdmin, {"Origin", "null"}}, 403, ""},
      {"POST", "/api/customers/delete/1", "", {kAdmin, {"Sec-Fetch-Site", "cross-site"}}, 403, ""},
  };
  for (const auto& c : cases) {
    stack().reset();
    quenvor_base::http::ClientResponse r;
    // Peer::send throws when no answer was received, whereas an HTTP error status is returned
    // normally.
    try {
      r = stack().dashboard().send(c.method, c.path, c.headers, c.body);
    } catch (const std::exception& e) {
      // The server answers 413 and closes before it has read the whole body; the client may
      // then fail to send the rest before it reads the answer.
      ASSERT_EQ(c.status, 413) << e.what();
      // Lets the shared checks below run for this case too. The body stays empty, which is fine
      // because the 413 rows expect no particular text.
      r.status = 413;
    }
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (!c.body_part.empty()) { EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.path << ": " << r.body; }
    // Holds for every row, although each carries a valid admin cookie: the dashboard refuses the
    // request before it contacts the gateway.
    EXPECT_TRUE(stack().requests().empty()) << c.method << " " << c.path;
  }
  // The dashboard's own origin passes.
  auto same =
      post("/api/customers/add",
           "name=a&email=&company=", {kAdmin, kForm, {"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}});
  // The plain list address, with no error parameter, means that the customer was added.
  EXPECT_EQ(location(same), "/customers");
  // Behind a front server the browser's origin is the forwarded host.
  auto fronted = post("/api/customers/add", "name=a&email=&company=",
                      {kAdmin, kForm, {"Origin", "https://fleet.example"}, {"X-Forwarded-Host", "fleet.example"}});
  // The origin matches X-Forwarded-Host and not the loopback host the request was really sent to,
  // so the forwarded name must be the one compared.
  EXPECT_EQ(location(fronted), "/customers");
}

TEST_F(Dashboard, EnrolledMonitorKeyIsShownOnce) {
  // The name decodes to <b>&"x" with a space on either side. The spaces test trimming, and the
  // markup and quotes test escaping in both the page and the JSON.
  auto r = post("/api/monitors/add", "site_id=1&name=+%3Cb%3E%26%22x%22+");
  // Success is a page here, not the usual 303, because the key is shown in this answer alone and a
  // redirect would lose it.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
  // Keeps browsers and proxies from storing a page that contains the key.
  EXPECT_EQ(*r.header("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("<title>Monitor enrolled</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<strong>&lt;b&gt;&amp;&quot;x&quot;</strong>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<code>qmk_key1</code>"), std::string::npos);
  auto log = stack().requests();
  // The gateway gets the trimmed name with its characters intact. HTML escaping belongs to the
  // page only, while JSON escapes just the quotes.
  EXPECT_EQ(log.back().find("body")->as_string(), R"j({"site_id":1,"name":"<b>&\"x\""})j");

  // Nowhere else: neither the monitor list nor its page carry the key.
  EXPECT_EQ(get("/api/monitors/get").body.find("qmk_key"), std::string::npos);
  EXPECT_EQ(get("/monitors").body.find("qmk_key"), std::string::npos);

  // Three plus signs decode to three spaces, which trim to nothing. The gateway then receives null
  // and not an empty string, and the page shows the name Primary monitor.
  auto blank = post("/api/monitors/add", "site_id=2&name=+++");
  EXPECT_NE(blank.body.find("<strong>Primary monitor</strong>"), std::string::npos);
  EXPECT_EQ(stack().requests().back().find("body")->as_string(), R"j({"site_id":2,"name":null})j");

  auto rotated = post("/api/monitors/rotate/1", "");
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(*rotated.header("Cache-Control"), "no-store");
  EXPECT_NE(rotated.body.find("<h1>Monitor key rotated</h1>"), std::string::npos);
  // The two enrolments above took the first two keys since the reset, so the rotation gives out
  // the third.
  EXPECT_NE(rotated.body.find("<code>qmk_key3</code>"), std::string::npos);
}

TEST_F(Dashboard, SitesTableWorksForAdminAndTenantBoundOperator) {
  auto admin = json::parse(get("/api/sites/table/get").body);
  ASSERT_TRUE(admin && admin->is_array());
  ASSERT_EQ(admin->as_array().size(), 5u);
  const auto& row1 = admin->as_array()[0];
  // Comparing the whole text fixes the set of members as well as their values. The reading of 6000
  // W is above the maximum of 5000 W, hence export_limit_exceeded is true.
  EXPECT_EQ(json::to_string(row1),
            R"j({"address":"Street 1","current_export_limit_w":6000.0,"customer_id":1,"export_limit_exceeded":true,)j"
            R"j("last_seen_at":"2026-01-01T00:00:00Z","max_export_limit_w":5000.0,"monitor_status":"online",)j"
            R"j("monitor_status_color":"#3fb950","name":"Site 1","site_id":1})j");
  const auto& row3 = admin->as_array()[2];  // no maximum configured: 0, and the reading exceeds it
  EXPECT_EQ(row3.find("max_export_limit_w")->as_number(), 0.0);
  EXPECT_TRUE(row3.find("export_limit_exceeded")->as_bool());
  // Site 5 has no monitor. The operator's check below agrees: sites 1, 3 and 5 yield only two
  // monitors.
  EXPECT_EQ(admin->as_array()[4].find("monitor_status")->as_string(), "n/a");

  stack().reset();
  auto op = get("/api/sites/table/get", {kOperator});
  ASSERT_EQ(op.status, 200) << op.body;
  auto rows = json::parse(op.body)->as_array();
  // The operator is bound to customer 1, who owns sites 1, 3 and 5 of the five.
  ASSERT_EQ(rows.size(), 3u);
  for (auto& row : rows) EXPECT_EQ(row.find("customer_id")->as_number(), 1.0) << json::to_string(row);

  // The cards read the operator's monitors site by site when the fleet-wide list is refused.
  auto cards = get("/api/sites/get", {kOperator});
  ASSERT_EQ(cards.status, 200) << cards.body;
  EXPECT_EQ(json::parse(cards.body)->as_array()[1].as_array().size(), 2u);  // monitors of sites 1 and 3

  auto page = get("/sites?view=table", {kOperator});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<table class=\"fleet-table\">"), std::string::npos);
  EXPECT_NE(page.body.find(">Site 5</a>"), std::string::npos);
  EXPECT_EQ(page.body.find(">Site 2</a>"), std::string::npos);
}

TEST_F(Dashboard, UnmatchedLocationsShowTheHomePage) {
  // The id is not a number, so no route matches. The visitor gets the home page with status 200,
  // not a 404.
  auto unmatched = get("/customers/5x");
  EXPECT_EQ(unmatched.status, 200);
  EXPECT_NE(unmatched.body.find(">System Overview</h1>"), std::string::npos);

  auto banner = get("/customers/new?error=%3Cscript%3E");
  EXPECT_NE(banner.body.find("The request could not be completed. Please try again."), std::string::npos);
  // The unknown code is replaced by a fixed sentence and is not echoed. The search works because
  // the page's own script elements carry attributes, so the bare tag could come only from the
  // parameter.
  EXPECT_EQ(banner.body.find("<script>"), std::string::npos);
  // get_me, recorded in the hydration entries as {"Ok": ...} also for a refused visitor.
  auto anonymous = get("/sites", {});
  EXPECT_NE(anonymous.body.find("<script id=\"quenvor-hydration\" type=\"application/json\">[\"oWJPa"),
            std::string::npos);

  EXPECT_NE(get("/health", {}).body.find("ok"), std::string::npos);
  EXPECT_EQ(stack().dashboard().send("POST", "/sites", {kAdmin}).status, 405);
}

TEST(DashboardProgram, InvalidBindAddressStopsStartUp) {
  int fd = -1;
  // Run as a bare Process because DashboardProcess would wait for a health answer that never
  // comes. The address is refused for using a host name where a numeric address is needed.
  dashboard_e2e::Process p({QUENVOR_BINARY_DIR "/quenvor_crm_dashboard/quenvor-crm-dashboard"},
                           {"CRM_DASHBOARD_BIND_ADDR=localhost:9999"}, nullptr);
  (void)fd;
  // wait_exit gives -1 for a program still running and 128 plus the signal number for a killed
  // one, so 101 is an exit status of the program's own.
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(10)), 101);
}

TEST(DashboardProgram, UnreachableGatewayIsATransportError) {
  // Nothing listens on a port that was just found free, so connections are refused. This test
  // needs its own Stack because the gateway address is fixed when the dashboard starts. The
  // address has no trailing slash, unlike the default one.
  Stack stack("http://127.0.0.1:" + std::to_string(dashboard_e2e::free_port()) + "/api/v1");
  auto r = stack.dashboard().send("POST", "/api/customers/delete/7", {kAdmin});
  EXPECT_EQ(*r.header("Location"), "/customers?error=transport%5Ferror");
  // A negative id is still a valid number, so it passes argument parsing and the error comes from
  // the attempted gateway call.
  auto l = stack.dashboard().send("GET", "/api/monitors/detail", {kAdmin}, R"j({"id":-1})j");
  EXPECT_EQ(l.status, 500);
  EXPECT_NE(l.body.find("transport_error ("), std::string::npos);
}

TEST(DashboardProgram, CookieIsNotSentOverPlainHttpToAnotherHost) {
  // A gateway configured on a non-loopback plain-http address never receives the cookie.
  Stack stack("http://192.0.2.1:9/api/v1");
  auto r = stack.dashboard().send("POST", "/api/customers/delete/7", {kAdmin});
  EXPECT_EQ(*r.header("Location"), "/customers?error=transport%5Ferror");
}

TEST_F(Dashboard, HeadlessBrowserShowsTheSitesTable) {
  const char* browser = "/usr/bin/chromium";
  if (access(browser, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/quenvor-chromium-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string profile = dir_template;
  // The stand-in sets the session cookie for 127.0.0.1 and sends the browser on to the page.
  std::string page = "http://" + stack().dashboard_host() + "/sites?view=table";
  std::string start = stack().gateway().base() + "/__login?next=" + page;
  int fd = -1;
  std::string dom;
  {
    // The inner block ends the browser before its profile folder is removed; while running it
    // could still write there.
    dashboard_e2e::Process p(
        {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         // Loopback only: the pages' web-font links resolve nowhere.
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--user-data-dir=" + profile, "--dump-dom", start},
        {}, &fd, true);
    dom = dashboard_e2e::read_to_end(fd, std::chrono::seconds(60));
  }
  std::filesystem::remove_all(profile);
  EXPECT_NE(dom.find("class=\"fleet-table\""), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find(">Site 1</a>"), std::string::npos);
  EXPECT_NE(dom.find("6000 W / 5000 W"), std::string::npos);
  EXPECT_NE(dom.find("nav-link active"), std::string::npos);
  bool cookie_reached_gateway = false;
  // One page causes several requests, so any of them may carry the cookie. Requests without one
  // have null in that field, hence the is_string check.
  for (auto& r : stack().requests()) {
    const auto* c = r.find("cookie");
    if (c && c->is_string() && c->as_string() == "quenvor_crm_session=admin") cookie_reached_gateway = true;
  }
  EXPECT_TRUE(cookie_reached_gateway);
}

// The sign-in page and the pages with long names and hashes in headless Chromium at a phone's
// 390 px and at 1,005 and 1,280 px (browser_widths.py has the checks); the phone screenshots go to
// quenvor_crm_dashboard/browser-artefacts/widths.
TEST_F(Dashboard, PagesFitAPhoneAndKeepTheSidebarOnADesktop) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::string artefacts = QUENVOR_BINARY_DIR "/quenvor_crm_dashboard/browser-artefacts/widths";
  // Screenshots from an earlier run would otherwise satisfy the existence checks below.
  std::filesystem::remove_all(artefacts);
  auto [status, out] =
      dashboard_e2e::run_flow({"/usr/bin/python3", QUENVOR_SOURCE_DIR "/quenvor_crm_dashboard/tests/browser_widths.py",
                               "http://" + stack().dashboard_host(), stack().gateway().base(), artefacts});
  // The status is -1 if the script did not end in time. Its output is searched for FAIL as well,
  // so a reported failure counts even with exit status 0.
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  for (const char* shot : {"sign-in", "overview", "sites", "sites-table", "customers", "site", "site-new"}) {
    EXPECT_TRUE(std::filesystem::exists(artefacts + "/" + shot + "-390.png")) << shot;
  }
}

TEST_F(Dashboard, GatewayClientKeepsEveryTextValueInsideItsSegmentOrQuery) {
  namespace gw = quenvor_crm_dashboard::gateway;
  gw::GatewayClient client(stack().gateway().base() + "/api/v1/", *quenvor_base::http::Client::create());
  gw::Cookie cookie = "quenvor_crm_session=admin";
  auto none = quenvor_test::run(client.fetch_latest_site_telemetry_for_sites({}, cookie));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(stack().requests().empty());  // no sites: no request

  (void)quenvor_test::run(client.deactivate_user("a/b?c@x", cookie));
  quenvor_crm_shared::requests::UpdateUserRequest role;
  role.role = "viewer";
  (void)quenvor_test::run(client.update_user_role("../x", role, cookie));
  (void)quenvor_test::run(client.get_audit_logs(" site ", "  ", std::nullopt, cookie));
  (void)quenvor_test::run(client.get_audit_logs(std::nullopt, "2026-01-01T00:00:00+01:00", "b", cookie));
  (void)quenvor_test::run(client.get_profile_diff(3, "a b", "c&d", cookie));
  (void)quenvor_test::run(client.get_profile_revision(3, "r/1", cookie));
  (void)quenvor_test::run(client.get_alerts(20, cookie));
  auto out = quenvor_test::run(client.logout(cookie));
  ASSERT_TRUE(out);  // the raw answer, whatever its status
  EXPECT_EQ(out->status, 204);
  // Slashes, question marks and dots are encoded, so "../x" stays one path segment and cannot
  // climb to another route. In the audit filters " site " is trimmed and the blank value is left
  // out. An ampersand becomes %26, so "c&d" cannot start a new parameter.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "DELETE /api/v1/users/a%2Fb%3Fc%40x",
                           "PUT /api/v1/users/%2E%2E%2Fx",
                           "GET /api/v1/audit-logs?limit=200&resource_type=site",
                           "GET /api/v1/audit-logs?limit=200&from=2026%2D01%2D01T00%3A00%3A00%2B01%3A00&to=b",
                           "GET /api/v1/sites/3/profile-diff?from=a%20b&to=c%26d",
                           "GET /api/v1/sites/3/profile-revisions/r%2F1",
                           "GET /api/v1/alerts?limit=20",
                           "POST /api/v1/auth/logout",
                       }));
  auto gone = quenvor_test::run(client.get_site(99, cookie));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  EXPECT_EQ(gone.error().status, 404);
  stack().reset();
  stack().fail("GET sites/1", 200, "not json");
  auto bad = quenvor_test::run(client.get_site(1, cookie));
  ASSERT_FALSE(bad);
  // The status alone would look like success, so the code is what marks the failure. The original
  // 200 is kept beside it.
  EXPECT_EQ(bad.error().code, "decode_error");
  EXPECT_EQ(bad.error().status, 200);
}
