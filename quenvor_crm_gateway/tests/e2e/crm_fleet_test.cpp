// The real gateway binary on loopback with a temporary database: customers, sites and devices
// through the API, the stored cipher texts, monitor liveness, device telemetry, roles and the
// tenant scope. Callers are service keys written straight into the database.
#include <gtest/gtest.h>

#include <cmath>

#include "../app/raw_http.hpp"
#include "crm_support.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace crm_fleet_test {

namespace store = quenvor_crm_gateway::store;
namespace json = quenvor_base::json;
using gateway_e2e::GatewayProcess;

namespace {

// The fixture hands this text to the gateway as CRM_SESSION_KEY, and the sealstamp test hands the
// same text to the token tool. Both must stay equal, or the token sealed there can no longer be
// opened by the gateway.
const std::string kKey = "crm-e2e-field-key-0123456789abcdef!";

using crm_e2e::Reply;

// Two marker strings keep the failure cases apart: "<null>" means the member is there and is JSON
// null, while "<?>" means it is missing or of another type. Expecting "<null>" therefore also
// checks that the reply really contains the field.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : (f != nullptr && f->is_null() ? "<null>" : "<?>");
}
std::int64_t int_of(const json::Value& v, std::string_view key) { return crm_e2e::member_int(v, key); }

class CrmE2e : public ::testing::Test {
 protected:
  // The order matters: the gateway has to be listening before the test opens the same database
  // file, and the callers need that open handle. The ASSERTs are fatal here, so a test body never
  // runs with a null db_ or a gateway that did not start.
  void SetUp() override {
    gateway_ = std::make_unique<GatewayProcess>(
        dir_.path(), gateway_e2e::Env{{"PATH", "/usr/bin:/bin"},
                                      {"QUENVOR_CRM_DEV_MODE", "1"},
                                      {"CRM_SESSION_KEY", kKey},
                                      {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                      {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}});
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    db_ = crm_e2e::open_db((dir_ / "crm.db").string());
    ASSERT_TRUE(db_);
    admin_ = add_caller("admin@e2e.test", "admin");
    maintainer_ = add_caller("maint@e2e.test", "maintainer");
    viewer_ = add_caller("viewer@e2e.test", "viewer");
  }

  // A user with `role` (and tenant) and a service key for it; returns the key.
  std::string add_caller(const std::string& email, const std::string& role, std::optional<std::int64_t> tenant = {}) {
    // EXPECT is used since gtest's fatal ASSERT macros only compile in functions returning void. A
    // failure is recorded with the e-mail and the test goes on.
    std::string key = crm_e2e::add_service_caller(*db_, email, role, tenant);
    EXPECT_FALSE(key.empty()) << email;
    return key;
  }

  // The service key decides role and tenant, so the same request can be repeated as another caller
  // by changing only the first argument.
  Reply call(const std::string& key, std::string_view method, const std::string& target, const std::string& body = "") {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + key}, method, target, body);
  }

  // The id of the newest row of `table` (creates answer no id).
  std::int64_t newest(const std::string& table) {
    // This takes the highest id, so it must be called right after the create it belongs to, before
    // another insert into the same table. An empty table or a failed query gives 0.
    auto row = db_->query_row("SELECT MAX(id) FROM " + table);
    return row && *row ? (*row)->try_integer(0).value_or(0) : 0;
  }
  std::string stored(const std::string& sql_text, std::int64_t id) {
    auto row = db_->query_row(sql_text, store::args(id));
    return row && *row ? (*row)->try_text(0).value_or("<null>") : "<none>";
  }
  // Returns the first column of the first row as an integer, so it also serves to read a single
  // id. Failure gives -1, which cannot pass for an expected count of 0.
  std::int64_t count(const std::string& sql_text) {
    auto row = db_->query_row(sql_text);
    return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
  }

  // A refused create only records a failure; the returned id is then that of an earlier row, or 0,
  // so later mismatches in the same test may just follow from this one.
  std::int64_t make_customer(const std::string& body) {
    EXPECT_EQ(call(admin_, "POST", "/customers", body).status, 201) << body;
    return newest("customers");
  }
  // `extra` is pasted in front of the closing brace and so has to start with a comma. Without it
  // customer 1 gives {"customer_id":1,"name":"Site"}.
  std::int64_t make_site(std::int64_t customer, const std::string& extra = "") {
    auto r = call(admin_, "POST", "/sites",
                  R"({"customer_id":)" + std::to_string(customer) + R"(,"name":"Site")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    return newest("sites");
  }
  // The type is fixed to inverter, which the type filter counts in the device test rely on. As
  // with sites, `extra` starts with a comma.
  std::int64_t make_device(std::int64_t site, const std::string& extra = "") {
    auto r = call(admin_, "POST", "/sites/" + std::to_string(site) + "/devices",
                  R"({"name":"Dev","type":"inverter")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    return newest("devices");
  }

  // Members are destroyed in reverse order, so the directory has to stay declared before the
  // gateway and the database handle: it then outlives both users of the file inside it.
  quenvor_test::TempDir dir_;
  // gtest builds a new fixture object for each test, so each one gets its own port, directory,
  // gateway and database. That is why the tests can compare whole-table counts with exact numbers.
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::string admin_, maintainer_, viewer_;
};

// Length of padded Base64 over the plain bytes plus 28 more: every started group of 3 bytes
// becomes 4 characters. For 16 plain bytes, (28 + 16 + 2) / 3 is 15 in integer division, giving 60
// characters.
std::size_t cipher_length(std::size_t plain_bytes) { return 4 * ((28 + plain_bytes + 2) / 3); }

}  // namespace

