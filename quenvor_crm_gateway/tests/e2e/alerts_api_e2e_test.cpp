// The alert routes through the real gateway binary: the list with its filters, paging and
// tenant scope, one alert, and the retry with its audit entry; a failing webhook retried
// through the route and delivered by the next pass.
#include <regex>

#include "alerts_e2e_support.hpp"

namespace {

namespace store = alerts_e2e::store;
namespace json = alerts_e2e::json;

using alerts_e2e::Peer;
using alerts_e2e::Reply;

// Starts one gateway per test with two customers, a site for each, and three API keys. The admin
// and viewer users are created without a customer; the tenant user is bound to customer 1, which
// owns site 10 but not site 20.
class AlertApiE2e : public alerts_e2e::GatewayTest {
 protected:
  void SetUp() override {
    // Has to come first: the inserts and the keys go into the database of the running gateway.
    start();
    exec("INSERT INTO customers (id, name) VALUES (1, 'one'), (2, 'two')");
    exec("INSERT INTO sites (id, customer_id, name) VALUES (10, 1, 'Roof'), (20, 2, 'Barn')");
    admin_id_ = add_user("admin@alerts.test", "admin");
    admin_ = add_key(admin_id_);
    viewer_ = add_key(add_user("viewer@alerts.test", "viewer"));
    // A maintainer, not a viewer, so a retry refused to this key is due to the customer scope and
    // not to a read-only role.
    tenant_ = add_key(add_user("tenant@alerts.test", "maintainer", 1));
  }

  // Inserts an alert; `columns` and `values` add to site, type, title, message and created_at.
  std::int64_t alert(std::int64_t site, const std::string& created_at, const std::string& columns = "",
                     const std::string& values = "", const std::string& type = "monitor_offline") {
    // The extra columns and values are appended as they stand, so both must begin with a comma and
    // match in number. ?3 serves for created_at and updated_at alike.
    return integer("INSERT INTO alerts (site_id, alert_type, title, message, created_at, updated_at" + columns +
                       ") VALUES (?1, ?2, 't', 'm', ?3, ?3" + values + ") RETURNING id",
                   store::args(site, type, created_at));
  }
  std::vector<std::int64_t> ids(const Reply& r) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < r.items(); ++i) out.push_back(Reply::member_int(r.item(i), "id"));
    return out;
  }

  // Kept because the audit entry names the acting user by id.
  std::int64_t admin_id_ = 0;
  std::string admin_, viewer_, tenant_;
};

