// The real gateway binary on loopback: the operator's monitor routes (create, read, list,
// update, enable, disable, rotate key, heartbeats), enrollment claims created by an operator and
// redeemed by an agent, the telemetry reads, with roles and tenants. Callers are service keys
// written straight into a temporary database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../app/raw_http.hpp"
#include "crm_support.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace monitor_operator_e2e_test {

namespace store = quenvor_crm_gateway::store;
namespace json = quenvor_base::json;
using gateway_e2e::GatewayProcess;

namespace {

// The shared answer with readers of top-level members.
struct Reply : crm_e2e::Reply {
  // Declaring the converting constructor below suppresses the implicit default one, so it is asked
  // for again here.
  Reply() = default;
  // Deliberately usable as an implicit conversion: call() returns what crm_e2e::api_call gives and
  // this turns it into the derived type, moving the answer instead of copying it.
  Reply(crm_e2e::Reply r) : crm_e2e::Reply(std::move(r)) {}

  std::string str(std::string_view key) const { return text_of(body, key); }
  std::int64_t num(std::string_view key) const { return int_of(body, key); }

  // Folds every outcome into text, so one EXPECT_EQ covers value and presence and a failure prints
  // what was found. A missing key or a non-object gives "<absent>", JSON null gives "<null>", a
  // boolean gives "true" or "false", and a number, array or object gives "<?>". Numbers are
  // therefore read through int_of. The is_object test comes first, so find is not called on
  // another kind.
  static std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    if (f == nullptr) return "<absent>";
    if (f->is_null()) return "<null>";
    if (f->kind() == json::Value::Kind::Bool) return f->as_bool() ? "true" : "false";
    return f->is_string() ? f->as_string() : "<?>";
  }
  static std::int64_t int_of(const json::Value& v, std::string_view key) { return crm_e2e::member_int(v, key); }
};

