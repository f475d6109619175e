// Sign-in, sessions, roles and tenants, users and service keys: the real gateway binary on
// loopback with a temporary database and a loopback stand-in for Google, and the real route
// table in process (with one test route) for the role and tenant table.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <regex>
#include <thread>

#include "../../../quenvor_base/tests/http/peer.hpp"
#include "../app/raw_http.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/json_value.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/server/routes.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace auth_e2e_test {

namespace store = quenvor_crm_gateway::store;
namespace app = quenvor_crm_gateway::app;
namespace json = quenvor_base::json;
namespace http = quenvor_base::http;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;
using raw_http::Answer;

namespace {

// Both fixtures use this key: the child process reads it from its environment, and the in-process
// fixture builds its field cipher from it.
const std::string kSessionKey = "auth-e2e-session-key-0123456789abcdef0123";
const std::string kClientId = "client-e2e.apps";
const std::string kClientSecret = "client-secret-e2e-77";
// The environment in start() pads this value with blanks while the requests send it bare, so each
// accepted dev session also shows that the configured token is trimmed.
const std::string kDevToken = "dev-token-4d2c";
// Kept without a trailing slash. The environment adds one, and the tests expect exactly one slash
// in redirects, so joining the parts carelessly would show as "9999//".
const std::string kDashboard = "http://dash.test:9999";

// Lets the tests work out the stored form of a session id or service key and look up its row by
// that digest.
std::string sha256_hex(const std::string& s) { return quenvor_base::digest::sha256_hex(s); }

// A body that does not parse is recorded as a failure together with its text, and the test goes on
// with a default value.
json::Value parse(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

// The error code and message of a JSON error answer ("" when it is none).
std::pair<std::string, std::string> error_of(const Answer& a) {
  // A body that is no JSON, or has no top-level `error`, gives a pair of empty strings, so a
  // comparison with the expected pair fails and prints the mismatch.
  auto v = json::parse(a.body);
  if (!v || !v->find("error")) return {"", ""};
  const json::Value& e = *v->find("error");
  return {e.find("code")->as_string(), e.find("message")->as_string()};
}

// Takes the text between the first '=' and the first ';'. In "quenvor_crm_session=qvr_sess_ab;
// HttpOnly" these stand at 19 and 31, so 31 - 19 - 1 = 11 characters are cut from position 20:
// "qvr_sess_ab". The '=' in later attributes such as Path=/ plays no part. An answer without the
// header gives "".
std::string cookie_value(const Answer& a) {
  auto set = a.header("set-cookie");
  if (!set) return "";
  auto eq = set->find('='), semi = set->find(';');
  return set->substr(eq + 1, semi - eq - 1);
}

// Runs statements on the gateway's database file (WAL: the gateway may be running).
class Db {
 public:
  // Opens a second connection beside the gateway's own. WAL lets reads run next to a writer but
  // still allows one writer at a time, so the busy timeout makes a statement wait up to 5000 ms
  // for the lock instead of failing at once.
  explicit Db(const std::filesystem::path& file) {
    auto sql = store::open_local(file.string());
    EXPECT_TRUE(sql);
    sql_ = std::move(*sql);
    (void)sql_->execute("PRAGMA busy_timeout = 5000");
  }
  // A failed statement is reported with its text and the database's error, but does not stop the
  // test.
  void exec(const std::string& sql, const store::Args& a = {}) {
    auto r = sql_->execute(sql, a);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
  }
  // First column of the first row. A missing row is a test failure here, unlike in text(), and -1
  // is returned when there is no row or no integer in it. It also runs INSERT ... RETURNING, which
  // yields its row like a query.
  std::int64_t integer(const std::string& sql, const store::Args& a = {}) {
    auto r = sql_->query_row(sql, a);
    EXPECT_TRUE(r && *r) << sql;
    return r && *r ? (*r)->try_integer(0).value_or(-1) : -1;
  }
  // A missing row is no failure by itself: it comes back as nullopt. That lets a test check with
  // one expression that a timestamp column has been filled.
  std::optional<std::string> text(const std::string& sql, const store::Args& a = {}) {
    auto r = sql_->query_row(sql, a);
    EXPECT_TRUE(r) << sql;
    return r && *r ? (*r)->try_text(0) : std::nullopt;
  }
  // Writes the row directly, past the API and its normalising, so the email must be given in the
  // trimmed lower-case form that the gateway looks up.
  std::int64_t add_user(const std::string& email, const std::string& role, bool active = true,
                        std::optional<std::int64_t> tenant = std::nullopt,
                        std::optional<std::string> display = std::nullopt) {
    return integer(
        "INSERT INTO users (email, role, active, tenant_customer_id, display_name) VALUES (?1, ?2, ?3, ?4, ?5) "
        "RETURNING id",
        store::args(email, role, active, tenant, display));
  }
  // A session of the user as sign-in stores it (digest only); returns the cookie value.
  std::string add_session(std::int64_t user_id, const std::string& lifetime = "+1 hour") {
    // The counter makes each value unique within this object. It need not look like a real id with
    // its 64 hex digits, because the gateway finds the session by digest.
    const std::string id = "qvr_sess_test" + std::to_string(++n_) + std::string(51, 'a');
    // ?1 is bound once and used twice, so the CSRF column gets the same digest as the id.
    // `lifetime` is an SQLite date modifier: "+1 hour" gives a live session, "-1 second" one that
    // has already ended. The fixed-width UTC format makes comparing the stored texts the same as
    // comparing the times.
    exec(
        "INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) "
        "VALUES (?1, ?2, ?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?3))",
        store::args(sha256_hex(id), user_id, lifetime));
    return id;
  }
  // 31 letters and one digit give the 32 characters that follow the prefix in a real key. `% 10`
  // holds that length when the counter reaches two digits, so the keys of one object are distinct
  // only within ten steps of the counter, and sessions use up steps too.
  std::string add_key(std::int64_t user_id) {
    const std::string key = "qvr_svc_live" + std::string(31, 'k') + std::to_string(++n_ % 10);
    exec("INSERT INTO service_api_keys (user_id, prefix, key_hash) VALUES (?1, 'qvr_svc_live', ?2)",
         store::args(user_id, sha256_hex(key)));
    return key;
  }

 private:
  std::unique_ptr<store::Sql> sql_;
  // Shared by add_session() and add_key(). It starts again at 0 with each new object, and start()
  // makes a new one over the same file.
  int n_ = 0;
};

// ---------------------------------------------------------------------------------------
// The binary.

class AuthE2e : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // Can be called again within a test to restart the gateway in the other mode. The directory and
  // port stay the same, so users and sessions in the database outlive the restart.
  void start(bool dev_mode) {
    // The earlier gateway has to go first: its successor binds the same port and opens the same
    // database file.
    gateway_.reset();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    peer_ = std::make_unique<quenvor_test::PythonPeer>(
        "../../../quenvor_crm_gateway/tests/e2e/auth_google_peer.py",
        std::vector<std::string>{kClientId, kClientSecret, base + "/api/v1/auth/google/callback"});
    Env env{{"PATH", "/usr/bin:/bin"},
            {"CRM_SESSION_KEY", kSessionKey},
            {"GOOGLE_CLIENT_ID", kClientId},
            {"GOOGLE_CLIENT_SECRET", kClientSecret},
            {"CRM_PUBLIC_BASE_URL", base},
            {"CRM_DASHBOARD_URL", kDashboard + "/"},
            {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"CRM_DATABASE_URL", (dir_ / "crm.db").string()},
            {"GOOGLE_OAUTH_AUTH_BASE_URL", peer_->url("")},
            {"GOOGLE_OAUTH_TOKEN_BASE_URL", peer_->url("/")},
            {"GOOGLE_USERINFO_BASE_URL", peer_->url("")},
            {"QUENVOR_CRM_DEV_SESSION_ENABLED", "yes"},
            {"QUENVOR_CRM_DEV_SESSION_TOKEN", "  " + kDevToken + " "},
            {"CRM_E2E_EMAIL", " Admin@Example.com"}};
    // The dev session switch and its token stay set in both modes, so a difference in behaviour
    // after start(false) comes from this variable alone.
    if (dev_mode) env["QUENVOR_CRM_DEV_MODE"] = "1";
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(), env);
    // Waiting matters for more than the requests: the fixture creates no tables itself, so the
    // queries below need a gateway that has already set up the database.
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err();
    db_ = std::make_unique<Db>(dir_ / "crm.db");
    // On a restart the users are already there, and inserting them again would break the
    // uniqueness of the email.
    if (db_->integer("SELECT COUNT(*) FROM users WHERE email = 'admin@example.com'") == 0) {
      admin_id_ = db_->add_user("admin@example.com", "admin");
      db_->add_user("maint@example.com", "maintainer");
      db_->add_user("alice@example.com", "maintainer", true, std::nullopt, "Alice");
      db_->add_user("inactive@example.com", "maintainer", false);
    }
  }

