// The real gateway binary on loopback with a temporary database: configuration refusals, start
// logs, schema, restart, request layers, the expiry task and bind failures.
#include <gtest/gtest.h>

#include <regex>

#include "../../../quenvor_base/tests/http/peer.hpp"
#include "../app/raw_http.hpp"
#include "gateway_process.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace gateway_e2e_test {

namespace store = quenvor_crm_gateway::store;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

// Distinctive secrets that must never appear in any output.
const std::string kSessionKey = "e2e-session-key-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
const std::string kClientSecret = "e2e-client-secret-51c4";
// dev_env() sets this token without a LIBSQL_URL, so the gateway still works on the local crm.db,
// and the token must stay out of the output even on runs that have no use for it.
const std::string kLibsqlToken = "e2e-libsql-token-77aa";

// The fixture only prepares a directory, a port and settings. Each test starts its own
// GatewayProcess, because refused starts, restarts and changed settings are what is being tested.
// Successive processes in a test find the same crm.db, which is how a restart or a seeded database
// carries over from one to the next.
class GatewayE2e : public ::testing::Test {
 protected:
  // Returns a fresh map on each call, so a test can overwrite or add entries without touching
  // another's. The bind address uses port_, which is what lets the tests call
  // wait_listening(port_).
  Env dev_env() {
    return {{"PATH", "/usr/bin:/bin"},
            {"QUENVOR_CRM_DEV_MODE", "1"},
            {"CRM_SESSION_KEY", kSessionKey},
            {"GOOGLE_CLIENT_SECRET", kClientSecret},
            {"LIBSQL_TOKEN", kLibsqlToken},
            {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}};
  }
  // Opens the gateway's database file directly (the gateway may be running: WAL).
  std::unique_ptr<store::Sql> open_db() {
    // A failed open records a test failure and gives null. ASSERT cannot be used here, since it
    // needs a function that returns void.
    auto sql = store::open_local((dir_ / "crm.db").string());
    EXPECT_TRUE(sql);
    return sql ? std::move(*sql) : nullptr;
  }
  // Gives the first column of each row as text. A failed query records a failure and gives an
  // empty list, which no expected value in these tests equals.
  std::vector<std::string> column(store::Sql& sql, const std::string& query) {
    std::vector<std::string> out;
    auto rows = sql.query(query);
    EXPECT_TRUE(rows) << query;
    if (rows) {
      // A cell that does not read as text is read as an integer and written in decimal, so a
      // COUNT(*) of 26 compares as "26"; a cell that is neither gives "-1".
      for (const auto& r : *rows) out.push_back(r.try_text(0).value_or(std::to_string(r.try_integer(0).value_or(-1))));
    }
    return out;
  }
  // The whole schema and the rows start-up writes, as one comparable text.
  std::string snapshot() {
    // Each query is ordered, so two snapshots of an unchanged database are equal character for
    // character, and one string comparison covers schema, migrations and users.
    auto sql = open_db();
    std::string s;
    // SQLite keeps a NULL sql for the indexes it creates by itself, and joining NULL with || gives
    // NULL; IFNULL keeps the type and name of such entries in the text.
    for (auto& v :
         column(*sql, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name"))
      s += v + "\n";
    // applied_at is included so that a migration recorded anew at a restart shows up even if its
    // version is the same.
    for (auto& v : column(*sql, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version"))
      s += v + "\n";
    // updated_at is included for the same reason: a start that rewrites the service user's row
    // with equal values would still change the snapshot.
    for (auto& v : column(*sql, "SELECT id || ' ' || email || ' ' || role || ' ' || updated_at FROM users ORDER BY id"))
      s += v + "\n";
    return s;
  }
  // Looks only at what has been printed up to the call, so call it after the process has exited or
  // been stopped. The failure message leaves the secret itself out of the test log.
  void expect_no_secrets(const GatewayProcess& g) {
    for (const auto& text : {g.out(), g.err()}) {
      for (const auto& secret : {kSessionKey, kClientSecret, kLibsqlToken}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret in output";
      }
    }
  }

  quenvor_test::TempDir dir_;
  // One port serves every gateway of a test, so the scope of one GatewayProcess must end before
  // the next is started on it.
  std::uint16_t port_ = gateway_e2e::free_port();
};

// std::getline gives no extra empty entry after a final newline, so the size is the number of
// lines and index 0 is the first one logged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST_F(GatewayE2e, ConfigurationRefusalsExitWithStatusOneAndTheirTextsInOrder) {
  const std::string head = "CRM gateway refusing to start: required production configuration is missing or invalid.\n";
  const std::string tail =
      "Set these via systemd credentials/env, or set QUENVOR_CRM_DEV_MODE=1 for local development.\n";
  // The cases also pin how values are read. QUENVOR_CRM_DEV_MODE "2" does not switch development
  // mode on, as the production checks still run, while "yes" does: those cases have no session key
  // and report only the deployment settings. " SSL " is reported as "ssl", so the mode is trimmed
  // and lower-cased before it is checked. 65536 is one above the highest TCP port.
  struct Case {
    Env env;
    std::vector<std::string> problems;
  } cases[] = {
      {{},
       {"session/encryption key (CRM_SESSION_KEY_FILE, CRM_SESSION_KEY, or QUENVOR_CRM_ENCRYPTION_KEY)",
        "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET (or GOOGLE_CLIENT_SECRET_FILE)", "CRM_PUBLIC_BASE_URL",
        "CRM_DASHBOARD_URL"}},
      {{{"QUENVOR_CRM_DEV_MODE", "2"},
        {"CRM_SESSION_KEY", "devonly_placeholder_secret_000000"},
        {"GOOGLE_CLIENT_ID", "i"},
        {"GOOGLE_CLIENT_SECRET", kClientSecret},
        {"CRM_PUBLIC_BASE_URL", "https://a.test"},
        {"CRM_DASHBOARD_URL", "https://b.test"},
        {"CRM_RETENTION_TELEMETRY_DAYS", "0"},
        {"CRM_ALERT_OPERATOR_EMAIL", "ops@a.test"}},
       {"session/encryption key is the insecure development default; provide a real secret", "CRM_SMTP_HOST",
        "CRM_RETENTION_TELEMETRY_DAYS must be positive (got 0)"}},
      // A bad TLS mode or port is reported alone, the mode first.
      {{{"CRM_SMTP_TLS_MODE", " SSL "}, {"CRM_SMTP_PORT", "x"}},
       {"CRM_SMTP_TLS_MODE must be one of required|starttls|wrapper|implicit|none (got ssl)"}},
      {{{"CRM_SMTP_PORT", "65536"}}, {"CRM_SMTP_PORT must be a valid TCP port (got 65536)"}},
      {{{"QUENVOR_CRM_DEV_MODE", "yes"}, {"CRM_DEPLOYMENT_SIGNING_KEY_ID", "key-1"}},
       {"CRM_DEPLOYMENT_SIGNING_KEY_ID, CRM_DEPLOYMENT_SIGNING_SEED(_FILE), and CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be "
        "configured together"}},
      // A trust-domain id the signed intents would refuse, in either mode.
      {{{"QUENVOR_CRM_DEV_MODE", "yes"},
        {"CRM_DEPLOYMENT_SIGNING_KEY_ID", "key-1"},
        {"CRM_DEPLOYMENT_SIGNING_SEED", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
        {"CRM_DEPLOYMENT_TRUST_DOMAIN_ID", "01900000-0000-7000-8000-00000000D0D0"}},
       {"CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be a canonical UUIDv7, lower-case and hyphenated "
        "(got 01900000-0000-7000-8000-00000000D0D0)"}},
      {{{"CRM_DEPLOYMENT_TRUST_DOMAIN_ID", "trust-domain-1"}},
       {"CRM_DEPLOYMENT_SIGNING_KEY_ID, CRM_DEPLOYMENT_SIGNING_SEED(_FILE), and CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be "
        "configured together",
        "CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be a canonical UUIDv7, lower-case and hyphenated (got trust-domain-1)",
        "session/encryption key (CRM_SESSION_KEY_FILE, CRM_SESSION_KEY, or QUENVOR_CRM_ENCRYPTION_KEY)",
        "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET (or GOOGLE_CLIENT_SECRET_FILE)", "CRM_PUBLIC_BASE_URL",
        "CRM_DASHBOARD_URL"}},
  };
  int n = 0;
  // The entries every case shares are added here, which is why the table is not const. The address
  // and database path are valid, so they add no problem of their own to the expected list.
  for (auto& c : cases) {
    c.env["PATH"] = "/usr/bin:/bin";
    c.env["CRM_BIND_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    c.env["CRM_DATABASE_URL"] = (dir_ / "refused.db").string();
    // Each run has a name of its own, refusal0 to refusal6 for the seven cases.
    GatewayProcess g(dir_.path(), c.env, "refusal" + std::to_string(n++));
    ASSERT_TRUE(g.started());
    // wait_exit() gives an optional, so a process with no exit status fails this comparison too.
    // Waiting first also means that the error text read below is complete.
    EXPECT_EQ(g.wait_exit(), 1);
    std::string expected = head;
    for (const auto& p : c.problems) expected += "  - " + p + "\n";
    expected += tail;
    // The whole text is compared, so a missing, extra or reordered problem fails. For the port
    // case it is the head, then "  - CRM_SMTP_PORT must be a valid TCP port (got 65536)", then the
    // tail.
    EXPECT_EQ(g.err(), expected);
    EXPECT_EQ(g.out().find("CRM gateway listening"), std::string::npos);
    expect_no_secrets(g);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.db"));  // nothing opened before the checks
}

TEST_F(GatewayE2e, StartsLogsInOrderCreatesTheSchemaAndARestartChangesNothing) {
  // Declared outside the block because the first gateway must be gone before the second starts,
  // while its snapshot is still needed at the end.
  std::string first_snapshot;
  {
    GatewayProcess g(dir_.path(), dev_env());
    ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    // The output is split once, so all the indexes found below refer to the same list of lines.
    auto lines = lines_of(g.out());
    ASSERT_GE(lines.size(), 4u) << g.out();
    EXPECT_NE(lines[0].find("WARN"), std::string::npos);
    EXPECT_NE(lines[0].find("QUENVOR_CRM_DEV_MODE is enabled: development secrets and seed data are permitted"),
              std::string::npos);
    // Gives the index of the first line containing the part, or -1 when there is none.
    auto index_of = [&](const std::string& part) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
      }
      return -1;
    };
    const int loaded = index_of("CRM gateway configuration loaded");
    const int user = index_of("QuenVOR Bot service user is ready");
    const int listening = index_of("CRM gateway listening");
    // Above zero rules out both -1 for a missing line and index 0, which is the development mode
    // warning. It is an ASSERT because lines[loaded] is read below.
    ASSERT_GT(loaded, 0);
    EXPECT_GT(user, loaded);
    EXPECT_GT(listening, user);
    // dev_env() sets no public base URL, Mattermost or mail settings, so this also pins what
    // development mode reports without them.
    EXPECT_NE(
        lines[loaded].find("google_oauth=true mattermost=false email=false public_base_url=http://127.0.0.1:10443"),
        std::string::npos)
        << lines[loaded];
    EXPECT_NE(lines[user].find("user_id=1"), std::string::npos) << lines[user];
    EXPECT_NE(lines[listening].find("addr=127.0.0.1:" + std::to_string(port_)), std::string::npos);
    // Events go to standard output; a successful start must leave standard error empty.
    EXPECT_EQ(g.err(), "");

    auto sql = open_db();
    // Names starting with sqlite_ belong to SQLite itself and are left out, so the count covers
    // the gateway's own tables. A migration that adds a table or trigger must change these
    // numbers, and the table count in the remote server test as well.
    EXPECT_EQ(column(*sql, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
              std::vector<std::string>{"26"});
    EXPECT_EQ(column(*sql, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"),
              std::vector<std::string>{"23"});
    EXPECT_EQ(column(*sql, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"2"});
    EXPECT_EQ(column(*sql, "SELECT version FROM schema_migrations ORDER BY version")[0], "001_baseline");
    EXPECT_EQ(column(*sql, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Stopped before the search for secrets, so that the shutdown output is searched too, and
    // before the snapshot, so that nothing writes to the database while it is read.
    g.stop();
    expect_no_secrets(g);
    first_snapshot = snapshot();
  }
  GatewayProcess again(dir_.path(), dev_env(), "restart");
  ASSERT_TRUE(again.wait_listening(port_)) << again.err();
  // The same id as on the first start: the service user is found again, not inserted a second
  // time.
  EXPECT_NE(again.out().find("QuenVOR Bot service user is ready user_id=1"), std::string::npos);
  EXPECT_EQ(snapshot(), first_snapshot);
}

TEST_F(GatewayE2e, AnUnknownRecordedMigrationIsRefused) {
  {
    // This run only creates the schema, so that the migrations table exists to be given a version
    // the binary does not know.
    GatewayProcess g(dir_.path(), dev_env());
    ASSERT_TRUE(g.wait_listening(port_)) << g.err();
  }
  auto sql = open_db();
  ASSERT_TRUE(sql->execute(
      "INSERT INTO schema_migrations (version, applied_at) VALUES ('999_future', '2026-01-01T00:00:00+00:00')"));
  // Closes the test's connection, so the next gateway has the database file to itself.
  sql.reset();
  GatewayProcess g(dir_.path(), dev_env(), "refused");
  auto status = g.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(g.err(), "Failed to create tables: UnknownMigrations { unknown: [\"999_future\"] }\n");
  EXPECT_EQ(g.out().find("CRM gateway listening"), std::string::npos);
}

TEST_F(GatewayE2e, AnswersCarryTheLayersHeadersThroughTheRealBinary) {
  GatewayProcess g(dir_.path(), dev_env());
  ASSERT_TRUE(g.wait_listening(port_)) << g.err();
  const std::regex id("req_[0-9a-f]{32}");
  // Applied to all six answers below, whatever their status, since these headers must not depend
  // on which route or refusal produced the answer. Only the preflight sends an Origin, yet the
  // allowed origin is expected on each.
  auto security = [](const raw_http::Answer& a) {
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("strict-transport-security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(a.header("access-control-allow-origin"), "http://127.0.0.1:9999");
  };

  // The caller sends an id of its own, and the answer must carry a generated one: regex_match has
  // to match the whole value, so "mine" would fail.
  auto health = raw_http::request(port_, "GET", "/api/v1/health", {"x-request-id: mine"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(R"("database":"ok")"), std::string::npos);
  EXPECT_NE(health->body.find(R"("status":"ok")"), std::string::npos);  // development mode
  EXPECT_TRUE(std::regex_match(health->header("x-request-id").value_or(""), id));
  security(*health);

  auto head = raw_http::request(port_, "HEAD", "/api/v1/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  security(*head);

  // A known path with the wrong method gets an empty body and an Allow header, unlike the JSON
  // error of an unknown path under /api/v1.
  auto post = raw_http::request(port_, "POST", "/api/v1/health", {"Content-Type: application/json"}, "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "");
  EXPECT_NE(post->header("allow").value_or("").find("GET"), std::string::npos);
  security(*post);

  // The trailing slash makes this a path with no route, so the answer is 404 although
  // /api/v1/customers exists.
  auto missing = raw_http::request(port_, "GET", "/api/v1/customers/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The id in the body must equal the one in the header; without the header the "?" makes the
  // comparison fail.
  EXPECT_EQ(missing->body, R"({"error":{"code":"not_found","message":"not found","request_id":")" +
                               missing->header("x-request-id").value_or("?") + R"("}})");
  security(*missing);

  auto outside = raw_http::request(port_, "GET", "/health");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  EXPECT_EQ(outside->body, "");
  security(*outside);

  // Sent without credentials: a preflight must be answered before any login is asked for.
  auto preflight = raw_http::request(port_, "OPTIONS", "/api/v1/customers", {"Origin: http://127.0.0.1:9999"});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(preflight->header("access-control-allow-headers"), "content-type,authorization,accept");
  security(*preflight);
}

TEST_F(GatewayE2e, BindFailuresStopWithTheirMessages) {
  // The port is taken: the listening event comes first, then the refusal.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname() then
  // tells which, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Env env = dev_env();
  env["CRM_BIND_ADDR"] = taken;
  {
    GatewayProcess g(dir_.path(), env, "taken");
    EXPECT_EQ(g.wait_exit(), 1);
    EXPECT_EQ(g.err(), "failed to bind CRM gateway to " + taken + ": Address already in use\n");
    // This line is logged before the bind is tried, so finding it in the log does not prove that
    // the gateway has the port.
    EXPECT_NE(g.out().find("CRM gateway listening addr=" + taken), std::string::npos);
  }
  ::close(holder);

  // A host name in place of an IP address, an address without a port, and a port above 65535. They
  // are refused while the address is parsed, so unlike the taken port they never reach the
  // listening event.
  for (const char* bad : {"localhost:10443", "127.0.0.1", "[::1]:99999"}) {
    env["CRM_BIND_ADDR"] = bad;
    GatewayProcess g(dir_.path(), env, "badaddr");
    auto status = g.wait_exit();
    ASSERT_TRUE(status) << bad;
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(g.err().starts_with("invalid CRM_BIND_ADDR: ")) << g.err();
    EXPECT_EQ(g.out().find("CRM gateway listening"), std::string::npos);
  }
}

namespace {

// Rows for two expired issued intents of two sites; `fail_second` adds a trigger that refuses
// the second intent's audit row.
void seed_expired_intents(store::Sql& sql, bool fail_second) {
  // The ids 1 and 2 used below rely on a database that has only been started once: these are its
  // first customer, sites and monitors. User 1 is the service user written at start-up, not the
  // one inserted here.
  const std::vector<std::string> statements = {
      "INSERT INTO customers (name) VALUES ('c')",
      "INSERT INTO sites (customer_id, name) VALUES (1, 's1'), (1, 's2')",
      "INSERT INTO monitors (site_id, api_key_hash) VALUES (1, 'h1'), (2, 'h2')",
      "INSERT INTO users (email, role) VALUES ('op@example.test', 'admin')",
  };
  for (const auto& s : statements) ASSERT_TRUE(sql.execute(s)) << s;
  for (int site = 1; site <= 2; ++site) {
    const std::string n = std::to_string(site);
    ASSERT_TRUE(sql.execute(
        "INSERT INTO installation_profile_revisions (id, site_id, revision_ordinal, schema_version, git_sha, "
        "profile_sha256, profile_toml, created_by_user_id) VALUES (?1, ?2, 1, 1, ?3, ?4, 'x', 1)",
        store::args("rev-" + n, site, std::string(40, 'a'), std::string(64, 'b'))));
    // The site number also serves as monitor id and sequence, so intent-2 belongs to site 2 and
    // monitor 2 with sequence 2. Issued at 0 and expiring at 100 seconds after the Unix epoch,
    // both intents are long past their time and the first sweep can take them.
    ASSERT_TRUE(sql.execute(
        "INSERT INTO profile_deployment_intents (id, site_id, monitor_id, sequence, profile_revision_id, direction, "
        "expected_active_revision_id, expected_active_profile_sha256, key_id, signature_base64url, canonical_payload, "
        "payload_json, issued_at_unix, expires_at_unix, created_by_user_id) "
        "VALUES (?1, ?2, ?2, ?2, ?3, 'upgrade', 'rev-0', ?4, 'key-1', 'sig', X'00', '{}', 0, 100, 1)",
        store::args("intent-" + n, site, "rev-" + n, std::string(64, 'c'))));
    ASSERT_TRUE(
        sql.execute("INSERT INTO profile_deployment_events (event_id, intent_id, source, event_type) "
                    "VALUES (?1, ?2, 'crm', 'issued')",
                    store::args("issued-" + n, "intent-" + n)));
  }
  if (fail_second) {
    // RAISE(ABORT) undoes only the refused insert and leaves the transaction open, so whether
    // intent-1's rows disappear as well depends on the gateway's own rollback.
    ASSERT_TRUE(
        sql.execute("CREATE TRIGGER fail_second_audit BEFORE INSERT ON audit_logs "
                    "WHEN NEW.resource_id = 'intent-2' BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
  }
}

}  // namespace

TEST_F(GatewayE2e, TheExpiryTaskWritesTheExpiredEventAndAuditRowOrRollsBack) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing audit insert" : "normal pass");
    // The write-ahead log and shared-memory files go with the database, as a log left from the
    // first pass must not meet a new file. On the first pass none exists, and remove() just
    // returns false.
    std::filesystem::remove(dir_ / "crm.db");
    std::filesystem::remove(dir_ / "crm.db-wal");
    std::filesystem::remove(dir_ / "crm.db-shm");
    {
      // Creates the schema and ends before the rows are seeded, so the sweep under test is that of
      // the later process with its short period.
      GatewayProcess g(dir_.path(), dev_env(), "create");
      ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    }
    {
      auto sql = open_db();
      seed_expired_intents(*sql, fail);
    }
    Env env = dev_env();
    // A period of one second leaves room for several sweeps within the 15 second limit below.
    env["QUENVOR_CRM_TASK_PERIOD_SECS"] = "1";
    GatewayProcess g(dir_.path(), env, fail ? "sweep-fail" : "sweep");
    ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    auto sql = open_db();
    const std::string count_expired = "SELECT COUNT(*) FROM profile_deployment_events WHERE event_type = 'expired'";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The failing pass has to wait for the log line: its expected count of 0 is already true
      // before any sweep has run. The normal pass is done when both intents have their event.
      done = fail ? g.out().find("CRM deployment expiry sweep failed") != std::string::npos
                  : column(*sql, count_expired) == std::vector<std::string>{"2"};
    }
    ASSERT_TRUE(done) << g.out();
    if (fail) {
      // Zero and not one: the refused audit row of intent-2 must also take back the event of
      // intent-1, so a sweep is stored as a whole or not at all.
      EXPECT_EQ(column(*sql, count_expired), std::vector<std::string>{"0"});
      EXPECT_EQ(column(*sql, "SELECT COUNT(*) FROM audit_logs"), std::vector<std::string>{"0"});
      EXPECT_NE(g.out().find("ERROR"), std::string::npos);
    } else {
      // Each joined row gives 1 when the audit row's request id is the id of its expired event.
      // Two rows of "1" show one matching pair per intent, and a duplicate would add a third.
      EXPECT_EQ(column(*sql,
                       "SELECT a.request_id = e.event_id FROM audit_logs a JOIN profile_deployment_events e "
                       "ON e.intent_id = a.resource_id AND e.event_type = 'expired' "
                       "WHERE a.action = 'profile_deployment_intent.expire' ORDER BY a.id"),
                (std::vector<std::string>{"1", "1"}));
    }
  }
}

TEST_F(GatewayE2e, StartsOnARemoteLibsqlServerAndNeverShowsItsToken) {
  const std::string token = "e2e-remote-token-31d9c";
  const std::string file = (dir_ / "remote.db").string();
  // The peer is given the database file and the token it accepts. It outlives both gateways below,
  // so the second one is refused for its token and not for a missing server.
  quenvor_test::PythonPeer standin("../libsql/libsql_standin.py", {file, token});
  Env env = dev_env();
  // CRM_DATABASE_URL is still set by dev_env(), so this run also shows that LIBSQL_URL takes
  // precedence over it.
  env["LIBSQL_URL"] = standin.url("");
  env["LIBSQL_TOKEN"] = token;
  {
    GatewayProcess g(dir_.path(), env, "remote");
    ASSERT_TRUE(g.wait_listening(port_)) << g.err();
    auto health = raw_http::request(port_, "GET", "/api/v1/health");
    ASSERT_TRUE(health);
    EXPECT_NE(health->body.find(R"("database":"ok")"), std::string::npos);
    g.stop();
    EXPECT_EQ(g.out().find(token), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "crm.db"));  // the local file is not used
  }
  // Reads the server's file directly, once the gateway's scope has ended, to check that the schema
  // was really created through the remote connection.
  auto sql = store::open_local(file);
  ASSERT_TRUE(sql);
  EXPECT_EQ(column(**sql,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                   "AND name <> 'remote_commit_marks'"),
            std::vector<std::string>{"26"});
  // The remote backend's own: the marks its commits leave, to find out a COMMIT whose answer was lost.
  EXPECT_EQ(column(**sql, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'remote_commit_marks'"),
            std::vector<std::string>{"1"});
  // The one user is the service user that start-up writes.
  EXPECT_EQ(column(**sql, "SELECT COUNT(*) FROM users"), std::vector<std::string>{"1"});

  env["LIBSQL_TOKEN"] = "wrong-token-8c1e";
  GatewayProcess refused(dir_.path(), env, "remote-refused");
  auto status = refused.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  // The wording is left open, since only two things matter here: the refusal is explained on
  // standard error, and the rejected token is not quoted in either stream.
  EXPECT_FALSE(refused.err().empty());
  EXPECT_EQ(refused.err().find("wrong-token-8c1e"), std::string::npos);
  EXPECT_EQ(refused.out().find("wrong-token-8c1e"), std::string::npos);
}

}  // namespace gateway_e2e_test