TEST_F(CrmE2e, CustomersAreStoredEncryptedAndListReadUpdateArchiveAndDelete) {
  // The accented letters take two bytes each in UTF-8, so this 12-letter name counts as 14 bytes
  // and its cipher text has 4 * (44 / 3) = 56 characters. The expected length must come from
  // size() in bytes, not from the letters.
  const auto ana = make_customer(
      R"({"name":"Ana Nováková","email":"Ana@Example.test","phone":"+420 777 111","company":"Solar s.r.o."})");
  const auto bob = make_customer(R"({"name":"Bob"})");
  // Stored: name, e-mail and company are cipher texts of the expected length, phone is plain.
  EXPECT_EQ(stored("SELECT name FROM customers WHERE id = ?1", ana).size(),
            cipher_length(std::string("Ana Nováková").size()));
  // The address has 16 bytes, so 60 characters are expected.
  EXPECT_EQ(stored("SELECT email FROM customers WHERE id = ?1", ana).size(), cipher_length(16));
  EXPECT_EQ(stored("SELECT phone FROM customers WHERE id = ?1", ana), "+420 777 111");
  // Bob was created without notes, and an absent field stays SQL NULL instead of becoming the
  // cipher text of an empty string.
  EXPECT_EQ(stored("SELECT notes FROM customers WHERE id = ?1", bob), "<null>");

  // The lowest role gets the decrypted values, with the letter case of the e-mail as it was
  // entered.
  auto got = call(viewer_, "GET", "/customers/" + std::to_string(ana));
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(text_of(got.body, "name"), "Ana Nováková");
  EXPECT_EQ(text_of(got.body, "email"), "Ana@Example.test");
  EXPECT_EQ(text_of(got.body, "status"), "active");
  EXPECT_EQ(text_of(call(admin_, "GET", "/customers/" + std::to_string(bob)).body, "email"), "<null>");

  // The phone is searchable, the name is not; paging keeps the true total.
  struct ListCase {
    std::string query;
    std::size_t items;
    std::int64_t total;
  };
  // "%20420%20" decodes to " 420 " with spaces on both sides. Ana's phone has a plus sign before
  // 420, so the row only matches when the term is trimmed first. An offset past the end gives no
  // items but still the total of 2.
  for (const auto& c : std::vector<ListCase>{{"", 2, 2},
                                             {"?q=%20420%20", 1, 1},
                                             {"?q=Ana", 0, 0},
                                             {"?limit=1", 1, 2},
                                             {"?limit=1&offset=1", 1, 2},
                                             {"?offset=5", 0, 2}}) {
    auto list = call(admin_, "GET", "/customers" + c.query);
    ASSERT_EQ(list.status, 200) << c.query << list.text;
    EXPECT_EQ(list.items(), c.items) << c.query;
    EXPECT_EQ(int_of(list.body, "total"), c.total) << c.query;
  }
  // Bob was created second, so he is the one item on the second page of size 1.
  EXPECT_EQ(text_of(call(admin_, "GET", "/customers?limit=1&offset=1").item(0), "name"), "Bob");
  // Limits of 0 and 201 are refused with an error and not pulled back into range.
  auto bad = call(admin_, "GET", "/customers?limit=0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error_message(), "limit: must be >= 1");
  EXPECT_EQ(call(admin_, "GET", "/customers?limit=201").error_code(), "invalid_query_parameter");

  // E-mail addresses of active customers stay unique although the cipher hides them.
  auto twin = call(admin_, "POST", "/customers", R"({"name":"Twin","email":"ana@example.TEST"})");
  // Only the letter case differs from Ana's address, so the comparison has to ignore case.
  EXPECT_EQ(twin.status, 422) << twin.text;
  EXPECT_EQ(twin.error_code(), "constraint_violation");
  // An update must meet the same rule as a create, here with Bob taking Ana's address.
  EXPECT_EQ(
      call(admin_, "PUT", "/customers/" + std::to_string(bob), R"({"name":"Bob","email":"ANA@example.test"})").status,
      422);
  // Ana may save her own address in another letter case: the uniqueness check must not count the
  // row being updated as its own duplicate.
  EXPECT_EQ(call(admin_, "PUT", "/customers/" + std::to_string(ana),
                 R"({"name":"Ana","email":"ana@example.test","phone":"+420 777 111"})")
                .status,
            200);

  // Update is a full replacement; status words change the state only when exact.
  EXPECT_EQ(
      call(maintainer_, "PUT", "/customers/" + std::to_string(ana), R"({"name":"Ana N.","status":"Archived"})").status,
      200);
  // The last PUT had no e-mail, so the stored one is cleared. Its "Archived" with a capital A was
  // accepted with 200 but left the customer active.
  got = call(admin_, "GET", "/customers/" + std::to_string(ana));
  EXPECT_EQ(text_of(got.body, "email"), "<null>");
  EXPECT_EQ(text_of(got.body, "status"), "active");
  EXPECT_EQ(call(admin_, "PUT", "/customers/999999", R"({"name":"x"})").status, 404);
  // A body without a name is refused as invalid, even though the customer exists.
  EXPECT_EQ(call(admin_, "PUT", "/customers/" + std::to_string(ana), R"({"email":"x"})").error_code(),
            "invalid_request_body");

  // Archive once, then 404; archived customers are listed by status.
  auto archived = call(maintainer_, "DELETE", "/customers/" + std::to_string(bob));
  // Without ?hard=true a DELETE only archives. Repeating it answers 404, because an archived
  // customer no longer counts as a target for archiving.
  EXPECT_EQ(archived.status, 200);
  EXPECT_EQ(archived.text, R"({"status":"archived"})");
  EXPECT_EQ(call(maintainer_, "DELETE", "/customers/" + std::to_string(bob)).status, 404);
  // The filter is trimmed and ignores letter case, unlike the status word in an update body. With
  // Ana active and Bob archived, "any" counts 2, while an unknown word is neither an error nor
  // read as "any" and counts 1.
  EXPECT_EQ(call(admin_, "GET", "/customers?status=%20ARCHIVED").items(), 1u);
  EXPECT_EQ(int_of(call(admin_, "GET", "/customers?status=any").body, "total"), 2);
  EXPECT_EQ(int_of(call(admin_, "GET", "/customers?status=whatever").body, "total"), 1);
  // An archived customer can still be updated, and the exact word "active" brings him back and
  // clears archived_at.
  EXPECT_EQ(call(admin_, "PUT", "/customers/" + std::to_string(bob), R"({"name":"Bob","status":"active"})").status,
            200);
  EXPECT_EQ(text_of(call(admin_, "GET", "/customers/" + std::to_string(bob)).body, "archived_at"), "<null>");

  // Hard deletion: admins only, refused while a site is active, takes archived sites along.
  auto site = make_site(ana);
  // The id does not exist, yet the answer is 403 and not 404: the role is checked before the
  // customer is looked up.
  auto forbidden = call(maintainer_, "DELETE", "/customers/999999?hard=true");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.error_message(), "Hard delete requires admin");
  // Only a recognised flag value is taken. "yes" is an error, so the request does not quietly fall
  // back to archiving.
  EXPECT_EQ(call(admin_, "DELETE", "/customers/" + std::to_string(ana) + "?hard=yes").error_code(),
            "invalid_query_parameter");
  // The same request is sent twice with the site archived in between, which shows that the active
  // site alone caused the 409. The second run removes the archived site's row as well.
  auto conflict = call(admin_, "DELETE", "/customers/" + std::to_string(ana) + "?hard=true");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.error_message(), "Customer has active sites; archive or remove them first");
  EXPECT_EQ(call(admin_, "DELETE", "/sites/" + std::to_string(site)).status, 200);
  auto deleted = call(admin_, "DELETE", "/customers/" + std::to_string(ana) + "?hard=true");
  EXPECT_EQ(deleted.text, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites"), 0);

  // Audit entries carry plain values; the hard deletion's has no customer id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'customer.create' AND after_json LIKE '%Ana Nov%'"),
            1);
  // The audit entry keeps the status word as it was sent, although this update left the customer
  // active.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs "
                  "WHERE action = 'customer.update' AND after_json LIKE '%\"status\":\"Archived\"%'"),
            1);
  // The customer row is gone when this is checked, so the entry stands without a customer id. The
  // next check shows that no other customer entry refers to the deleted id either, while the
  // create entry counted above is still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'customer.delete' AND customer_id IS NULL"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE 'customer.%' AND customer_id = " + std::to_string(ana)),
      0);
}