  // Sends one request without following redirects, so tests can look at each 303 and its cookie.
  // When no answer arrives this is recorded and a default Answer returned, which lets the caller's
  // own checks run.
  Answer call(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
              const std::string& body = {}) {
    auto a = raw_http::request(port_, method, target, headers, body);
    EXPECT_TRUE(a) << method << " " << target;
    return a.value_or(Answer{});
  }
  Answer as(const std::string& cookie, const std::string& method, const std::string& target,
            const std::string& body = {}) {
    // Content-Type goes out only together with a body, so bodiless calls such as logout and revoke
    // are made without it.
    std::vector<std::string> h{"Cookie: quenvor_crm_session=" + cookie};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return call(method, target, h, body);
  }
  // Sends no cookie, so the key alone decides the outcome.
  Answer with_key(const std::string& key, const std::string& method, const std::string& target) {
    return call(method, target, {"Authorization: Bearer " + key});
  }
  Answer dev_session(const std::string& query = "",
                     const std::vector<std::string>& headers = {"X-Quenvor-Crm-Dev-Session-Token: " + kDevToken}) {
    return call("POST", "/api/v1/auth/dev-session" + query, headers);
  }
  // Each call opens a new session for the configured admin. It needs development mode and an
  // active admin row; otherwise the failed status is recorded here.
  std::string admin_cookie() {
    Answer a = dev_session();
    EXPECT_EQ(a.status, 200) << a.body;
    return cookie_value(a);
  }

  // The path and query of an absolute loopback URL.
  static std::string target_of(const std::string& url) {
    return url.substr(url.find('/', std::string("http://").size()));
  }

  // Login visit, the stand-in's authorization step as `profile`, and the callback.
  Answer google_sign_in(const std::string& profile, std::string* callback_target = nullptr) {
    Answer login = call("GET", "/api/v1/auth/google/login");
    EXPECT_EQ(login.status, 303);
    auto authz =
        raw_http::request(peer_->port(), "GET", target_of(login.header("location").value_or("/")) + "&as=" + profile);
    EXPECT_TRUE(authz && authz->status == 302);
    const std::string target = target_of(authz ? authz->header("location").value_or("/") : "/");
    // Handed out so that a test can replay the very same code and state later.
    if (callback_target) *callback_target = target;
    return call("GET", target);
  }
  std::string peer_problems() {
    auto a = raw_http::request(peer_->port(), "GET", "/_problems");
    return a ? a->body : "no answer";
  }

  // Members are destroyed in reverse order, so the database connection and both processes are gone
  // before the directory that holds their files.
  quenvor_test::TempDir dir_;
  // Chosen once for each fixture and kept across restarts, since the callback URL and the public
  // base URL contain it.
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<quenvor_test::PythonPeer> peer_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<Db> db_;
  std::int64_t admin_id_ = 0;
};