TEST_F(AlertApiE2e, ListsNewestFirstWithFiltersPagingAndTheTenantScope) {
  // 55 alerts on the first customer's site, one a minute; two more sharing one time; three on
  // the second customer's site.
  std::vector<std::int64_t> all;
  char at[40];
  for (int i = 0; i < 55; ++i) {
    // Minutes run from 00 to 54 in insertion order, so all.back() is the newest of this group.
    std::snprintf(at, sizeof at, "2026-03-01T10:%02d:00.000Z", i);
    all.push_back(alert(10, at));
  }
  // The two share a time to the millisecond, which leaves the id to decide their order.
  const auto tie_a = alert(10, "2026-03-02T00:00:00.000Z", ", status", ", 'failed'", "monitor_error");
  const auto tie_b = alert(10, "2026-03-02T00:00:00.000Z", ", status", ", 'failed'", "monitor_error");
  const auto other = alert(20, "2026-03-03T00:00:00.000Z", ", status, monitor_id", ", 'failed', NULL");
  // These two are older than the rest, so they fall off the first page but still count towards the
  // total.
  alert(20, "2026-02-01T00:00:00.000Z");
  alert(20, "2026-02-02T00:00:00.000Z");

  Reply page = call(admin_, "GET", "/alerts");
  ASSERT_EQ(page.status, 200) << page.text;
  // The default page holds 50 of the 60 alerts: 55 and 2 on site 10, 3 on site 20. The total
  // counts the matches, not the page.
  EXPECT_EQ(page.items(), 50u);
  EXPECT_EQ(Reply::member_int(page.body, "limit"), 50);
  EXPECT_EQ(Reply::member_int(page.body, "offset"), 0);
  EXPECT_EQ(Reply::member_int(page.body, "total"), 60);
  // Newest first; equal times by descending id.
  EXPECT_EQ(ids(page)[0], other);
  EXPECT_EQ(ids(page)[1], tie_b);
  EXPECT_EQ(ids(page)[2], tie_a);
  // The fourth entry is the last of the minute series, after the one newer alert on site 20 and
  // the tied pair.
  EXPECT_EQ(ids(page)[3], all.back());
  // The record's keys in their order, with both channels.
  EXPECT_TRUE(page.text.starts_with(R"({"items":[{"id":)" + std::to_string(other) +
                                    R"(,"monitor_id":null,"site_id":20,)"
                                    R"("type":"monitor_offline","severity":)"))
      << page.text.substr(0, 200);
  // This alert was stored with a summary status but no channel columns, so chat takes over failed
  // while e-mail, with nothing recorded, reads suppressed.
  const json::Value& delivery = *page.item(0).find("delivery");
  EXPECT_EQ(Reply::member_text(*delivery.find("mattermost"), "status"), "failed");  // the summary stands in
  EXPECT_EQ(Reply::member_text(*delivery.find("email"), "status"), "suppressed");

  struct Case {
    std::string query;
    int status;
    std::string message;  // error message, or the first id of the page as text
    std::int64_t items = -1;
  };
  // An empty limit counts as not given and yields 50, but an empty status is a filter that matches
  // nothing. %2B20 decodes to +20 and is accepted. When limit and offset are both bad, limit is
  // the one reported. The three failed alerts are the tied pair and the one on site 20.
  const Case cases[] = {
      {"?limit=200", 200, "", 60},
      {"?limit=201", 400, "limit: must be <= 200"},
      {"?limit=0", 400, "limit: must be >= 1"},
      {"?limit=", 200, "", 50},
      {"?limit=%2B20", 200, "", 20},
      {"?limit=5&offset=-1", 400, "offset: must be >= 0"},
      {"?limit=abc&offset=-1", 400, "limit: must be a whole number"},
      {"?offset=1000", 200, "", 0},
      {"?status=failed", 200, "", 3},
      {"?status=", 200, "", 0},
      {"?status=Failed", 200, "", 0},
      {"?type=monitor_error", 200, "", 2},
      {"?site_id=20", 200, "", 3},
      {"?site_id=20&status=failed", 200, "", 1},
      {"?monitor_id=5", 200, "", 0},
      {"?unknown=1&limit=1", 200, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = call(admin_, "GET", "/alerts" + c.query);
    EXPECT_EQ(r.status, c.status) << r.text.substr(0, 300);
    if (c.status != 200) {
      EXPECT_EQ(r.error_code(), "invalid_query_parameter");
      EXPECT_EQ(r.error_message(), c.message);
      // A refusal has no page to count, so items keeps its default of -1 for those cases.
      continue;
    }
    EXPECT_EQ(static_cast<std::int64_t>(r.items()), c.items);
  }
  // An offset past the end empties the page but leaves the total at 60.
  Reply past = call(admin_, "GET", "/alerts?offset=1000");
  EXPECT_EQ(Reply::member_int(past.body, "total"), 60);
  // site_id is decoded as a number, so this fails while the query is read and carries the
  // decoder's text; a bad limit gets its own message in the cases above.
  Reply bad_type = call(admin_, "GET", "/alerts?site_id=abc");
  EXPECT_EQ(bad_type.status, 400);
  EXPECT_EQ(bad_type.error_code(), "invalid_query_parameter");
  EXPECT_TRUE(bad_type.error_message().starts_with("Failed to deserialize query string")) << bad_type.error_message();

  // The tenant sees its customer's alerts only, counted alike; another customer's alert is
  // not found, and its retry changes nothing.
  Reply mine = call(tenant_, "GET", "/alerts?limit=200");
  // The 55 alerts of the series and the tied pair, without the three on site 20.
  EXPECT_EQ(Reply::member_int(mine.body, "total"), 57);
  EXPECT_EQ(mine.items(), 57u);
  // A filter works within the tenant's scope and cannot widen it: site 20 exists but belongs to
  // the other customer.
  EXPECT_EQ(Reply::member_int(call(tenant_, "GET", "/alerts?site_id=20").body, "total"), 0);
  EXPECT_EQ(call(tenant_, "GET", "/alerts/" + std::to_string(other)).error_code(), "not_found");
  EXPECT_EQ(call(tenant_, "GET", "/alerts/" + std::to_string(tie_a)).status, 200);
  // The answer is the same 404 as for an id that does not exist, so it does not tell the tenant
  // that the alert is there.
  Reply foreign_retry = call(tenant_, "POST", "/alerts/" + std::to_string(other) + "/retry");
  EXPECT_EQ(foreign_retry.status, 404);
  EXPECT_EQ(foreign_retry.error_message(), "not found");
  EXPECT_EQ(text("SELECT status FROM alerts WHERE id = ?1", store::args(other)), "failed");

  Reply one = call(viewer_, "GET", "/alerts/" + std::to_string(tie_a));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Reply::member_int(one.body, "id"), tie_a);
  EXPECT_EQ(Reply::member_text(one.body, "type"), "monitor_error");
  EXPECT_EQ(call(admin_, "GET", "/alerts/999999").error_code(), "not_found");
  EXPECT_EQ(call("", "GET", "/alerts").status, 401);
}

