// The deployment-expiry sweep and the service-user step against the real fleet schema.
#include <gtest/gtest.h>

#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/deployments/expiry_async.hpp"
#include "quenvor_crm_gateway/server/startup.hpp"
#include "quenvor_crm_gateway/server/tasks.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_test_support.hpp"

namespace app = quenvor_crm_gateway::app;
namespace deployments = quenvor_crm_gateway::deployments;
namespace store = quenvor_crm_gateway::store;

namespace {

// Gives each test a new database file in its own temporary directory with the fleet schema
// applied, so row ids start afresh.
class FleetDb : public ::testing::Test {
 protected:
  // The connection is moved into the Database before init_db, so the schema is set up through the
  // same object the tests use. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    auto sql = store::open_local((dir_ / "crm.db").string());
    ASSERT_TRUE(sql) << sql.error().to_string();
    db_ = store::Database::start(std::move(*sql));
    store::AesGcmFieldCipher cipher("k");
    auto ready = store::init_db(*db_, cipher, std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
  }

  // Runs statements in one closure; fails the test on an error.
  void exec(const std::string& sql_text, store::Args args = {}) {
    // Capturing by reference works because call_sync waits for the result: sql_text and args
    // outlive the closure.
    auto job = [&](store::Sql& sql) { return sql.execute(sql_text, args); };
    auto r = db_->call_sync(std::move(job));
    // A failed ASSERT leaves exec alone. The calling test is marked as failed but continues with
    // its next statement.
    ASSERT_TRUE(r) << sql_text << ": " << r.error().to_string();
  }
  store::Rows rows(const std::string& sql_text) {
    auto job = [&](store::Sql& sql) { return sql.query(sql_text); };
    auto r = db_->call_sync(std::move(job));
    EXPECT_TRUE(r) << sql_text;
    // An error yields no rows. A caller that expects an empty result depends on the EXPECT above
    // to tell a failed query from a table without matches.
    return r ? *r : store::Rows{};
  }

  // Declared before db_, so it is destroyed after the fixture has released its reference to the
  // database that uses the directory.
  quenvor_test::TempDir dir_;
  std::shared_ptr<store::Database> db_;
};

class ExpirySweep : public FleetDb {
 protected:
  // Parents are inserted before the rows that refer to them. The literal ids rely on the fresh
  // database: customer 1, sites 1 and 2, monitor n on site n, and user 1. Adding rows ahead of
  // these would shift the ids that the tests count on.
  void SetUp() override {
    FleetDb::SetUp();
    exec("INSERT INTO customers (name) VALUES ('c')");
    exec("INSERT INTO sites (customer_id, name) VALUES (1, 's1'), (1, 's2')");
    exec("INSERT INTO monitors (site_id, api_key_hash) VALUES (1, 'h1'), (2, 'h2')");
    exec("INSERT INTO users (email, role) VALUES ('op@example.test', 'admin')");
    for (int site = 1; site <= 2; ++site) {
      exec(
          "INSERT INTO installation_profile_revisions (id, site_id, revision_ordinal, schema_version, git_sha, "
          "profile_sha256, profile_toml, created_by_user_id) VALUES (?1, ?2, 1, 1, ?3, ?4, 'x', 1)",
          store::args("rev-" + std::to_string(site), site, std::string(40, 'a'), std::string(64, 'b')));
    }
  }
  // An intent of `site` (its monitor and revision) and its events, oldest first.
  void intent(const std::string& id, int site, int sequence, std::int64_t expires_at,
              std::vector<std::string> events = {"issued"}) {
    // ?2 is bound to both site_id and monitor_id, which holds only because SetUp gives site n the
    // monitor n. The revision id follows the same pattern, "rev-" and the site number.
    exec(
        "INSERT INTO profile_deployment_intents (id, site_id, monitor_id, sequence, profile_revision_id, direction, "
        "expected_active_revision_id, expected_active_profile_sha256, key_id, signature_base64url, "
        "canonical_payload, payload_json, issued_at_unix, expires_at_unix, created_by_user_id) "
        "VALUES (?1, ?2, ?2, ?3, ?4, 'upgrade', 'rev-0', ?5, 'key-1', 'sig', X'00', '{}', 0, ?6, 1)",
        store::args(id, site, sequence, "rev-" + std::to_string(site), std::string(64, 'c'), expires_at));
    // The counter keeps event ids distinct even when an intent gets the same type twice. "issued"
    // is recorded as coming from the crm and other types as coming from the node.
    for (const auto& type : events) {
      exec(
          "INSERT INTO profile_deployment_events (event_id, intent_id, source, event_type) VALUES (?1, ?2, ?3, ?4)",
          store::args(id + "-" + type + "-" + std::to_string(counter_++), id, type == "issued" ? "crm" : "node", type));
    }
  }
  // Ordering by id returns the events as they were inserted, which lets a test see the order in
  // which the sweep handled the intents.
  store::Rows expired_events() {
    return rows(
        "SELECT intent_id, event_id, source, failure_code, detail_json FROM profile_deployment_events "
        "WHERE event_type = 'expired' ORDER BY id");
  }
  // Runs the coroutine to its end and passes the time in, so expiry depends on the numbers in the
  // test and not on the clock.
  store::GwResult<void> pass(std::int64_t now) {
    return quenvor_test::run(deployments::expire_issued_deployment_intents(*db_, now));
  }
  int counter_ = 0;
};

}  // namespace

