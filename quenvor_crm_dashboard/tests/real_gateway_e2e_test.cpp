// The real dashboard program in front of the real gateway program (development mode, temporary
// database, loopback): data functions, form posts and their redirects with the gateway's own
// error codes, the sites table for an admin and a tenant-bound operator, users, sign-out.
#include <gtest/gtest.h>

#include <cctype>

#include "real_gateway.hpp"

namespace json = quenvor_base::json;
using dashboard_e2e::RealStack;
using quenvor_base::http::ClientResponse;
using quenvor_base::http::Header;

namespace {

// post() sends this with each request, including posts whose body is empty.
const Header kRealForm{"Content-Type", "application/x-www-form-urlencoded"};

// `text` as a form value: letters and digits as they are, a blank as "+", the rest as %XX.
std::string form_value(const std::string& text) {
  // Each escaped byte becomes two hex digits, high half first: "&" is 0x26, so c >> 4 gives 2 and
  // c & 15 gives 6, and "Alpha & Co" comes out as "Alpha+%26+Co". Unescaped, the "&" would end the
  // field and cut the name short.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, and a
  // negative c would also index kHex out of bounds.
  for (unsigned char c : text) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

// The redirect target of an answer. A missing header becomes "(none)", so a test fails with a
// readable mismatch instead of dereferencing null.
std::string real_location(const ClientResponse& r) {
  const auto* l = r.header("Location");
  return l ? *l : "(none)";
}

// Fixture whose tests share one running gateway, dashboard and database. Records made by one test
// stay visible to later ones, so tests look for their own names or ids instead of counting whole
// lists. A new test needs names no other test uses, because ids are looked up by name.
class RealDashboard : public ::testing::Test {
 protected:
  // Runs once before the first test. The stack must exist first, since both cookies come from its
  // gateway, and add_session creates the viewer through the API with the admin's session.
  static void SetUpTestSuite() {
    stack_ = new RealStack();
    admin_ = stack_->gateway().admin_cookie();
    viewer_ = stack_->gateway().add_session("viewer@e2e.test", "viewer");
  }
  // Deleting the stack destroys its members in reverse order: the dashboard goes before the
  // gateway behind it, and the gateway's process object before the temporary directory that holds
  // its database.
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static dashboard_e2e::RealGateway& gateway() { return stack_->gateway(); }
  // Sends a GET through the dashboard; data functions take their arguments as a JSON body even
  // here. An empty cookie sends no Cookie header and so means an anonymous visitor, unlike
  // RealGateway::api, where empty means the admin.
  static ClientResponse get(const std::string& path, const std::string& cookie, const std::string& body = "") {
    std::vector<Header> h;
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    return stack_->dashboard().send("GET", path, h, body);
  }
  // Sends a form post through the dashboard, with the same meaning of an empty cookie as in get().
  // The body must already be form-encoded; nothing is escaped here.
  static ClientResponse post(const std::string& path, const std::string& body, const std::string& cookie) {
    std::vector<Header> h{kRealForm};
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    return stack_->dashboard().send("POST", path, h, body);
  }
  // A customer made through the dashboard's form; returns its id.
  static std::int64_t customer(const std::string& name) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns an id. After a failed post the helper therefore goes on, and callers
    // may get 0.
    EXPECT_EQ(real_location(post("/api/customers/add", "name=" + form_value(name) + "&email=&company=", admin_)),
              "/customers");
    // The redirect carries no id, so the id is looked up by name straight at the gateway. When
    // several records share the name, the last one listed wins.
    return gateway().id_named("customers", name);
  }
  // Makes a hybrid site with no address and no export limit through the dashboard's form. Works
  // like customer(), including the 0 when no such site is found, but the redirect leads back to
  // the list filtered by the customer.
  static std::int64_t site(std::int64_t customer_id, const std::string& name) {
    const std::string c = std::to_string(customer_id);
    EXPECT_EQ(
        real_location(post(
            "/api/sites/add",
            "customer_id=" + c + "&name=" + form_value(name) + "&address=&type_=hybrid&max_export_limit_w=", admin_)),
        "/sites?customer_id=" + c);
    return gateway().id_named("sites", name);
  }

  // Owned by the fixture: set in SetUpTestSuite, deleted and nulled in TearDownTestSuite, and
  // valid only between the two.
  static RealStack* stack_;
  // Complete Cookie header values in name=value form, ready to pass to get() and post().
  static std::string admin_, viewer_;
};
RealStack* RealDashboard::stack_ = nullptr;
std::string RealDashboard::admin_;
std::string RealDashboard::viewer_;

}  // namespace