// Follows one sign-in from the login visit to the stored rows. An earlier, separate login visit is
// used to check the authorization URL and the clearing of old states.
TEST_F(AuthE2e, GoogleSignInRoundTripWithPkceSetsTheSessionCookieAndStoresOnlyItsDigest) {
  // Planted before the login visit, which is expected to delete states whose time has passed.
  db_->exec("INSERT INTO oauth_states (state, expires_at) VALUES ('stale', '2000-01-01T00:00:00.000Z')");
  Answer login = call("GET", "/api/v1/auth/google/login?ignored=1");
  ASSERT_EQ(login.status, 303);
  const std::string location = login.header("location").value_or("");
  // The whole URL is matched, so an extra or reordered parameter fails too. A code challenge has
  // 43 characters because S256 encodes the 32 bytes of a SHA-256 digest in unpadded base64url. The
  // one capture group is the state, which is looked up in the database below.
  const std::regex authorize("^" + peer_->url("/o/oauth2/v2/auth") +
                             R"(\?response_type=code&client_id=client-e2e\.apps&state=([A-Za-z0-9_-]{22}))"
                             R"(&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fapi%2Fv1%2Fauth%2Fgoogle%2Fcallback)"
                             R"(&scope=email\+profile&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(location, m, authorize)) << location;
  const std::string first_state = m[1];
  EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM oauth_states WHERE state = 'stale'"), 0) << "expired state kept";
  EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM oauth_states WHERE state = ?1", store::args(first_state)), 1);

  std::string callback;
  // This makes a login visit of its own with a new state; the one captured above stays unused.
  Answer signed_in = google_sign_in("alice", &callback);
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_EQ(signed_in.header("location"), kDashboard + "/");
  const std::string set_cookie = signed_in.header("set-cookie").value_or("");
  // The full match also shows that `Secure` is absent, as expected in development mode.
  EXPECT_TRUE(std::regex_match(set_cookie,
                               std::regex("quenvor_crm_session=qvr_sess_[0-9a-f]{64}; HttpOnly; SameSite=Lax; Path=/")))
      << set_cookie;
  EXPECT_EQ(peer_problems(), "[]");

  const std::string session = cookie_value(signed_in);
  Answer me = as(session, "GET", "/api/v1/me");
  ASSERT_EQ(me.status, 200) << me.body;
  const std::int64_t alice = db_->integer("SELECT id FROM users WHERE email = 'alice@example.com'");
  // Compared as text, which fixes the order of the fields and shows that a user without a tenant
  // gets an explicit null rather than a missing field.
  EXPECT_EQ(me.body, R"({"display_name":"Alice","email":"alice@example.com","id":)" + std::to_string(alice) +
                         R"(,"role":"maintainer","tenant_customer_id":null})");

  // The row is found by the digest of the cookie value, and the next query shows that the value
  // itself is in neither column. A copy of the table therefore holds nothing that could be sent as
  // a cookie.
  EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM user_sessions WHERE id = ?1", store::args(sha256_hex(session))), 1);
  EXPECT_EQ(
      db_->integer("SELECT COUNT(*) FROM user_sessions WHERE id = ?1 OR csrf_token_hash = ?1", store::args(session)),
      0);
  // Pins the lifetime to 12 hours. 719 minutes is 11 h 59 min, so up to a minute may pass between
  // sign-in and this check; the upper bound holds regardless, since "now" only moves forward.
  EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM user_sessions "
                         "WHERE id = ?1 AND expires_at > strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+719 minutes') "
                         "AND expires_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+12 hours')",
                         store::args(sha256_hex(session))),
            1);
  EXPECT_TRUE(db_->text("SELECT last_login_at FROM users WHERE id = ?1", store::args(alice)).has_value());

  // The state was used up: the same callback again is refused.
  Answer again = call("GET", callback);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(error_of(again), std::make_pair(std::string("invalid_oauth_state"), std::string("invalid oauth state")));
}

