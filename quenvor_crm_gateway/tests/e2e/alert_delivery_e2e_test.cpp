// Alert delivery through the real gateway binary: e-mail to an aiosmtpd sink (STARTTLS and
// implicit TLS on a test authority made here with openssl, a refused certificate) and the chat
// webhook to a loopback peer answering 2xx, 4xx, 5xx or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "alerts_e2e_support.hpp"

namespace store = quenvor_crm_gateway::store;
using alerts_e2e::Peer;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

const std::string kSessionKey = "alert-e2e-session-key-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// Forms the path of the webhook URL; the tests search the gateway's output for it.
const std::string kWebhookSecret = "hooks/alert-e2e-webhook-secret-5d1e";

// Splits at newlines, with no empty entry after a final newline. Line breaks inside a posted JSON
// text are escaped, so one request stays on one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// A test first seeds the database with the gateway down, then starts the peers, then the gateway
// with the peers' ports in its environment, and last watches the database file until the delivery
// shows. The temporary directory holds the database, the certificates and what the peers record.
class AlertDeliveryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mail_dir());
    std::filesystem::create_directories(hook_dir());
  }
  std::filesystem::path mail_dir() const { return dir_.path() / "mail"; }
  std::filesystem::path hook_dir() const { return dir_.path() / "hook"; }

  // A test authority and a server certificate for localhost and 127.0.0.1 signed by it.
  void make_test_ca() {
    // Three openssl steps joined by &&, so a failure in one makes the exit status non-zero: a
    // self-signed authority, a server key with its signing request, and the signed certificate.
    // The subjectAltName is given in the request, and -copy_extensions copy carries it into the
    // certificate; without that the certificate would lack the names a client compares with the
    // host.
    const std::string d = dir_.path().string();
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=QuenVOR alert test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -copy_extensions copy "
        "-out server.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A null peer leaves that channel's variables out altogether; with both null the gateway starts
  // with no delivery channel set, which is how seed() uses it. tls_mode and trust_ca matter only
  // together with an SMTP peer.
  Env env(const Peer* smtp, const std::string& tls_mode, bool trust_ca, const Peer* hook) {
    Env e{{"PATH", "/usr/bin:/bin"},
          {"QUENVOR_CRM_DEV_MODE", "1"},
          {"QUENVOR_CRM_TASK_PERIOD_SECS", "1"},
          {"CRM_SESSION_KEY", kSessionKey},
          {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
          {"CRM_DATABASE_URL", (dir_.path() / "crm.db").string()}};
    if (smtp) {
      // The name has to match the certificate's localhost entry, or the trusted cases would fail
      // on the host name.
      e["CRM_SMTP_HOST"] = "localhost";
      e["CRM_SMTP_PORT"] = std::to_string(smtp->port());
      e["CRM_SMTP_TLS_MODE"] = tls_mode;
      e["CRM_SMTP_FROM_ADDRESS"] = "QuenVOR CRM <alerts@quenvor.test>";
      e["CRM_ALERT_OPERATOR_EMAIL"] = "Ops Desk <ops@quenvor.test>";
      // Without this file the gateway is not told of the test authority, so the server certificate
      // has no known issuer.
      if (trust_ca) e["CRM_SMTP_CA_FILE"] = (dir_.path() / "ca.pem").string();
    }
    if (hook) e["MATTERMOST_WEBHOOK"] = "http://127.0.0.1:" + std::to_string(hook->port()) + "/" + kWebhookSecret;
    return e;
  }

  // Opens the same file the gateway is given as CRM_DATABASE_URL, so a test can read rows while
  // the gateway runs. A failed open is recorded as a test failure and gives null.
  std::unique_ptr<store::Sql> open_db() {
    auto sql = store::open_local((dir_.path() / "crm.db").string());
    EXPECT_TRUE(sql);
    return sql ? std::move(*sql) : nullptr;
  }
  std::string one(store::Sql& sql, const std::string& query) {
    auto rows = sql.query(query);
    EXPECT_TRUE(rows) << query;
    if (!rows || rows->empty()) return "<none>";
    const auto& r = rows->front();
    if (r.is_null(0)) return "NULL";
    return r.try_text(0).value_or(std::to_string(r.try_integer(0).value_or(-1)));
  }
  void exec(store::Sql& sql, const std::string& statement) { ASSERT_TRUE(sql.execute(statement)) << statement; }

  // Creates the schema with a first start, then adds a customer, its site, tenant users and
  // alerts while the gateway is down (so they wait for the next start).
  void seed(const std::vector<std::string>& alert_values) {
    {
      // Starts with neither channel configured; the inner scope ends this process before the rows
      // below are written.
      GatewayProcess g(dir_.path(), env(nullptr, "", false, nullptr), "create");
      ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    }
    auto sql = open_db();
    // Differs from the operator address in env() by its case and a trailing blank; the recipient
    // list in the first test depends on that.
    exec(*sql, "INSERT INTO customers (id, name, email) VALUES (900, 'Acme', 'OPS@quenvor.test ')");
    exec(*sql, "INSERT INTO sites (id, customer_id, name) VALUES (900, 900, 'Roof One')");
    exec(*sql,
         "INSERT INTO users (email, tenant_customer_id, active) VALUES ('owner@acme.test', 900, 1), "
         "('gone@acme.test', 900, 0), ('not an address', 900, 1), ('second@acme.test', 900, 1)");
    // The entry is pasted in as the VALUES text, so one string may hold several rows in brackets.
    // Its values must follow the column order below: site, type, title, message, then status and
    // retry count for chat and for e-mail.
    for (const auto& v : alert_values) {
      exec(*sql,
           "INSERT INTO alerts (site_id, alert_type, title, message, mattermost_status, mattermost_retry_count, "
           "email_status, email_retry_count) VALUES " +
               v);
    }
  }

  // Reads msg-1.json, msg-2.json and so on up to the first number missing. The file text is
  // returned unparsed, so a CR LF of the mail shows as the four characters \r\n, which is what the
  // raw string literals in the tests match.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (int i = 1;; ++i) {
      auto p = mail_dir() / ("msg-" + std::to_string(i) + ".json");
      if (!std::filesystem::exists(p)) break;
      out.push_back(gateway_e2e::read_file(p));
    }
    return out;
  }

  // Waits (15 s at most) until `query` answers `want`.
  bool wait_for(store::Sql& sql, const std::string& query, const std::string& want, int seconds = 15) {
    // The steady clock keeps the limit right if the system time is changed. The query has to be
    // valid from the first try, since one() records a failed query as a test failure; seed() has
    // created the tables by then.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (one(sql, query) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  quenvor_test::TempDir dir_;
  // Picked once per test, so the seeding start and the later starts share one port.
  std::uint16_t port_ = gateway_e2e::free_port();
};

}  // namespace

