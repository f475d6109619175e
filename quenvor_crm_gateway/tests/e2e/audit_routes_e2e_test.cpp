// The audit log through the real gateway binary: every change made through the routes that
// exist leaves one entry (actor, action, resource, request id, sorted before/after snapshots),
// and the audit-log routes answer it back with their filters, paging and tenant scope.
#include <regex>

#include "alerts_e2e_support.hpp"

namespace {

namespace store = alerts_e2e::store;
namespace json = alerts_e2e::json;

using alerts_e2e::Reply;

// Both tests run against a gateway and database of their own, so ids start fresh and the second
// test can count on an audit log that holds its own five rows and no others. Users and sessions
// made by the fixture go straight into the tables and leave no entries.
class AuditE2e : public alerts_e2e::GatewayTest {
 protected:
  void SetUp() override {
    // Must come first: start() opens the database that add_user and add_session write to.
    start();
    admin_id_ = add_user("admin@audit.test", "admin");
    admin_ = add_session(admin_id_);
  }

  // Filled by position in the steps below, so the order of the members matters.
  // {"customer.update", "customer", c, c, "NULL", true} sets `before` and leaves `after` true and
  // the actor "admin".
  struct Expected {
    std::string action;
    std::string resource_type;
    std::string resource_id;  // empty: any
    std::string customer_id;  // "NULL", the number, or empty: checked by the caller
    // Same spelling as customer_id: "NULL" demands a NULL column, while empty skips the check.
    std::string site_id;
    // Presence of each snapshot, not its content; false demands a NULL column.
    bool before = false;
    bool after = true;
    std::string actor = "admin";  // "admin" or the actor's e-mail with no user id
  };

  // Checks that `r` succeeded and that exactly one entry, as `e` says, was added since `since`.
  void expect_entry(const Reply& r, int status, std::int64_t since, const Expected& e) {
    // All steps share these checks, so the action is added to a failure to tell which step it was.
    SCOPED_TRACE(e.action);
    ASSERT_EQ(r.status, status) << r.text;
    // Exactly one: a missing entry and a doubled one both fail. It also makes the highest id below
    // the entry of this request.
    ASSERT_EQ(integer("SELECT COUNT(*) FROM audit_logs WHERE id > ?1", store::args(since)), 1);
    const auto id = integer("SELECT MAX(id) FROM audit_logs");
    // `c` is pasted into the SELECT, so it may be an expression such as IFNULL(...) as well as a
    // column name. A NULL result reads "<null>".
    auto col = [&](const std::string& c) {
      return text("SELECT " + c + " FROM audit_logs WHERE id = ?1", store::args(id));
    };
    EXPECT_EQ(col("action"), e.action);
    EXPECT_EQ(col("resource_type"), e.resource_type);
    if (!e.resource_id.empty()) { EXPECT_EQ(col("resource_id"), e.resource_id); }
    if (!e.customer_id.empty()) { EXPECT_EQ(col("IFNULL(customer_id, 'NULL')"), e.customer_id); }
    if (!e.site_id.empty()) { EXPECT_EQ(col("IFNULL(site_id, 'NULL')"), e.site_id); }
    if (e.actor == "admin") {
      // In SQL, joining with || gives NULL when either side is NULL, so an entry without a user id
      // fails here. The other branch wants just that case and therefore wraps the id in IFNULL.
      EXPECT_EQ(col("actor_user_id || ' ' || actor_email"), std::to_string(admin_id_) + " admin@audit.test");
    } else {
      EXPECT_EQ(col("IFNULL(actor_user_id, 'NULL') || ' ' || actor_email"), "NULL " + e.actor);
    }
    EXPECT_TRUE(std::regex_match(col("request_id"), std::regex("req_[0-9a-f]{32}"))) << col("request_id");
    // Snapshots are compact JSON with sorted keys: writing the parsed text again gives it back.
    for (const auto& [column, present] : {std::pair{"before_json", e.before}, std::pair{"after_json", e.after}}) {
      const std::string stored = col(column);
      if (!present) {
        // "<null>" is how text() shows an SQL NULL; a stored JSON text null would read "null" and
        // fail.
        EXPECT_EQ(stored, "<null>") << column;
        continue;
      }
      auto parsed = json::parse(stored);
      ASSERT_TRUE(parsed) << column << ": " << stored;
      EXPECT_EQ(json::to_string(*parsed), stored) << column;
    }
  }
  // MAX over an empty table is NULL; 0 takes its place, so that "id > since" counts from the very
  // first entry.
  std::int64_t last_entry() { return integer("SELECT IFNULL(MAX(id), 0) FROM audit_logs"); }