// Canonical lower-case UUID text of version 7 and the RFC variant.
bool canonical_uuid_v7(const std::string& s) {
  // In the 8-4-4-4-12 layout index 14 is the first digit of the third group, the version, and
  // index 19 the first digit of the fourth, whose top bits 10 leave just 8, 9, a or b. The form
  // check must stay first: it stops a short text such as "<absent>" before the indexing goes past
  // its end.
  return quenvor_base::uuid::is_canonical_lowercase(s) && s[14] == '7' &&
         std::string("89ab").find(s[19]) != std::string::npos;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory, port,
// gateway process and database. Ids and row counts may then be compared exactly. The world is two
// customers with one site each, three callers without a tenant and two bound to the customer
// mine_.
class MonitorOperatorE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process gets CRM_DATABASE_URL for the same file that db_ opens below. That shared file
    // lets a test check the effect of a request by SQL, or prepare a state that it does not reach
    // through the routes.
    gateway_ = std::make_unique<GatewayProcess>(
        dir_.path(), gateway_e2e::Env{{"PATH", "/usr/bin:/bin"},
                                      {"QUENVOR_CRM_DEV_MODE", "1"},
                                      {"CRM_SESSION_KEY", "e2e-monitor-operator-key-0123456789ab"},
                                      {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                      {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a gateway that never
    // listens is reported once, with its own output, instead of as a row of failed requests.
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    db_ = crm_e2e::open_db((dir_ / "crm.db").string());
    ASSERT_TRUE(db_);
    // admin_ has to exist before make_customer and make_site, which go through the HTTP routes
    // with its key.
    admin_ = add_caller("admin@e2e.test", "admin");
    maintainer_ = add_caller("maint@e2e.test", "maintainer");
    viewer_ = add_caller("viewer@e2e.test", "viewer");
    mine_ = make_customer("Mine");
    other_ = make_customer("Other");
    my_site_ = make_site(mine_);
    other_site_ = make_site(other_);
    // The tenant callers come last because they are bound to the id of mine_. The maintainer and
    // viewer above have no tenant and reach both customers.
    tenant_ = add_caller("tenant@e2e.test", "maintainer", mine_);
    tenant_viewer_ = add_caller("tenant-viewer@e2e.test", "viewer", mine_);
  }

  // A user with `role` (and tenant) and a service key for it; returns the key.
  std::string add_caller(const std::string& email, const std::string& role, std::optional<std::int64_t> tenant = {}) {
    std::string key = crm_e2e::add_service_caller(*db_, email, role, tenant);
    // EXPECT and not ASSERT, here and in the other helpers that return a value: the fatal form
    // returns without a value and compiles only in a void function.
    EXPECT_FALSE(key.empty()) << email;
    return key;
  }

  // Takes the target without the /api/v1 prefix that the raw requests in this fixture spell out. A
  // key that was never issued, such as "nope" in the role table, is sent the same way and answered
  // 401.
  Reply call(const std::string& key, std::string_view method, const std::string& target, const std::string& body = "") {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + key}, method, target, body);
  }
  // An agent's call with its monitor key.
  int agent(const std::string& path, const std::string& key, std::int64_t site, const std::string& extra = "") {
    // `extra` is spliced in after site_id, so it must be empty or start with a comma: for site 3
    // the telemetry helper sends {"site_id":3,"observed_at":"..."}. Nothing is escaped.
    auto a = raw_http::request(port_, "POST", "/api/v1" + path,
                               {"Content-Type: application/json", "Authorization: Bearer " + key},
                               R"({"site_id":)" + std::to_string(site) + extra + "}");
    // No HTTP answer becomes 0, which equals no real status, so the caller's comparison fails
    // without touching an empty result.
    return a ? a->status : 0;
  }
  int heartbeat(const std::string& key, std::int64_t site) {
    // The fixed version "1.0" lets the heartbeat list be told from a row inserted by SQL with
    // other values. The gateway accepts one heartbeat per monitor in 15 s, so a test that needs a
    // second accepted one cannot simply call this again.
    return agent("/heartbeat", key, site, R"(,"monitor_version":"1.0","uptime_seconds":1)");
  }
  int telemetry(const std::string& key, std::int64_t site, const std::string& observed_at) {
    // Callers give each reading that should be accepted its own observed_at for the site, so no
    // expectation depends on how a repeated reading is handled.
    return agent("/telemetry", key, site, R"(,"observed_at":")" + observed_at + R"(")");
  }

  std::int64_t count(const std::string& q, const store::Args& a = {}) {
    // A failed query, an empty result and a first column that does not read as an integer all give
    // -1. A check that expects 0 rows therefore cannot pass because its SQL was wrong.
    auto row = db_->query_row(q, a);
    return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
  }
  std::string text(const std::string& q, const store::Args& a = {}) {
    auto row = db_->query_row(q, a);
    return row && *row ? (*row)->try_text(0).value_or("<null>") : "<none>";
  }
  // Takes the highest id as that of the row just created, which holds while one thread creates
  // rows. The table name is pasted into the SQL, so pass fixed names.
  std::int64_t newest(const std::string& table) { return count("SELECT MAX(id) FROM " + table); }
  std::int64_t make_customer(const std::string& name) {
    EXPECT_EQ(call(admin_, "POST", "/customers", R"({"name":")" + name + R"("})").status, 201);
    return newest("customers");
  }
  std::int64_t make_site(std::int64_t customer) {
    // Every site is called "Site", which the latest-telemetry test relies on; sites are told apart
    // by id.
    EXPECT_EQ(
        call(admin_, "POST", "/sites", R"({"customer_id":)" + std::to_string(customer) + R"(,"name":"Site"})").status,
        201);
    return newest("sites");
  }
  // A monitor made by the admin; returns its id and key.
  std::pair<std::int64_t, std::string> make_monitor(std::int64_t site, const std::string& name_json = "null") {
    // `name_json` is JSON text, not a bare name: a caller passes R"("A")" with its quotes, and the
    // default sends null.
    auto r =
        call(admin_, "POST", "/monitors", R"({"site_id":)" + std::to_string(site) + R"(,"name":)" + name_json + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    // The key sits beside the "monitor" object in the answer, not inside it. It has to be taken
    // from here, since the monitors table keeps its SHA-256 digest and the key cannot be recovered
    // from that.
    return {Reply::int_of(r["monitor"], "id"), r.str("api_key")};
  }
  bool logs_hold(const std::string& secret) const {
    // Searches both output streams, so it covers what the gateway has written up to the moment of
    // the call; the tests ask at their end.
    return gateway_->out().find(secret) != std::string::npos || gateway_->err().find(secret) != std::string::npos;
  }

  // Declaration order matters: members are destroyed in reverse, so db_ is closed and the gateway
  // object is gone before the directory that holds their file.
  quenvor_test::TempDir dir_;
  // Chosen by the initializer, before SetUp runs, so the bind address given to the gateway and the
  // port used by every helper agree.
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::string admin_, maintainer_, viewer_, tenant_, tenant_viewer_;
  std::int64_t mine_ = 0, other_ = 0, my_site_ = 0, other_site_ = 0;
};

}  // namespace

// Follows one claim from creation by a tenant maintainer to a working monitor, checking at each
// step what was stored and what was kept out of the audit log. A table of refused and accepted
// creations follows, and the final row count shows that the refused ones stored nothing.
TEST_F(MonitorOperatorE2e, ClaimCreatedByAnOperatorIsRedeemedOnceAndItsKeyWorks) {
  const std::string claims = "/sites/" + std::to_string(my_site_) + "/enrollment-claims";
  // The padding around the name is part of the test: it is stored as "Roof", and the monitor made
  // from the claim carries the trimmed name too.
  auto created = call(tenant_, "POST", claims, R"({"monitor_name":"  Roof  ","ttl_seconds":600})");
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.cache_control, "no-store");
  const std::string code = created.str("claim_code");
  const std::int64_t claim = created.num("claim_id");
  EXPECT_EQ(created.num("site_id"), my_site_);
  EXPECT_GT(code.size(), 40u);
  // Only the digest is kept, and the expiry is the answer's, ten minutes ahead.
  EXPECT_EQ(text("SELECT claim_code_hash FROM monitor_enrollment_claims WHERE id = ?1", store::args(claim)),
            quenvor_base::digest::sha256_hex(code));
  EXPECT_EQ(text("SELECT expires_at FROM monitor_enrollment_claims WHERE id = ?1", store::args(claim)),
            created.str("expires_at"));
  // julianday counts in days as a floating-point number, so the difference times 86400 is seconds
  // with a small error. Without round the cast could cut 599.99999 down to 599.
  EXPECT_EQ(count("SELECT CAST(round((julianday(expires_at) - julianday(created_at)) * 86400) AS INTEGER) "
                  "FROM monitor_enrollment_claims WHERE id = ?1",
                  store::args(claim)),
            600);
  EXPECT_EQ(text("SELECT monitor_name FROM monitor_enrollment_claims WHERE id = ?1", store::args(claim)), "Roof");
  // The audit table holds resource ids as text for every kind of resource, hence to_string on the
  // claim while the customer is bound as a number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'enrollment_claim.create' "
                  "AND resource_type = 'enrollment_claim' AND resource_id = ?1 "
                  "AND actor_email = 'tenant@e2e.test' AND customer_id = ?2",
                  store::args(std::to_string(claim), mine_)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE instr(IFNULL(after_json, ''), ?1) > 0", store::args(code)), 0);

  // Sent without an Authorization header: the code alone lets the agent in, and the answer brings
  // the node id and the key it uses from then on.
  auto redeemed =
      raw_http::request(port_, "POST", "/api/v1/enrollment/claim", {"Content-Type: application/json"},
                        R"({"claim_code":")" + code + R"(","monitor_version":"0.4.197","quenvor_version":null})");
  ASSERT_TRUE(redeemed);
  ASSERT_EQ(redeemed->status, 201) << redeemed->body;
  auto answer = json::parse(redeemed->body);
  ASSERT_TRUE(answer);
  const std::string node = Reply::text_of(*answer, "node_id"), key = Reply::text_of(*answer, "api_key");
  const std::int64_t monitor = Reply::int_of(*answer, "monitor_id");
  EXPECT_TRUE(canonical_uuid_v7(node)) << node;
  EXPECT_EQ(Reply::int_of(*answer, "site_id"), my_site_);
  // Besides proving the key, this heartbeat is what makes the monitor "online" in the read that
  // follows.
  EXPECT_EQ(heartbeat(key, my_site_), 200);
  auto read = call(tenant_viewer_, "GET", "/monitors/" + std::to_string(monitor));
  EXPECT_EQ(read.str("name"), "Roof");
  EXPECT_EQ(read.str("node_id"), node);
  EXPECT_EQ(read.str("status"), "online");
  // The same code a second time finds nothing to redeem and gets 404.
  auto again = raw_http::request(port_, "POST", "/api/v1/enrollment/claim", {"Content-Type: application/json"},
                                 R"({"claim_code":")" + code + R"("})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404) << again->body;

  // Who may create a claim for which site, and with what lifetime.
  ASSERT_TRUE(db_->execute("UPDATE sites SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = ?1",
                           store::args(other_site_)));
  const std::string other_claims = "/sites/" + std::to_string(other_site_) + "/enrollment-claims";
  // A second site of the other customer, because the first has just been archived. The permission
  // cases need a live site, otherwise their 404 could come from the archiving instead of the
  // tenant.
  const std::int64_t third = make_site(other_);
  const std::string third_claims = "/sites/" + std::to_string(third) + "/enrollment-claims";
  struct Case {
    std::string who, key, target, body;
    int status;
    std::string code;
  };
  // A role that may not write gets 403, while a site outside the tenant, an archived one and a
  // missing one share the same 404. Lifetimes fail in two ways: 0 and 2678400 (31 x 86400) are
  // refused as values with "invalid_request", whereas -5 is refused like a missing body with
  // "invalid_request_body".
  for (const auto& c : std::vector<Case>{
           {"maintainer, default lifetime", maintainer_, third_claims, "{}", 201, ""},
           {"viewer", viewer_, third_claims, "{}", 403, "forbidden"},
           {"tenant, other customer", tenant_, third_claims, "{}", 404, "not_found"},
           {"archived site", admin_, other_claims, "{}", 404, "not_found"},
           {"no such site", admin_, "/sites/999999/enrollment-claims", "{}", 404, "not_found"},
           {"lifetime 0", admin_, third_claims, R"({"ttl_seconds":0})", 400, "invalid_request"},
           {"lifetime 31 days", admin_, third_claims, R"({"ttl_seconds":2678400})", 400, "invalid_request"},
           {"negative lifetime", admin_, third_claims, R"({"ttl_seconds":-5})", 400, "invalid_request_body"},
           {"no body", admin_, third_claims, "", 400, "invalid_request_body"},
       }) {
    auto r = call(c.key, "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << r.text;
    EXPECT_EQ(r.error_code(), c.code) << c.who;
  }
  // Two rows: the redeemed claim, which is kept after use, and the maintainer's in the table
  // above. The eight refused cases added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_enrollment_claims"), 2);
  // The factor 24 turns days into hours. The one claim on this site was made with an empty object,
  // so this is the default lifetime of a day.
  EXPECT_EQ(count("SELECT CAST(round((julianday(expires_at) - julianday(created_at)) * 24) AS INTEGER) "
                  "FROM monitor_enrollment_claims WHERE site_id = ?1",
                  store::args(third)),
            24);
  EXPECT_FALSE(logs_hold(code));
  EXPECT_FALSE(logs_hold(key));
}

// One monitor goes through its whole life, and the steps build on each other: the first heartbeat
// sets off the rate limit met later and is the newer of the two listed, and each accepted change
// must appear in the audit trail compared near the end.
TEST_F(MonitorOperatorE2e, CreateRotateDisableEnableUpdateAndHeartbeats) {
  // A name of blanks counts as no name, so the default "Primary monitor" is expected below.
  auto created =
      call(maintainer_, "POST", "/monitors", R"({"site_id":)" + std::to_string(my_site_) + R"(,"name":"   "})");
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.cache_control, "no-store");
  const json::Value& m = created["monitor"];
  const std::int64_t id = Reply::int_of(m, "id");
  const std::string key = created.str("api_key");
  EXPECT_EQ(Reply::text_of(m, "name"), "Primary monitor");
  EXPECT_EQ(Reply::text_of(m, "status"), "unknown");
  EXPECT_EQ(Reply::text_of(m, "enabled"), "true");
  EXPECT_TRUE(canonical_uuid_v7(Reply::text_of(m, "node_id")));
  // 55 characters: the first 12 are skipped and the remaining 43 must come from the URL-safe
  // alphabet without padding.
  ASSERT_EQ(key.size(), 55u);
  EXPECT_EQ(key.substr(12).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(text("SELECT api_key_hash FROM monitors WHERE id = ?1", store::args(id)),
            quenvor_base::digest::sha256_hex(key));
  EXPECT_EQ(heartbeat(key, my_site_), 200);
  EXPECT_NE(make_monitor(my_site_, R"(" Roof ")").second, key);

  // Rotation: the new key works at once and the old one is refused from the next request on.
  auto rotated = call(maintainer_, "POST", "/monitors/" + std::to_string(id) + "/rotate-key");
  ASSERT_EQ(rotated.status, 201) << rotated.text;
  EXPECT_EQ(rotated.cache_control, "no-store");
  const std::string fresh = rotated.str("api_key");
  EXPECT_NE(fresh, key);
  EXPECT_EQ(Reply::int_of(rotated["monitor"], "id"), id);
  // The refused reading has the same time as the one accepted with the new key two lines on; that
  // 201 also shows the refusal left nothing behind for this time.
  EXPECT_EQ(telemetry(key, my_site_, "2026-12-01T10:00:00Z"), 401);
  EXPECT_EQ(heartbeat(key, my_site_), 401);
  EXPECT_EQ(telemetry(fresh, my_site_, "2026-12-01T10:00:00Z"), 201);
  // The comparison itself is the result: 1 if the rotation is later, 0 if not, and NULL, read as
  // -1, if no rotation time was stored.
  EXPECT_EQ(count("SELECT key_rotated_at > created_at FROM monitors WHERE id = ?1", store::args(id)), 1);

  // Disable and enable keep the last-seen time; a disabled key is refused as disabled.
  const std::string seen = text("SELECT last_seen_at FROM monitors WHERE id = ?1", store::args(id));
  auto disabled = call(maintainer_, "POST", "/monitors/" + std::to_string(id) + "/disable");
  ASSERT_EQ(disabled.status, 200) << disabled.text;
  EXPECT_EQ(disabled.str("status"), "disabled");
  EXPECT_EQ(disabled.str("enabled"), "false");
  EXPECT_EQ(disabled.str("last_seen_at"), seen);
  // 403 here against 401 for a replaced key: the disabled key is still recognised. This refused
  // call must not move the last-seen time either, which is compared again after the enable.
  EXPECT_EQ(telemetry(fresh, my_site_, "2026-12-01T10:05:00Z"), 403);
  auto enabled = call(maintainer_, "POST", "/monitors/" + std::to_string(id) + "/enable");
  // Enabling does not bring back "online"; the status stays "unknown" until the agent is heard
  // from.
  EXPECT_EQ(enabled.str("status"), "unknown");
  EXPECT_EQ(enabled.str("enabled"), "true");
  EXPECT_EQ(enabled.str("last_seen_at"), seen);

  // Update: a null field is absent; re-sending enabled keeps the status; a repeated key is refused.
  ASSERT_EQ(heartbeat(fresh, my_site_), 429);  // the first heartbeat is less than 15 s old
  // Set by SQL because the heartbeat that would do it was just refused by the rate limit. Without
  // a status other than "unknown", the update below could not show that it keeps one.
  ASSERT_TRUE(db_->execute("UPDATE monitors SET status = 'online' WHERE id = ?1", store::args(id)));
  auto renamed = call(maintainer_, "PUT", "/monitors/" + std::to_string(id), R"({"name":" Attic ","enabled":true})");
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  EXPECT_EQ(renamed.str("name"), "Attic");
  EXPECT_EQ(renamed.str("status"), "online");
  // The unknown member "other" is ignored, and the request still counts as an update in the audit
  // trail.
  auto nulls = call(maintainer_, "PUT", "/monitors/" + std::to_string(id), R"({"name":null,"enabled":null,"other":1})");
  EXPECT_EQ(nulls.str("name"), "Attic");
  EXPECT_EQ(nulls.str("status"), "online");
  // The body may also be an array read by position, name first and enabled second, so this one
  // keeps "Attic" and disables the monitor.
  auto off = call(maintainer_, "PUT", "/monitors/" + std::to_string(id), R"(["Attic", false])");
  EXPECT_EQ(off.str("status"), "disabled");
  EXPECT_EQ(
      call(maintainer_, "PUT", "/monitors/" + std::to_string(id), R"({"enabled":true,"enabled":false})").error_code(),
      "invalid_request_body");

  // Heartbeats, newest first, paged.
  ASSERT_TRUE(
      db_->execute("INSERT INTO monitor_heartbeats (monitor_id, site_id, received_at, monitor_version, uptime_seconds, "
                   "capabilities_json) VALUES (?1, ?2, '2020-01-01T00:00:00.000Z', '0.9', 7, '[\"x\"]')",
                   store::args(id, my_site_)));
  auto beats = call(viewer_, "GET", "/monitors/" + std::to_string(id) + "/heartbeats?limit=1");
  ASSERT_EQ(beats.status, 200) << beats.text;
  // The total counts all stored heartbeats, not the page: the first accepted one and the inserted
  // one. The calls answered 401 and 429 stored nothing.
  EXPECT_EQ(beats.num("total"), 2);
  ASSERT_EQ(beats.items(), 1u);
  EXPECT_EQ(Reply::text_of(beats.item(0), "monitor_version"), "1.0");
  auto older = call(viewer_, "GET", "/monitors/" + std::to_string(id) + "/heartbeats?offset=1");
  ASSERT_EQ(older.items(), 1u);
  EXPECT_EQ(Reply::int_of(older.item(0), "uptime_seconds"), 7);
  EXPECT_EQ(call(viewer_, "GET", "/monitors/" + std::to_string(id) + "/heartbeats?limit=201").error_code(),
            "invalid_query_parameter");

  // One audit entry per change, never a key or digest.
  EXPECT_EQ(
      text("SELECT group_concat(action, ' ') FROM (SELECT action FROM audit_logs WHERE resource_type = 'monitor' AND "
           "resource_id = ?1 ORDER BY id)",
           store::args(std::to_string(id))),
      "monitor.create monitor.rotate_key monitor.disable monitor.enable monitor.update monitor.update monitor.update");
  for (const std::string& secret : {key, fresh, quenvor_base::digest::sha256_hex(fresh)}) {
    // IFNULL is needed on both columns: in SQL, joining text with NULL gives NULL, so a missing
    // before_json would hide a secret present in after_json.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM audit_logs WHERE instr(IFNULL(after_json, '') || IFNULL(before_json, ''), ?1) > 0",
              store::args(secret)),
        0);
    EXPECT_FALSE(logs_hold(secret));
  }
}