TEST_F(AlertApiE2e, RetryPutsFailedChannelsBackToPendingAndRecordsItsEntry) {
  // Before the channel columns: the summary is the chat channel; e-mail untouched.
  const auto legacy = alert(10, "2026-03-01T00:00:00.000Z", ", status, retry_count, next_attempt_at, last_error",
                            ", 'failed', 2, '2030-01-01T00:00:00.000Z', 'E'");
  // Both channels failed, e-mail further along.
  const auto both =
      alert(10, "2026-03-01T00:00:01.000Z",
            ", status, mattermost_status, mattermost_retry_count, mattermost_next_attempt_at, "
            "email_status, email_retry_count, email_next_attempt_at, email_last_error, email_sent_at",
            ", 'failed', 'failed', 1, '2030-01-01T00:00:00.000Z', 'failed', 3, '2030-01-01T00:00:00.000Z', "
            "'smtp down', '2026-01-01T00:00:00.000Z'");
  // No channel is in the failed state here, so a retry has nothing to reset.
  const auto done = alert(10, "2026-03-01T00:00:02.000Z", ", status, mattermost_status, email_status",
                          ", 'sent', 'sent', 'suppressed'");

  // The two refused calls leave the alert failed, which the admin's retry below relies on.
  EXPECT_EQ(call(viewer_, "POST", "/alerts/" + std::to_string(legacy) + "/retry").error_message(),
            "Viewer role is read-only");
  EXPECT_EQ(call("", "POST", "/alerts/" + std::to_string(legacy) + "/retry").status, 401);

  Reply r = call(admin_, "POST", "/alerts/" + std::to_string(legacy) + "/retry");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Reply::member_text(r.body, "status"), "pending");
  EXPECT_EQ(Reply::member_text(r.body, "next_attempt_at"), "<null>");
  EXPECT_EQ(Reply::member_text(r.body, "last_error"), "<null>");
  // A retry clears the due time and the error but keeps the count of attempts made.
  EXPECT_EQ(Reply::member_int(r.body, "retry_count"), 2);
  // The chat column was NULL and now holds pending, taken over from the summary; the e-mail column
  // stays NULL, so that channel is not queued by the retry.
  EXPECT_EQ(text("SELECT mattermost_status || '|' || IFNULL(mattermost_next_attempt_at, '-') || '|' || "
                 "IFNULL(email_status, 'NULL') FROM alerts WHERE id = ?1",
                 store::args(legacy)),
            "pending|-|NULL");

  Reply b = call(admin_, "POST", "/alerts/" + std::to_string(both) + "/retry");
  ASSERT_EQ(b.status, 200) << b.text;
  // The summary shows 3, the higher of the chat count 1 and the e-mail count 3.
  EXPECT_EQ(Reply::member_int(b.body, "retry_count"), 3);
  const json::Value& email = *b.body.find("delivery")->find("email");
  EXPECT_EQ(Reply::member_text(email, "status"), "pending");
  EXPECT_EQ(Reply::member_int(email, "retry_count"), 3);
  EXPECT_EQ(Reply::member_text(email, "sent_at"), "2026-01-01T00:00:00.000Z");  // kept
  EXPECT_EQ(Reply::member_text(email, "last_error"), "<null>");
  // The columns are joined without separators: chat status and count, e-mail status and count,
  // then the summary status.
  EXPECT_EQ(text("SELECT mattermost_status || mattermost_retry_count || email_status || email_retry_count || status "
                 "FROM alerts WHERE id = ?1",
                 store::args(both)),
            "pending1pending3pending");

  // Nothing failed, a repeat, an unknown alert: 404 and no entry.
  for (auto id : {done, both, std::int64_t{999999}}) {
    // The alert in both was reset to pending by the first retry, so a second one finds no failed
    // channel and is answered like an unknown id.
    Reply nothing = call(admin_, "POST", "/alerts/" + std::to_string(id) + "/retry");
    EXPECT_EQ(nothing.status, 404) << id;
    EXPECT_EQ(nothing.error_code(), "not_found");
  }
  // One entry each for the two successful retries; the viewer's call, the call without a key and
  // the three 404 answers add none.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'alert.retry'"), 2);
  // The entry is compared as one text, so the key order inside after_json counts too: id,
  // retry_count, site_id, status. The customer and the state before the change are left NULL,
  // while the site is recorded.
  EXPECT_EQ(
      text("SELECT actor_user_id || '|' || actor_email || '|' || resource_type || '|' || IFNULL(customer_id, 'NULL') "
           "|| '|' || site_id || '|' || after_json || '|' || IFNULL(before_json, 'NULL') FROM audit_logs "
           "WHERE action = 'alert.retry' AND resource_id = ?1",
           store::args(std::to_string(both))),
      std::to_string(admin_id_) + "|admin@alerts.test|alert|NULL|10|{\"id\":" + std::to_string(both) +
          R"(,"retry_count":3,"site_id":10,"status":"pending"}|NULL)");
  const std::string rid =
      text("SELECT request_id FROM audit_logs WHERE resource_id = ?1", store::args(std::to_string(both)));
  EXPECT_TRUE(std::regex_match(rid, std::regex("req_[0-9a-f]{32}"))) << rid;
}