  std::int64_t admin_id_ = 0;
  // A whole "Cookie: ..." header line, ready to be passed to call() as the credential.
  std::string admin_;
};

// The steps build on each other's rows: the site needs the customer's id, the devices need the
// site's, and the archiving of site and customer comes last. Moving a step can change which row
// the MAX(id) lookups find.
TEST_F(AuditE2e, EveryChangeThroughTheRoutesLeavesItsEntry) {
  auto step = [&](std::string_view method, const std::string& target, const std::string& body, int status,
                  const Expected& e) {
    // Read in a statement of its own, before the request is sent: as arguments of one call,
    // last_entry() and call() could run in either order, and the new entry might then not be
    // counted.
    const auto since = last_entry();
    expect_entry(call(admin_, method, target, body), status, since, e);
  };
  // The id is unknown until the request has run, so resource and customer are left empty here and
  // checked just after.
  step("POST", "/customers", R"({"name":"Acme","email":"acme@audit.test","phone":"1"})", 201,
       {"customer.create", "customer", "", "", "NULL"});
  const auto customer = integer("SELECT MAX(id) FROM customers");
  const std::string c = std::to_string(customer);
  // The new customer's id as resource and as customer.
  EXPECT_EQ(text("SELECT resource_id || ' ' || customer_id FROM audit_logs WHERE action = 'customer.create'"),
            c + " " + c);
  step("PUT", "/customers/" + c, R"({"name":"Acme Ltd","email":"acme@audit.test"})", 200,
       {"customer.update", "customer", c, c, "NULL", true});
  // The raw string is cut open to put the id in as a number: with customer 1 the body is
  // {"customer_id":1,"name":"Roof"}.
  step("POST", "/sites", R"({"customer_id":)" + c + R"(,"name":"Roof"})", 201, {"site.create", "site", "", c, ""});
  const auto site = integer("SELECT MAX(id) FROM sites");
  const std::string s = std::to_string(site);
  EXPECT_EQ(text("SELECT resource_id || ' ' || site_id FROM audit_logs WHERE action = 'site.create'"), s + " " + s);
  // Unlike customer.update, this entry has no `before` snapshot.
  step("PUT", "/sites/" + s, R"({"customer_id":)" + c + R"(,"name":"Roof 2"})", 200, {"site.update", "site", s, c, s});
  step("POST", "/sites/" + s + "/devices", R"({"name":"Inverter","type":"inverter"})", 201,
       {"device.create", "device", "", "NULL", s});
  const std::string d = std::to_string(integer("SELECT MAX(id) FROM devices"));
  // Update and archive of a device record neither customer nor site, while its creation records
  // the site.
  step("PUT", "/devices/" + d, R"({"name":"Inverter 2","type":"inverter"})", 200,
       {"device.update", "device", d, "NULL", "NULL"});
  step("DELETE", "/devices/" + d, "", 200, {"device.archive", "device", d, "NULL", "NULL"});
  // The second way to create a device, with the site in the body and not in the path, must leave
  // the same kind of entry.
  step("POST", "/devices", R"({"name":"Meter","type":"meter","site_id":)" + s + "}", 201,
       {"device.create", "device", "", "NULL", s});
  const std::string d2 = std::to_string(integer("SELECT MAX(id) FROM devices"));
  // With hard=true the action is device.delete and both snapshots are NULL; the plain DELETE above
  // is logged as device.archive and keeps an `after`.
  step("DELETE", "/sites/" + s + "/devices/" + d2 + "?hard=true", "", 200,
       {"device.delete", "device", d2, "NULL", "NULL", false, false});

  step("POST", "/users", R"({"email":"bob@audit.test","role":"viewer"})", 201,
       {"user.create", "user", "", "NULL", "NULL"});
  // %40 is the "@" of the e-mail, encoded for the path.
  step("PUT", "/users/bob%40audit.test", R"({"role":"maintainer"})", 200, {"user.update", "user", "", "NULL", "NULL"});
  const auto since_key = last_entry();
  // Called without step() because the reply is needed afterwards, for the key's id and its plain
  // text.
  Reply key = call(admin_, "POST", "/users/bob%40audit.test/api-keys", R"({"name":"ci"})");
  expect_entry(key, 201, since_key, {"user.service_api_key.create", "user_service_api_key", "", "NULL", "NULL"});
  const std::string k = std::to_string(Reply::member_int(key.body, "key_id"));
  EXPECT_EQ(text("SELECT after_json FROM audit_logs WHERE id = ?1", store::args(last_entry()))
                .find(key["key"].is_string() ? key["key"].as_string() : "?"),
            std::string::npos)
      << "the plain key is never in the log";
  const auto since_rotate = last_entry();
  Reply rotated = call(admin_, "POST", "/users/bob%40audit.test/api-keys/" + k + "/rotate", "{}");
  expect_entry(rotated, 201, since_rotate,
               {"user.service_api_key.rotate", "user_service_api_key", "", "NULL", "NULL", true});
  // Taken from the reply to the rotation, so the revocation addresses the key that the rotation
  // returned.
  const std::string k2 = std::to_string(Reply::member_int(rotated.body, "key_id"));
  step("POST", "/users/bob%40audit.test/api-keys/" + k2 + "/revoke", "", 200,
       {"user.service_api_key.revoke", "user_service_api_key", "", "NULL", "NULL", true});
  step("DELETE", "/users/bob%40audit.test", "", 200, {"user.deactivate", "user", "", "NULL", "NULL"});

  // An agent's enrollment with a claim code: the enrollment, not a user, is the actor.
  exec(
      "INSERT INTO monitor_enrollment_claims (site_id, claim_code_hash, created_by_user_id, expires_at) VALUES "
      "(?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour'))",
      store::args(site, quenvor_base::digest::sha256_hex("CLAIM-AUDIT-1"), admin_id_));
  // The request carries the admin's session, yet the entry must name "monitor-enrollment" and no
  // user id. The claim row above holds just the hash of the code sent here.
  step("POST", "/enrollment/claim", R"({"claim_code":"CLAIM-AUDIT-1","monitor_version":null,"quenvor_version":null})",
       201, {"monitor.enrollment_claim.redeem", "monitor", "", "NULL", s, false, true, "monitor-enrollment"});

  exec(
      "INSERT INTO alerts (id, site_id, alert_type, title, message, status) "
      "VALUES (70, ?1, 'monitor_offline', 't', 'm', 'failed')",
      store::args(site));
  step("POST", "/alerts/70/retry", "", 200, {"alert.retry", "alert", "70", "NULL", s});

  // The customer column is NULL here, though creating and updating the same site recorded its
  // customer.
  step("DELETE", "/sites/" + s, "", 200, {"site.archive", "site", s, "NULL", s});
  step("DELETE", "/customers/" + c, "", 200, {"customer.archive", "customer", c, c, "NULL", true, true});

  // Refused changes leave nothing.
  const auto before_refusals = last_entry();
  EXPECT_EQ(call(admin_, "PUT", "/customers/999999", R"({"name":"x"})").status, 404);
  // The same retry gave 200 above; by now the alert has been retried once and its site and
  // customer are archived.
  EXPECT_EQ(call(admin_, "POST", "/alerts/70/retry").status, 404);
  EXPECT_EQ(last_entry(), before_refusals);
  // Two entries of one request id never share it, and never take the request's own id.
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT request_id) FROM audit_logs"), integer("SELECT COUNT(*) FROM audit_logs"));
}

