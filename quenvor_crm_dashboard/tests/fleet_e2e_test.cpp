// The overview, user, audit, revision and managed-deployment functions of the real dashboard
// program against the stand-in gateway: answers, redirects and what reached the gateway; and the
// operator flow in headless Chromium behind nginx against the real gateway program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "front_server.hpp"
#include "real_gateway.hpp"

namespace json = quenvor_base::json;
using dashboard_e2e::FrontServer;
using dashboard_e2e::Stack;
using quenvor_base::http::Header;

namespace {

const Header kFleetAdmin{"Cookie", "quenvor_crm_session=admin"};
const Header kFleetViewer{"Cookie", "quenvor_crm_session=viewer"};
const Header kFleetForm{"Content-Type", "application/x-www-form-urlencoded"};
const std::string kRev1 = "019b0000-0000-7000-8000-000000000001";
const std::string kRev2 = "019b0000-0000-7000-8000-000000000002";

class FleetFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override { stack_->reset(); }
  const Stack& stack() const { return *stack_; }
  quenvor_base::http::ClientResponse get(std::string path, std::string body = "",
                                         std::vector<Header> h = {kFleetAdmin}) {
    return stack_->dashboard().send("GET", std::move(path), std::move(h), std::move(body));
  }
  quenvor_base::http::ClientResponse post(std::string path, std::string body,
                                          std::vector<Header> h = {kFleetAdmin, kFleetForm}) {
    return stack_->dashboard().send("POST", std::move(path), std::move(h), std::move(body));
  }
  // The gateway requests since the last reset: "METHOD target" and the body.
  std::vector<std::pair<std::string, std::string>> seen() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : stack_->requests()) {
      out.emplace_back(r.find("method")->as_string() + " " + r.find("target")->as_string(),
                       r.find("body")->as_string());
    }
    return out;
  }
  std::string gateway_state(const std::string& path) const {
    return stack_->gateway().send("GET", "/api/v1/" + path, {kFleetAdmin}).body;
  }
  static Stack* stack_;
};
Stack* FleetFunctions::stack_ = nullptr;

std::string fleet_location(const quenvor_base::http::ClientResponse& r) {
  const auto* l = r.header("Location");
  return l ? *l : "(none)";
}

TEST_F(FleetFunctions, OverviewAndItsFailure) {
  auto overview = get("/api/overview/get");
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_EQ(
      overview.body.substr(0, 106),
      R"j({"total_sites":5,"online_monitors":1,"stale_monitors":1,"offline_monitors":1,"pending_alerts":1,"recent_al)j");
  // The three reads go out together, so the gateway sees them in any order.
  std::vector<std::string> targets;
  for (auto& [target, body] : seen()) targets.push_back(target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/v1/alerts?limit=5", "GET /api/v1/monitors?limit=200&offset=0",
                                               "GET /api/v1/sites?limit=200&offset=0"}));
  EXPECT_NE(get("/").body.find("<div class=\"alert-title\">Site 1 offline</div><div class=\"alert-meta\">Site 1 / "
                               "monitor_offline / pending</div>"),
            std::string::npos);
  // The alerts read failing fails the whole overview.
  stack().fail("GET alerts", 401, "");
  auto failed = get("/api/overview/get");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("http_error ("), std::string::npos) << failed.body;
}

// A failed gateway read answers 500 with the error text under "error", and the server error
// after it.
std::string failure_body(const std::string& text) {
  return R"j({"error":")j" + text + R"j(","message":"error running server function: )j" + text +
         R"j( (details: none)","code":500,"data":{"ServerError":{"message":")j" + text + R"j(","code":500}}})j";
}