TEST_F(CrmE2e, StoredPlainTextAndSealstampTokensReadBackThroughTheGateway) {
  // A legacy plain name, a name only Base64 of 12+ bytes, and a sealstamp token made with the
  // gateway's key text.
  auto token = crm_e2e::run({QUENVOR_SEALSTAMP_BINARY}, {"QUENVOR_CRM_ENCRYPTION_KEY=" + kKey}, dir_.path());
  ASSERT_EQ(token.status, 0);
  // Drops the last character of the tool's output, which is not part of the token. pop_back needs
  // a non-empty string.
  token.out.pop_back();
  // Sealed under another key text, so this token has the right form but cannot be opened by the
  // gateway.
  auto foreign = crm_e2e::run({QUENVOR_SEALSTAMP_BINARY}, {"QUENVOR_CRM_ENCRYPTION_KEY=another key"}, dir_.path());
  foreign.out.pop_back();
  // The rows are inserted directly, so the gateway does not encrypt them on the way in. The insert
  // order matters: the checks below address the list items by position.
  for (const std::string& name :
       {std::string("Plain Legacy Name"), std::string("AbCdEfGhIjKlMnOp"), token.out, foreign.out}) {
    ASSERT_TRUE(db_->execute("INSERT INTO customers (name, phone) VALUES (?1, '1')", store::args(name)));
  }
  auto list = call(admin_, "GET", "/customers");
  ASSERT_EQ(list.items(), 4u) << list.text;
  EXPECT_EQ(text_of(list.item(0), "name"), "Plain Legacy Name");
  // Sixteen Base64 characters decode to 12 bytes, so the name could be mistaken for cipher text.
  // It has to come back unchanged.
  EXPECT_EQ(text_of(list.item(1), "name"), "AbCdEfGhIjKlMnOp");
  // The right key opens the token, so the list shows the text that the tool sealed and not the
  // token.
  EXPECT_EQ(text_of(list.item(2), "name"), SEALSTAMP_DEV_EMAIL);
  // A value that cannot be decrypted is returned as stored; one such row does not make the whole
  // list fail.
  EXPECT_EQ(text_of(list.item(3), "name"), foreign.out);
  // Failed decryptions log a warning with a 16-character prefix, never the stored text.
  gateway_->stop();
  // The output is collected after the stop, so that what the gateway wrote up to its end can be
  // searched.
  const std::string log = gateway_->out() + gateway_->err();
  EXPECT_NE(log.find("decrypt failed, returning fallback"), std::string::npos) << log;
  // The two searches belong together: the whole token must be absent while its first 16 characters
  // are present, so the log line can be matched to a row without containing the full value.
  EXPECT_EQ(log.find(foreign.out), std::string::npos);
  EXPECT_NE(log.find(foreign.out.substr(0, 16)), std::string::npos);
}