TEST_F(AuditE2e, TheAuditRoutesFilterPageAndKeepTheTenantScope) {
  // Customer 1 owns site 10 and customer 2 owns site 20; the tenant checks at the end rest on this
  // split.
  exec("INSERT INTO customers (id, name) VALUES (1, 'one'), (2, 'two')");
  exec("INSERT INTO sites (id, customer_id, name) VALUES (10, 1, 'Roof'), (20, 2, 'Barn')");
  const auto other_user = add_user("other@audit.test", "maintainer");
  // (actor, resource type, resource id, customer, site, created_at, after_json)
  auto entry = [&](std::optional<std::int64_t> actor, const std::string& type, const std::string& id,
                   std::optional<std::int64_t> customer, std::optional<std::int64_t> site, const std::string& at,
                   std::optional<std::string> after = R"({"a":1})") {
    // The action is built from the type, so "alert" gives "alert.update".
    return integer(
        "INSERT INTO audit_logs (actor_user_id, actor_email, action, resource_type, resource_id, customer_id, "
        "site_id, request_id, after_json, created_at) VALUES (?1, 'x@audit.test', ?2 || '.update', ?2, ?3, ?4, "
        "?5, 'req_0', ?6, ?7) RETURNING id",
        store::args(actor, type, id, customer, site, after, at));
  };
  // The first three rows sit on the edges of a day: its first millisecond, its last, and the first
  // of the next day. The two after them are older but have higher ids, so sorting by id instead of
  // by time would show.
  const auto day_start = entry(admin_id_, "alert", "7", {}, 10, "2024-05-01T00:00:00.000Z");
  const auto day_end = entry(admin_id_, "alert", "7", {}, 10, "2024-05-01T23:59:59.999Z");
  const auto next_day = entry(other_user, "alert", "8", {}, 20, "2024-05-02T00:00:00.000Z");
  const auto customer_only = entry(other_user, "customer", "1", 1, {}, "2024-04-30T12:00:00.000Z", "not json");
  // Belongs to no customer and no site, so no tenant may see it.
  const auto nothing = entry(admin_id_, "user", "u@audit.test", {}, {}, "2024-04-29T00:00:00.000Z", std::nullopt);

  // The ids of the page; `total` the answer's total (-1: the number of ids).
  auto ids = [&](const std::string& credential, const std::string& query, std::int64_t total = -1) {
    Reply r = call(credential, "GET", "/audit-logs" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.text;
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < r.items(); ++i) out.push_back(Reply::member_int(r.item(i), "id"));
    // The total counts the matches before paging: "?limit=2&offset=4" returns one id but a total
    // of 5. Cases whose page holds all matches leave it at -1.
    EXPECT_EQ(Reply::member_int(r.body, "total"), total < 0 ? static_cast<std::int64_t>(out.size()) : total) << query;
    return out;
  };
  using V = std::vector<std::int64_t>;
  struct Case {
    std::string query;
    V want;
    std::int64_t total = -1;
  };
  // A bare date in `to` takes in that whole day: "?to=2024-05-01" keeps 23:59:59.999 and drops the
  // next midnight. Spaces around a date are ignored. An empty `from` filters nothing, whereas an
  // empty `to` matches nothing, and resource types are compared with case.
  const Case cases[] = {
      {"", {next_day, day_end, day_start, customer_only, nothing}},
      {"?from=2024-05-01", {next_day, day_end, day_start}},
      {"?from=%202024-05-01%20&to=2024-05-01", {day_end, day_start}},
      {"?to=2024-05-01", {day_end, day_start, customer_only, nothing}},
      {"?from=2024-05-01T12:00:00.000Z", {next_day, day_end}},
      {"?from=", {next_day, day_end, day_start, customer_only, nothing}},
      {"?to=", {}},
      {"?resource_type=alert&resource_id=7", {day_end, day_start}},
      {"?resource_type=Alert", {}},
      {"?actor_user_id=" + std::to_string(other_user), {next_day, customer_only}},
      {"?customer_id=1", {customer_only}},
      {"?site_id=20", {next_day}},
      {"?action=alert.update&limit=2", {next_day, day_end}, 5},  // no action filter; paging applies
      {"?limit=2&offset=4", {nothing}, 5},
      {"?offset=9", {}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(admin_, c.query, c.total), c.want) << c.query;
  for (const auto& [query, message] :
       {std::pair{"?limit=201", "limit: must be <= 200"}, std::pair{"?limit=x", "limit: must be a whole number"},
        std::pair{"?offset=-1", "offset: must be >= 0"}}) {
    Reply r = call(admin_, "GET", std::string("/audit-logs") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.error_message(), message);
  }
  // A filter that is not a number fails in another form than limit and offset do: the code is
  // checked, and just the start of the message.
  Reply bad = call(admin_, "GET", "/audit-logs?site_id=roof");
  EXPECT_EQ(bad.error_code(), "invalid_query_parameter");
  EXPECT_TRUE(bad.error_message().starts_with("Failed to deserialize query string")) << bad.error_message();

  // One entry: the record's keys in order, snapshots parsed back (text that is no JSON is null).
  Reply one = call(admin_, "GET", "/audit-logs/" + std::to_string(day_start));
  ASSERT_EQ(one.status, 200);
  // Compared as raw text, because parsing would hide the order of the keys. `before` is null since
  // the insert set no before_json.
  EXPECT_EQ(one.text,
            R"({"id":)" + std::to_string(day_start) + R"(,"actor_user_id":)" + std::to_string(admin_id_) +
                R"(,"actor_email":"x@audit.test","action":"alert.update","resource_type":"alert","resource_id":"7",)"
                R"("customer_id":null,"site_id":10,"request_id":"req_0","before":null,"after":{"a":1},)"
                R"("created_at":"2024-05-01T00:00:00.000Z"})");
  EXPECT_EQ(call(admin_, "GET", "/audit-logs/" + std::to_string(customer_only))["after"].is_null(), true);
  EXPECT_EQ(call(admin_, "GET", "/audit-logs/999999").error_code(), "not_found");
  // An empty credential sends no header at all.
  EXPECT_EQ(call("", "GET", "/audit-logs").status, 401);

  // Every role reads; a tenant sees its customer's entries (by customer or by site) only.
  const std::string viewer = add_key(add_user("viewer@audit.test", "viewer"));
  // A viewer without a tenant sees all five rows; adding users directly in the database has logged
  // nothing.
  EXPECT_EQ(ids(viewer, "").size(), 5u);
  const std::string tenant = add_key(add_user("tenant@audit.test", "viewer", 1));
  // The two alert rows have no customer and are found through site 10, which customer 1 owns;
  // customer_only matches by its own column. The parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(ids(tenant, ""), (V{day_end, day_start, customer_only}));
  // A filter narrows the tenant's scope and cannot widen it: another customer's site gives an
  // empty page with total 0, not an error.
  EXPECT_EQ(ids(tenant, "?site_id=20"), V{});
  // An entry outside the scope gets the same code as an id that does not exist.
  EXPECT_EQ(call(tenant, "GET", "/audit-logs/" + std::to_string(next_day)).error_code(), "not_found");
  EXPECT_EQ(call(tenant, "GET", "/audit-logs/" + std::to_string(nothing)).error_code(), "not_found");
  EXPECT_EQ(call(tenant, "GET", "/audit-logs/" + std::to_string(customer_only)).status, 200);
  EXPECT_EQ(call(tenant, "GET", "/audit-logs/" + std::to_string(day_end)).status, 200);
}

}  // namespace