TEST_F(FleetFunctions, FailuresCarryTheErrorTextUnderError) {
  const std::string locked = R"j({"error":{"code":"database_unavailable","message":"database is locked"}})j";
  struct Case {
    std::string path, body;
    std::string fail;  // the gateway route made to fail with `locked`; empty: none
    Header session;
    std::string text;
  };
  std::vector<Case> cases = {
      {"/api/overview/get", "", "GET alerts", kFleetAdmin, "database_unavailable (database is locked)"},
      {"/api/users/get", "", "", kFleetViewer, "forbidden (Admin role required)"},
      {"/api/audit/get", "", "GET audit-logs", kFleetAdmin, "database_unavailable (database is locked)"},
      {"/api/sites/profile-revision", R"j({"site_id":1,"revision_id":"nope"})j", "", kFleetAdmin,
       "not_found (not found)"},
      {"/api/sites/profile-diff", R"j({"site_id":1,"from":"a","to":"b"})j", "", kFleetAdmin, "not_found (not found)"},
      {"/api/sites/managed-profile", R"j({"site_id":1})j", "GET sites/1/deployment-intents", kFleetAdmin,
       "database_unavailable (database is locked)"},
  };
  for (const auto& c : cases) {
    stack().reset();
    if (!c.fail.empty()) stack().fail(c.fail, 503, locked);
    auto r = get(c.path, c.body, {c.session});
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(*r.header("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(r.body, failure_body(c.text)) << c.path;
  }
}

TEST_F(FleetFunctions, AFailedAuditLoadIsShownAsAFailure) {
  stack().fail("GET audit-logs", 503, R"j({"error":{"code":"database_unavailable","message":"database is locked"}})j");
  auto page = get("/audit?actor=x");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("event(s)"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("No audit events match the current filters."), std::string::npos);
  EXPECT_NE(page.body.find("</form><div class=\"form-error\""), std::string::npos);
  EXPECT_NE(page.body.find(">The request could not be completed. Please try again.</div>"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"actor\" type=\"text\" name=\"actor\""), std::string::npos);  // the filter stays
  // A load that worked but matched nothing is still the empty log.
  stack().reset();
  auto empty = get("/audit?actor=nobody");
  EXPECT_NE(empty.body.find(">0 event(s)</div><div class=\"card-content\">No audit events match the current filters."),
            std::string::npos);
  EXPECT_EQ(empty.body.find("form-error"), std::string::npos);
}

TEST(FleetFunctionsProgram, LogoutWithTheGatewayDownIsTheErrorAnswer) {
  Stack stack("http://127.0.0.1:" + std::to_string(dashboard_e2e::free_port()) + "/api/v1");
  auto r = stack.dashboard().send("POST", "/api/auth/logout", {kFleetAdmin});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Set-Cookie"), nullptr);
  // The transport's own reason is the system's: the body is checked around it.
  auto body = json::parse(r.body);
  ASSERT_TRUE(body && body->is_object()) << r.body;
  const auto* text = body->find("error");
  ASSERT_TRUE(text && text->is_string()) << r.body;
  EXPECT_EQ(text->as_string().rfind("transport_error (", 0), 0u) << r.body;
  EXPECT_EQ(r.body, failure_body(text->as_string()));
}

TEST_F(FleetFunctions, RevisionData) {
  auto detail = get("/api/sites/profile-revision", R"j({"site_id":1,"revision_id":")j" + kRev1 + "\"}");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_NE(detail.body.find(R"j("profile_toml":"[site]\nname)j"), std::string::npos);
  EXPECT_EQ(seen().back().first, "GET /api/v1/sites/1/profile-revisions/019b0000%2D0000%2D7000%2D8000%2D000000000001");
  auto diff = get("/api/sites/profile-diff", R"j({"site_id":1,"from":")j" + kRev1 + R"j(","to":")j" + kRev2 + "\"}");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_NE(diff.body.find(R"j("changed":true,"changes":[{"path":"/site/name")j"), std::string::npos);
  // The pages: TOML as text, the revision unavailable for a viewer.
  auto page = get("/sites/1/profiles/" + kRev1);
  EXPECT_NE(page.body.find("name = &quot;&lt;b&gt;rev 1&lt;/b&gt; &amp; co&quot;"), std::string::npos);
  auto refused = get("/sites/1/profiles/" + kRev1, "", {kFleetViewer});
  EXPECT_NE(refused.body.find("Profile revision unavailable."), std::string::npos);
}

TEST_F(FleetFunctions, ManagedProfileDataIssueAndCancel) {
  auto data = get("/api/sites/managed-profile", R"j({"site_id":1})j");
  ASSERT_EQ(data.status, 200) << data.body;
  EXPECT_NE(data.body.find(R"j("actor_role":"admin","projection":{"site_id":1)j"), std::string::npos);
  EXPECT_NE(data.body.find(R"j(,"projection_error":null})j"), std::string::npos);
  // A site without profiles: no entitlement (404) and the projection's 409 message.
  auto bare = get("/api/sites/managed-profile", R"j({"site_id":2})j");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_NE(bare.body.find(R"j("entitlement":null)j"), std::string::npos);
  EXPECT_NE(bare.body.find(R"j("projection":null,"projection_error":"site has no enabled managed monitor"})j"),
            std::string::npos);
  stack().fail("GET sites/1/managed-node-deployment", 503, "");
  EXPECT_EQ(get("/api/sites/managed-profile", R"j({"site_id":1})j").status, 500);
  stack().reset();

  // Issue an upgrade to revision 2 (revision 1 is active).
  auto issued = post("/api/sites/profile-deployment", "site_id=1&target_revision_id=" + kRev2);
  EXPECT_EQ(fleet_location(issued), "/sites/1");
  std::string body;
  for (auto& [target, b] : seen()) {
    if (target == "POST /api/v1/sites/1/deployment-intents") body = b;
  }
  auto sent = json::parse(body);
  ASSERT_TRUE(sent && sent->is_object()) << body;
  SCOPED_TRACE(body);
  EXPECT_EQ(sent->find("intent_id")->as_string().size(), 36u);
  EXPECT_EQ(sent->find("monitor_id")->as_number(), 1);
  EXPECT_EQ(sent->find("expected_active_revision_id")->as_string(), kRev1);
  EXPECT_EQ(sent->find("expected_active_profile_sha256")->as_string(), std::string(64, '1'));
  EXPECT_EQ(sent->find("direction")->as_string(), "upgrade");
  // The dashboard's own checks and the gateway's refusal come back as codes on the site page.
  EXPECT_EQ(fleet_location(post("/api/sites/profile-deployment", "site_id=1&target_revision_id=" + kRev1)),
            "/sites/1?error=managed%5Fprofile%5Ftarget%5Fis%5Factive");
  EXPECT_EQ(fleet_location(post("/api/sites/profile-deployment",
                                "site_id=1&target_revision_id=019b0000-0000-7000-8000-000000000003")),
            "/sites/1?error=profile%5Frevision%5Fnot%5Fapproved");
  EXPECT_EQ(fleet_location(
                post("/api/sites/profile-deployment", "site_id=1&target_revision_id=x", {kFleetViewer, kFleetForm})),
            "/sites/1?error=forbidden");
  EXPECT_EQ(fleet_location(post("/api/sites/profile-deployment", "site_id=2&target_revision_id=x")),
            "/sites/2?error=not%5Ffound");  // no entitlement record: the read's own error
  EXPECT_EQ(post("/api/sites/profile-deployment", "site_id=x&target_revision_id=y").status, 422);

  // Cancel: the intent id stays one segment whatever it holds.
  const std::string intent = sent->find("intent_id")->as_string();
  EXPECT_EQ(fleet_location(post("/api/sites/1/profile-deployment/a%2Fb%3Fc/cancel", "", {kFleetAdmin})),
            "/sites/1?error=deployment%5Fnot%5Fcancellable");
  EXPECT_EQ(seen().back().first, "POST /api/v1/sites/1/deployment-intents/a%2Fb%3Fc/cancel");
  EXPECT_EQ(fleet_location(post("/api/sites/1/profile-deployment/" + intent + "/cancel", "", {kFleetAdmin})),
            "/sites/1");
  EXPECT_NE(gateway_state("sites/1/deployment-intents").find(R"j("latest_event": "cancelled")j"), std::string::npos);
  EXPECT_EQ(fleet_location(post("/api/sites/1/profile-deployment/" + intent + "/cancel", "", {kFleetViewer})),
            "/sites/1?error=forbidden");
  EXPECT_EQ(
      post("/api/sites/1/profile-deployment/x/cancel", "", {kFleetAdmin, {"Sec-Fetch-Site", "cross-site"}}).status,
      403);
  // The site page shows the code a failed action brought back, as its sentence.
  auto back = get("/sites/1?error=forbidden");
  EXPECT_NE(back.body.find(">You do not have permission to perform this action.</div>"), std::string::npos);
  EXPECT_EQ(get("/sites/1").body.find("form-error"), std::string::npos);
}

TEST_F(FleetFunctions, MonitorPagesAndAFailedDeleteShowsItsBanner) {
  auto list = get("/monitors");
  EXPECT_NE(list.body.find("<div class=\"card-content\"><div>Site: 1</div><div>Monitor version: N/A</div>"),
            std::string::npos);
  auto detail = get("/monitors/1");
  EXPECT_NE(detail.body.find(">Monitor: Monitor 1</h1>"), std::string::npos);
  EXPECT_NE(detail.body.find("<div>Capabilities: N/A</div><div>Last seen: 2026-01-01T00:00:00Z</div>"
                             "<div>Missed heartbeats: 0</div>"),
            std::string::npos);
  EXPECT_NE(detail.body.find("action=\"/api/monitors/disable/1\""), std::string::npos);
  EXPECT_EQ(detail.body.find("/api/monitors/enable/1"), std::string::npos);
  EXPECT_NE(get("/monitors/99").body.find(">Monitor not found.</div>"), std::string::npos);
  // A delete the gateway refuses returns to the list with the code; the list shows its sentence.
  auto refused = post("/api/devices/delete/1/1", "", {kFleetViewer});
  EXPECT_EQ(fleet_location(refused), "/sites/1/devices?error=forbidden");
  auto page = get(fleet_location(refused));
  EXPECT_NE(page.body.find(">You do not have permission to perform this action.</div>"), std::string::npos);
  EXPECT_NE(page.body.find(">Inverter</h2>"), std::string::npos);
  // The customer pages: a delete form per card, the customer's sites with their details.
  auto customers = get("/customers");
  EXPECT_NE(customers.body.find("<form method=\"POST\" action=\"/api/customers/delete/1\"><button type=\"submit\" "
                                "class=\"btn btn-danger\">Delete</button></form>"),
            std::string::npos);
  auto detail_page = get("/customers/2");
  EXPECT_NE(detail_page.body.find("<a class=\"btn btn-primary\" href=\"/sites/new?customer_id=2&amp;\">+ Add Site</a>"),
            std::string::npos);
  EXPECT_NE(detail_page.body.find(
                "<h2 class=\"card-title\">Site 2</h2><div class=\"card-content\"><div>Lifecycle: active</div>"),
            std::string::npos);
  EXPECT_NE(get("/customers/77").body.find(">Customer not found.</div>"), std::string::npos);
}

}  // namespace