TEST_F(ExpirySweep, ExpiresPastIssuedIntentsInSequenceOrderWithTheirAuditRows) {
  // intent-a is inserted first but has the higher sequence. Insertion order and sequence order
  // thus disagree, and the expected b before a can come only from the sequence.
  intent("intent-a", 1, 2, 999);
  intent("intent-b", 2, 1, 999);
  intent("intent-now", 1, 3, 1000);                              // expires_at == now: not yet
  intent("intent-received", 2, 2, 500, {"issued", "received"});  // in flight: left alone
  ASSERT_TRUE(pass(1000));

  auto events = expired_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].text(0), "intent-b");  // sequence 1 before sequence 2
  EXPECT_EQ(*events[1].text(0), "intent-a");
  for (const auto& e : events) {
    EXPECT_EQ(*e.text(2), "crm");
    EXPECT_EQ(*e.text(3), "intent_validity_expired");
    EXPECT_EQ(*e.text(4), R"({"reason":"intent_validity_expired"})");
    EXPECT_TRUE(quenvor_base::uuid::is_canonical_lowercase(*e.text(1)));
  }
  auto audit = rows(
      "SELECT actor_user_id, actor_email, action, resource_type, resource_id, site_id, request_id, "
      "after_json FROM audit_logs ORDER BY id");
  ASSERT_EQ(audit.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(audit[i].is_null(0));
    EXPECT_EQ(*audit[i].text(1), "system");
    EXPECT_EQ(*audit[i].text(2), "profile_deployment_intent.expire");
    EXPECT_EQ(*audit[i].text(3), "profile_deployment_intent");
    EXPECT_EQ(*audit[i].text(4), *events[i].text(0));
    // The first event belongs to intent-b of site 2 and the second to intent-a of site 1.
    EXPECT_EQ(*audit[i].integer(5), i == 0 ? 2 : 1);
    EXPECT_EQ(*audit[i].text(6), *events[i].text(1));  // the audit request id is the event id
    EXPECT_EQ(*audit[i].text(7), R"({"reason":"intent_validity_expired"})");
  }

  // One second later the boundary intent goes; the expired ones are never selected again.
  ASSERT_TRUE(pass(1001));
  events = expired_events();
  // The two earlier events plus one for intent-now, as 1000 lies before 1001. intent-received
  // expired at 500 and is still missing, because its "received" event keeps it out.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(*events[2].text(0), "intent-now");
}

TEST_F(ExpirySweep, AFailingWriteLeavesNoIntentExpired) {
  intent("intent-a", 1, 1, 10);
  intent("intent-b", 2, 2, 10);
  // intent-a has sequence 1, so its rows are written before the audit row of intent-b is refused.
  // In SQLite, RAISE(ABORT) undoes just the failing statement. Finding both tables empty
  // afterwards therefore shows that the whole pass is one transaction.
  exec(
      "CREATE TRIGGER fail_second_audit BEFORE INSERT ON audit_logs WHEN NEW.resource_id = 'intent-b' "
      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  auto r = pass(100);
  ASSERT_FALSE(r);
  // The caller sees a general text; the trigger's own message does not appear in it.
  EXPECT_EQ(r.error().client_message(), "database unavailable");
  EXPECT_TRUE(expired_events().empty());
  EXPECT_TRUE(rows("SELECT id FROM audit_logs").empty());

  // Other work of the database thread is unaffected, and the next pass succeeds.
  exec("DROP TRIGGER fail_second_audit");
  ASSERT_TRUE(pass(100));
  EXPECT_EQ(expired_events().size(), 2u);
}

TEST_F(FleetDb, ServiceUserIsCreatedOnceAndRepairedWhenChanged) {
  auto upsert = [&] {
    auto job = [](store::Sql& sql) {
      return app::upsert_service_user(sql, app::kServiceUserEmail, app::kServiceUserName, "maintainer");
    };
    return db_->call_sync(std::move(job));
  };
  auto first = upsert();
  ASSERT_TRUE(first);
  // Joins the columns of interest into one string, so a single comparison covers them all.
  // updated_at is included to expose a write that leaves the other values equal. Taking row 0
  // assumes that the table holds just the service user.
  auto stamp = [&] {
    return *rows("SELECT updated_at || '|' || role || '|' || active || '|' || display_name FROM users")[0].text(0);
  };
  const std::string original = stamp();
  EXPECT_NE(original.find("|maintainer|1|QuenVOR Bot"), std::string::npos);

  auto again = upsert();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stamp(), original);  // nothing written

  // A changed display name alone is no reason for a repair, so an operator's renaming survives the
  // next start.
  exec("UPDATE users SET display_name = 'Renamed Bot'");
  ASSERT_TRUE(upsert());
  EXPECT_NE(stamp().find("|maintainer|1|Renamed Bot"), std::string::npos);  // name alone is kept

  // A wrong role or a cleared active flag does trigger the repair, which writes the name as well:
  // "Renamed Bot" from the step above is back to the default afterwards. The row keeps its id, so
  // references to the user stay valid.
  exec("UPDATE users SET role = 'viewer', active = 0");
  auto repaired = upsert();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, *first);
  EXPECT_NE(stamp().find("|maintainer|1|QuenVOR Bot"), std::string::npos);
  EXPECT_EQ(rows("SELECT id FROM users").size(), 1u);
}