TEST_F(AlertDeliveryE2e, QueuedAlertsGoOutOnBothChannelsOverStartTlsWithSafeHeaders) {
  make_test_ca();
  // The first title carries a line break followed by a Bcc header and its message an @channel
  // mention; the second alert has the same title and message. The checks below follow these
  // through to the mail and the chat post.
  seed(
      {"(900, 'monitor_offline', 'Offline\r\nBcc: thief@evil.test', 'No heartbeat @channel for 5 min', "
       "'pending', 0, 'pending', 0)",
       "(900, 'monitor_error', 'Same text', 'Same text', 'pending', 0, 'pending', 0)"});
  Peer smtp({"alert_smtp_sink.py", mail_dir().string(), "starttls", (dir_.path() / "server.pem").string(),
             (dir_.path() / "server.key").string()});
  Peer hook({"alert_webhook_peer.py", hook_dir().string()});
  ASSERT_GT(smtp.port(), 0);
  ASSERT_GT(hook.port(), 0);
  // Both peers must be up first, because their ports go into the environment.
  GatewayProcess g(dir_.path(), env(&smtp, "starttls", true, &hook), "deliver");
  ASSERT_TRUE(g.wait_listening(port_)) << g.err();
  auto sql = open_db();
  // The summary status turns to sent for both alerts before the peers' files are read, so the
  // reads below do not race the delivery.
  ASSERT_TRUE(wait_for(*sql, "SELECT COUNT(*) FROM alerts WHERE site_id = 900 AND status = 'sent'", "2"))
      << g.out() << g.err();
  EXPECT_EQ(one(*sql,
                "SELECT COUNT(*) FROM alerts WHERE site_id = 900 AND email_status = 'sent' AND "
                "mattermost_status = 'sent' AND email_sent_at IS NOT NULL AND mattermost_sent_at IS NOT NULL"),
            "2");

  const auto mail = messages();
  ASSERT_EQ(mail.size(), 2u);
  // One connection carried the whole pass.
  EXPECT_EQ(gateway_e2e::read_file(mail_dir() / "connections"), "1");
  const std::string& first = mail[0];
  EXPECT_NE(first.find("\"tls\": true"), std::string::npos);
  // The operator first; the customer address equals the operator's (case, blanks) so the
  // active, valid tenant users stand in, in id order.
  EXPECT_NE(first.find(R"("rcpt_tos": ["ops@quenvor.test", "owner@acme.test", "second@acme.test"])"), std::string::npos)
      << first;
  // The closing quote limits the search to a JSON string ending in this address, as a recipient
  // would; the Subject, where the text may stand, goes on with a line break.
  EXPECT_EQ(first.find("thief@evil.test\""), std::string::npos);
  // Further recipients continue the header on lines that begin with a blank, the folding that mail
  // headers use.
  EXPECT_NE(first.find(R"(To: \"Ops Desk\" <ops@quenvor.test>,\r\n owner@acme.test,\r\n second@acme.test\r\n)"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(R"(Reply-To: \"Ops Desk\" <ops@quenvor.test>\r\n)"), std::string::npos);
  EXPECT_NE(first.find(R"(From: \"QuenVOR CRM\" <alerts@quenvor.test>\r\n)"), std::string::npos);
  // CR and LF of the title never end the Subject line: no Bcc header appears.
  EXPECT_NE(first.find(R"(Subject: QuenVOR alert: Roof One - Offline  Bcc: thief@evil.test\r\n)"), std::string::npos)
      << first;
  // Cuts at the first empty line, the end of the headers. The body does hold a line starting with
  // Bcc, as the next check shows, and would otherwise be found.
  EXPECT_EQ(first.substr(0, first.find(R"(\r\n\r\n)")).find(R"(\r\nBcc:)"), std::string::npos);
  EXPECT_NE(first.find(R"(Site: Roof One\r\nAlert type: monitor_offline\r\n\r\nOffline\r\nBcc)"), std::string::npos);
  EXPECT_NE(mail[1].find(R"(Alert type: monitor_error\r\n\r\nSame text\r\n)"), std::string::npos) << mail[1];
  // A message equal to the title is written once, not repeated as a second paragraph.
  EXPECT_EQ(mail[1].find(R"(Same text\r\n\r\nSame text)"), std::string::npos);
  EXPECT_NE(g.out().find("Skipping invalid CRM customer alert email recipient"), std::string::npos);
  // Comes from the seeded user whose address is 'not an address'.
  EXPECT_NE(g.out().find("Skipping invalid CRM tenant user alert email recipient"), std::string::npos);

  const auto posts = lines_of(gateway_e2e::read_file(hook_dir() / "requests"));
  ASSERT_EQ(posts.size(), 2u);
  // A zero-width space stands between @ and channel, so the chat server sees no mention. Title and
  // message are joined by a newline, and the title's own CR LF stays inside the JSON string as an
  // escape.
  EXPECT_EQ(posts[0], "/" + kWebhookSecret + " application/json " +
                          R"({"text":"QUENVOR ALERT: Offline\r\nBcc: thief@evil.test\nNo heartbeat @)" + "\u200b" +
                          R"(channel for 5 min"})");
  EXPECT_EQ(posts[1], "/" + kWebhookSecret + R"( application/json {"text":"QUENVOR ALERT: Same text"})");
  // The webhook path must not show up in the output even when the delivery succeeds.
  EXPECT_EQ(g.out().find(kWebhookSecret), std::string::npos);
  EXPECT_EQ(g.err().find(kWebhookSecret), std::string::npos);
}