TEST_F(CrmE2e, SitesCreateUpdateArchiveDeleteAndLiveness) {
  // Two customers are needed because the first site later moves from c1 to c2, while the second
  // site stays with c1.
  const auto c1 = make_customer(R"({"name":"One"})");
  const auto c2 = make_customer(R"({"name":"Two"})");
  const auto s1 = make_site(c1, R"(,"address":"Main 1, Brno")");
  auto got = call(viewer_, "GET", "/sites/" + std::to_string(s1));
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(text_of(got.body, "install_kind"), "new");
  EXPECT_EQ(text_of(got.body, "lifecycle_status"), "active");
  EXPECT_EQ(text_of(got.body, "timezone"), "Europe/Prague");
  EXPECT_EQ(text_of(got.body, "address"), "Main 1, Brno");
  EXPECT_EQ(text_of(got.body, "monitor_status"), "<null>");
  const std::string managed = text_of(got.body, "managed_installation_id");
  // In the canonical form, index 14 is the first digit of the third group, the UUID version, so
  // this expects version 7. The form is checked first: && stops before managed[14] is read from a
  // shorter marker such as "<null>".
  EXPECT_TRUE(quenvor_base::uuid::is_canonical_lowercase(managed) && managed[14] == '7') << managed;
  // The address has 12 bytes, which gives 4 * (42 / 3) = 56 characters.
  EXPECT_EQ(stored("SELECT address FROM sites WHERE id = ?1", s1).size(), cipher_length(12));

  struct Refusal {
    std::string body;
    int status;
    std::string code;
  };
  // The closing brace is left off on purpose: each case appends its own fields and closes the
  // object itself.
  const std::string cust = R"({"customer_id":)" + std::to_string(c1) + R"(,"name":"S")";
  // The cases separate two kinds of refusal: an unknown install kind or customer is a constraint
  // violation with 422, while a negative limit, a missing customer id, or `type` and
  // `install_kind` given together are refused with 400.
  for (const auto& r :
       std::vector<Refusal>{{cust + R"(,"install_kind":"solar"})", 422, "constraint_violation"},
                            {R"({"customer_id":999999,"name":"S"})", 422, "constraint_violation"},
                            {cust + R"(,"max_export_limit_w":-1})", 400, "invalid_site"},
                            {R"({"name":"S"})", 400, "invalid_request_body"},
                            {cust + R"(,"type":"hybrid","install_kind":"new"})", 400, "invalid_request_body"}}) {
    auto a = call(admin_, "POST", "/sites", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << a.text;
    EXPECT_EQ(a.error_code(), r.code) << r.body;
  }
  // Negative zero is not below zero, so it passes the limit check that refuses -1. Sent alone,
  // `type` is accepted and read back as install_kind.
  EXPECT_EQ(call(admin_, "POST", "/sites", cust + R"(,"max_export_limit_w":-0.0,"type":"hybrid"})").status, 201);
  const auto s2 = newest("sites");
  EXPECT_EQ(text_of(call(admin_, "GET", "/sites/" + std::to_string(s2)).body, "install_kind"), "hybrid");

  // Update replaces the fields, keeps the stored export limit when the body has none.
  ASSERT_EQ(call(admin_, "PUT", "/sites/" + std::to_string(s1),
                 cust + R"(,"lifecycle_status":"maintenance","max_export_limit_w":4500})")
                .status,
            200);
  // This body has only the customer and the name. The lifecycle status falls back from
  // "maintenance" to "active" and the address is cleared, but the limit stays 4500 and the managed
  // installation id does not change.
  ASSERT_EQ(call(maintainer_, "PUT", "/sites/" + std::to_string(s1), cust + "}").status, 200);
  got = call(admin_, "GET", "/sites/" + std::to_string(s1));
  EXPECT_EQ(text_of(got.body, "lifecycle_status"), "active");
  EXPECT_EQ(text_of(got.body, "address"), "<null>");
  EXPECT_EQ(int_of(got.body, "max_export_limit_w"), 4500);
  EXPECT_EQ(text_of(got.body, "managed_installation_id"), managed);
  const std::string move = R"({"customer_id":)" + std::to_string(c2) + R"(,"name":"S"})";
  auto refused = call(maintainer_, "PUT", "/sites/" + std::to_string(s1), move);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error_message(), "Changing a site's customer requires admin");
  // The limit of -5 would be refused on its own, but the missing site is reported first, hence
  // 404.
  EXPECT_EQ(call(admin_, "PUT", "/sites/999999", cust + R"(,"max_export_limit_w":-5})").status, 404);
  EXPECT_EQ(call(admin_, "PUT", "/sites/" + std::to_string(s1), move).status, 200);
  EXPECT_EQ(int_of(call(admin_, "GET", "/customers/" + std::to_string(c2) + "/sites").body, "total"), 1);
  // The path names c2 and the query c1. A site has one customer, so applying both would match
  // nothing; a total of 1 shows that the query does not narrow the path's customer.
  EXPECT_EQ(
      int_of(call(admin_, "GET", "/customers/" + std::to_string(c2) + "/sites?customer_id=" + std::to_string(c1)).body,
             "total"),
      1);
  EXPECT_EQ(call(admin_, "GET", "/sites?customer_id=abc").error_code(), "invalid_query_parameter");

  // Liveness from the monitors' rows: online beats stale beats offline; disabled and archived
  // monitors decide nothing, but a disabled one's last-seen time still counts.
  auto monitor = [&](std::int64_t site, const std::string& status, int enabled, const std::string& seen,
                     bool archived = false) {
    // A new UUID stands in the api_key_hash column so that each row has a different value.
    // archived_at stays NULL unless the caller asks for an archived monitor.
    auto r = db_->execute(
        "INSERT INTO monitors (site_id, api_key_hash, enabled, status, last_seen_at, archived_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        store::args(site, quenvor_base::uuid::new_v4(), enabled, status, seen,
                    archived ? std::optional<std::string>("2026-01-01T00:00:00.000Z") : std::nullopt));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  };
  // For s1 the enabled rows are offline and stale, so stale wins; the online row is disabled and
  // does not count. The last-seen time is the latest of all three, 12:00, and comes from the
  // disabled row. The only monitor of s2 is archived, so that site has no status.
  monitor(s1, "offline", 1, "2026-12-01T10:00:00.000Z");
  monitor(s1, "stale", 1, "2026-12-01T11:00:00.000Z");
  monitor(s1, "online", 0, "2026-12-01T12:00:00.000Z");
  monitor(s2, "online", 1, "2026-12-01T09:00:00.000Z", true);
  got = call(admin_, "GET", "/sites/" + std::to_string(s1));
  EXPECT_EQ(text_of(got.body, "monitor_status"), "stale");
  EXPECT_EQ(text_of(got.body, "last_seen_at"), "2026-12-01T12:00:00.000Z");
  EXPECT_EQ(text_of(call(admin_, "GET", "/sites/" + std::to_string(s2)).body, "monitor_status"), "<null>");
  // The filter is trimmed and ignores letter case. "any" and an empty value both mean no filter
  // and count 2, whereas an unknown word matches nothing, unlike the customers' status filter.
  for (const auto& [filter, total] : std::vector<std::pair<std::string, std::int64_t>>{
           {"%20Stale%20", 1}, {"online", 0}, {"any", 2}, {"", 2}, {"down", 0}}) {
    auto list = call(admin_, "GET", "/sites?monitor_status=" + filter);
    EXPECT_EQ(int_of(list.body, "total"), total) << filter << list.text;
  }
  auto listed = call(admin_, "GET", "/sites?monitor_status=stale");
  ASSERT_EQ(listed.items(), 1u);
  EXPECT_EQ(text_of(listed.item(0), "last_seen_at"), "2026-12-01T12:00:00.000Z");
  // Binding the site keeps the archived online monitor of s2 out of the update. The status changes
  // with the row, without any call to the gateway in between.
  ASSERT_TRUE(
      db_->execute("UPDATE monitors SET enabled = 1 WHERE status = 'online' AND site_id = ?1", store::args(s1)));
  EXPECT_EQ(text_of(call(admin_, "GET", "/sites/" + std::to_string(s1)).body, "monitor_status"), "online");

  // Archive once; archived sites leave the lists but are read by id.
  EXPECT_EQ(call(maintainer_, "DELETE", "/sites/" + std::to_string(s2)).text, R"({"status":"archived"})");
  EXPECT_EQ(call(maintainer_, "DELETE", "/sites/" + std::to_string(s2)).status, 404);
  EXPECT_EQ(int_of(call(admin_, "GET", "/sites").body, "total"), 1);
  EXPECT_NE(text_of(call(admin_, "GET", "/sites/" + std::to_string(s2)).body, "archived_at"), "<null>");

  // Hard deletion: admin only, refused while a monitor is enabled or a profile revision exists.
  make_device(s1);
  // The role is checked before the monitors, so the maintainer gets 403 where the admin gets 409
  // for the same site.
  EXPECT_EQ(call(maintainer_, "DELETE", "/sites/" + std::to_string(s1) + "?hard=true").status, 403);
  auto busy = call(admin_, "DELETE", "/sites/" + std::to_string(s1) + "?hard=true");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error_message(), "Site has an active monitor; disable it first");
  // With the monitors disabled the first guard no longer applies, so the next refusal can only
  // come from the revision row.
  ASSERT_TRUE(db_->execute("UPDATE monitors SET enabled = 0"));
  // The revision names a user as its creator, and the callers added in SetUp make sure that
  // MIN(id) finds one. The repeated letters are only filler of 40 and 64 characters.
  ASSERT_TRUE(db_->execute(
      "INSERT INTO installation_profile_revisions (id, site_id, revision_ordinal, schema_version, git_sha, "
      "profile_sha256, profile_toml, created_by_user_id) "
      "VALUES (?1, ?2, 1, 1, ?3, ?4, '', (SELECT MIN(id) FROM users))",
      store::args(quenvor_base::uuid::new_v7(), s1, std::string(40, 'a'), std::string(64, 'b'))));
  auto restricted = call(admin_, "DELETE", "/sites/" + std::to_string(s1) + "?hard=true");
  EXPECT_EQ(restricted.status, 422) << restricted.text;
  EXPECT_EQ(restricted.error_code(), "constraint_violation");
  // The refused deletion must leave the site's device in place; nothing may be removed halfway.
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 1);
  // The archived s2 can be deleted for good, and its monitor row goes with it.
  EXPECT_EQ(call(admin_, "DELETE", "/sites/" + std::to_string(s2) + "?hard=true").text, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitors WHERE site_id = " + std::to_string(s2)), 0);

  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'site.create' AND after_json LIKE '%Main 1, Brno%' "
                  "AND after_json LIKE '%" +
                  managed + "%'"),
            1);
  // s2 was archived twice but only one entry exists, so the attempt that answered 404 was not
  // logged.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM audit_logs WHERE action = 'site.archive' AND after_json = '{\"archived\":true}'"), 1);
}