// Six rotations of one monitor race. Whichever is applied last must own the only accepted key, and
// none may be lost from the audit log.
TEST_F(MonitorOperatorE2e, ConcurrentRotationsLeaveExactlyOneWorkingKey) {
  const auto [id, first] = make_monitor(my_site_);
  // Sized before the threads start, and each thread writes its own element, so the vector never
  // moves and needs no lock.
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // i is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back(
        [&, i] { keys[i] = call(admin_, "POST", "/monitors/" + std::to_string(id) + "/rotate-key").str("api_key"); });
  }
  for (auto& t : threads) t.join();
  int working = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Gives each key its own minute, 10:00 to 10:05. The single digit is pasted after a 0, so this
    // form holds for at most ten keys.
    const int status = telemetry(keys[i], my_site_, "2026-12-01T10:0" + std::to_string(i) + ":00Z");
    EXPECT_TRUE(status == 201 || status == 401) << status;
    working += status == 201 ? 1 : 0;
  }
  EXPECT_EQ(working, 1);
  EXPECT_EQ(telemetry(first, my_site_, "2026-12-01T11:00:00Z"), 401);
  // Six entries show that every rotation was carried out. Without this, requests that failed and
  // returned no key would also read as refused keys above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'monitor.rotate_key'"), 6);
}