TEST_F(AlertDeliveryE2e, ImplicitTlsDeliversAndARefusedCertificateFailsTheDelivery) {
  make_test_ca();
  struct Case {
    std::string mode;
    bool trust_ca;
    bool delivered;
  };
  for (const Case& c : {Case{"implicit", true, true}, Case{"starttls", false, false}, Case{"implicit", false, false}}) {
    SCOPED_TRACE(c.mode + (c.trust_ca ? " trusted" : " untrusted"));
    // The -wal and -shm files belong to the SQLite database and go with it; left behind, they
    // would lie beside the new database of the next case.
    std::filesystem::remove_all(dir_.path() / "crm.db");
    std::filesystem::remove(dir_.path() / "crm.db-wal");
    std::filesystem::remove(dir_.path() / "crm.db-shm");
    // Emptied so that messages() counts the mail of this case alone.
    std::filesystem::remove_all(mail_dir());
    std::filesystem::create_directories(mail_dir());
    // Chat is suppressed, so the summary status follows the e-mail channel.
    seed({"(900, 'monitor_offline', 'Down', 'Gone', 'suppressed', 0, 'pending', 0)"});
    Peer smtp({"alert_smtp_sink.py", mail_dir().string(), c.mode == "implicit" ? "implicit" : "starttls",
               (dir_.path() / "server.pem").string(), (dir_.path() / "server.key").string()});
    GatewayProcess g(dir_.path(), env(&smtp, c.mode, c.trust_ca, nullptr), "tls-" + c.mode);
    ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    auto sql = open_db();
    const std::string want = c.delivered ? "sent" : "failed";
    ASSERT_TRUE(wait_for(*sql, "SELECT email_status FROM alerts WHERE site_id = 900", want)) << g.out();
    if (c.delivered) {
      ASSERT_EQ(messages().size(), 1u);
      EXPECT_NE(messages()[0].find("\"tls\": true"), std::string::npos);
    } else {
      // The certificate is refused during the handshake, before a message is handed over.
      EXPECT_TRUE(messages().empty());
      // Stays at 1 although passes go on, because the next attempt is due only after a minute.
      EXPECT_EQ(one(*sql, "SELECT email_retry_count FROM alerts WHERE site_id = 900"), "1");
      EXPECT_EQ(one(*sql, "SELECT status FROM alerts WHERE site_id = 900"), "failed");
      // Ties the failure to the certificate check rather than to a refused connection.
      EXPECT_NE(one(*sql, "SELECT email_last_error FROM alerts WHERE site_id = 900").find("certificate"),
                std::string::npos);
      // Next attempt one minute after the failure.
      EXPECT_EQ(one(*sql,
                    "SELECT CAST(ROUND((julianday(email_next_attempt_at) - julianday(updated_at)) * 86400) "
                    "AS INTEGER) FROM alerts WHERE site_id = 900"),
                "60");
      EXPECT_TRUE(g.wait_out("CRM email alert delivery failed")) << g.out();
    }
  }
}