TEST_F(AuthE2e, CallbackRefusals) {
  // Failures of the account or of Google's answers land on the dashboard's sign-in page.
  for (const std::string profile : {"unverified", "no_flag", "error_status", "unknown", "inactive", "token_refused"}) {
    Answer a = google_sign_in(profile);
    EXPECT_EQ(a.status, 303) << profile;
    EXPECT_EQ(a.header("location"), kDashboard + "/login?error=unauthorized") << profile;
    EXPECT_FALSE(a.header("set-cookie")) << profile;
  }
  EXPECT_EQ(peer_problems(), "[]");
  // None of the six attempts may leave a session behind, even one whose cookie was never sent.
  EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM user_sessions"), 0);

  // Inserted after the sign-ins above, because each login visit deletes expired states. The
  // callback must therefore refuse this one by its own check of the time.
  db_->exec(
      "INSERT INTO oauth_states (state, expires_at) "
      "VALUES ('expired', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 second'))");
  struct Case {
    std::string query;
    int status;
    std::string code, message;
  };
  // Here the answer is JSON instead of a redirect. An absent state is a 400 while an empty one
  // counts as an unknown state and gives 403. The code is checked before the state: with
  // `error=access_denied&state=s` it is the missing `code` that is reported.
  const Case cases[] = {
      {"?code=c&state=never-issued", 403, "invalid_oauth_state", "invalid oauth state"},
      {"?code=c&state=expired", 403, "invalid_oauth_state", "invalid oauth state"},
      {"?code=c&state=", 403, "invalid_oauth_state", "invalid oauth state"},
      {"?code=c", 400, "invalid_oauth_state", "missing oauth state"},
      {"?error=access_denied&state=s", 400, "invalid_query_parameter",
       "Failed to deserialize query string: missing field `code`"},
      {"", 400, "invalid_query_parameter", "Failed to deserialize query string: missing field `code`"},
  };
  for (const Case& c : cases) {
    Answer a = call("GET", "/api/v1/auth/google/callback" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(error_of(a), std::make_pair(c.code, c.message)) << c.query;
    EXPECT_FALSE(a.header("set-cookie")) << c.query;
  }
  Answer twice = call("GET", "/api/v1/auth/google/callback?code=a&code=b&state=s");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(error_of(twice).second.find("duplicate field `code`"), std::string::npos);
}

TEST_F(AuthE2e, LogoutEndsOnlyTheSessionInTheCookieAndClearsIt) {
  const std::string first = admin_cookie();
  const std::string second = admin_cookie();
  // Fatal, because with equal sessions the checks below could not show that logout leaves the
  // other one alone.
  ASSERT_NE(first, second);
  Answer out = as(first, "POST", "/api/v1/auth/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // A browser drops a cookie when it gets the same name and path with Max-Age=0, so Path=/ has to
  // match the one used when setting it.
  EXPECT_EQ(out.header("set-cookie"), "quenvor_crm_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(as(first, "GET", "/api/v1/me").status, 401);
  EXPECT_EQ(as(second, "GET", "/api/v1/me").status, 200);
  // Unknown or already ended sessions: still cleared.
  EXPECT_EQ(as(first, "POST", "/api/v1/auth/logout").status, 204);
  EXPECT_EQ(as("qvr_sess_unknown", "POST", "/api/v1/auth/logout").status, 204);
  // A missing cookie and an empty one are treated alike: there is no credential, so the answer is
  // 401 and nothing is cleared. The unknown id above, by contrast, is a credential and gets 204.
  for (const auto& h : std::vector<std::vector<std::string>>{{}, {"Cookie: quenvor_crm_session="}}) {
    Answer a = call("POST", "/api/v1/auth/logout", h);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(error_of(a).second, "Authentication required");
    EXPECT_FALSE(a.header("set-cookie"));
  }
}

TEST_F(AuthE2e, DevelopmentSessionGate) {
  const std::string token = "X-Quenvor-Crm-Dev-Session-Token: " + kDevToken;
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    int status;
  };
  // The token must match in full: one more letter is refused, and so is a trailing non-ASCII
  // character. A correct token still opens only the configured account, whose address may come
  // with blanks and capitals. A repeated `email` is a malformed query and gives 400 rather than
  // 403.
  const Case cases[] = {
      {"", {}, 403},
      {"", {"X-Quenvor-Crm-Dev-Session-Token: wrong"}, 403},
      {"", {token + "x"}, 403},
      {"", {"X-Quenvor-Crm-Dev-Session-Token:  " + kDevToken + "\xc3\xa9"}, 403},
      {"?email=other%40example.com", {token}, 403},
      {"?email=a&email=b", {token}, 400},
      {"?email=%20ADMIN%40EXAMPLE.COM%20", {token}, 200},
      {"", {token}, 200},
  };
  for (const Case& c : cases) {
    Answer a = dev_session(c.query, c.headers);
    EXPECT_EQ(a.status, c.status) << c.query << " " << (c.headers.empty() ? "" : c.headers[0]);
    // Ties the cookie to success in both directions: present with each 200, absent from each
    // refusal.
    EXPECT_EQ(a.header("set-cookie").has_value(), c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"status":"ok"})");
      EXPECT_TRUE(
          std::regex_match(*a.header("set-cookie"),
                           std::regex("quenvor_crm_session=qvr_sess_[0-9a-f]{64}; HttpOnly; SameSite=Lax; Path=/")));
      EXPECT_EQ(as(cookie_value(a), "GET", "/api/v1/me").status, 200);
    }
  }
  // Done last because it takes away the account the cases above rely on. The token is still right,
  // so the request passes the gate and fails on the user instead, with 401 rather than 403.
  db_->exec("UPDATE users SET active = 0 WHERE email = 'admin@example.com'");
  Answer inactive = dev_session();
  EXPECT_EQ(inactive.status, 401);
  EXPECT_EQ(error_of(inactive), std::make_pair(std::string("unauthorized"), std::string("Authentication required")));
}

