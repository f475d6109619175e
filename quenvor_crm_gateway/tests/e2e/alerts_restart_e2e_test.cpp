// Deliveries survive a crash: the real gateway is killed with SIGKILL in the middle of its
// e-mail and webhook passes against slow peers, then started again. An alert marked sent was
// sent; an alert whose send was under way may go out twice, but none is lost.
#include "alerts_e2e_support.hpp"

namespace {

namespace store = alerts_e2e::store;
namespace json = alerts_e2e::json;

using alerts_e2e::Peer;

class AlertRestartE2e : public alerts_e2e::GatewayTest {
 protected:
  std::filesystem::path mail_dir() const { return dir_ / "mail"; }
  std::filesystem::path hook_dir() const { return dir_ / "hook"; }

  // The texts the peers received: one webhook body per line, one e-mail per file.
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    std::stringstream s(gateway_e2e::read_file(hook_dir() / "requests"));
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> mails() {
    std::vector<std::string> out;
    for (int i = 1; std::filesystem::exists(mail_dir() / ("msg-" + std::to_string(i) + ".json")); ++i) {
      out.push_back(gateway_e2e::read_file(mail_dir() / ("msg-" + std::to_string(i) + ".json")));
    }
    return out;
  }
  static int mentions(const std::vector<std::string>& texts, const std::string& title) {
    int n = 0;
    for (const auto& t : texts)
      n += t.find(title + "\\n") != std::string::npos || t.find(title + "\\r") != std::string::npos;
    return n;
  }
};

TEST_F(AlertRestartE2e, AKilledPassLosesNoAlertAndMarksNoneSentThatWasNot) {
  std::filesystem::create_directories(mail_dir());
  std::filesystem::create_directories(hook_dir());
  Peer smtp({"alert_smtp_sink.py", mail_dir().string(), "plain"});
  Peer hook({"alert_webhook_peer.py", hook_dir().string()});
  ASSERT_GT(smtp.port(), 0);
  ASSERT_GT(hook.port(), 0);
  std::ofstream(mail_dir() / "delay") << "0.7";
  std::ofstream(hook_dir() / "delay") << "0.7";
  const alerts_e2e::Env env{{"QUENVOR_CRM_TASK_PERIOD_SECS", "1"},
                            {"CRM_SMTP_HOST", "127.0.0.1"},
                            {"CRM_SMTP_PORT", std::to_string(smtp.port())},
                            {"CRM_SMTP_TLS_MODE", "none"},
                            {"CRM_ALERT_OPERATOR_EMAIL", "ops@quenvor.test"},
                            {"MATTERMOST_WEBHOOK", "http://127.0.0.1:" + std::to_string(hook.port()) + "/hooks/r"}};
  // The rows exist before the first pass (one period after start): a stopped start makes the schema.
  start({}, "schema");
  exec("INSERT INTO customers (id, name) VALUES (1, 'one')");
  exec("INSERT INTO sites (id, customer_id, name) VALUES (10, 1, 'Roof')");
  std::vector<std::string> titles;
  for (char c = 'A'; c <= 'H'; ++c) {
    titles.push_back(std::string("Alert-") + c);
    exec(
        "INSERT INTO alerts (site_id, alert_type, title, message, mattermost_status, mattermost_retry_count, "
        "email_status, email_retry_count) VALUES (10, 'monitor_offline', ?1, 'm', 'pending', 0, 'pending', 0)",
        store::args(titles.back()));
  }
  start(env, "first");

  // Kill once both peers have taken at least two messages: a third is then under way.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((posts().size() < 2 || mails().size() < 2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gateway_->kill_now();
  ASSERT_GE(posts().size(), 2u) << gateway_->out();
  ASSERT_GE(mails().size(), 2u) << gateway_->out();
  // Sent means sent; at the kill every received message is sent or still pending.
  int hook_sent = 0, mail_sent = 0;
  for (const auto& t : titles) {
    const std::string chat = text("SELECT mattermost_status FROM alerts WHERE title = ?1", store::args(t));
    const std::string mail = text("SELECT email_status FROM alerts WHERE title = ?1", store::args(t));
    if (chat == "sent") {
      ++hook_sent;
      EXPECT_EQ(mentions(posts(), t), 1) << t;
    }
    if (mail == "sent") {
      ++mail_sent;
      EXPECT_EQ(mentions(mails(), t), 1) << t;
    }
    EXPECT_TRUE(chat == "sent" || chat == "pending") << t << " " << chat;
    EXPECT_TRUE(mail == "sent" || mail == "pending") << t << " " << mail;
  }
  EXPECT_LT(hook_sent, static_cast<int>(titles.size()));
  EXPECT_LT(mail_sent, static_cast<int>(titles.size()));
  const std::size_t posts_at_kill = posts().size(), mails_at_kill = mails().size();
  // At most the message under way was received and not marked.
  EXPECT_LE(posts_at_kill, static_cast<std::size_t>(hook_sent) + 1);
  EXPECT_LE(mails_at_kill, static_cast<std::size_t>(mail_sent) + 1);

  std::filesystem::remove(mail_dir() / "delay");
  std::filesystem::remove(hook_dir() / "delay");
  start(env, "second");
  ASSERT_TRUE(
      wait_for("SELECT COUNT(*) FROM alerts WHERE status = 'sent' AND mattermost_status = 'sent' AND "
               "email_status = 'sent'",
               std::to_string(titles.size()), 40))
      << gateway_->out();
  // Every alert reached both peers; only one under way at the kill may have gone out twice.
  int hook_twice = 0, mail_twice = 0;
  for (const auto& t : titles) {
    const int h = mentions(posts(), t), m = mentions(mails(), t);
    EXPECT_GE(h, 1) << t;
    EXPECT_GE(m, 1) << t;
    EXPECT_LE(h, 2) << t;
    EXPECT_LE(m, 2) << t;
    hook_twice += h == 2;
    mail_twice += m == 2;
  }
  // How often the crash fell between a send and its mark (usually once per channel).
  RecordProperty("chat_sent_twice", hook_twice);
  RecordProperty("mail_sent_twice", mail_twice);
  EXPECT_EQ(static_cast<std::size_t>(hook_twice), posts_at_kill - static_cast<std::size_t>(hook_sent));
  EXPECT_EQ(static_cast<std::size_t>(mail_twice), mails_at_kill - static_cast<std::size_t>(mail_sent));
  EXPECT_EQ(posts().size(), titles.size() + static_cast<std::size_t>(hook_twice));
  EXPECT_EQ(mails().size(), titles.size() + static_cast<std::size_t>(mail_twice));
}

}  // namespace