// Makes a customer, a site and a device through the forms, then reads them back through the data
// functions, so both directions between dashboard and gateway are exercised.
TEST_F(RealDashboard, DataFunctionsAnswerTheGatewayRecords) {
  const auto cid = customer("Alpha & Co");
  ASSERT_GT(cid, 0);
  const auto sid = site(cid, "Alpha roof");
  ASSERT_GT(sid, 0);
  const std::string s = std::to_string(sid);
  // The device is needed by the device cases below, so a wrong redirect stops the test here.
  ASSERT_EQ(
      real_location(post("/api/devices/add", "site_id=" + s + "&name=Inverter&serial=SN-1&type_=inverter", admin_)),
      "/sites/" + s + "/devices");

  auto customers = get("/api/customers/get", admin_);
  ASSERT_EQ(customers.status, 200) << customers.body;
  EXPECT_EQ(*customers.header("Content-Type"), "application/json");
  // No test makes this customer; it is already in the gateway's fresh development database.
  EXPECT_NE(customers.body.find(R"j("name":"QuenVOR Devkit")j"), std::string::npos) << customers.body;
  // The "&" arrives unchanged: the form encoding has been undone, and JSON answers carry no HTML
  // escaping.
  EXPECT_NE(customers.body.find(R"j("name":"Alpha & Co")j"), std::string::npos);

  // `body` holds the JSON arguments and `expect` a piece of text the answer must contain.
  struct Case {
    std::string path, body, expect;
  };
  const std::string c = std::to_string(cid);
  // The first two cases pass the same id in two ways: as an object, where an unknown extra field
  // is ignored, and as a positional array such as [7].
  std::vector<Case> ok = {
      {"/api/customers/detail", R"j({"id": )j" + c + R"j(, "extra": true})j", R"j("name":"Alpha & Co")j"},
      {"/api/customers/detail", "[" + c + "]", R"j("status":"active")j"},
      {"/api/customers/sites", R"j({"customer_id": )j" + c + "}", R"j("name":"Alpha roof")j"},
      {"/api/sites/detail", R"j({"id": )j" + s + "}", R"j("install_kind":"hybrid")j"},
      {"/api/sites/devices", R"j({"site_id": )j" + s + "}", R"j("name":"Inverter")j"},
      {"/api/devices/get", "", R"j("serial":"SN-1")j"},
      {"/api/me/get", "",
       R"j({"email":"admin@devkit.quenvor.test","display_name":null,"role":"admin","tenant_customer_id":null})j"},
  };
  for (const auto& k : ok) {
    auto r = get(k.path, admin_, k.body);
    EXPECT_EQ(r.status, 200) << k.path << " " << r.body;
    EXPECT_NE(r.body.find(k.expect), std::string::npos) << k.path << ": " << r.body;
  }

  // The gateway's refusals as the framework's error answer.
  std::vector<Case> refused = {
      {"/api/customers/detail", R"j({"id": 987654})j",
       R"j("message":"error running server function: not_found (not found) (details: none)")j"},
      {"/api/devices/get", "", R"j("message":"error running server function: unauthorized ()j"},
  };
  // The order of `refused` matters: only the first case is sent as the admin, to reach an id that
  // does not exist. The second goes without a cookie, to be refused for want of a session.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    auto r = get(refused[i].path, i == 0 ? admin_ : "", refused[i].body);
    // The status is 500 for both refusals; the gateway's own code appears only in the message
    // text.
    EXPECT_EQ(r.status, 500) << refused[i].path;
    EXPECT_NE(r.body.find(refused[i].expect), std::string::npos) << r.body;
  }
  // A visitor without a session is the empty user.
  EXPECT_EQ(get("/api/me/get", "").body, R"j({"email":"","display_name":null,"role":"","tenant_customer_id":null})j");
}