TEST_F(AuthE2e, OutsideDevelopmentModeNoDevelopmentSessionAndTheCookieIsSecure) {
  // Restarts the gateway over the same database, so the users from the first start are still there
  // for the sign-in below.
  start(false);
  Answer dev = dev_session();
  // Answers as if the route did not exist, although the token is correct and the switch is still
  // on.
  EXPECT_EQ(dev.status, 404);
  EXPECT_EQ(error_of(dev), std::make_pair(std::string("not_found"), std::string("not found")));
  EXPECT_FALSE(dev.header("set-cookie"));

  Answer signed_in = google_sign_in("alice");
  ASSERT_EQ(signed_in.status, 303);
  // `Secure` does not hinder this test over plain HTTP, since the cookie is sent back by hand and
  // no browser rule applies.
  EXPECT_TRUE(
      std::regex_match(signed_in.header("set-cookie").value_or(""),
                       std::regex("quenvor_crm_session=qvr_sess_[0-9a-f]{64}; HttpOnly; SameSite=Lax; Secure; Path=/")))
      << signed_in.header("set-cookie").value_or("");
  Answer out = as(cookie_value(signed_in), "POST", "/api/v1/auth/logout");
  EXPECT_EQ(out.header("set-cookie"), "quenvor_crm_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

TEST_F(AuthE2e, UserAdministration) {
  const std::string admin = admin_cookie();
  // The admin's session is used throughout, so the failures below come from the body or the target
  // and not from a lack of rights.
  auto post = [&](const std::string& body) { return as(admin, "POST", "/api/v1/users", body); };

  Answer created = post(R"({"email":" Bob@Example.com ","role":"viewer"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"status":"created"})");
  const std::int64_t bob = db_->integer("SELECT id FROM users WHERE email = 'bob@example.com'");
  // The audit row refers to its user by an id in text form, hence the conversion. It records the
  // user after normalising, with the default `active` filled in.
  EXPECT_EQ(db_->text("SELECT after_json FROM audit_logs WHERE action = 'user.create' AND resource_id = ?1",
                      store::args(std::to_string(bob))),
            R"({"active":true,"display_name":null,"email":"bob@example.com","id":)" + std::to_string(bob) +
                R"(,"role":"viewer","tenant_customer_id":null})");

  // Another spelling of the same address must collide with the stored one, which shows that
  // normalising happens before uniqueness is checked.
  EXPECT_EQ(error_of(post(R"({"email":"BOB@example.com","role":"viewer"})")).first, "constraint_violation");
  // 422 is for a readable body with an unacceptable value, here an unknown role and then an
  // unknown tenant. The 400 further down is for a body without a required field.
  EXPECT_EQ(post(R"({"email":"x@example.com","role":"boss"})").status, 422);
  EXPECT_EQ(post(R"({"email":"x@example.com","role":"viewer","tenant_customer_id":999})").status, 422);
  Answer no_role = post(R"({"email":"x@example.com"})");
  EXPECT_EQ(no_role.status, 400);
  EXPECT_EQ(error_of(no_role).first, "invalid_request_body");
  EXPECT_NE(error_of(no_role).second.find("missing field `role`"), std::string::npos);

  Answer one = as(admin, "GET", "/api/v1/users/%20BOB%40example.com%20");
  ASSERT_EQ(one.status, 200) << one.body;
  json::Value user = parse(one.body);
  EXPECT_EQ(user.find("email")->as_string(), "bob@example.com");
  EXPECT_TRUE(user.find("active")->as_bool());

  Answer list = as(admin, "GET", "/api/v1/users?limit=2");
  ASSERT_EQ(list.status, 200);
  json::Value page = parse(list.body);
  // `total` counts the whole list while `items` holds only the requested page of two.
  EXPECT_EQ(page.find("total")->as_uint(), 6u);
  ASSERT_EQ(page.find("items")->as_array().size(), 2u);
  EXPECT_EQ(page.find("items")->as_array()[0].find("email")->as_string(), "admin@example.com");
  EXPECT_EQ(page.find("items")->as_array()[1].find("email")->as_string(), "alice@example.com");
  // 200 is the largest page allowed; one more is refused with an error instead of being silently
  // reduced.
  Answer too_many = as(admin, "GET", "/api/v1/users?limit=201");
  EXPECT_EQ(error_of(too_many),
            std::make_pair(std::string("invalid_query_parameter"), std::string("limit: must be <= 200")));

  Answer updated = as(admin, "PUT", "/api/v1/users/bob@example.com", R"({"role":"maintainer","display_name":"Bob"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, R"({"status":"updated"})");
  user = parse(as(admin, "GET", "/api/v1/users/bob@example.com").body);
  EXPECT_EQ(user.find("role")->as_string(), "maintainer");
  EXPECT_EQ(user.find("display_name")->as_string(), "Bob");
  // A body without display_name clears it.
  EXPECT_EQ(as(admin, "PUT", "/api/v1/users/bob@example.com", R"({"role":"maintainer"})").status, 200);
  EXPECT_TRUE(parse(as(admin, "GET", "/api/v1/users/bob@example.com").body).find("display_name")->is_null());
  EXPECT_EQ(as(admin, "PUT", "/api/v1/users/nobody@example.com", R"({"role":"viewer"})").status, 404);
  EXPECT_EQ(as(admin, "GET", "/api/v1/users/nobody@example.com").status, 404);

  // Deactivation ends the user's sessions at once.
  const std::string bob_session = db_->add_session(bob);
  EXPECT_EQ(as(bob_session, "GET", "/api/v1/me").status, 200);
  Answer deleted = as(admin, "DELETE", "/api/v1/users/bob@example.com");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"status":"deactivated"})");
  EXPECT_EQ(as(bob_session, "GET", "/api/v1/me").status, 401);
  // A deactivated user counts as absent for this route, so repeating the deletion gives 404.
  EXPECT_EQ(as(admin, "DELETE", "/api/v1/users/bob@example.com").status, 404);
}

TEST_F(AuthE2e, LastActiveAdminGuard) {
  const std::string admin = admin_cookie();
  // Checks status, code and message together, so that a 403 for another reason, such as a missing
  // role, does not pass as the guard.
  auto last_admin = [](const Answer& a) {
    return a.status == 403 &&
           error_of(a) == std::make_pair(std::string("last_active_admin"),
                                         std::string("Cannot remove or downgrade the last active admin"));
  };
  EXPECT_TRUE(last_admin(as(admin, "DELETE", "/api/v1/users/admin@example.com")));
  // "Admin" with a capital is not taken for the admin role, so this counts as a downgrade. The
  // answer is the guard's, not the 422 that an unknown role gets on creation.
  EXPECT_TRUE(last_admin(as(admin, "PUT", "/api/v1/users/admin@example.com", R"({"role":"Admin"})")));
  // Keeping the role is not enough: switching the account off would also leave no active admin.
  EXPECT_TRUE(last_admin(as(admin, "PUT", "/api/v1/users/admin@example.com", R"({"role":"admin","active":false})")));
  // The guard looks at the outcome and not at the target, so a change that leaves the admin active
  // and in role goes through.
  EXPECT_EQ(as(admin, "PUT", "/api/v1/users/admin@example.com", R"({"role":"admin","display_name":"Root"})").status,
            200);

  // Two admins: the first demotion passes, the second is refused.
  ASSERT_EQ(as(admin, "POST", "/api/v1/users", R"({"email":"carol@example.com","role":"admin"})").status, 201);
  EXPECT_EQ(as(admin, "PUT", "/api/v1/users/carol@example.com", R"({"role":"maintainer"})").status, 200);
  EXPECT_TRUE(last_admin(as(admin, "PUT", "/api/v1/users/admin@example.com", R"({"role":"maintainer"})")));

  // Concurrent removals of both admins: at most one succeeds, one admin always stays.
  const std::string carol_session =
      db_->add_session(db_->integer("SELECT id FROM users WHERE email = 'carol@example.com'"));
  // Which request wins depends on timing, so the race is run several times.
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(as(admin, "PUT", "/api/v1/users/carol@example.com", R"({"role":"admin"})").status, 200);
    // Each removal runs on its own thread and connection. `db_` is left alone until both results
    // are in, because it is one connection shared by the whole test.
    auto by_admin =
        std::async(std::launch::async, [&] { return as(admin, "DELETE", "/api/v1/users/carol@example.com").status; });
    auto by_carol = std::async(std::launch::async,
                               [&] { return as(carol_session, "DELETE", "/api/v1/users/admin@example.com").status; });
    const int a = by_admin.get(), c = by_carol.get();
    // Demands exactly one success: two would leave no admin, and none would mean both were
    // refused. The loser's status is left open, since it may be stopped by the guard or by its own
    // deactivation.
    EXPECT_EQ((a == 200) + (c == 200), 1) << a << " " << c;
    EXPECT_EQ(db_->integer("SELECT COUNT(*) FROM users WHERE role = 'admin' AND active = 1"), 1);
    // Put both back as active admins for the next round.
    db_->exec("UPDATE users SET active = 1, role = 'admin' WHERE email IN ('admin@example.com', 'carol@example.com')");
  }
}