TEST_F(AlertDeliveryE2e, AFailingWebhookBacksOffAndNeverShowsItsUrl) {
  struct Case {
    std::string mode;
    std::string error_prefix;
  };
  // An empty prefix means the wording is not fixed: the hang case has no HTTP status to report, so
  // the test asks just for some error text.
  for (const Case& c :
       {Case{"500", "HTTP 500 Internal Server Error"}, Case{"404", "HTTP 404 Not Found"}, Case{"hang", ""}}) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(dir_.path() / "crm.db");
    std::filesystem::remove(dir_.path() / "crm.db-wal");
    std::filesystem::remove(dir_.path() / "crm.db-shm");
    // The chat columns are left NULL and e-mail is suppressed, so the chat channel has to take its
    // state from the general columns set below.
    seed({"(900, 'monitor_offline', 'Down', 'Gone', NULL, NULL, 'suppressed', 0)"});
    {
      auto sql = open_db();
      // An alert from before the channel columns: the general columns stand in.
      exec(*sql, "UPDATE alerts SET retry_count = 2 WHERE site_id = 900");
    }
    // The answer mode is written after the peer starts but before the gateway does, so the first
    // post already meets it.
    Peer hook({"alert_webhook_peer.py", hook_dir().string()});
    { std::ofstream(hook_dir() / "mode") << c.mode; }
    GatewayProcess g(dir_.path(), env(nullptr, "", false, &hook), "hook-" + c.mode);
    ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    auto sql = open_db();
    // Allows 30 s instead of 15, since in the hang case the failure shows only once the gateway
    // gives up waiting.
    ASSERT_TRUE(wait_for(*sql, "SELECT mattermost_status FROM alerts WHERE site_id = 900", "failed", 30)) << g.out();
    EXPECT_TRUE(g.wait_out("CRM Mattermost alert delivery failed")) << g.out();
    // The earlier count of 2 plus this failure gives 3, written to both the channel and the
    // general column.
    EXPECT_EQ(one(*sql,
                  "SELECT mattermost_retry_count || ' ' || status || ' ' || retry_count FROM alerts "
                  "WHERE site_id = 900"),
              "3 failed 3");
    // Retry count 2 before: 60 s doubled twice.
    EXPECT_EQ(one(*sql,
                  "SELECT CAST(ROUND((julianday(mattermost_next_attempt_at) - julianday(updated_at)) * 86400) "
                  "AS INTEGER) FROM alerts WHERE site_id = 900"),
              "240");
    const std::string error = one(*sql, "SELECT mattermost_last_error FROM alerts WHERE site_id = 900");
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(error, c.error_prefix);
      EXPECT_NE(g.out().find("CRM Mattermost alert delivery returned non-success status"), std::string::npos);
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_NE(g.out().find("CRM Mattermost alert delivery request failed"), std::string::npos);
    }
    // Searches for the stem of the secret without the hooks/ part or the ending, so a shortened
    // URL would be found as well.
    EXPECT_EQ(error.find("alert-e2e-webhook-secret"), std::string::npos);
    EXPECT_EQ(g.out().find("alert-e2e-webhook-secret"), std::string::npos);
    EXPECT_EQ(g.err().find("alert-e2e-webhook-secret"), std::string::npos);
    // Lets the next case begin without the requests recorded in this one.
    std::filesystem::remove(hook_dir() / "requests");
  }
}
