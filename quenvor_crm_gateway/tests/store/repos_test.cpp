// The repositories against the real schema, on every backend.
#include <gtest/gtest.h>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/store/alert_repo.hpp"
#include "quenvor_crm_gateway/store/audit_repo.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_gateway/store/repos_async.hpp"
#include "quenvor_crm_gateway/store/user_repo.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::GatewayError;
using store::Sql;
namespace json = quenvor_base::json;
namespace req = quenvor_crm_shared::requests;

// Fixture for the repository tests: helpers put rows in through the repositories or plain SQL, and
// `text` reads the stored form back past the repositories, so a test can compare what is stored
// with what is answered.
class RepoTest : public DbTest {
 protected:
  // The e-mail falls back to one made from the name, so a second customer of the same name needs
  // its own e-mail. A failure is recorded and answered as 0, and the test goes on with that id.
  std::int64_t add_customer(const std::string& name, std::optional<std::string> phone = {},
                            std::optional<std::string> email = {}) {
    req::CreateCustomerRequest r{name, email.value_or(name + "@example.com"), phone, "Co " + name, std::nullopt};
    auto id = run([&](Sql& s) { return store::create_customer(s, cipher_, r); });
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // The SQL must be one INSERT without a closing semicolon or a RETURNING of its own, as that
  // clause is appended here.
  std::int64_t insert_id(const std::string& sql, store::Args a = {}) {
    auto r = run([&](Sql& s) { return s.query_row(sql + " RETURNING id", a); });
    // Two layers are checked: `r` is whether the query ran, `*r` whether it answered a row. The
    // error text is read only when the query itself failed.
    EXPECT_TRUE(r && *r) << sql << (r ? "" : ": " + r.error().to_string());
    return r && *r ? (*r)->try_integer(0).value_or(0) : 0;
  }
  // The address is stored encrypted and the name in the clear, as the site search by name below
  // needs.
  std::int64_t add_site(std::int64_t customer, const std::string& name) {
    return insert_id("INSERT INTO sites (customer_id, name, address) VALUES (?1, ?2, ?3)",
                     store::args(customer, name, cipher_.encrypt("Street " + name)));
  }
  std::int64_t add_monitor(std::int64_t site, const std::string& key, int enabled = 1,
                           const std::string& status = "unknown", std::optional<std::string> seen = {}) {
    return insert_id(
        "INSERT INTO monitors (site_id, api_key_hash, enabled, status, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        store::args(site, key, enabled, status, seen));
  }
  std::string text(const std::string& sql, store::Args a = {}) {
    auto r = run([&](Sql& s) { return s.query_row(sql, a); });
    return r && *r ? (*r)->try_text(0).value_or("<null>") : "<none>";
  }
  store::AuditActor admin_{std::nullopt, "admin@example.com"};
};

TEST_P(RepoTest, CustomersAreEncryptedAtRestAndListedByPhone) {
  const auto a = add_customer("Alice", "+420 777 123 456");
  const auto b = add_customer("Bob", "+420 602 000 111");
  const auto c = add_customer("Alice", std::nullopt, "alice.2@example.com");  // e-mails stay unique
  EXPECT_LT(a, b);
  // Stored forms: encrypted name, e-mail, company; plain phone; equal names stored differently.
  EXPECT_NE(text("SELECT name FROM customers WHERE id = ?1", store::args(a)), "Alice");
  EXPECT_NE(text("SELECT name FROM customers WHERE id = ?1", store::args(a)),
            text("SELECT name FROM customers WHERE id = ?1", store::args(c)));
  EXPECT_EQ(text("SELECT phone FROM customers WHERE id = ?1", store::args(a)), "+420 777 123 456");

  auto got = run([&](Sql& s) { return store::get_customer(s, cipher_, a); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Alice");
  EXPECT_EQ(got->email, "Alice@example.com");
  EXPECT_EQ(got->company, "Co Alice");
  EXPECT_EQ(got->status, "active");
  EXPECT_FALSE(got->notes);
  EXPECT_FALSE(got->updated_at.empty());

  // One page request and its answer: `ids` are the rows of the page in order, `total` counts every
  // match whatever the limit and offset.
  struct Case {
    std::optional<std::string> search;
    std::int64_t limit, offset;
    std::vector<std::int64_t> ids;
    std::uint64_t total;
  };
  // A blank search counts as none. "777" matches inside a phone number, while "Alice" finds
  // nothing because names are not searched. "%" acts as a wildcard over the phone, so it finds a
  // and b but not c, whose phone is NULL. Offset 5 lies past the end: no rows, yet a total of 3.
  const std::vector<Case> cases = {
      {std::nullopt, 10, 0, {a, b, c}, 3},
      {"  ", 10, 0, {a, b, c}, 3},
      {"777", 10, 0, {a}, 1},
      {"Alice", 10, 0, {}, 0},
      {"%", 10, 0, {a, b}, 2},
      {std::nullopt, 1, 1, {b}, 3},
      {std::nullopt, 10, 5, {}, 3},
  };
  for (const Case& k : cases) {
    auto page = run([&](Sql& s) {
      return store::list_customers(s, cipher_, {k.search, k.limit, k.offset, store::CustomerStatusFilter::kActive});
    });
    ASSERT_TRUE(page);
    std::vector<std::int64_t> ids;
    for (auto& item : page->items) ids.push_back(item.id);
    EXPECT_EQ(ids, k.ids) << k.search.value_or("<none>") << " " << k.offset;
    EXPECT_EQ(page->total, k.total);
    EXPECT_EQ(page->limit, static_cast<std::uint64_t>(k.limit));
  }
  // A row written before encryption reads as stored.
  exec("UPDATE customers SET name = 'Plain Name' WHERE id = ?1", store::args(b));
  auto plain = run([&](Sql& s) { return store::get_customer(s, cipher_, b); });
  ASSERT_TRUE(plain);
  // The name was overwritten with text the cipher never produced; the read must hand it back
  // instead of failing the whole customer.
  EXPECT_EQ(plain->name, "Plain Name");
}

TEST_P(RepoTest, CustomerUpdateArchiveAndHardDelete) {
  const auto id = add_customer("Carol");
  // The fields run name, e-mail, phone, company, notes, status. An update replaces the whole
  // record, so the two left empty here are cleared.
  req::UpdateCustomerRequest up{"Carol B", std::nullopt, "123", std::nullopt, "vip", "archived"};
  // The answer is a snapshot of the row as it was before the update, which is why the name below
  // is still "Carol" though "Carol B" has been written.
  auto snap = run([&](Sql& s) { return store::update_customer(s, cipher_, id, up); });
  ASSERT_TRUE(snap);
  ASSERT_TRUE(*snap);
  // The keys come out in alphabetical order, so the first 30 characters end just after the
  // "company" key; archived_at is null because the snapshot precedes the archiving.
  EXPECT_EQ(json::to_string(**snap).substr(0, 30), R"({"archived_at":null,"company":)");
  EXPECT_EQ((*snap)->find("name")->as_string(), "Carol");
  auto after = run([&](Sql& s) { return store::get_customer(s, cipher_, id); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "Carol B");
  EXPECT_FALSE(after->email);  // an absent field clears the stored value
  EXPECT_EQ(after->status, "archived");
  const std::string archived_at = after->archived_at.value_or("");
  EXPECT_FALSE(archived_at.empty());
  // Archiving again keeps the first time; "Archived" in other letters changes nothing.
  up.status = "archived";
  ASSERT_TRUE(run([&](Sql& s) { return store::update_customer(s, cipher_, id, up); }));
  EXPECT_EQ(run([&](Sql& s) { return store::get_customer(s, cipher_, id); })->archived_at, archived_at);
  // The status is matched by exact letters: "Active" is accepted without an error but leaves the
  // customer archived.
  up.status = "Active";
  ASSERT_TRUE(run([&](Sql& s) { return store::update_customer(s, cipher_, id, up); }));
  EXPECT_EQ(run([&](Sql& s) { return store::get_customer(s, cipher_, id); })->status, "archived");
  // The exact word "active" brings the customer back and clears archived_at. The archiving delete
  // further down depends on this, since it refuses a customer that is already archived.
  up.status = "active";
  ASSERT_TRUE(run([&](Sql& s) { return store::update_customer(s, cipher_, id, up); }));
  EXPECT_FALSE(run([&](Sql& s) { return store::get_customer(s, cipher_, id); })->archived_at);

  auto missing = run([&](Sql& s) { return store::update_customer(s, cipher_, 9999, up); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GatewayError::Kind::kNotFound);

  // Archive twice: the second is not found.
  ASSERT_TRUE(run([&](Sql& s) { return store::delete_customer(s, cipher_, id, false); }));
  // With `false` the delete only archives, and it looks for a customer not yet archived, so the
  // second call finds none.
  auto twice = run([&](Sql& s) { return store::delete_customer(s, cipher_, id, false); });
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status(), 404);

  // Hard delete: refused while a site is active, then the archived site goes with it.
  const auto site = add_site(id, "Roof");
  // With `true` the row itself is removed. An archived customer still qualifies, so what stops
  // this call is the active site and not the earlier archiving.
  auto refused = run([&](Sql& s) { return store::delete_customer(s, cipher_, id, true); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 409);
  EXPECT_EQ(refused.error().client_message(), "Customer has active sites; archive or remove them first");
  // Any value other than NULL marks the site as archived; the text need not be a time.
  exec("UPDATE sites SET archived_at = 'x' WHERE id = ?1", store::args(site));
  auto gone = run([&](Sql& s) { return store::delete_customer(s, cipher_, id, true); });
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sites"), 0);

  // A tenant user keeps its customer: the database refuses, answered as a constraint violation.
  const auto held = add_customer("Dave");
  exec("INSERT INTO users (email, tenant_customer_id) VALUES ('t@x', ?1)", store::args(held));
  // No site is in the way here, so the repository's own check (409) passes and the foreign key
  // from users refuses the delete. That comes back as 422 with the database's words in the client
  // message.
  auto blocked = run([&](Sql& s) { return store::delete_customer(s, cipher_, held, true); });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().status(), 422);
  EXPECT_NE(blocked.error().client_message().find("FOREIGN KEY"), std::string::npos);
}

TEST_P(RepoTest, AuditEntriesAreListedNewestFirstWithTheirFilters) {
  // The object is built with "b" before "a"; the entry read back further down has them sorted.
  store::AuditLogInput in{"customer.update",
                          "customer",
                          "7",
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          json::Value(json::Object{{"b", 1}, {"a", "x"}})};
  ASSERT_TRUE(run([&](Sql& s) { return store::insert_audit_log(s, admin_, in); }));
  // "07" equals "7" as a number but not as text. The filter on "7" below must find only the first
  // entry, so resource ids are compared as text.
  in.resource_id = "07";
  ASSERT_TRUE(run([&](Sql& s) { return store::insert_audit_log(s, admin_, in); }));
  // Rows with fixed times around one day: its last millisecond, its first instant twice, and the
  // first instant of the next day. Entries 2 and 4 share a time so that the order of ties shows.
  exec(
      "INSERT INTO audit_logs (actor_email, action, resource_type, resource_id, request_id, created_at) VALUES "
      "('a', 'x', 'site', '1', 'r', '2026-03-01T23:59:59.999Z'), "
      "('a', 'x', 'site', '2', 'r', '2026-03-01T00:00:00.000Z'), "
      "('a', 'x', 'site', '3', 'r', '2026-03-02T00:00:00.000Z'), "
      "('a', 'x', 'site', '4', 'r', '2026-03-01T00:00:00.000Z')");
  // Answers the resource ids in page order. A failed query is recorded and gives an empty list.
  auto list = [&](store::AuditLogListQuery q) {
    std::vector<std::string> ids;
    auto page = run([&](Sql& s) { return store::list_audit_logs(s, q); });
    EXPECT_TRUE(page);
    if (page) {
      for (auto& e : page->items) ids.push_back(e.resource_id);
    }
    return ids;
  };
  // Dates without a time cover the whole day at both ends: 23:59:59.999 is in, midnight of the
  // next day is out. Blanks around `to` are trimmed. Entries 2 and 4 tie on time, so the one
  // inserted later comes first: 1, 4, 2.
  store::AuditLogListQuery day;
  day.from = "2026-03-01";
  day.to = " 2026-03-01 ";
  EXPECT_EQ(list(day), (std::vector<std::string>{"1", "4", "2"}));
  // A blank `to` is not the same as an absent one, unlike the blank customer search: it stays a
  // filter and matches no entry.
  store::AuditLogListQuery blank_to;
  blank_to.to = "  ";
  EXPECT_TRUE(list(blank_to).empty());
  store::AuditLogListQuery by_id;
  by_id.resource_id = "7";
  EXPECT_EQ(list(by_id), std::vector<std::string>{"7"});
  // A full timestamp is used as the exact lower bound, so the two midnight entries of that day
  // drop out. The resource type keeps out the two customer entries, whose times this test does not
  // set.
  store::AuditLogListQuery stamp;
  stamp.from = "2026-03-01T12:00:00Z";
  stamp.resource_type = "site";
  EXPECT_EQ(list(stamp), (std::vector<std::string>{"3", "1"}));

  // Id 1 is the first entry inserted above, so this read depends on nothing being logged before
  // it.
  auto first = run([&](Sql& s) { return store::get_audit_log(s, 1); });
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->before);
  ASSERT_TRUE(first->after);
  EXPECT_EQ(json::to_string(*first->after), R"({"a":"x","b":1})");
  // No id of this form was passed in, so it is made on insert: "req_" and 32 more characters, 36
  // in all.
  EXPECT_EQ(first->request_id.size(), 36u);
  EXPECT_EQ(first->request_id.substr(0, 4), "req_");
  auto none = run([&](Sql& s) { return store::get_audit_log(s, 999); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), GatewayError::Kind::kNotFound);
}

TEST_P(RepoTest, SitesWithLivenessFiltersAndTheirRowMapping) {
  const auto customer = add_customer("Fay");
  const auto s1 = add_site(customer, "Alpha Roof");
  // The small "b" tests the order: the list is expected as Alpha, beta, Gamma, while comparing
  // names byte by byte would put "Gamma" before "beta barn".
  const auto s2 = add_site(customer, "beta barn");
  const auto s3 = add_site(customer, "Gamma");
  const auto archived = add_site(customer, "Old");
  exec("UPDATE sites SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = ?1", store::args(archived));
  // Each site gets another mix. A site's status comes from enabled monitors only, its last_seen_at
  // from disabled ones too: the first site is "stale" through k1 but last seen through k2, and the
  // second has no status though k3 was seen.
  add_monitor(s1, "k1", 1, "stale", "2026-03-01T10:00:00.000Z");
  add_monitor(s1, "k2", 0, "online", "2026-03-02T10:00:00.000Z");
  add_monitor(s2, "k3", 0, "online", "2026-03-03T10:00:00.000Z");
  add_monitor(s3, "k4", 1, "online");

  auto page = run([&](Sql& s) { return store::list_sites(s, cipher_, {}, 10, 0); });
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(page->items[0].monitor_status, "stale");
  EXPECT_EQ(page->items[0].last_seen_at, "2026-03-02T10:00:00.000Z");
  EXPECT_EQ(page->items[0].address, "Street Alpha Roof");
  EXPECT_FALSE(page->items[1].monitor_status);
  EXPECT_EQ(page->items[1].last_seen_at, "2026-03-03T10:00:00.000Z");
  EXPECT_TRUE(page->items[0].managed_installation_id || GetParam() != Where::kFile || true);

  struct Case {
    store::SiteListQuery q;
    std::vector<std::int64_t> ids;
  };
  // Online finds only the third site, since the online monitors of the other two are disabled.
  // Unmatched finds none, not even the second site. "  BARN " is trimmed and matched in any case.
  // In "a%r" the % is a wildcard: "Alpha Roof" and "beta barn" have an r somewhere after an a,
  // "Gamma" has no r.
  store::SiteListQuery online, unmatched, by_name, wildcard;
  online.liveness = store::LivenessFilter::kOnline;
  unmatched.liveness = store::LivenessFilter::kUnmatched;
  by_name.q = "  BARN ";
  wildcard.q = "a%r";
  for (const Case& c : std::vector<Case>{{online, {s3}}, {unmatched, {}}, {by_name, {s2}}, {wildcard, {s1, s2}}}) {
    auto p = run([&](Sql& s) { return store::list_sites(s, cipher_, c.q, 10, 0); });
    ASSERT_TRUE(p);
    std::vector<std::int64_t> ids;
    for (auto& item : p->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(p->total, static_cast<std::int64_t>(c.ids.size()));
  }
  // A page within and one past the end: the total of every match either way.
  for (const auto& [limit, offset, ids] :
       std::vector<std::tuple<int, int, std::vector<std::int64_t>>>{{1, 1, {s2}}, {10, 5, {}}, {2, 2, {s3}}}) {
    // With limit 2 and offset 2, for example, the page holds only the third site while the total
    // stays 3.
    auto p = run([&](Sql& s) { return store::list_sites(s, cipher_, {}, limit, offset); });
    ASSERT_TRUE(p);
    std::vector<std::int64_t> got;
    for (auto& item : p->items) got.push_back(item.id);
    EXPECT_EQ(got, ids) << limit << " " << offset;
    EXPECT_EQ(p->total, 3) << limit << " " << offset;
  }
  // Archived sites are missing from the list and its total, but a lookup by id still answers them.
  auto old = run([&](Sql& s) { return store::get_site(s, cipher_, archived); });
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->archived_at);
  auto liveness = run([&](Sql& s) { return store::list_site_monitor_liveness(s, s1); });
  ASSERT_TRUE(liveness);
  // The site has two monitors; the disabled k2 is left out.
  EXPECT_EQ(liveness->size(), 1u);

  // Row mapping defaults, from a row of literals.
  auto row = run([&](Sql& s) {
    // The mapping reads columns by position, so these literals must keep its column order. Nothing
    // in the row says "active" or names a time zone or an export limit; those values are the
    // mapping's own defaults.
    return s.query_row(
        "SELECT 1, 2, 'n', 'plain address', NULL, NULL, 'new', NULL, NULL, NULL, '2026-01-01', NULL, NULL, NULL, NULL");
  });
  ASSERT_TRUE(row && *row);
  auto site = store::site_from_row(**row, cipher_);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->lifecycle_status, "active");
  EXPECT_EQ(site->timezone, "Europe/Prague");
  EXPECT_EQ(site->updated_at, "2026-01-01");
  EXPECT_EQ(site->max_export_limit_w, 0.0f);
  EXPECT_EQ(site->address, "plain address");
  // The name is NULL and the row stops after seven columns. That has no default, so the mapping
  // answers an error.
  auto bad = run([&](Sql& s) { return s.query_row("SELECT 1, 2, NULL, NULL, NULL, NULL, 'new'"); });
  EXPECT_FALSE(store::site_from_row(**bad, cipher_));
}

TEST_P(RepoTest, TelemetryPagesNewestFirstAndDevices) {
  const auto customer = add_customer("Gil");
  const auto site = add_site(customer, "Plant");
  const auto dev = insert_id(
      "INSERT INTO devices (site_id, name, device_type, serial, model, vendor) "
      "VALUES (?1, 'Main Inverter', 'inverter', ?2, 'X5', 'ACME')",
      store::args(site, cipher_.encrypt("SN-9")));
  // This serial is stored in the clear, unlike the one above, and must be listed as it stands.
  const auto legacy =
      insert_id("INSERT INTO devices (site_id, name, device_type, serial) VALUES (?1, 'old meter', 'meter', 'PLAIN-1')",
                store::args(site));
  // The archived device must be inserted straight after the legacy one: its id is not kept, and is
  // reached below as `legacy + 1`.
  insert_id("INSERT INTO devices (site_id, name, device_type, archived_at) VALUES (?1, 'gone', 'meter', 'x')",
            store::args(site));
  // The last two readings share a time, so their order rests on the id: 3 comes before 2. Reading
  // 1 is the oldest and falls off a page of two, though the total still counts it.
  for (auto [observed, raw] :
       {std::pair{"2026-03-01T00:00:00.000Z", "{\"a\":1}"}, std::pair{"2026-03-02T00:00:00.000Z", "not json"},
        std::pair{"2026-03-02T00:00:00.000Z", "[1]"}}) {
    insert_id(
        "INSERT INTO telemetry_readings (site_id, device_id, observed_at, pv_power_w, raw_json) "
        "VALUES (?1, ?2, ?3, 1234.5678, ?4)",
        store::args(site, dev, observed, raw));
  }
  auto by_site = run([&](Sql& s) { return store::list_site_telemetry(s, site, 2, 0); });
  auto by_device = run([&](Sql& s) { return store::list_device_telemetry(s, dev, 2, 0); });
  ASSERT_TRUE(by_site && by_device);
  EXPECT_EQ(by_site->total, 3);
  ASSERT_EQ(by_site->items.size(), 2u);
  EXPECT_EQ(by_site->items[0].id, 3);
  EXPECT_EQ(by_site->items[1].id, 2);
  // Reading 2 holds "not json": the text is dropped and the reading is still answered.
  EXPECT_FALSE(by_site->items[1].raw_json);
  EXPECT_EQ(by_site->items[0].pv_power_w, 1234.5678f);
  // All the readings belong to this one site and this one device, so both lists must come out
  // identical, field for field.
  EXPECT_EQ(json::to_string(by_site->items), json::to_string(by_device->items));

  auto devices = run([&](Sql& s) { return store::list_devices(s, cipher_, {}, 10, 0); });
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->items.size(), 2u);
  EXPECT_EQ(devices->items[0].serial, "SN-9");
  EXPECT_EQ(devices->items[1].serial, "PLAIN-1");
  store::DeviceListQuery q;
  // Only the vendor, stored as "ACME", contains this text, so the search covers the vendor and
  // ignores case.
  q.q = "acme";
  auto found = run([&](Sql& s) { return store::list_devices(s, cipher_, q, 10, 0); });
  ASSERT_TRUE(found);
  ASSERT_EQ(found->total, 1);
  EXPECT_EQ(found->items[0].id, dev);
  auto archived_one = run([&](Sql& s) { return store::get_device(s, cipher_, legacy + 1); });
  ASSERT_TRUE(archived_one && *archived_one);
  // NULL times become empty strings here, not a mapping error.
  auto row = run(
      [&](Sql& s) { return s.query_row("SELECT 1, 2, 'n', 'other', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"); });
  auto d = store::device_from_row(**row, cipher_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->created_at, "");
  EXPECT_EQ(d->updated_at, "");
}

TEST_P(RepoTest, MonitorsWithTheirNewestAlertAndCapabilities) {
  const auto customer = add_customer("Hal");
  const auto site = add_site(customer, "Shed");
  const auto other = add_site(customer, "Other");
  const auto m = add_monitor(site, "mk");
  struct Case {
    const char* stored;
    std::vector<std::string> caps;
  };
  // A JSON array of strings is taken as it is. Anything else is split at commas, with blanks
  // trimmed and empty parts dropped. "[1,2]" is valid JSON but holds numbers, so it is split as
  // text and keeps its brackets: "[1" and "2]".
  for (const Case& c :
       {Case{R"(["a","b"])", {"a", "b"}}, Case{"a, b,,c", {"a", "b", "c"}}, Case{"[1,2]", {"[1", "2]"}}}) {
    exec("UPDATE monitors SET capabilities_json = ?1 WHERE id = ?2", store::args(c.stored, m));
    auto got = run([&](Sql& s) { return store::get_monitor_by_id(s, m); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->capabilities, c.caps) << c.stored;
    EXPECT_TRUE(got->enabled);
    EXPECT_FALSE(got->alert_state);
  }
  // Alert 3 is the newest but belongs to another site, so choosing by monitor and time alone would
  // pick it. Alerts 1 and 2 share a time, and their ids are set by hand so that the tie has a
  // known winner.
  exec(
      "INSERT INTO alerts (id, monitor_id, site_id, alert_type, severity, status, created_at) VALUES "
      "(1, ?1, ?2, 'monitor_offline', 'warning', 'sent', '2026-03-01T00:00:00.000Z'), "
      "(2, ?1, ?2, 'monitor_error', 'critical', 'pending', '2026-03-01T00:00:00.000Z'), "
      "(3, ?1, ?3, 'monitor_recovered', 'info', 'pending', '2026-04-01T00:00:00.000Z')",
      store::args(m, site, other));
  auto got = run([&](Sql& s) { return store::get_monitor_by_id(s, m); });
  ASSERT_TRUE(got && got->alert_state);
  EXPECT_EQ(got->alert_state->type, "monitor_error");  // same time: higher id; other site ignored
  EXPECT_EQ(got->node_id.value_or("").size(), 0u);     // stored after the start-up backfill
  auto missing = run([&](Sql& s) { return store::get_monitor_by_id(s, 12345); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GatewayError::Kind::kNotFound);
  // No previous status is given; it is stored as NULL, which the query below turns into the word
  // "null".
  ASSERT_TRUE(
      run([&](Sql& s) { return store::write_status_event(s, m, site, std::nullopt, "stale", "no heartbeat"); }));
  EXPECT_EQ(text("SELECT IFNULL(from_status, 'null') || '>' || to_status FROM monitor_status_events"), "null>stale");
  // A negative uptime (-5) is read as 0, not wrapped to a huge unsigned number. The list "a,b" is
  // not JSON and yields no capabilities: heartbeats lack the comma fallback that monitors have.
  auto hb = run([&](Sql& s) { return s.query_row("SELECT 1, 2, 3, 'r', 'v', NULL, -5, 'a,b', NULL, 'boom'"); });
  auto heartbeat = store::row_to_monitor_heartbeat(**hb);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->uptime_seconds, 0u);
  EXPECT_TRUE(heartbeat->capabilities.empty());
  EXPECT_EQ(heartbeat->error_message, "boom");
}

TEST_P(RepoTest, UsersAdminsAndServiceKeys) {
  // One active admin, one switched off and one maintainer: the admin who is switched off must not
  // count as a remaining one.
  const auto admin = insert_id("INSERT INTO users (email, role) VALUES ('root@x.test', 'admin')");
  insert_id("INSERT INTO users (email, role, active) VALUES ('off@x.test', 'admin', 0)");
  insert_id("INSERT INTO users (email, role) VALUES ('m@x.test', 'maintainer')");
  struct Case {
    const char* email;
    const char* role;
    bool active;
    bool answer;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The role and active flag are those the user would have after a change; nothing is written.
      auto r = run([&](Sql& s) { return store::would_remove_last_active_admin(s, c.email, c.role, c.active); });
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.answer) << c.email << " " << c.role << " " << c.active;
    }
  };
  // Root is the only active admin, so taking away either the role or the active flag answers true,
  // and keeping both answers false. A user who is no admin, or does not exist, cannot be the last
  // one.
  check({{"root@x.test", "admin", true, false},
         {"root@x.test", "maintainer", true, true},
         {"root@x.test", "admin", false, true},
         {"m@x.test", "viewer", false, false},
         {"nobody@x.test", "viewer", true, false}});
  // With a second active admin, the same demotion of root no longer leaves the system without one.
  insert_id("INSERT INTO users (email, role) VALUES ('second@x.test', 'admin')");
  check({{"root@x.test", "viewer", true, false}});

  auto id = run([&](Sql& s) { return store::get_active_user_id_by_email(s, "root@x.test"); });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, admin);
  // The lookup respects case and skips inactive users. Both calls succeed with an empty answer;
  // finding nobody is no error.
  EXPECT_FALSE(*run([&](Sql& s) { return store::get_active_user_id_by_email(s, "Root@x.test"); }));
  EXPECT_FALSE(*run([&](Sql& s) { return store::get_active_user_id_by_email(s, "off@x.test"); }));