TEST_F(AuthE2e, ServiceApiKeys) {
  const std::string admin = admin_cookie();
  // The owner is spelled with a capital and an encoded '@', so each call through this path also
  // relies on the address being normalised.
  const std::string keys = "/api/v1/users/Maint%40example.com/api-keys";
  Answer created = as(admin, "POST", keys, R"({"name":"  ci  "})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The body carries the key in plain text, so no cache may keep it.
  EXPECT_EQ(created.header("cache-control"), "no-store");
  json::Value c = parse(created.body);
  const std::string key = c.find("key")->as_string();
  EXPECT_TRUE(std::regex_match(key, std::regex("qvr_svc_live[A-Za-z0-9_-]{32}")));
  // The blanks around a name are kept as sent. Only a name made up entirely of blanks becomes
  // null, as the later "   " shows.
  EXPECT_EQ(c.find("name")->as_string(), "  ci  ");
  EXPECT_TRUE(c.find("expires_at")->is_null());
  const auto key_id = c.find("key_id")->as_uint();
  // The row holds the digest, not the key itself.
  EXPECT_EQ(
      db_->text("SELECT key_hash FROM service_api_keys WHERE id = ?1", store::args(static_cast<std::int64_t>(key_id))),
      sha256_hex(key));

  // The key acts with its owner's role, never on user management.
  Answer me = with_key(key, "GET", "/api/v1/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(parse(me.body).find("role")->as_string(), "maintainer");
  EXPECT_TRUE(db_->text("SELECT last_used_at FROM service_api_keys WHERE id = ?1",
                        store::args(static_cast<std::int64_t>(key_id))));
  // An admin's key shows that the refusal below depends on the kind of credential, as the owner's
  // role alone would allow the call.
  Answer admin_key = as(admin, "POST", "/api/v1/users/admin%40example.com/api-keys", "{}");
  ASSERT_EQ(admin_key.status, 201);
  Answer refused = with_key(parse(admin_key.body).find("key")->as_string(), "GET", "/api/v1/users");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused).second, "Service API key cannot perform user management");

  // Creation accepts an expiry in the past, which gives the test an expired key without waiting.
  Answer blank = as(admin, "POST", keys, R"({"name":"   ","expires_at":"2000-01-01T00:00:00.000Z"})");
  ASSERT_EQ(blank.status, 201);
  EXPECT_TRUE(parse(blank.body).find("name")->is_null());
  EXPECT_EQ(with_key(parse(blank.body).find("key")->as_string(), "GET", "/api/v1/me").status, 401) << "expired key";

  Answer list = as(admin, "GET", keys);
  ASSERT_EQ(list.status, 200);
  // The listing describes the keys but must not give back their plain text.
  EXPECT_EQ(list.body.find(key), std::string::npos);
  json::Value page = parse(list.body);
  // Two keys belong to this owner, "ci" and the nameless one. The admin's key has another owner
  // and is not counted.
  EXPECT_EQ(page.find("total")->as_uint(), 2u);
  EXPECT_EQ(page.find("items")->as_array()[1].find("id")->as_uint(), key_id);  // newest first
  EXPECT_TRUE(page.find("items")->as_array()[1].find("active")->as_bool());

  // Rotation: the old key is refused at once, the new one keeps the name.
  const std::string rotate = keys + "/" + std::to_string(key_id) + "/rotate";
  Answer rotated = as(admin, "POST", rotate, "{}");
  ASSERT_EQ(rotated.status, 201) << rotated.body;
  json::Value r = parse(rotated.body);
  const std::string new_key = r.find("key")->as_string();
  EXPECT_EQ(r.find("name")->as_string(), "  ci  ");
  EXPECT_EQ(with_key(key, "GET", "/api/v1/me").status, 401);
  EXPECT_EQ(with_key(new_key, "GET", "/api/v1/me").status, 200);
  // Only one rotation has been recorded so far, so the query needs no key id. The audit entry
  // names the old key's row and its owner, without the key or its digest.
  EXPECT_EQ(db_->text("SELECT before_json FROM audit_logs WHERE action = 'user.service_api_key.rotate'"),
            R"({"id":)" + std::to_string(key_id) + R"(,"user_email":"maint@example.com","user_id":)" +
                std::to_string(db_->integer("SELECT id FROM users WHERE email = 'maint@example.com'")) + "}");

  // Revocation: refused at once; twice is 404.
  const std::string revoke = keys + "/" + std::to_string(r.find("key_id")->as_uint()) + "/revoke";
  Answer revoked = as(admin, "POST", revoke);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"status":"revoked"})");
  EXPECT_EQ(with_key(new_key, "GET", "/api/v1/me").status, 401);
  EXPECT_EQ(as(admin, "POST", revoke).status, 404);

  // Another owner's key id, an unknown owner, a deactivated owner, a key id that is no number.
  const std::string admin_key_id = std::to_string(parse(admin_key.body).find("key_id")->as_uint());
  // The key exists and the caller may manage it, but not under this owner's path, so the pair of
  // owner and id is what has to match. The last check of the test shows that neither attempt
  // harmed the key.
  EXPECT_EQ(as(admin, "POST", keys + "/" + admin_key_id + "/revoke").status, 404);
  EXPECT_EQ(as(admin, "POST", keys + "/" + admin_key_id + "/rotate", "{}").status, 404);
  EXPECT_EQ(as(admin, "GET", "/api/v1/users/nobody%40example.com/api-keys").status, 404);
  EXPECT_EQ(as(admin, "GET", "/api/v1/users/inactive%40example.com/api-keys").status, 404);
  // An id that is no number is a malformed path and gives 400, unlike a well-formed id that
  // matches nothing.
  EXPECT_EQ(as(admin, "POST", keys + "/x/revoke").status, 400);
  EXPECT_EQ(with_key(parse(admin_key.body).find("key")->as_string(), "GET", "/api/v1/me").status, 200)
      << "another owner's key untouched";
}