// Checks that the sites table is put together from more than one page: 230 sites cannot fit in a
// single page of 200, the size id_named also asks for.
TEST_F(RealDashboard, ListsAreReadPageByPage) {
  const auto cid = customer("Paging");
  // The sites are posted to the gateway directly, which avoids the lookup by name that site() does
  // after each form post.
  for (int i = 0; i < 230; ++i) {
    auto r = gateway().api(
        "POST", "sites",
        R"j({"customer_id":)j" + std::to_string(cid) + R"j(,"name":"Paged )j" + std::to_string(i) + "\"}");
    // Stops at the first refused site, since the count below would mean nothing with some missing.
    ASSERT_EQ(r.status, 201) << r.body;
  }
  auto table = get("/api/sites/table/get", admin_);
  ASSERT_EQ(table.status, 200) << table.body;
  std::size_t paged = 0;
  const auto rows = json::parse(table.body);
  ASSERT_TRUE(rows && rows->is_array());
  for (const auto& row : rows->as_array()) {
    // Only this test's prefix is counted, because the admin's table also lists sites left by other
    // tests.
    if (row.find("name")->as_string().starts_with("Paged ")) ++paged;
  }
  // An exact count catches rows lost between pages as well as rows read twice.
  EXPECT_EQ(paged, 230u);
}

