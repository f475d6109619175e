// The audit writer on a real (in-memory) fleet database: the stored row, its JSON texts, request
// ids, the failure answer, and an archive that commits or fails together with its entry.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/store/schema.hpp"

namespace audit = quenvor_crm_gateway::audit;
namespace store = quenvor_crm_gateway::store;
namespace json = quenvor_base::json;
using quenvor_crm_gateway::auth::AuthenticatedUser;

namespace {

class AuditWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_local(":memory:");
    ASSERT_TRUE(opened);
    sql_ = std::move(*opened);
    ASSERT_TRUE(store::apply_baseline_schema(*sql_));
    ASSERT_TRUE(sql_->execute_batch("PRAGMA foreign_keys=ON;"));
    exec("INSERT INTO users (id, email, role) VALUES (5, 'ops@a.test', 'admin')");
    exec("INSERT INTO customers (id, name) VALUES (1, 'c')");
    exec("INSERT INTO sites (id, customer_id, name) VALUES (3, 1, 's')");
  }
  void exec(const std::string& s, const store::Args& a = {}) { ASSERT_TRUE(sql_->execute(s, a)) << s; }
  // One column of the row as text ("<null>" for SQL NULL).
  std::string column(std::int64_t id, const std::string& expr) {
    auto row = sql_->query_row("SELECT " + expr + " FROM audit_logs WHERE id = ?1", store::args(id));
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->try_text(0).value_or("<null>") : "<none>";
  }
  std::int64_t count() {
    auto row = sql_->query_row("SELECT COUNT(*) FROM audit_logs");
    return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
  }
  std::unique_ptr<store::Sql> sql_;
  AuthenticatedUser admin_{5, "ops@a.test", "admin", std::nullopt};
};

TEST_F(AuditWriter, StoresTheRowWithSortedCompactJsonAndNullsForAbsentValues) {
  // Members added b before a, nested likewise: stored with a first at every level.
  json::Object nested;
  nested["z"] = 1;
  nested["y"] = json::Value(nullptr);
  json::Object after;
  after["b"] = json::Value(std::move(nested));
  after["a"] = "x";
  ASSERT_TRUE(audit::record_audit_log(
      *sql_, admin_, {"site.update", "site", "3", 1, 3, json::Value(nullptr), json::Value(std::move(after))}));
  EXPECT_EQ(
      column(1, "actor_user_id || '|' || actor_email || '|' || action || '|' || resource_type || '|' || resource_id"),
      "5|ops@a.test|site.update|site|3");
  EXPECT_EQ(column(1, "customer_id || '|' || site_id"), "1|3");
  EXPECT_EQ(column(1, "after_json"), R"({"a":"x","b":{"y":null,"z":1}})");
  EXPECT_EQ(column(1, "before_json"), "null");  // a present JSON null is the text null
  EXPECT_EQ(column(1, "IFNULL(ip_addr, '<null>') || IFNULL(user_agent, '<null>')"), "<null><null>");
  EXPECT_TRUE(std::regex_match(column(1, "created_at"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // Nothing before or after, no customer or site: NULLs, never 0 or "null".
  ASSERT_TRUE(audit::record_audit_log(*sql_, admin_, {"user.update", "user", "x@a.test", {}, {}, {}, {}}));
  EXPECT_EQ(column(2, "IFNULL(before_json, '<null>') || IFNULL(after_json, '<null>')"), "<null><null>");
  EXPECT_EQ(column(2, "IFNULL(customer_id, '<null>') || IFNULL(site_id, '<null>')"), "<null><null>");

  // An agent's enrollment: no actor id, the mechanism's name as actor.
  ASSERT_TRUE(audit::record_unattended_audit_log(*sql_, "monitor-enrollment", {"m", "monitor", "1", {}, 3, {}, {}}));
  EXPECT_EQ(column(3, "IFNULL(actor_user_id, '<null>') || '|' || actor_email"), "<null>|monitor-enrollment");

  // Every entry has its own request id of the audit form.
  const std::regex form("req_[0-9a-f]{32}");
  std::set<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = column(i, "request_id");
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::regex_match(audit::audit_request_id(), form));
}

TEST_F(AuditWriter, AFailedInsertAnswersAuditUnavailableAndLeavesNoRow) {
  // Unknown actor (foreign key) and a missing table: both the one error, nothing stored.
  auto ghost = audit::record_audit_log(*sql_, AuthenticatedUser{424242, "ghost@a.test", "admin", {}},
                                       {"site.update", "site", "3", {}, {}, {}, {}});
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().kind(), store::GatewayError::Kind::kAuditUnavailable);
  EXPECT_EQ(ghost.error().status(), 503);
  EXPECT_EQ(ghost.error().client_message(), "audit log unavailable");
  EXPECT_EQ(count(), 0);
  exec("DROP TABLE audit_logs");
  auto missing = audit::record_audit_log(*sql_, admin_, {"site.update", "site", "3", {}, {}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "audit_unavailable");
}

TEST_F(AuditWriter, ArchiveMutationAndItsEntryCommitTogether) {
  exec("INSERT INTO devices (id, site_id, name, device_type) VALUES (9, 3, 'meter', 'meter')");
  const audit::AuditLogInput in{"device.archive", "device", "9", 1, 3, std::nullopt, std::nullopt};
  // One closure as the database thread runs it: a failed closure rolls back.
  auto archive = [&](const AuthenticatedUser& actor) {
    EXPECT_TRUE(sql_->execute("SAVEPOINT closure"));
    auto changed = sql_->execute("UPDATE devices SET archived_at = 'now' WHERE id = 9 AND archived_at IS NULL");
    auto out = audit::finalize_archive_mutation(*sql_, actor, in, std::move(changed), "archived");
    EXPECT_TRUE(sql_->execute(out ? "RELEASE closure" : "ROLLBACK TO closure"));
    if (!out) { EXPECT_TRUE(sql_->execute("RELEASE closure")); }
    return out;
  };
  auto failed = archive(AuthenticatedUser{424242, "ghost@a.test", "admin", {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "audit_unavailable");
  auto live = sql_->query_row("SELECT archived_at IS NULL FROM devices WHERE id = 9");
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->try_integer(0), 1);
  auto ok = archive(admin_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"status":"archived"})");
  EXPECT_EQ(count(), 1);
  auto again = archive(admin_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 404);
  EXPECT_EQ(count(), 1);
}

}  // namespace