// ---------------------------------------------------------------------------------------
// The route table in process, with a test route outside user management.

void bind_widget_routes(app::RouteTables& tables, const app::SharedState&) {
  // The handler does nothing but succeed, so a 200 from these routes means that the request passed
  // the checks in front of it.
  auto ok = [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return app::json_response("{}"); };
  tables.authenticated.get("/widgets", ok);
  tables.authenticated.post("/widgets", ok);
  // This path begins with "/users" without being below it, which shows how the role check treats
  // the prefix.
  tables.authenticated.get("/usersettings", ok);
}

// Runs the real route table inside the test process, where a test can add routes and capture the
// gateway's log. The server works on its own thread while the test sends real HTTP requests to it.
class AuthRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sql = store::open_local((dir_ / "crm.db").string());
    ASSERT_TRUE(sql);
    auto state = std::make_shared<app::AppState>();
    // Takes over the connection opened above. The helper `db_` opens another one to the same file
    // once the tables exist.
    state->db = store::Database::start(std::move(*sql));
    store::AesGcmFieldCipher cipher(kSessionKey);
    ASSERT_TRUE(store::init_db(*state->db, cipher, std::nullopt));
    state->dashboard_url = kDashboard;
    // Static so that the array outlives SetUp(), as the options only refer to it.
    static constexpr app::RouteGroup kExtra[] = {&bind_widget_routes};
    app::RouterOptions options;
    options.extra_groups = kExtra;
    auto server = http::Server::bind({}, app::build_router(state, kDashboard, options));
    ASSERT_TRUE(server);
    server_ = *server;
    // Queued before the thread starts, because io_.run() returns at once when it has no work.
    boost::asio::co_spawn(io_, server_->run(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    db_ = std::make_unique<Db>(dir_ / "crm.db");
  }
  // The thread has to be joined before the members go, since it runs on `io_` and destroying a
  // joinable std::thread ends the process. Both checks cover a SetUp() that stopped early, before
  // there was a server or a thread.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  quenvor_test::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<http::Server> server_;
  std::thread thread_;
  std::unique_ptr<Db> db_;
};