// Covers lists first, then single reads and writes for each role and tenant, and last an archived
// site. Later counts rely on earlier steps, so the order of the tables matters.
TEST_F(MonitorOperatorE2e, ListsAndReadsWithRolesAndTenants) {
  const std::int64_t mine1 = make_monitor(my_site_, R"("A")").first;
  make_monitor(my_site_, R"("B")");
  const auto [theirs, k3] = make_monitor(other_site_, R"("C")");
  const std::string m1 = std::to_string(mine1), t = std::to_string(theirs), ms = std::to_string(my_site_),
                    os = std::to_string(other_site_);
  // The newest alert of a monitor comes with it.
  ASSERT_TRUE(db_->execute(
      "INSERT INTO alerts (monitor_id, site_id, alert_type, severity, dedupe_key, title, message, created_at, "
      "updated_at) VALUES (?1, ?2, 'monitor_offline', 'warning', 'k', 't', 'm', '2026-01-01T00:00:00.000Z', "
      "'2026-01-01T00:00:00.000Z')",
      store::args(mine1, my_site_)));

  struct ListCase {
    std::string who, key, target;
    int status;
    std::int64_t total;
    std::size_t items;
  };
  // The total ignores paging: limit 2 from offset 1 gives 2 items of 3, and an offset past the end
  // gives none with the total still 3. An answer without a total reads as -999. A tenant caller
  // has to name a site; the unfiltered list is 404 for it.
  for (const auto& c : std::vector<ListCase>{
           {"admin, all", admin_, "/monitors", 200, 3, 3},
           {"viewer, paged", viewer_, "/monitors?limit=2&offset=1", 200, 3, 2},
           {"beyond the end", viewer_, "/monitors?offset=10", 200, 3, 0},
           {"by site", maintainer_, "/monitors?site_id=" + ms, 200, 2, 2},
           {"site route", viewer_, "/sites/" + ms + "/monitors", 200, 2, 2},
           {"tenant, own site", tenant_viewer_, "/monitors?site_id=" + ms, 200, 2, 2},
           {"tenant, site route", tenant_, "/sites/" + ms + "/monitors?limit=1", 200, 2, 1},
           {"tenant without a site", tenant_, "/monitors", 404, -999, 0},
           {"tenant, other site", tenant_, "/monitors?site_id=" + os, 404, -999, 0},
           {"tenant, other site route", tenant_viewer_, "/sites/" + os + "/monitors", 404, -999, 0},
           {"no such site", admin_, "/sites/999999/monitors", 404, -999, 0},
           {"bad limit", admin_, "/monitors?limit=0", 400, -999, 0},
           {"bad site id", admin_, "/monitors?site_id=x", 400, -999, 0},
       }) {
    auto r = call(c.key, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.who << " " << r.text;
    EXPECT_EQ(r.num("total"), c.total) << c.who;
    EXPECT_EQ(r.items(), c.items) << c.who;
  }
  auto all = call(viewer_, "GET", "/monitors");
  ASSERT_EQ(all.items(), 3u);
  // The list runs in id order, the order of creation here, so the monitor with the inserted alert
  // comes first and the one on the other site last.
  EXPECT_EQ(Reply::int_of(all.item(0), "id"), mine1);
  EXPECT_EQ(Reply::int_of(all.item(2), "id"), theirs);
  EXPECT_EQ(Reply::text_of(*all.item(0).find("alert_state"), "type"), "monitor_offline");
  EXPECT_EQ(Reply::text_of(all.item(1), "alert_state"), "<null>");

  // Reads and writes by role and tenant: out of reach looks absent and changes nothing.
  struct Case {
    std::string who, key, method, target, body;
    int status;
  };
  const std::string create_mine = R"({"site_id":)" + ms + "}", create_theirs = R"({"site_id":)" + os + "}";
  // The one accepted creation stands last, since it adds a monitor: with it my_site_ has three and
  // the other site keeps one, the four counted at the end. A viewer is refused by role with 403
  // even on its own tenant's monitor; a tenant maintainer gets 404 for another's.
  for (const auto& c : std::vector<Case>{
           {"viewer reads", viewer_, "GET", "/monitors/" + m1, "", 200},
           {"tenant viewer reads its own", tenant_viewer_, "GET", "/monitors/" + m1, "", 200},
           {"tenant reads another's", tenant_, "GET", "/monitors/" + t, "", 404},
           {"missing monitor", admin_, "GET", "/monitors/999999", "", 404},
           {"viewer creates", viewer_, "POST", "/monitors", create_mine, 403},
           {"viewer disables", viewer_, "POST", "/monitors/" + m1 + "/disable", "", 403},
           {"viewer rotates", viewer_, "POST", "/monitors/" + m1 + "/rotate-key", "", 403},
           {"viewer renames", viewer_, "PUT", "/monitors/" + m1, R"({"name":"x"})", 403},
           {"tenant viewer enables", tenant_viewer_, "POST", "/monitors/" + m1 + "/enable", "", 403},
           {"tenant creates on another's site", tenant_, "POST", "/monitors", create_theirs, 404},
           {"tenant disables another's", tenant_, "POST", "/monitors/" + t + "/disable", "", 404},
           {"tenant enables another's", tenant_, "POST", "/monitors/" + t + "/enable", "", 404},
           {"tenant rotates another's", tenant_, "POST", "/monitors/" + t + "/rotate-key", "", 404},
           {"tenant renames another's", tenant_, "PUT", "/monitors/" + t, R"({"name":"x"})", 404},
           {"tenant lists another's heartbeats", tenant_, "GET", "/monitors/" + t + "/heartbeats", "", 404},
           {"missing monitor rotated", admin_, "POST", "/monitors/999999/rotate-key", "", 404},
           {"no credentials", "nope", "GET", "/monitors/" + m1, "", 401},
           {"bad body", admin_, "POST", "/monitors", R"({"name":"x"})", 400},
           {"tenant creates on its own site", tenant_, "POST", "/monitors", create_mine, 201},
       }) {
    auto r = call(c.key, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << r.text;
    if (c.status == 404) { EXPECT_EQ(r.error_code(), "not_found") << c.who; }
  }
  EXPECT_EQ(call(tenant_, "POST", "/monitors", create_theirs).error_message(), "site not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitors WHERE site_id = ?1", store::args(other_site_)), 1);
  // Joins three columns into one text, so a change by any of the refused calls would show: still
  // "unknown", enabled 1 and named C.
  EXPECT_EQ(text("SELECT status || ' ' || enabled || ' ' || name FROM monitors WHERE id = ?1", store::args(theirs)),
            "unknown 1 C");
  // The first key of the other monitor still works, so the refused rotation did not replace it and
  // the refused disable did not block it.
  EXPECT_EQ(telemetry(k3, other_site_, "2026-12-01T10:00:00Z"), 201);
  // The pattern matches both viewer accounts, viewer@ and tenant-viewer@; neither may have an
  // audited action.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE actor_email LIKE '%viewer%'"), 0);

  // A monitor whose site is archived is out of reach like a missing one.
  ASSERT_TRUE(db_->execute("UPDATE sites SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = ?1",
                           store::args(other_site_)));
  EXPECT_EQ(call(admin_, "GET", "/monitors/" + t).status, 404);
  EXPECT_EQ(call(admin_, "POST", "/monitors/" + t + "/disable").status, 404);
  EXPECT_EQ(call(admin_, "GET", "/monitors").num("total"), 4);  // listed without a site filter
}

// Readings are written by SQL to control their times, ids and raw text, then read through the
// paged list of one site and through the view with the latest reading of each site.
TEST_F(MonitorOperatorE2e, SiteTelemetryPagesAndTheLatestReadingOfEverySite) {
  // Created after the other two, so it has the highest id and comes last in the latest view, where
  // it stands for a site without readings.
  const std::int64_t third = make_site(mine_);
  ASSERT_TRUE(db_->execute("UPDATE sites SET max_export_limit_w = 4000 WHERE id = ?1", store::args(my_site_)));
  struct Reading {
    std::int64_t site;
    std::string at;
    std::optional<double> limit;
    std::string raw;
  };
  // Inserted out of time order on purpose. Newest first, the list for my_site_ is the third row,
  // the second, the fourth and the first, because the higher id wins at the shared 12:00. An empty
  // limit is stored as NULL.
  for (const auto& r :
       std::vector<Reading>{{my_site_, "2026-12-01T10:00:00Z", 5000, R"({"a":1})"},
                            {my_site_, "2026-12-01T12:00:00Z", 5000, R"({"a":2})"},
                            {my_site_, "2026-12-01T12:00:00Z", 4500, "not json"},  // same time, higher id
                            {my_site_, "2026-12-01T11:00:00Z", std::nullopt, "{}"},
                            {other_site_, "2026-12-01T09:00:00Z", 100, "{}"}}) {
    ASSERT_TRUE(db_->execute(
        "INSERT INTO telemetry_readings (site_id, observed_at, export_limit_w, raw_json) VALUES (?1, ?2, ?3, ?4)",
        store::args(r.site, r.at, r.limit, r.raw)));
  }
  // The winner of the tie is found by its raw text, which no other row has.
  const std::int64_t tie_winner = count("SELECT MAX(id) FROM telemetry_readings WHERE raw_json = 'not json'");
  const std::string pages = "/sites/" + std::to_string(my_site_) + "/telemetry";
  auto page = call(viewer_, "GET", pages + "?limit=2");
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.num("total"), 4);
  EXPECT_EQ(page.num("limit"), 2);
  ASSERT_EQ(page.items(), 2u);
  EXPECT_EQ(Reply::int_of(page.item(0), "id"), tie_winner);
  // Stored text that is not JSON is answered as null, while valid JSON is embedded as an object
  // whose members can be read, as on the next item.
  EXPECT_EQ(Reply::text_of(page.item(0), "raw_json"), "<null>");
  EXPECT_EQ(Reply::int_of(*page.item(1).find("raw_json"), "a"), 2);
  EXPECT_EQ(call(viewer_, "GET", pages + "?offset=3").items(), 1u);
  struct Case {
    std::string who, key, target;
    int status;
    std::string code;
  };
  // The case with limit abc on a missing site gets 400 and not 404, so the query is checked before
  // the site is looked up. A site without readings is an ordinary 200.
  for (const auto& c : std::vector<Case>{
           {"empty site", viewer_, "/sites/" + std::to_string(third) + "/telemetry", 200, ""},
           {"tenant, own site", tenant_viewer_, pages, 200, ""},
           {"tenant, other site", tenant_, "/sites/" + std::to_string(other_site_) + "/telemetry", 404, "not_found"},
           {"missing site", admin_, "/sites/999999/telemetry", 404, "not_found"},
           {"limit 201", admin_, pages + "?limit=201", 400, "invalid_query_parameter"},
           {"limit abc on a missing site", admin_, "/sites/999999/telemetry?limit=abc", 400, "invalid_query_parameter"},
           {"offset twice", admin_, pages + "?offset=1&offset=2", 400, "invalid_query_parameter"},
       }) {
    auto r = call(c.key, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.who << " " << r.text;
    EXPECT_EQ(r.error_code(), c.code) << c.who;
  }

  // The latest view: every site in id order, archived ones too, with its export-limit flag.
  ASSERT_TRUE(
      db_->execute("UPDATE sites SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = ?1", store::args(third)));
  auto latest = call(viewer_, "GET", "/sites/telemetry/latest");
  ASSERT_EQ(latest.status, 200) << latest.text;
  EXPECT_EQ(latest.num("total"), 3);
  ASSERT_EQ(latest.items(), 3u);
  const json::Value& mine = latest.item(0);
  EXPECT_EQ(Reply::int_of(mine, "site_id"), my_site_);
  EXPECT_EQ(Reply::int_of(mine, "customer_id"), mine_);
  EXPECT_EQ(Reply::text_of(mine, "site_name"), "Site");
  EXPECT_EQ(Reply::int_of(*mine.find("latest"), "id"), tie_winner);
  EXPECT_EQ(Reply::int_of(*mine.find("latest"), "site_id"), my_site_);
  EXPECT_EQ(Reply::text_of(*mine.find("latest"), "raw_json"), "<null>");
  EXPECT_EQ(Reply::int_of(mine, "max_export_limit_w"), 4000);
  // The tie winner's 4500 is above the site's 4000.
  EXPECT_EQ(Reply::text_of(mine, "export_limit_exceeded"), "true");
  EXPECT_EQ(Reply::text_of(latest.item(1), "export_limit_exceeded"), "true");  // 100 above a missing maximum (0)
  EXPECT_EQ(Reply::int_of(latest.item(1), "max_export_limit_w"), 0);
  EXPECT_EQ(Reply::int_of(latest.item(2), "site_id"), third);
  EXPECT_EQ(Reply::text_of(latest.item(2), "latest"), "<null>");
  EXPECT_EQ(Reply::text_of(latest.item(2), "export_limit_exceeded"), "false");

  // A newer reading without a limit clears the flag; a limit equal to the maximum never sets it.
  ASSERT_TRUE(db_->execute("INSERT INTO telemetry_readings (site_id, observed_at) VALUES (?1, '2026-12-01T13:00:00Z')",
                           store::args(my_site_)));
  // The other site has no maximum, which counts as 0, so a limit of 0 is equal and not above: the
  // comparison is strict.
  ASSERT_TRUE(
      db_->execute("INSERT INTO telemetry_readings (site_id, observed_at, export_limit_w) VALUES (?1, "
                   "'2026-12-01T13:00:00Z', 0)",
                   store::args(other_site_)));
  auto after = call(admin_, "GET", "/sites/telemetry/latest");
  ASSERT_EQ(after.items(), 3u);
  EXPECT_EQ(Reply::text_of(after.item(0), "export_limit_exceeded"), "false");
  EXPECT_EQ(Reply::text_of(after.item(1), "export_limit_exceeded"), "false");
  EXPECT_EQ(Reply::text_of(*after.item(0).find("latest"), "export_limit_w"), "<null>");

  // A tenant sees only its customer's sites.
  auto scoped = call(tenant_viewer_, "GET", "/sites/telemetry/latest");
  // my_site_ and the archived third site; the other customer's site is left out of the items and
  // of the total.
  ASSERT_EQ(scoped.items(), 2u);
  EXPECT_EQ(scoped.num("total"), 2);
  for (std::size_t i = 0; i < scoped.items(); ++i) EXPECT_EQ(Reply::int_of(scoped.item(i), "customer_id"), mine_);
}

}  // namespace monitor_operator_e2e_test