TEST_F(AlertApiE2e, AFailedAuditEntryAnswers503AndKeepsTheReset) {
  const auto id = alert(10, "2026-03-01T00:00:00.000Z", ", status, mattermost_status, mattermost_retry_count",
                        ", 'failed', 'failed', 4");
  // With the table renamed, writing the entry fails while the alert itself can still be updated.
  // The name is restored right after the call, because the checks below read the table.
  exec("ALTER TABLE audit_logs RENAME TO audit_logs_away");
  Reply r = call(admin_, "POST", "/alerts/" + std::to_string(id) + "/retry");
  exec("ALTER TABLE audit_logs_away RENAME TO audit_logs");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error_code(), "audit_unavailable");
  EXPECT_EQ(r.error_message(), "audit log unavailable");
  // The reset is not rolled back when the entry cannot be written: both the channel and the
  // summary read pending.
  EXPECT_EQ(text("SELECT mattermost_status || status FROM alerts WHERE id = ?1", store::args(id)), "pendingpending");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_logs"), 0);
  // The audit table is back, so this 404 comes from the alert having no failed channel left.
  EXPECT_EQ(call(admin_, "POST", "/alerts/" + std::to_string(id) + "/retry").status, 404);
}

// A webhook that fails moves the alert to failed with its back-off; the retry route puts it
// back to pending and the next pass delivers it.
class AlertWebhookRetryE2e : public alerts_e2e::GatewayTest {};