TEST_F(AuthRoles, RoleAndTenantTable) {
  // Two rows, so that the tenant user below can be tied to customer 2.
  db_->exec("INSERT INTO customers (name) VALUES ('a'), ('b')");
  const std::int64_t admin = db_->add_user("admin@example.com", "admin");
  const std::string c_admin = db_->add_session(admin);
  const std::string c_maint = db_->add_session(db_->add_user("maint@example.com", "maintainer"));
  const std::string c_viewer = db_->add_session(db_->add_user("viewer@example.com", "viewer"));
  const std::string c_tenant = db_->add_session(db_->add_user("tenant@example.com", "admin", true, 2));
  const std::string c_expired = db_->add_session(admin, "-1 second");
  const std::string c_revoked = db_->add_session(admin);
  // The session's expiry still lies an hour ahead, so `revoked_at` is the only thing that can get
  // it refused.
  db_->exec("UPDATE user_sessions SET revoked_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1",
            store::args(sha256_hex(c_revoked)));
  const std::string k_admin = db_->add_key(admin);
  // The key itself is neither revoked nor expired; only its owner is inactive.
  const std::string k_inactive = db_->add_key(db_->add_user("gone@example.com", "admin", false));
  const std::string k_viewer = db_->add_key(db_->integer("SELECT id FROM users WHERE email = 'viewer@example.com'"));

  auto cookie = [](const std::string& c) { return "Cookie: quenvor_crm_session=" + c; };
  auto bearer = [](const std::string& k) { return "Authorization: Bearer " + k; };
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
    std::string message;  // of the error body ("" for a success)
  };
  const std::string viewer_ro = "Viewer role is read-only", admin_req = "Admin role required",
                    key_users = "Service API key cannot perform user management", auth = "Authentication required";
  // Some outcomes are easy to miss. A viewer may GET but not HEAD. "/usersettings" needs an admin
  // just like "/users", so the check goes by the start of the path. A tenant admin gets 404 on
  // users, which hides the route. A non-blank bearer wins over a cookie, so a valid cookie does
  // not rescue an unknown key. A stored digest sent as a cookie is hashed once more and matches no
  // row.
  const Case cases[] = {
      {"viewer reads", "GET", "/widgets", {cookie(c_viewer)}, 200, ""},
      {"viewer HEAD", "HEAD", "/widgets", {cookie(c_viewer)}, 403, ""},
      {"viewer POST", "POST", "/widgets", {cookie(c_viewer)}, 403, viewer_ro},
      {"viewer key POST", "POST", "/widgets", {bearer(k_viewer)}, 403, viewer_ro},
      {"viewer on users", "GET", "/users", {cookie(c_viewer)}, 403, admin_req},
      {"maintainer writes", "POST", "/widgets", {cookie(c_maint)}, 200, ""},
      {"maintainer on users", "GET", "/users", {cookie(c_maint)}, 403, admin_req},
      {"maintainer on /usersettings", "GET", "/usersettings", {cookie(c_maint)}, 403, admin_req},
      {"admin on users", "GET", "/users", {cookie(c_admin)}, 200, ""},
      {"admin key on users", "GET", "/users", {bearer(k_admin)}, 403, key_users},
      {"admin key on keys", "POST", "/users/admin%40example.com/api-keys", {bearer(k_admin)}, 403, key_users},
      {"admin key elsewhere", "POST", "/widgets", {bearer(k_admin)}, 200, ""},
      {"tenant admin on users", "GET", "/users", {cookie(c_tenant)}, 404, "not found"},
      {"tenant admin on keys", "GET", "/users/admin%40example.com/api-keys", {cookie(c_tenant)}, 404, "not found"},
      {"tenant admin elsewhere", "POST", "/widgets", {cookie(c_tenant)}, 200, ""},
      {"unknown bearer beside a valid cookie", "GET", "/widgets", {bearer("nope"), cookie(c_admin)}, 401, auth},
      {"blank bearer: the cookie decides", "GET", "/widgets", {"Authorization: Bearer    ", cookie(c_admin)}, 200, ""},
      {"lower-case bearer is none", "GET", "/widgets", {"Authorization: bearer " + k_admin}, 401, auth},
      {"no credential", "GET", "/widgets", {}, 401, auth},
      {"inactive owner's key", "GET", "/widgets", {bearer(k_inactive)}, 401, auth},
      {"expired session", "GET", "/widgets", {cookie(c_expired)}, 401, auth},
      {"revoked session", "GET", "/widgets", {cookie(c_revoked)}, 401, auth},
      {"the session id itself as stored",
       "GET",
       "/widgets",
       {"Cookie: quenvor_crm_session=" + sha256_hex(c_admin)},
       401,
       auth},
      {"first non-empty session piece",
       "GET",
       "/widgets",
       {"Cookie: other=1; quenvor_crm_session=; quenvor_crm_session=" + c_admin},
       200,
       ""},
      {"cookie name in other case", "GET", "/widgets", {"Cookie: Quenvor_Crm_Session=" + c_admin}, 401, auth},
  };
  for (const Case& c : cases) {
    auto a = raw_http::request(server_->port(), c.method, "/api/v1" + c.path, c.headers);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body;
    // An empty expectation skips the check. HEAD needs this even for its 403, since its answer
    // carries no body to read a message from.
    if (!c.message.empty()) { EXPECT_EQ(error_of(*a).second, c.message) << c.name; }
  }
  // A refused request still counts as a use of its credential.
  EXPECT_TRUE(
      db_->text("SELECT last_used_at FROM service_api_keys WHERE key_hash = ?1", store::args(sha256_hex(k_admin))));
  EXPECT_TRUE(db_->text("SELECT last_seen_at FROM user_sessions WHERE id = ?1", store::args(sha256_hex(c_viewer))));
}

TEST_F(AuthRoles, DatabaseFailuresAnswer503AndSetNoCookie) {
  const std::int64_t admin = db_->add_user("admin@example.com", "admin");
  const std::string key = db_->add_key(admin);
  const std::string session = db_->add_session(admin);
  // Takes exactly one header, so each request carries a single credential and it is clear which
  // lookup is being tested.
  auto call = [&](const std::string& method, const std::string& path, const std::string& header) {
    auto a = raw_http::request(server_->port(), method, "/api/v1" + path, {header});
    EXPECT_TRUE(a) << path;
    return a.value_or(Answer{});
  };
  const auto unavailable =
      std::make_pair(std::string("database_unavailable"), std::string("Auth service temporarily unavailable"));
  // The lookup succeeds, the last-use stamp fails: recording the use is best effort, the
  // request is served.
  db_->exec("CREATE TRIGGER no_touch BEFORE UPDATE ON service_api_keys BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  {
    // Capturing works because the server runs in this process. The block limits the capture to the
    // one request.
    quenvor_test::LogCapture log("quenvor_crm_gateway=warn");
    Answer touched = call("GET", "/me", "Authorization: Bearer " + key);
    EXPECT_EQ(touched.status, 200) << touched.body;
    EXPECT_NE(touched.body.find("admin@example.com"), std::string::npos) << touched.body;
    const auto warned =
        log.matching("WARN quenvor_crm_gateway::middleware::auth: credential last-use time not recorded");
    // Fatal because the next lines read the first entry. The database's own message is expected in
    // the log, while the caller gets an ordinary answer.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("credential=service_api_key"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("disk gone"), std::string::npos) << warned[0];
  }

  // Now the lookup itself fails. That must give 503 and not 401, or a database fault would look to
  // the user like an ended session. It comes after the service key part, which did not need this
  // table.
  db_->exec("DROP TABLE user_sessions");
  Answer looked_up = call("GET", "/me", "Cookie: quenvor_crm_session=" + session);
  EXPECT_EQ(looked_up.status, 503);
  EXPECT_EQ(error_of(looked_up), unavailable);
  // Logout reports the failure with a message of its own, so only the text is compared here. The
  // cookie is not cleared, because the session could not be ended and the user may need it to try
  // again.
  Answer logout = call("POST", "/auth/logout", "Cookie: quenvor_crm_session=" + session);
  EXPECT_EQ(logout.status, 503);
  EXPECT_EQ(error_of(logout).second, "database unavailable");
  EXPECT_FALSE(logout.header("set-cookie"));
}

}  // namespace

}  // namespace auth_e2e_test