// The operator flow in headless Chromium behind nginx against the real gateway program, with
// a signing key so that the site page issues real deployments; its screenshots go to
// quenvor_crm_dashboard/browser-artefacts/real.
TEST(FleetBrowser, OperatorFlowAgainstTheRealGateway) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx-light is not installed";
  dashboard_e2e::RealStack stack(dashboard_e2e::deployment_signing_env());
  FrontServer front(stack.gateway().hostport(), stack.dashboard_host());
  // The front server sends /api/v1/ to the gateway and the rest to the dashboard.
  dashboard_e2e::Peer peer(front.base());
  EXPECT_EQ(peer.send("GET", "/api/v1/me").status, 401);
  EXPECT_NE(peer.send("GET", "/health").body.find("<body>ok<"), std::string::npos);
  const std::string admin = stack.gateway().admin_cookie();
  const std::string viewer = stack.gateway().add_session("viewer@browser.test", "viewer");
  const std::string artefacts = QUENVOR_BINARY_DIR "/quenvor_crm_dashboard/browser-artefacts/real";
  std::filesystem::remove_all(artefacts);  // only this run's screenshots count below
  auto [status, out] = dashboard_e2e::run_flow(
      {"/usr/bin/python3", QUENVOR_SOURCE_DIR "/quenvor_crm_dashboard/tests/browser_flow_real.py", front.base(),
       stack.gateway().base(), artefacts, dashboard_e2e::kDevSessionToken, admin, viewer});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  std::cout << out;
  // The gateway serves monitors and the audit log now: a section skipped for want of a route fails.
  EXPECT_EQ(out.find("skip "), std::string::npos) << out;
  for (const char* shot : {"login",
                           "overview",
                           "customers",
                           "site-new",
                           "sites",
                           "devices",
                           "monitor-key",
                           "site-detail",
                           "site-profile-bootstrap",
                           "site-profile-issued",
                           "site-profile-cancelled",
                           "sites-table",
                           "users",
                           "audit",
                           "customers-viewer",
                           "site-detail-viewer",
                           "site-profile-narrow",
                           "sites-narrow",
                           "users-narrow",
                           "audit-narrow",
                           "sites-viewer-refused"}) {
    EXPECT_TRUE(std::filesystem::exists(artefacts + "/" + shot + ".png")) << shot;
  }
}