// Runs form posts as admin, viewer, tenant-bound maintainer and anonymous visitor, and checks
// where each redirect leads. A refused post returns to a matching page with the gateway's code in
// `error`; an accepted one goes to the plain list.
TEST_F(RealDashboard, FormPostsRedirectWithTheGatewayErrorCode) {
  const auto cid = customer("Forms");
  const auto other = customer("Elsewhere");
  const auto sid = site(cid, "Forms site");
  const auto gone = site(cid, "Doomed site");
  const auto foreign = site(other, "Foreign site");
  const std::string c = std::to_string(cid), s = std::to_string(sid);
  // This maintainer is bound to "Forms", so "Foreign site", which belongs to "Elsewhere", lies
  // outside its tenant.
  const std::string op = gateway().add_session("op-forms@e2e.test", "maintainer", cid);
  ASSERT_EQ(real_location(post("/api/devices/add", "site_id=" + s + "&name=Meter&serial=&type_=meter", admin_)),
            "/sites/" + s + "/devices");
  const auto device = gateway().id_named("sites/" + s + "/devices", "Meter");
  // The same lookup customer() made, so this is the same id as `other`. The customer survives the
  // test, since the only delete sent for it comes from the viewer and is refused.
  const auto scrap = gateway().id_named("customers", "Elsewhere");
  ASSERT_GT(device, 0);

  struct Case {
    std::string path, body, cookie, location;
  };
  // The rest of the site edit form, all left blank. It starts with "&" so that it can follow the
  // name directly.
  const std::string edit_fields = "&address=&type_=&lifecycle_status=&timezone=&max_export_limit_w=";
  // The cases run in order against the same records. The device delete is refused for the viewer,
  // then succeeds for the admin, then fails as not found because the device is gone. A site of
  // another tenant answers the maintainer with not_found, just like an id that does not exist.
  // Codes are escaped in the address, so "_" appears as %5F.
  std::vector<Case> cases = {
      {"/api/customers/add", "name=New&email=&company=", admin_, "/customers"},
      {"/api/customers/add", "name=New&email=&company=", viewer_, "/customers/new?error=forbidden"},
      {"/api/customers/add", "name=New&email=&company=", "", "/customers/new?error=unauthorized"},
      {"/api/customers/update", "id=987654&name=a&email=&phone=&company=&status=active", admin_,
       "/customers/987654/edit?error=not%5Ffound"},
      {"/api/sites/add", "customer_id=" + c + "&name=S&address=&type_=&max_export_limit_w=-5", admin_,
       "/sites/new?customer_id=" + c + "&error=invalid%5Fsite"},
      {"/api/sites/update",
       "id=" + std::to_string(foreign) + "&customer_id=" + std::to_string(other) + "&name=S" + edit_fields, op,
       "/sites/" + std::to_string(foreign) + "/edit?error=not%5Ffound"},
      {"/api/sites/update", "id=987654&customer_id=" + c + "&name=S" + edit_fields, admin_,
       "/sites/987654/edit?error=not%5Ffound"},
      {"/api/sites/update", "id=" + s + "&customer_id=" + c + "&name=Renamed" + edit_fields, op,
       "/sites?customer_id=" + c},
      {"/api/sites/delete/" + std::to_string(gone), "", admin_, "/sites"},
      {"/api/sites/delete/" + std::to_string(foreign), "", viewer_, "/sites?error=forbidden"},
      {"/api/devices/update", "id=987654&site_id=" + s + "&name=a&type_=meter&serial=&model=&vendor=&firmware=&role=",
       admin_, "/sites/" + s + "/devices/987654/edit?error=not%5Ffound"},
      {"/api/devices/delete/" + std::to_string(device) + "/" + s, "", viewer_,
       "/sites/" + s + "/devices?error=forbidden"},
      {"/api/devices/delete/" + std::to_string(device) + "/" + s, "", admin_, "/sites/" + s + "/devices"},
      {"/api/devices/delete/" + std::to_string(device) + "/" + s, "", admin_,
       "/sites/" + s + "/devices?error=not%5Ffound"},
      {"/api/customers/delete/" + std::to_string(scrap), "", viewer_, "/customers?error=forbidden"},
  };
  for (const auto& k : cases) {
    auto r = post(k.path, k.body, k.cookie);
    // 303 makes the browser fetch the target with GET, so reloading the page does not send the
    // form again.
    EXPECT_EQ(r.status, 303) << k.path << " " << r.body;
    EXPECT_EQ(real_location(r), k.location) << k.path << " " << k.body;
    EXPECT_TRUE(r.body.empty());
  }
  // What the accepted posts changed, read back from the gateway.
  EXPECT_EQ(gateway().api_json("GET", "sites/" + s).find("name")->as_string(), "Renamed");
  // Deleting a site archives it: the record can still be read and carries the time in archived_at.
  EXPECT_TRUE(gateway().api_json("GET", "sites/" + std::to_string(gone)).find("archived_at")->is_string());
}

// The edit form has no fields for coordinates or notes, so an update must keep the stored values
// rather than clear them.
TEST_F(RealDashboard, SiteEditCarriesCoordinatesAndNotesOver) {
  const auto cid = customer("Coordinates");
  // Made through the gateway's API because the dashboard's site form sends neither coordinates nor
  // notes.
  auto made = gateway().api(
      "POST", "sites",
      R"j({"customer_id":)j" + std::to_string(cid) +
          R"j(,"name":"Mapped","latitude":50.1,"longitude":14.4,"notes":"keep me","timezone":"Europe/Prague"})j");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto sid = gateway().id_named("sites", "Mapped");
  const std::string c = std::to_string(cid);
  // The name decodes to " Renamed map " with blanks at both ends; the check below expects it
  // stored without them.
  auto r = post("/api/sites/update",
                "id=" + std::to_string(sid) + "&customer_id=" + c +
                    "&name=+Renamed+map+&address=&type_=legacy&lifecycle_status=&timezone=&max_export_limit_w=1500",
                admin_);
  EXPECT_EQ(real_location(r), "/sites?customer_id=" + c);
  auto stored = gateway().api_json("GET", "sites/" + std::to_string(sid));
  EXPECT_EQ(stored.find("name")->as_string(), "Renamed map");
  EXPECT_EQ(stored.find("notes")->as_string(), "keep me");
  // Exact comparison of doubles works here because the value is only carried over, never
  // calculated with.
  EXPECT_EQ(stored.find("latitude")->as_number(), 50.1);
  EXPECT_EQ(stored.find("longitude")->as_number(), 14.4);
  EXPECT_EQ(stored.find("max_export_limit_w")->as_number(), 1500.0);
  // The form's `type_` field is stored as `install_kind`.
  EXPECT_EQ(stored.find("install_kind")->as_string(), "legacy");
}