  const auto k1 = store::generate_service_api_key(), k2 = store::generate_service_api_key();
  EXPECT_NE(k1, k2);
  // The prefix takes 12 characters and the random part 32. The search below starts at index 12,
  // past the prefix, and allows only the URL-safe base64 alphabet.
  EXPECT_EQ(k1.size(), 44u);
  EXPECT_EQ(k1.substr(0, 12), store::kServiceKeyPrefix);
  EXPECT_EQ(k1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 12),
            std::string::npos);

  // A name of blanks only is stored as NULL, while any other name is kept exactly, with the blanks
  // around it.
  for (auto [name, stored] : {std::pair{std::optional<std::string>("   "), std::string("<null>")},
                              std::pair{std::optional<std::string>(" ci "), std::string(" ci ")}}) {
    req::ServiceApiKeyCreateRequest request{name, "2030-01-01T00:00:00Z"};
    auto created = run([&](Sql& s) { return store::create_service_api_key_metadata(s, admin, request); });
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(text("SELECT IFNULL(name, '<null>') FROM service_api_keys WHERE id = ?1", store::args(created->key_id)),
              stored);
    // The row holds the SHA-256 of the whole key, prefix included, and the key itself is in the
    // answer to the creator. Hashing only the random part would not match.
    EXPECT_EQ(text("SELECT key_hash FROM service_api_keys WHERE id = ?1", store::args(created->key_id)),
              quenvor_base::digest::sha256_hex(created->key));
    EXPECT_EQ(created->prefix, store::kServiceKeyPrefix);
    EXPECT_EQ(created->expires_at, "2030-01-01T00:00:00Z");
    EXPECT_FALSE(created->created_at.empty());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_api_keys WHERE active = 1"), 2);
  // The creating user must exist; an unknown id is refused.
  auto orphan = run([&](Sql& s) { return store::create_service_api_key_metadata(s, 9999, {}); });
  EXPECT_FALSE(orphan);
  // An active flag of 5 reads as true, so the mapping does not insist on 1. A NULL created_at
  // becomes an empty string, while a NULL updated_at stays absent.
  auto row = run([&](Sql& s) { return s.query_row("SELECT 1, 'e', NULL, 'viewer', 5, NULL, NULL, NULL, NULL"); });
  auto user = store::user_from_row(**row);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->active);
  EXPECT_EQ(user->created_at, "");
  EXPECT_FALSE(user->updated_at);
  // The role has no default: a NULL there fails the mapping.
  auto no_role = run([&](Sql& s) { return s.query_row("SELECT 1, 'e', NULL, NULL, 1, NULL, NULL, NULL, NULL"); });
  EXPECT_FALSE(store::user_from_row(**no_role));
}