TEST_F(CrmE2e, DevicesUnderSitesAndGloballyWithSerialsAndTelemetry) {
  // Both sites belong to one customer, so the differences below come from the site alone.
  const auto c = make_customer(R"({"name":"One"})");
  const auto s1 = make_site(c);
  const auto s2 = make_site(c);
  // The path's site wins over the body's; the serial is stored only as cipher text.
  ASSERT_EQ(call(admin_, "POST", "/sites/" + std::to_string(s1) + "/devices",
                 R"({"name":"Inv","type":"inverter","site_id":)" + std::to_string(s2) +
                     R"(,"serial":"SN-001","vendor":"ABCsolar"})")
                .status,
            201);
  const auto d1 = newest("devices");
  // The query selects a site id and not a count; the helper simply returns the integer. It must be
  // s1 from the path although the body named s2.
  EXPECT_EQ(count("SELECT site_id FROM devices WHERE id = " + std::to_string(d1)), s1);
  // Six bytes of serial give 4 * (36 / 3) = 48 characters.
  EXPECT_EQ(stored("SELECT serial FROM devices WHERE id = ?1", d1).size(), cipher_length(6));
  for (const std::string& path :
       {"/devices/" + std::to_string(d1), "/sites/" + std::to_string(s1) + "/devices/" + std::to_string(d1)}) {
    auto got = call(viewer_, "GET", path);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(text_of(got.body, "serial"), "SN-001") << path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'device.create' AND after_json LIKE '%SN-001%'"), 1);

  // One serial per site among active devices, letter case ignored.
  auto twin = call(admin_, "POST", "/devices",
                   R"({"name":"B","type":"battery","serial":"sn-001","site_id":)" + std::to_string(s1) + "}");
  EXPECT_EQ(twin.status, 422) << twin.text;
  EXPECT_EQ(twin.error_code(), "constraint_violation");
  // The same serial is accepted on the other site, since it only has to be unique within one.
  EXPECT_EQ(call(admin_, "POST", "/devices",
                 R"({"name":"B","type":"battery","serial":"sn-001","site_id":)" + std::to_string(s2) + "}")
                .status,
            201);
  const auto d2 = newest("devices");
  const auto d3 = make_device(s1, R"(,"model":"M-9")");
  // An update runs into the serial rule too: d3 sits on s1, where d1 already has SN-001. The body
  // names no site, so the device's stored one is used.
  EXPECT_EQ(
      call(admin_, "PUT", "/devices/" + std::to_string(d3), R"({"name":"x","type":"meter","serial":"SN-001"})").status,
      422);

  struct Refusal {
    std::string path, body;
    int status;
    std::string message;
  };
  // An empty message means that only the status is compared. A missing site id is a 400 with a
  // fixed text, while an unknown site or device type is a 422.
  for (const auto& r :
       std::vector<Refusal>{{"/devices", R"({"name":"x","type":"meter"})", 400, "site_id is required"},
                            {"/devices", R"({"name":"x","type":"meter","site_id":999999})", 422, ""},
                            {"/sites/" + std::to_string(s1) + "/devices", R"({"name":"x","type":"pump"})", 422, ""}}) {
    auto a = call(admin_, "POST", r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << a.text;
    if (!r.message.empty()) { EXPECT_EQ(a.error_message(), r.message); }
  }

  // Lists: kind filter trimmed and exact, search on name, model and vendor, never the serial.
  struct ListCase {
    std::string target;
    std::int64_t total;
  };
  const std::string site1 = "/sites/" + std::to_string(s1) + "/devices";
  // There are three devices: d1 an inverter by ABCsolar on s1, d2 a battery on s2 and d3 an
  // inverter of model M-9 on s1. "abc" finds the vendor in any letter case, but the type must
  // match exactly. With s2 in the query the site route still counts 2, so the path decides.
  for (const auto& l : std::vector<ListCase>{{"/devices", 3},
                                             {"/devices?type=%20inverter%20", 2},
                                             {"/devices?type=Inverter", 0},
                                             {"/devices?q=abc", 1},
                                             {"/devices?q=m-9", 1},
                                             {"/devices?q=SN-001", 0},
                                             {site1, 2},
                                             {site1 + "?site_id=" + std::to_string(s2), 2},
                                             {"/devices?site_id=999999", 0},
                                             {"/devices?limit=1&offset=7", 3}}) {
    auto list = call(admin_, "GET", l.target);
    EXPECT_EQ(list.status, 200) << l.target;
    EXPECT_EQ(int_of(list.body, "total"), l.total) << l.target << list.text;
  }
  EXPECT_EQ(call(admin_, "GET", "/devices?limit=1&offset=7").items(), 0u);
  EXPECT_EQ(call(admin_, "GET", "/devices?site_id=x").error_code(), "invalid_query_parameter");

  // A device of another site is not found under this one; archived devices leave the site
  // routes but stay readable globally.
  EXPECT_EQ(call(admin_, "GET", site1 + "/" + std::to_string(d2)).status, 404);
  // The update leaves out the model, so M-9 is cleared, and it needs no site_id, unlike a create
  // on this route.
  EXPECT_EQ(call(admin_, "PUT", "/devices/" + std::to_string(d3), R"({"name":"Meter","type":"meter"})").status, 200);
  auto replaced = call(admin_, "GET", "/devices/" + std::to_string(d3));
  EXPECT_EQ(text_of(replaced.body, "model"), "<null>");
  EXPECT_EQ(text_of(replaced.body, "type"), "meter");
  EXPECT_EQ(call(admin_, "PUT", "/devices/999999", R"({"name":"x","type":"meter"})").status, 404);
  EXPECT_EQ(call(maintainer_, "DELETE", site1 + "/" + std::to_string(d3)).text, R"({"status":"archived"})");
  // The device was archived through the site route just before, and the global route sees the same
  // state and answers 404.
  EXPECT_EQ(call(maintainer_, "DELETE", "/devices/" + std::to_string(d3)).status, 404);
  EXPECT_EQ(call(admin_, "GET", site1 + "/" + std::to_string(d3)).status, 404);
  // Under the site route even a hard delete no longer finds the archived device. It has to go
  // through the global route, as the maintainer does below.
  EXPECT_EQ(call(admin_, "DELETE", site1 + "/" + std::to_string(d3) + "?hard=true").status, 404);
  EXPECT_NE(text_of(call(admin_, "GET", "/devices/" + std::to_string(d3)).body, "archived_at"), "<null>");
  EXPECT_EQ(call(admin_, "DELETE", "/devices/" + std::to_string(d3) + "?hard=yes").status, 400);
  // Unlike customers and sites, a device may be hard-deleted by a maintainer.
  EXPECT_EQ(call(maintainer_, "DELETE", "/devices/" + std::to_string(d3) + "?hard=true").text,
            R"({"status":"deleted"})");

  // Telemetry of a device, newest first, paged; deleting the device keeps the readings.
  for (const auto& [at, soc] : std::vector<std::pair<std::string, double>>{
           {"2026-12-01T10:00:00Z", 10.5}, {"2026-12-01T12:00:00Z", 12.5}, {"2026-12-01T11:00:00Z", 11.5}}) {
    // The times are inserted as 10, 12 and 11 o'clock, so newest-first cannot be confused with
    // insert order in either direction.
    ASSERT_TRUE(
        db_->execute("INSERT INTO telemetry_readings (site_id, device_id, observed_at, battery_soc_percent, raw_json) "
                     "VALUES (?1, ?2, ?3, ?4, '{\"payload\":1}')",
                     store::args(s1, d1, at, soc)));
  }
  // This reading belongs to the site but to no device. It is the newest of all, yet must not show
  // up in the device's telemetry.
  ASSERT_TRUE(db_->execute("INSERT INTO telemetry_readings (site_id, observed_at) VALUES (?1, '2026-12-02T00:00:00Z')",
                           store::args(s1)));
  auto tele = call(viewer_, "GET", "/devices/" + std::to_string(d1) + "/telemetry?limit=2");
  ASSERT_EQ(tele.status, 200) << tele.text;
  EXPECT_EQ(int_of(tele.body, "total"), 3);
  ASSERT_EQ(tele.items(), 2u);
  EXPECT_EQ(text_of(tele.item(0), "observed_at"), "2026-12-01T12:00:00Z");
  EXPECT_EQ(text_of(tele.item(1), "observed_at"), "2026-12-01T11:00:00Z");
  EXPECT_DOUBLE_EQ(tele.item(0).find("battery_soc_percent")->as_number(), 12.5);
  // raw_json was stored as text but is returned as a nested object, so its member can be read
  // directly.
  EXPECT_EQ(int_of(*tele.item(0).find("raw_json"), "payload"), 1);
  EXPECT_EQ(call(admin_, "GET", "/devices/999999/telemetry").status, 404);
  EXPECT_EQ(call(admin_, "GET", "/devices/" + std::to_string(d1) + "/telemetry?offset=-1").error_message(),
            "offset: must be >= 0");
  EXPECT_EQ(call(admin_, "DELETE", "/devices/" + std::to_string(d1) + "?hard=true").status, 200);
  // The three readings of the deleted device lose their device id but remain; with the one that
  // never had a device that makes 4.
  EXPECT_EQ(count("SELECT COUNT(*) FROM telemetry_readings WHERE device_id IS NULL"), 4);
}

TEST_F(CrmE2e, RolesAndTheTenantScope) {
  // Both customers share the phone 111, so an unscoped search would find two. The tenant's total
  // of 1 further down depends on this.
  const auto mine = make_customer(R"({"name":"Mine","phone":"111"})");
  const auto other = make_customer(R"({"name":"Other","phone":"111"})");
  const auto my_site = make_site(mine);
  const auto other_site = make_site(other);
  const auto my_device = make_device(my_site);
  const auto other_device = make_device(other_site);
  // The third argument ties the key to one customer; the maintainer and viewer from SetUp have no
  // such limit.
  const std::string tenant = add_caller("tenant@e2e.test", "maintainer", mine);
  const std::string tenant_viewer = add_caller("tenant-viewer@e2e.test", "viewer", mine);
  const std::string o = std::to_string(other), os = std::to_string(other_site), od = std::to_string(other_device);

  // Viewers read but never write.
  EXPECT_EQ(call(viewer_, "GET", "/sites").status, 200);
  EXPECT_EQ(call(viewer_, "POST", "/customers", R"({"name":"x"})").status, 403);
  // The site is the tenant's own, so the 403 comes from the viewer role and not from the scope.
  EXPECT_EQ(call(tenant_viewer, "DELETE", "/sites/" + std::to_string(my_site)).status, 403);
  EXPECT_EQ(call("no-such-key", "GET", "/customers").status, 401);

  // A tenant sees its own customer's records only.
  auto customers = call(tenant, "GET", "/customers");
  ASSERT_EQ(customers.items(), 1u);
  EXPECT_EQ(int_of(customers.item(0), "id"), mine);
  EXPECT_EQ(int_of(call(tenant, "GET", "/customers?q=111&offset=1").body, "total"), 1);
  // A search that matches nothing must stay at 0; the scope narrows the result and does not add
  // the tenant's own customer.
  EXPECT_EQ(int_of(call(tenant, "GET", "/customers?q=222").body, "total"), 0);
  EXPECT_EQ(int_of(call(tenant, "GET", "/sites").body, "total"), 1);
  EXPECT_EQ(int_of(call(tenant, "GET", "/sites?customer_id=" + o).body, "total"), 0);
  EXPECT_EQ(int_of(call(tenant, "GET", "/devices").body, "total"), 1);
  EXPECT_EQ(int_of(call(tenant, "GET", "/devices?site_id=" + os).body, "total"), 0);
  // Lists filtered by a foreign site come back empty, whereas the foreign customer's site list in
  // the table below answers 404.
  EXPECT_EQ(int_of(call(tenant, "GET", "/sites/" + os + "/devices").body, "total"), 0);
  EXPECT_EQ(call(tenant, "GET", "/devices/" + std::to_string(my_device)).status, 200);

  // Everything of the other customer answers 404 and changes nothing.
  const std::string site_body = R"({"customer_id":)" + o + R"(,"name":"S"})";
  struct Case {
    std::string method, target, body;
  };
  // Two cases do not target a foreign record: creating a customer, and moving the tenant's own
  // site to the other customer. Both answer 404 as well, where the maintainer without a tenant got
  // 403 for such a move.
  for (const auto& c : std::vector<Case>{{"GET", "/customers/" + o, ""},
                                         {"PUT", "/customers/" + o, R"({"name":"x"})"},
                                         {"DELETE", "/customers/" + o, ""},
                                         {"POST", "/customers", R"({"name":"x"})"},
                                         {"GET", "/customers/" + o + "/sites", ""},
                                         {"GET", "/sites/" + os, ""},
                                         {"POST", "/sites", site_body},
                                         {"PUT", "/sites/" + os, site_body},
                                         {"PUT", "/sites/" + std::to_string(my_site), site_body},
                                         {"DELETE", "/sites/" + os, ""},
                                         {"GET", "/devices/" + od, ""},
                                         {"PUT", "/devices/" + od, R"({"name":"x","type":"meter"})"},
                                         {"DELETE", "/devices/" + od, ""},
                                         {"GET", "/sites/" + os + "/devices/" + od, ""},
                                         {"DELETE", "/sites/" + os + "/devices/" + od, ""},
                                         {"POST", "/sites/" + os + "/devices", R"({"name":"x","type":"meter"})"},
                                         {"POST", "/devices", R"({"name":"x","type":"meter","site_id":)" + os + "}"},
                                         {"GET", "/devices/" + od + "/telemetry", ""}}) {
    auto a = call(tenant, c.method, c.target, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.target << " " << a.text;
    EXPECT_EQ(a.error_code(), "not_found") << c.target;
  }
  // These counts have to stand before the tenant's permitted writes below, which add a site and
  // audit entries. Still two customers, an active foreign site and two active devices show that
  // none of the refused calls took effect.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites WHERE archived_at IS NULL AND customer_id = " + o), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE archived_at IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE actor_email = 'tenant@e2e.test'"), 0);

  // Within its customer the tenant maintainer writes.
  EXPECT_EQ(call(tenant, "POST", "/sites", R"({"customer_id":)" + std::to_string(mine) + R"(,"name":"Mine 2"})").status,
            201);
  // The own customer can be updated although creating a new one was refused above.
  EXPECT_EQ(call(tenant, "PUT", "/customers/" + std::to_string(mine), R"({"name":"Mine!"})").status, 200);
}

}  // namespace crm_fleet_test