// Reads the same table with two sessions: the admin sees sites of both customers, the bound
// maintainer only its own tenant's.
TEST_F(RealDashboard, SitesTableForAnAdminAndATenantBoundOperator) {
  const auto mine = customer("Tenant A");
  const auto theirs = customer("Tenant B");
  site(mine, "A one");
  site(theirs, "B one");
  const std::string op = gateway().add_session("op-table@e2e.test", "maintainer", mine);
  auto admin = get("/api/sites/table/get", admin_);
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_NE(admin.body.find(R"j("name":"A one")j"), std::string::npos);
  EXPECT_NE(admin.body.find(R"j("name":"B one")j"), std::string::npos);
  auto bound = get("/api/sites/table/get", op);
  ASSERT_EQ(bound.status, 200) << bound.body;
  // `rows` must be an array of its own, not a reference, because the parsed document is a
  // temporary that ends with this statement.
  auto rows = json::parse(bound.body)->as_array();
  // One row exactly, although the database holds many more sites; a second one would come from
  // another tenant. It must hold before rows[0] is read.
  ASSERT_EQ(rows.size(), 1u) << bound.body;
  EXPECT_EQ(rows[0].find("name")->as_string(), "A one");
  // JSON numbers are read as doubles, hence the cast of the id.
  EXPECT_EQ(rows[0].find("customer_id")->as_number(), static_cast<double>(mine));
  // The site was made without a monitor and with a blank export limit, which the table shows as
  // "n/a" and 0.
  EXPECT_EQ(rows[0].find("monitor_status")->as_string(), "n/a");
  EXPECT_EQ(rows[0].find("max_export_limit_w")->as_number(), 0.0);
}