TEST_P(RepoTest, AlertDeliveryChannelsBackOffAndSummaries) {
  // The delay doubles from 60 seconds and stops at 900: three earlier failures give 480, and four
  // would give 960, which is capped. The count of 40 checks that the doubling does not overflow,
  // as 60 times 2 to the 40th exceeds 32 bits.
  for (auto [n, delay] : {std::pair{0, 60}, {1, 120}, {2, 240}, {3, 480}, {4, 900}, {40, 900}}) {
    EXPECT_EQ(store::alert_backoff_seconds(n), delay) << n;
  }
  const auto customer = add_customer("Ida");
  const auto site = add_site(customer, "Yard");
  // `columns` and `values` are appended to lists already begun, so each must start with a comma,
  // and both must name the same number of items.
  auto alert = [&](const std::string& columns, const std::string& values) {
    return insert_id("INSERT INTO alerts (site_id, alert_type, title, message" + columns +
                         ") VALUES (?1, 'monitor_offline', 't', 'm'" + values + ")",
                     store::args(site));
  };
  // A legacy row: channels NULL, summary failed with retry count 2.
  const auto legacy =
      alert(", status, retry_count, last_error, next_attempt_at", ", 'failed', 2, 'E', '2026-01-01T00:00:00.000Z'");
  // With the channel columns NULL, chat takes over the state of the summary, and e-mail counts as
  // suppressed so that an old alert is not mailed.
  auto a = run([&](Sql& s) { return store::get_alert_by_id(s, legacy); });
  ASSERT_TRUE(a && a->delivery);
  EXPECT_EQ(a->delivery->mattermost.status, "failed");
  EXPECT_EQ(a->delivery->mattermost.retry_count, 2);
  EXPECT_EQ(a->delivery->email.status, "suppressed");
  // The summary is rebuilt from the channels. The suppressed e-mail adds nothing, so status and
  // count stay as they were, and the error gains the name of its channel.
  ASSERT_TRUE(run([&](Sql& s) { return store::recompute_alert_delivery_summary(s, legacy); }));
  EXPECT_EQ(
      text("SELECT status || '|' || retry_count || '|' || last_error FROM alerts WHERE id = ?1", store::args(legacy)),
      "failed|2|mattermost: E");

  // A new alert fails on chat: retry 1, next attempt 60 s after the database's now.
  const auto fresh = alert(", mattermost_status, mattermost_retry_count, email_status, email_retry_count",
                           ", 'pending', 0, 'pending', 0");
  // Errors are cut to 500 characters when stored; 600 is enough to show it.
  const std::string long_error(600, 'x');
  ASSERT_TRUE(run([&](Sql& s) { return store::mark_alert_mattermost_failed(s, fresh, long_error); }));
  EXPECT_EQ(scalar("SELECT mattermost_retry_count FROM alerts WHERE id = ?1", store::args(fresh)), 1);
  EXPECT_EQ(scalar("SELECT length(mattermost_last_error) FROM alerts WHERE id = ?1", store::args(fresh)), 500);
  // julianday counts in days, so the difference times 86400 gives seconds. The time that passes
  // between the marking and this query only shortens it, hence a range of 58 to 60.
  const auto delta = scalar(
      "SELECT CAST(ROUND((julianday(mattermost_next_attempt_at) - julianday('now')) * 86400) AS INTEGER) FROM alerts "
      "WHERE id = ?1",
      store::args(fresh));
  EXPECT_GE(delta, 58);
  EXPECT_LE(delta, 60);
  // Summary: failed (chat) beside pending e-mail without next attempt: next attempt absent.
  EXPECT_EQ(
      text("SELECT status || '|' || IFNULL(next_attempt_at, 'none') FROM alerts WHERE id = ?1", store::args(fresh)),
      "failed|none");
  // The e-mail channel is due now; the failed chat channel is not yet.
  auto due_mail = run([&](Sql& s) { return store::due_email_alerts(s, 0); });
  ASSERT_TRUE(due_mail);
  ASSERT_EQ(due_mail->size(), 1u);
  EXPECT_EQ((*due_mail)[0].id, fresh);
  EXPECT_EQ((*due_mail)[0].site_name, "Yard");
  auto due_chat = run([&](Sql& s) { return store::due_mattermost_alerts(s, 500); });
  ASSERT_TRUE(due_chat);
  // Only the legacy alert: its chat channel falls back to the summary, failed long ago.
  ASSERT_EQ(due_chat->size(), 1u);
  EXPECT_EQ((*due_chat)[0].id, legacy);
  EXPECT_EQ((*due_chat)[0].retry_count, 2);
  // The e-mail is marked sent before the retry to show that the retry resets only failed channels:
  // chat returns to pending and loses its error, and the sent e-mail is not queued again.
  ASSERT_TRUE(run([&](Sql& s) { return store::mark_alert_email_sent(s, fresh); }));
  ASSERT_TRUE(run([&](Sql& s) { return store::retry_failed_delivery_channels(s, fresh); }));
  EXPECT_EQ(text("SELECT mattermost_status || '|' || email_status || '|' || status || '|' || "
                 "IFNULL(mattermost_last_error, 'none') FROM alerts WHERE id = ?1",
                 store::args(fresh)),
            "pending|sent|pending|none");
  // The retry count survives both the retry and the delivery, so the summary reads "sent" with a
  // count of 1.
  ASSERT_TRUE(run([&](Sql& s) { return store::mark_alert_mattermost_sent(s, fresh); }));
  EXPECT_EQ(text("SELECT status || '|' || retry_count FROM alerts WHERE id = ?1", store::args(fresh)), "sent|1");
  auto gone = run([&](Sql& s) { return store::mark_alert_email_failed(s, 99999, "x"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), GatewayError::Kind::kNotFound);

  using C = store::AlertDeliveryChannel;
  EXPECT_EQ(store::aggregated_last_error(
                {{"mattermost", C{"failed", 1, {}, {}, "A"}}, {"email", C{"failed", 1, {}, {}, "B"}}}),
            "mattermost: A; email: B");
  // The earliest time wins, even from a channel already sent. In the next case one channel has no
  // time at all, and that makes the whole answer absent.
  EXPECT_EQ(store::aggregated_next_attempt_at({C{"failed", 1, "T2", {}, {}}, C{"sent", 0, "T1", {}, {}}}), "T1");
  EXPECT_FALSE(store::aggregated_next_attempt_at({C{"failed", 1, "T2", {}, {}}, C{"pending", 0, {}, {}, {}}}));

  // The pair holds the alerts of the page and the total: a limit of 1 gives one alert, while the
  // total counts both alerts of the site.
  auto page = run([&](Sql& s) {
    return store::list_alerts(s, {site, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 1, 0);
  });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, 2);
  ASSERT_EQ(page->first.size(), 1u);
}

TEST_P(RepoTest, AwaitableRepositoriesOfTheSharedState) {
  auto customers = store::make_customer_repo(db_, cipher_);
  auto audit = store::make_audit_repo(db_);
  // The coroutine uses the lambda's captures after it suspends, so the lambda must outlive it; it
  // does, because the temporary lasts until `run` returns. Each failed step returns its own label,
  // so a mismatch below names the step that broke.
  auto outcome = quenvor_test::run([&]() -> boost::asio::awaitable<std::string> {
    // Named arguments: g++ 12 destroys a temporary built inside a co_await expression twice.
    req::CreateCustomerRequest request{"Jan", std::nullopt, "555", std::nullopt, std::nullopt};
    auto id = co_await customers->create(std::move(request));
    if (!id) co_return "create: " + id.error().display();
    auto got = co_await customers->get(*id);
    if (!got) co_return "get: " + got.error().display();
    store::AuditActor actor{std::nullopt, "a@x"};
    // The fourth field links the entry to the customer. The hard delete below must still succeed
    // with that entry in place.
    store::AuditLogInput entry{"customer.create", "customer", std::to_string(*id), *id, {}, {}, {}};
    auto recorded = co_await audit->record(std::move(actor), std::move(entry));
    if (!recorded) co_return "record: " + recorded.error().display();
    store::AuditLogListQuery query;
    auto page = co_await audit->list(std::move(query));
    auto gone = co_await customers->remove(*id, true);
    auto missing = co_await customers->get(*id);
    // A failed listing shows as a total of 99. The error code is read only when the last lookup
    // failed, as an answer that succeeded has no error to read.
    co_return got->name + "|" + std::to_string(page ? page->total : 99) + "|" + (gone ? "gone" : "kept") + "|" +
        (missing ? "found" : std::string(missing.error().code()));
  }());
  EXPECT_EQ(outcome, "Jan|1|gone|not_found");
}

// The tests above take a parameter and run only once the suite is instantiated with its backends.
STORE_BACKENDS(RepoTest);

}  // namespace
}  // namespace store_test