TEST_F(AlertWebhookRetryE2e, AFailedWebhookRetriedThroughTheRouteIsDeliveredByTheNextPass) {
  quenvor_test::TempDir hook_dir;
  Peer hook({"alert_webhook_peer.py", hook_dir.path().string()});
  ASSERT_GT(hook.port(), 0);
  // Written before the gateway starts, so the first delivery already gets a 500.
  std::ofstream(hook_dir / "mode") << "500";
  // The webhook URL needs the peer's port, so the peer has to be running before the gateway is
  // started.
  start({{"QUENVOR_CRM_TASK_PERIOD_SECS", "1"},
         {"MATTERMOST_WEBHOOK", "http://127.0.0.1:" + std::to_string(hook.port()) + "/hooks/x"}});
  exec("INSERT INTO customers (id, name) VALUES (1, 'one')");
  exec("INSERT INTO sites (id, customer_id, name) VALUES (10, 1, 'Roof')");
  const std::string admin = add_key(add_user("admin@alerts.test", "admin"));
  // Added last, after its site exists, because a pass may pick the alert up as soon as it is
  // stored. E-mail is suppressed, which leaves chat to decide the summary status.
  exec(
      "INSERT INTO alerts (id, site_id, alert_type, title, message, mattermost_status, mattermost_retry_count, "
      "email_status, email_retry_count) VALUES (7, 10, 'monitor_offline', 'Down', 'Gone', 'pending', 0, "
      "'suppressed', 0)");
  ASSERT_TRUE(wait_for("SELECT mattermost_status FROM alerts WHERE id = 7", "failed")) << gateway_->out();
  Reply failed = call(admin, "GET", "/alerts/7");
  EXPECT_EQ(Reply::member_text(failed.body, "status"), "failed");
  EXPECT_EQ(Reply::member_int(failed.body, "retry_count"), 1);
  // The summary puts the channel's name in front of the error text.
  EXPECT_EQ(Reply::member_text(failed.body, "last_error"), "mattermost: HTTP 500 Internal Server Error");
  // julianday() counts in days, so the difference times 86400 gives seconds, and ROUND takes out
  // the floating-point remainder. A first failure waits 60 s.
  EXPECT_EQ(
      text("SELECT CAST(ROUND((julianday(mattermost_next_attempt_at) - julianday(updated_at)) * 86400) AS INTEGER) "
           "FROM alerts WHERE id = 7"),
      "60");
  // Switched before the retry, so that the next post is answered with success.
  std::ofstream(hook_dir / "mode") << "200";
  Reply retried = call(admin, "POST", "/alerts/7/retry");
  ASSERT_EQ(retried.status, 200) << retried.text;
  // The retry cleared the due time, so delivery need not wait out the 60 s back-off. The success
  // leaves the count at 1, hence sent1.
  ASSERT_TRUE(wait_for("SELECT status || mattermost_retry_count FROM alerts WHERE id = 7", "sent1")) << gateway_->out();
  EXPECT_EQ(Reply::member_text(call(admin, "GET", "/alerts/7").body, "status"), "sent");
}

}  // namespace