// Checks the finished HTML pages rather than the data functions: escaping, the embedded loader
// results, and what is shown for anonymous visitors, unknown ids and error codes.
TEST_F(RealDashboard, PagesRenderAfterTheirLoadersWithEveryValueEscaped) {
  customer("Page <b> & Co");
  auto customers = get("/customers", admin_);
  ASSERT_EQ(customers.status, 200);
  EXPECT_EQ(*customers.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(customers.body.find("<h2 class=\"card-title\">Page &lt;b&gt; &amp; Co</h2>"), std::string::npos);
  // get_me and get_customers, in call order, base64 of CBOR {"Ok": ...}.
  auto script = customers.body.substr(customers.body.find("<script id=\"quenvor-hydration\""));
  // Base64 contains no commas, so a single comma means two loader results. The text runs from the
  // script tag to the end of the page, so a comma added anywhere after it would also break this
  // check.
  EXPECT_EQ(std::count(script.begin(), script.end(), ','), 1) << script;
  EXPECT_NE(script.find("[\"oWJPa"), std::string::npos) << script;

  auto anonymous = get("/customers", "");
  EXPECT_NE(anonymous.body.find("Sign in with Google"), std::string::npos);
  EXPECT_EQ(anonymous.body.find("id=\"dashboard-layout\""), std::string::npos);
  // For an unknown customer the page shows the message and leaves the form out, which is why no
  // input named "id" may appear.
  auto edit = get("/customers/987654/edit", admin_);
  EXPECT_NE(edit.body.find(">Customer not found.</div>"), std::string::npos);
  EXPECT_EQ(edit.body.find("name=\"id\""), std::string::npos);
  // The error code in the address becomes a readable sentence, and the form is still rendered with
  // a required field preset to 1.
  auto banner = get("/sites/new?error=forbidden", admin_);
  EXPECT_NE(banner.body.find(">You do not have permission to perform this action.</div>"), std::string::npos);
  EXPECT_NE(banner.body.find("required value=\"1\""), std::string::npos);
}

// Covers role changes, adding and deactivating users, and the rule that the last active admin can
// be neither downgraded nor deactivated.
TEST_F(RealDashboard, UserAdministrationKeepsStoredFieldsAndReturnsCodes) {
  const auto cid = customer("Bound users");
  // Called for the user it creates; the cookie is not needed. The display name is built from the
  // role at creation, so it stays "User maintainer" after the role becomes viewer.
  const std::string bound = gateway().add_session("bound@e2e.test", "maintainer", cid);
  (void)bound;
  auto users = get("/api/users/get", admin_);
  ASSERT_EQ(users.status, 200);
  EXPECT_NE(users.body.find(R"j("email":"bound@e2e.test")j"), std::string::npos);

  // A role change keeps the tenant binding and the display name.
  EXPECT_EQ(real_location(post("/api/users/role", "email=+bound%40e2e.test+&role=+viewer+", admin_)), "/users");
  auto stored = gateway().api_json("GET", "users/bound%40e2e.test");
  EXPECT_EQ(stored.find("role")->as_string(), "viewer");
  EXPECT_EQ(stored.find("display_name")->as_string(), "User maintainer");
  EXPECT_EQ(stored.find("tenant_customer_id")->as_number(), static_cast<double>(cid));

  struct Case {
    const char* name;
    std::string path, body, cookie, location;
  };
  std::vector<Case> cases = {
      {"second admin deactivated", "/api/users/deactivate", "email=operator%40devkit.quenvor.test", admin_, "/users"},
      {"last admin downgraded", "/api/users/role", "email=admin%40devkit.quenvor.test&role=viewer", admin_,
       "/users?error=last%5Factive%5Fadmin"},
      {"last admin deactivated", "/api/users/deactivate", "email=admin%40devkit.quenvor.test", admin_,
       "/users?error=last%5Factive%5Fadmin"},
      {"unknown role", "/api/users/add", "email=new%40e2e.test&display_name=&role=owner", admin_,
       "/users?error=constraint%5Fviolation"},
      {"added", "/api/users/add", "email=+New%40E2E.test+&display_name=+&role=maintainer", admin_, "/users"},
      {"duplicate", "/api/users/add", "email=new%40e2e.test&display_name=N&role=viewer", admin_,
       "/users?error=constraint%5Fviolation"},
      {"viewer refused", "/api/users/deactivate", "email=new%40e2e.test", viewer_, "/users?error=forbidden"},
      {"deactivated", "/api/users/deactivate", "email=new%40e2e.test", admin_, "/users"},
      {"unknown user", "/api/users/role", "email=nobody%40e2e.test&role=admin", admin_, "/users?error=not%5Ffound"},
  };
  for (const auto& k : cases) EXPECT_EQ(real_location(post(k.path, k.body, k.cookie)), k.location) << k.name;
  auto added = gateway().api_json("GET", "users/new%40e2e.test");
  // The blank display name was stored as null, and the refused duplicate did not put its "N"
  // there.
  EXPECT_TRUE(added.find("display_name")->is_null());
  // A deactivated user remains as a record and only loses its `active` flag.
  EXPECT_FALSE(added.find("active")->as_bool());
  EXPECT_TRUE(added.find("tenant_customer_id")->is_null());
  // The Users page shows the last-admin refusal as its sentence.
  auto page = get("/users?error=last_active_admin", admin_);
  EXPECT_NE(page.body.find("Cannot remove or downgrade the last active admin."), std::string::npos);
}

TEST_F(RealDashboard, LogoutEndsTheSessionAtTheGateway) {
  // Uses a session of its own, because ending admin_ or viewer_ would break the other tests.
  const std::string session = gateway().add_session("leaving@e2e.test", "viewer");
  // Shows that the session works beforehand; otherwise the empty user after the logout would prove
  // nothing.
  EXPECT_NE(get("/api/me/get", session).body.find(R"j("email":"leaving@e2e.test")j"), std::string::npos);
  auto out = post("/api/auth/logout", "ignored", session);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(real_location(out), "/login");
  ASSERT_NE(out.header("Set-Cookie"), nullptr);
  // An empty value with Max-Age=0 makes a browser drop the cookie. The requests below send the old
  // cookie again anyway, to show that the session itself has ended and not just the browser's
  // copy.
  EXPECT_TRUE(out.header("Set-Cookie")->starts_with("quenvor_crm_session=;")) << *out.header("Set-Cookie");
  EXPECT_NE(out.header("Set-Cookie")->find("Max-Age=0"), std::string::npos);
  // The session is gone: the dashboard sees the empty user and shows the sign-in box.
  EXPECT_NE(get("/api/me/get", session).body.find(R"j("email":"")j"), std::string::npos);
  EXPECT_NE(get("/customers", session).body.find("Sign in with Google"), std::string::npos);
}

// Reads the audit log as data and as a page, with the records made by creating customers as its
// material.
TEST_F(RealDashboard, AuditRowsFromTheGatewaysLog) {
  const auto cid = customer("Audited <x>");
  // The blanks around "customer" must be trimmed for the filter to match, and a null `from` sets
  // no lower bound.
  auto rows = get("/api/audit/get", admin_, R"j({"resource_type":" customer ","from":null})j");
  ASSERT_EQ(rows.status, 200) << rows.body;
  auto list = json::parse(rows.body);
  ASSERT_TRUE(list && list->is_array()) << rows.body;
  bool found = false;
  for (const auto& row : list->as_array()) {
    // rfind with position 0 is a prefix test: each row returned must concern a customer, or the
    // filter was not applied.
    EXPECT_EQ(row.find("resource")->as_string().rfind("customer #", 0), 0u) << json::to_string(row);
    if (row.find("resource")->as_string() == "customer #" + std::to_string(cid)) {
      found = true;
      EXPECT_EQ(row.find("action")->as_string(), "customer.create");
      EXPECT_EQ(row.find("actor_email")->as_string(), "admin@devkit.quenvor.test");
      EXPECT_NE(row.find("changes")->as_string().find("Audited <x>"), std::string::npos) << json::to_string(row);
    }
  }
  // The checks inside the loop also pass on an empty list, so the row for this customer must have
  // been seen.
  EXPECT_TRUE(found) << rows.body;
  // A number where `from` expects text or null is answered as an error, not ignored.
  EXPECT_EQ(get("/api/audit/get", admin_, R"j({"from": 5})j").status, 500);
  // The page: the entry escaped, the filter applied on the page too.
  auto page = get("/audit?resource_type=customer&action=customer.create", admin_);
  EXPECT_NE(page.body.find("Audited &lt;x&gt;"), std::string::npos);
  // SetUpTestSuite already created a user through the gateway, so this looks for another kind of
  // event that the filters must keep out.
  EXPECT_EQ(page.body.find("user.create"), std::string::npos);
  auto empty = get("/audit?resource_type=alert", admin_);
  EXPECT_NE(empty.body.find("No audit events match the current filters."), std::string::npos);
}

// Follows one monitor through enrolment, disabling, enabling and key rotation, and checks that its
// key appears only in the answer that issued it.
TEST_F(RealDashboard, MonitorEnrolledFromTheSiteListAndItsKeyShownOnce) {
  const auto cid = customer("Monitored");
  const auto sid = site(cid, "Monitored site");
  const std::string s = std::to_string(sid);
  // The name decodes to <b>&"x" with a blank at each end, so one value tests both trimming and
  // HTML escaping.
  auto r = post("/api/monitors/add", "site_id=" + s + "&name=+%3Cb%3E%26%22x%22+", admin_);
  // Unlike the other forms, success answers with a page instead of a redirect, because the key is
  // shown in this answer only.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("<strong>&lt;b&gt;&amp;&quot;x&quot;</strong>"), std::string::npos) << r.body;
  const auto at = r.body.find("<code>");
  ASSERT_NE(at, std::string::npos) << r.body;
  // The key lies between the tags; 6 is the length of "<code>". With the tag at 100 and "</code>"
  // at 120, this takes 14 characters from 106.
  const std::string key = r.body.substr(at + 6, r.body.find("</code>", at) - at - 6);
  // An empty key would be found at position 0 of any text and make the searches below fail
  // misleadingly.
  ASSERT_FALSE(key.empty());
  // Nowhere else: neither the monitor list nor the pages carry the key.
  EXPECT_EQ(get("/api/monitors/get", admin_).body.find(key), std::string::npos);
  auto cards = get("/sites?customer_id=" + std::to_string(cid), admin_);
  EXPECT_EQ(cards.body.find(key), std::string::npos);
  EXPECT_NE(cards.body.find("<strong>&lt;b&gt;&amp;&quot;x&quot;</strong>"), std::string::npos) << cards.body;
  EXPECT_EQ(cards.body.find("No monitor enrolled"), std::string::npos);

  const auto monitors = json::parse(get("/api/sites/monitors", admin_, R"j({"site_id": )j" + s + "}").body);
  // Exactly one monitor must be listed before element 0 is read.
  ASSERT_TRUE(monitors && monitors->is_array() && monitors->as_array().size() == 1) << s;
  // The id goes through an integer because std::to_string of a double would give "7.000000" and
  // spoil the path.
  const std::string id = std::to_string(static_cast<std::int64_t>(monitors->as_array()[0].find("id")->as_number()));
  EXPECT_EQ(real_location(post("/api/monitors/disable/" + id, "", admin_)), "/sites");
  // Read at the gateway before the next post enables the monitor again.
  EXPECT_FALSE(gateway().api_json("GET", "monitors/" + id).find("enabled")->as_bool());
  EXPECT_EQ(real_location(post("/api/monitors/enable/" + id, "", admin_)), "/sites");
  EXPECT_EQ(real_location(post("/api/monitors/disable/987654", "", admin_)), "/sites?error=not%5Ffound");
  EXPECT_EQ(real_location(post("/api/monitors/add", "site_id=" + s + "&name=x", viewer_)), "/sites?error=forbidden");
  auto rotated = post("/api/monitors/rotate/" + id, "", admin_);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(*rotated.header("Cache-Control"), "no-store");
  EXPECT_NE(rotated.body.find("<h1>Monitor key rotated</h1>"), std::string::npos);
  // Rotation must issue a different key and must not repeat the old one.
  EXPECT_EQ(rotated.body.find(key), std::string::npos) << "a new key";

  // The card and table views of the list for an operator bound to the customer.
  const std::string op = gateway().add_session("op-monitors@e2e.test", "maintainer", cid);
  auto bound = get("/sites?view=table", op);
  EXPECT_NE(bound.body.find(">Monitored site</a>"), std::string::npos) << bound.body;
  // No test makes this site; it comes with the development database and lies outside the
  // operator's tenant.
  EXPECT_EQ(bound.body.find(">QuenVOR RPi5 Devkit</a>"), std::string::npos);
  auto bound_cards = get("/api/sites/get", op);
  ASSERT_EQ(bound_cards.status, 200) << bound_cards.body;
  // The answer is an outer array whose second element is itself a list; for this customer, with
  // its one site and one monitor, that list must have a single entry.
  EXPECT_EQ(json::parse(bound_cards.body)->as_array()[1].as_array().size(), 1u) << bound_cards.body;
}
