/*
 * Checks how gateway settings become either a usable configuration or an ordered list of problems.
 * Most tests fill a RawGatewayEnv by hand and pass it to resolve, so they never touch the process
 * environment; the EnvTest cases set real variables and files and go through from_env. Problem
 * lists are compared whole, which makes the wording and order of the messages part of what is
 * fixed here. The environment is shared by the whole process, so the fixture clears it before and
 * after each of its tests.
 */
#include "quenvor_crm_gateway/app/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quenvor_base/text.hpp"
#include "quenvor_test_support.hpp"

namespace app = quenvor_crm_gateway::app;

namespace {

// The full text reported when no session key is found. Both the problem list and the rendered
// message are compared with it, so a change of wording in the resolver needs only this one edit
// here.
constexpr const char* kSessionLine =
    "session/encryption key (CRM_SESSION_KEY_FILE, CRM_SESSION_KEY, or QUENVOR_CRM_ENCRYPTION_KEY)";
// Exactly the shortest key accepted outside development mode; a key of 31 bytes is refused.
const std::string kKey32(32, 'k');

// A production configuration that passes every check.
app::RawGatewayEnv production() {
  // dev_mode is left alone, so a test that wants development rules sets it afterwards. Because the
  // rest is valid, a problem reported later comes from the field that the test changed.
  app::RawGatewayEnv raw;
  raw.session_key = kKey32;
  raw.google_client_id = "client";
  raw.google_client_secret = "secret";
  raw.public_base_url = "https://crm.example.test";
  raw.dashboard_url = "https://dash.example.test";
  return raw;
}

// An empty result means the configuration was accepted. The resolved values are dropped, so tests
// that need them call resolve themselves. Callers move raw in and must not read it again.
std::vector<std::string> problems(app::RawGatewayEnv raw) {
  auto r = app::GatewayConfig::resolve(std::move(raw));
  return r ? std::vector<std::string>{} : r.error().problems;
}

// Clears every variable the gateway reads, and restores nothing: tests set what they need.
class EnvTest : public ::testing::Test {
 protected:
  // Variables inherited from the shell would otherwise decide the outcome. A variable that a
  // fixture test sets must be named in this list, or it stays set for later tests in the same
  // process.
  void SetUp() override {
    for (const char* name : {"QUENVOR_CRM_DEV_MODE",
                             "CRM_SESSION_KEY",
                             "CRM_SESSION_KEY_FILE",
                             "QUENVOR_CRM_ENCRYPTION_KEY",
                             "GOOGLE_CLIENT_ID",
                             "GOOGLE_CLIENT_SECRET",
                             "GOOGLE_CLIENT_SECRET_FILE",
                             "CRM_PUBLIC_BASE_URL",
                             "CRM_DASHBOARD_URL",
                             "MATTERMOST_WEBHOOK",
                             "MATTERMOST_WEBHOOK_FILE",
                             "CRM_BIND_ADDR",
                             "CRM_DATABASE_URL",
                             "LIBSQL_URL",
                             "LIBSQL_TOKEN",
                             "LIBSQL_TOKEN_FILE",
                             "CRM_SMTP_HOST",
                             "CRM_SMTP_PORT",
                             "CRM_SMTP_USERNAME",
                             "CRM_SMTP_PASSWORD",
                             "CRM_SMTP_FROM_ADDRESS",
                             "CRM_SMTP_TLS_MODE",
                             "CRM_ALERT_OPERATOR_EMAIL",
                             "CRM_DEPLOYMENT_SIGNING_KEY_ID",
                             "CRM_DEPLOYMENT_SIGNING_SEED",
                             "CRM_DEPLOYMENT_SIGNING_SEED_FILE",
                             "CRM_DEPLOYMENT_TRUST_DOMAIN_ID",
                             "QUENVOR_CRM_TASK_PERIOD_SECS",
                             "QUENVOR_CRM_LIBSQL_TIMEOUT_MS",
                             "QUENVOR_CRM_LIBSQL_LOCK_WINDOW_MS",
                             "QUENVOR_CRM_LIBSQL_RESOLVE_MS"}) {
      unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
  // The stream is a temporary that is flushed and closed at the end of its statement, so the
  // content is on disk before the path is returned. Opening truncates, so writing the same name
  // again replaces the earlier content.
  std::string write_file(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so this member exists before SetUp runs
  // and is destroyed after TearDown.
  quenvor_test::TempDir dir_;
};

}  // namespace

TEST(ParseBoolEnv, AcceptsExactlyTheFourWords) {
  // Case and surrounding whitespace, tabs and newlines included, do not matter.
  for (const char* yes : {"1", "on", "yes", "true", "  YES  ", "True", "\tOn\n"})
    EXPECT_TRUE(app::parse_bool_env(yes)) << yes;
  // Other text reads as false instead of raising an error, so "2" and "enabled" switch nothing on.
  // Space is trimmed only at the ends, which is why "tru e" does not match.
  for (const char* no : {"", "0", "2", "enabled", "off", "y", "tru e"}) EXPECT_FALSE(app::parse_bool_env(no)) << no;
}

TEST(NormalizeBaseUrl, RemovesEveryTrailingSlash) {
  EXPECT_EQ(app::normalize_base_url("https://a.test//"), "https://a.test");
  EXPECT_EQ(app::normalize_base_url("https://a.test/x/"), "https://a.test/x");
  // Nothing but slashes leaves an empty string, so callers must expect one.
  EXPECT_EQ(app::normalize_base_url("///"), "");
  EXPECT_EQ(app::normalize_base_url("https://a.test"), "https://a.test");
}

TEST(ResolveConfig, NothingSetOutsideDevelopmentListsTheFiveRequiredSettingsInOrder) {
  // Problems are gathered in one pass instead of stopping at the first. Settings left out of this
  // list, such as the database, SMTP and signing ones, may be absent without complaint.
  auto r = app::GatewayConfig::resolve({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().problems, (std::vector<std::string>{kSessionLine, "GOOGLE_CLIENT_ID",
                                                          "GOOGLE_CLIENT_SECRET (or GOOGLE_CLIENT_SECRET_FILE)",
                                                          "CRM_PUBLIC_BASE_URL", "CRM_DASHBOARD_URL"}));
  // The rendered form is a heading, one indented line for each problem and a closing hint with no
  // newline after it.
  EXPECT_EQ(r.error().to_string(),
            "CRM gateway refusing to start: required production configuration is missing or invalid.\n"
            "  - " +
                std::string(kSessionLine) +
                "\n"
                "  - GOOGLE_CLIENT_ID\n"
                "  - GOOGLE_CLIENT_SECRET (or GOOGLE_CLIENT_SECRET_FILE)\n"
                "  - CRM_PUBLIC_BASE_URL\n"
                "  - CRM_DASHBOARD_URL\n"
                "Set these via systemd credentials/env, or set QUENVOR_CRM_DEV_MODE=1 for local development.");
}

TEST(ResolveConfig, DevelopmentModeFillsTheBuiltInValues) {
  app::RawGatewayEnv raw;
  raw.dev_mode = true;
  auto c = app::GatewayConfig::resolve(std::move(raw));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_key, "devonly_placeholder_secret_000000");
  EXPECT_EQ(c->google_client_id, "wrzal_yg");
  EXPECT_EQ(c->google_client_secret, "fake_oauthpw");
  EXPECT_EQ(c->public_base_url, "http://127.0.0.1:10443");
  EXPECT_EQ(c->dashboard_url, "http://127.0.0.1:9999");
  EXPECT_EQ(c->bind_addr, "127.0.0.1:10443");
  EXPECT_EQ(c->database_url, "crm.db");
  // Derived from the default public base URL above, so the two change together.
  EXPECT_EQ(c->google_redirect_url, "http://127.0.0.1:10443/api/v1/auth/google/callback");
  EXPECT_FALSE(c->smtp);
  // These defaults are not all tied to development mode: a production configuration also gets 90
  // telemetry days when its own value cannot be parsed.
  EXPECT_EQ(c->retention_heartbeat_days, 30);
  EXPECT_EQ(c->retention_telemetry_days, 90);
  EXPECT_EQ(c->retention_aggregates_days, 365);
}

TEST(ResolveConfig, SessionKeyRules) {
  // Outside development mode the key must have 32 bytes and differ from the built-in one, which is
  // long enough and so fails only on that comparison. Development mode lifts both rules, so even
  // "short" passes.
  struct Case {
    std::string key;
    bool dev;
    std::vector<std::string> expected;
  } cases[] = {
      {std::string(31, 'k'), false, {"session/encryption key must be at least 32 bytes"}},
      {std::string(32, 'k'), false, {}},
      {"devonly_placeholder_secret_000000",
       false,
       {"session/encryption key is the insecure development default; provide a real secret"}},
      {"devonly_placeholder_secret_000000", true, {}},
      {"short", true, {}},
  };
  for (const auto& c : cases) {
    auto raw = production();
    raw.session_key = c.key;
    raw.dev_mode = c.dev;
    EXPECT_EQ(problems(std::move(raw)), c.expected) << c.key << " dev=" << c.dev;
  }
}

TEST(ResolveConfig, RedirectUrlIsTheCallbackRouteBelowTheApiPrefix) {
  struct Case {
    const char* base;
    const char* redirect;
  } cases[] = {
      {"https://crm.example.test//", "https://crm.example.test/api/v1/auth/google/callback"},
      {"https://crm.example.test/api/v1/", "https://crm.example.test/api/v1/auth/google/callback"},
      {"https://x.test/gw", "https://x.test/gw/api/v1/auth/google/callback"},
  };
  for (const auto& c : cases) {
    auto raw = production();
    raw.public_base_url = c.base;
    raw.dashboard_url = "https://dash.example.test///";
    auto r = app::GatewayConfig::resolve(std::move(raw));
    ASSERT_TRUE(r);
    // The public base URL is kept as given, trailing slashes included; only the redirect built
    // from it is normalized. The dashboard URL, in contrast, is stored without its slashes.
    EXPECT_EQ(r->public_base_url, c.base);
    EXPECT_EQ(r->google_redirect_url, c.redirect);
    EXPECT_EQ(r->dashboard_url, "https://dash.example.test");
  }
}

TEST(ResolveConfig, SmtpModeAndPort) {
  struct Case {
    // An absent mode means Required. An absent port follows the mode: 587 for Required, 465 for
    // Wrapper and 25 for None. A given port may have a plus sign or outer spaces, and 0 is
    // accepted, but 65536 is one past the 16-bit range.
    std::optional<std::string> mode, port;
    // Empty marks a row that must be refused; the loop below picks its branch by this field.
    std::optional<app::SmtpTlsMode> want_mode;
    std::uint16_t want_port;
    std::string refusal;  // the single problem when refused
  } cases[] = {
      {"STARTTLS", std::nullopt, app::SmtpTlsMode::Required, 587, ""},
      {"SMTPS", std::nullopt, app::SmtpTlsMode::Wrapper, 465, ""},
      {"implicit_tls", std::nullopt, app::SmtpTlsMode::Wrapper, 465, ""},
      {"plaintext", std::nullopt, app::SmtpTlsMode::None, 25, ""},
      {std::nullopt, "+587", app::SmtpTlsMode::Required, 587, ""},
      {std::nullopt, "0", app::SmtpTlsMode::Required, 0, ""},
      {std::nullopt, " 587 ", app::SmtpTlsMode::Required, 587, ""},
      {"ssl", std::nullopt, std::nullopt, 0,
       "CRM_SMTP_TLS_MODE must be one of required|starttls|wrapper|implicit|none (got ssl)"},
      {std::nullopt, "65536", std::nullopt, 0, "CRM_SMTP_PORT must be a valid TCP port (got 65536)"},
      {std::nullopt, "-1", std::nullopt, 0, "CRM_SMTP_PORT must be a valid TCP port (got -1)"},
      {std::nullopt, "5 87", std::nullopt, 0, "CRM_SMTP_PORT must be a valid TCP port (got 5 87)"},
      // The mode is examined before the port, and either refusal stands alone.
      {"ssl", "x", std::nullopt, 0,
       "CRM_SMTP_TLS_MODE must be one of required|starttls|wrapper|implicit|none (got ssl)"},
  };
  for (const auto& c : cases) {
    app::RawGatewayEnv raw;  // production checks would fail too: a refusal must hide them
    raw.smtp_host = "smtp.example.test";
    // Required as soon as a host is set; without it the accepted rows would fail for a missing
    // operator address.
    raw.alert_operator_email = "ops@example.test";
    raw.smtp_tls_mode = c.mode;
    raw.smtp_port = c.port;
    // Accepted rows need development mode because raw lacks the production settings. Refused rows
    // stay outside it on purpose: "ssl" must give a list of one problem, not that problem plus the
    // five missing settings.
    if (c.want_mode) {
      raw.dev_mode = true;
      auto r = app::GatewayConfig::resolve(std::move(raw));
      ASSERT_TRUE(r) << c.mode.value_or("-") << c.port.value_or("-");
      ASSERT_TRUE(r->smtp);
      EXPECT_EQ(r->smtp->tls_mode, *c.want_mode);
      EXPECT_EQ(r->smtp->port, c.want_port);
    } else {
      EXPECT_EQ(problems(std::move(raw)), std::vector<std::string>{c.refusal});
    }
  }
}

TEST(ResolveConfig, EmailSettingsNeedTheirHostAndPairs) {
  // Applies one setter to an otherwise empty development configuration, so the returned problems
  // come from the email settings alone.
  auto only = [](auto set) {
    app::RawGatewayEnv raw;
    raw.dev_mode = true;
    set(raw);
    return problems(std::move(raw));
  };
  EXPECT_EQ(only([](auto& r) { r.alert_operator_email = "ops@x.test"; }), std::vector<std::string>{"CRM_SMTP_HOST"});
  EXPECT_EQ(only([](auto& r) { r.smtp_from_address = "Other <o@x.test>"; }), std::vector<std::string>{"CRM_SMTP_HOST"});
  // The default sender counts as not configured, so it does not call for a host, while a different
  // sender does.
  EXPECT_EQ(only([](auto& r) { r.smtp_from_address = std::string(app::kDefaultSmtpFrom); }),
            std::vector<std::string>{});
  // Once the host is present these two rules are reported together, operator address first, unlike
  // a bad mode or port, which ends the check at once.
  EXPECT_EQ(
      only([](auto& r) {
        r.smtp_host = "smtp.x.test";
        r.smtp_username = "u";
      }),
      (std::vector<std::string>{"CRM_ALERT_OPERATOR_EMAIL is required when CRM_SMTP_HOST is configured",
                                "CRM_SMTP_USERNAME and CRM_SMTP_PASSWORD must either both be set or both be omitted"}));
}

TEST(ResolveConfig, RetentionAndSigningProblemsComeInOrder) {
  auto raw = production();
  // Development mode does not relax the signing and retention rules. The missing seed breaks the
  // rule that the three signing settings go together, and "td" fails the id format separately.
  raw.dev_mode = true;
  raw.deployment_signing_key_id = "key-1";
  raw.deployment_trust_domain_id = "td";
  raw.retention_heartbeat_days = "0";
  // Text that is not a number produces no problem line, only the default. "0" and "-7" do parse,
  // so they are refused for not being positive.
  raw.retention_telemetry_days = "abc";
  raw.retention_aggregates_days = "-7";
  EXPECT_EQ(problems(std::move(raw)),
            (std::vector<std::string>{
                "CRM_DEPLOYMENT_SIGNING_KEY_ID, CRM_DEPLOYMENT_SIGNING_SEED(_FILE), and "
                "CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be configured together",
                "CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be a canonical UUIDv7, lower-case and hyphenated (got td)",
                "CRM_RETENTION_HEARTBEAT_DAYS must be positive (got 0)",
                "CRM_RETENTION_AGGREGATES_DAYS must be positive (got -7)"}));

  auto ok = production();
  // The same unparsable text in an otherwise valid configuration: it resolves to 90 days, and "+7"
  // is read as 7.
  ok.retention_telemetry_days = "abc";
  ok.retention_heartbeat_days = "+7";
  auto c = app::GatewayConfig::resolve(std::move(ok));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->retention_telemetry_days, 90);
  EXPECT_EQ(c->retention_heartbeat_days, 7);
}

// The remote database's development settings: a call time-out that would end before the
// server's 5 s wait for a lock (a restart after a kill then exits 1) is refused, as is any value
// that is not a number of milliseconds; outside development mode they are not read at all.
TEST(ResolveConfig, RemoteDatabaseTimesAreRefusedWhenTheyCannotWork) {
  struct Case {
    // A null pointer in these three fields leaves the setting unset.
    const char* timeout;
    const char* window;
    const char* resolve;
    bool dev;
    std::vector<std::string> problems;
  };
  const std::string timeout_rule =
      "QUENVOR_CRM_LIBSQL_TIMEOUT_MS must be a whole number of milliseconds, at least 6000, more than the 5000 ms "
      "the server waits for a lock";
  // 6000 is the lowest accepted time-out, and 5000 fails although it equals the server's wait. The
  // row starting with "soon" shows that all three settings are checked and reported in one pass.
  const Case cases[] = {
      {"6000", "1", "250", true, {}},
      {"1000", nullptr, nullptr, true, {timeout_rule + " (got 1000)"}},
      {"5000", nullptr, nullptr, true, {timeout_rule + " (got 5000)"}},
      {"soon",
       "0",
       "-1",
       true,
       {timeout_rule + " (got soon)",
        "QUENVOR_CRM_LIBSQL_LOCK_WINDOW_MS must be a whole number of milliseconds, at least 1 (got 0)",
        "QUENVOR_CRM_LIBSQL_RESOLVE_MS must be a whole number of milliseconds, at least 1 (got -1)"}},
      {"1000", "0", "x", false, {}},
  };
  for (const Case& c : cases) {
    auto raw = production();
    raw.dev_mode = c.dev;
    if (c.timeout) raw.libsql_timeout_ms = c.timeout;
    if (c.window) raw.libsql_lock_window_ms = c.window;
    if (c.resolve) raw.libsql_resolve_ms = c.resolve;
    auto r = app::GatewayConfig::resolve(std::move(raw));
    EXPECT_EQ(r ? std::vector<std::string>{} : r.error().problems, c.problems) << c.timeout << " dev=" << c.dev;
    // A refused row has no configuration to inspect.
    if (!r) continue;
    // The expected numbers are those of the first row, the only development row that gets this
    // far. Another accepted development row with different values would need its expectations
    // stored in Case.
    EXPECT_EQ(r->libsql_timeout_ms, c.dev ? std::optional<std::int64_t>(6000) : std::nullopt);
    EXPECT_EQ(r->libsql_lock_window_ms, c.dev ? std::optional<std::int64_t>(1) : std::nullopt);
    EXPECT_EQ(r->libsql_resolve_ms, c.dev ? std::optional<std::int64_t>(250) : std::nullopt);
  }
}

// The id every signed intent carries: only the form the intents accept, in every mode.
TEST(ResolveConfig, TrustDomainIdMustBeACanonicalUuidV7) {
  // The flag says whether the id is accepted. In the fourth group both "8000" and "a6b7" pass,
  // while "c000" does not; braces, a URN prefix or missing hyphens are refused even around valid
  // digits.
  const std::pair<const char*, bool> cases[] = {
      {"01900000-0000-7000-8000-00000000d0d0", true},
      {" 0190a1b2-c3d4-7e5f-a6b7-c8d9e0f1a2b3\n", true},  // trimmed first
      {"01900000-0000-7000-8000-00000000D0D0", false},    // upper-case digits
      {"01900000-0000-4000-8000-00000000d0d0", false},    // version 4
      {"01900000-0000-7000-c000-00000000d0d0", false},    // not the RFC 9562 variant
      {"{01900000-0000-7000-8000-00000000d0d0}", false},
      {"0190000000007000800000000000d0d0", false},
      {"urn:uuid:01900000-0000-7000-8000-00000000d0d0", false},
      {"trust-domain-1", false},
  };
  for (const auto& [id, ok] : cases) {
    for (const bool dev : {true, false}) {
      auto raw = production();
      raw.dev_mode = dev;
      // Key id and seed are both present so that the rule about configuring the three together
      // holds and only the form of the id can fail.
      raw.deployment_signing_key_id = "key-1";
      raw.deployment_signing_seed = app::SecretString(std::string("seed"));
      raw.deployment_trust_domain_id = id;
      // The message quotes the id after trimming, so the expected text is built from the trimmed
      // form.
      const std::string trimmed(quenvor_base::text::trim_unicode_space(id));
      EXPECT_EQ(
          problems(std::move(raw)),
          ok ? std::vector<std::string>{}
             : std::vector<std::string>{"CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be a canonical UUIDv7, lower-case and "
                                        "hyphenated (got " +
                                        trimmed + ")"})
          << id << " dev=" << dev;
    }
  }
}

TEST_F(EnvTest, SecretsFromFilesWinAndFallBackToThePlainVariable) {
  // The file wins over the plain key set next, and its final newline is dropped, leaving 40 bytes.
  // setenv copies its value, so passing the temporary path string is fine.
  setenv("CRM_SESSION_KEY_FILE", write_file("key", std::string(40, 'f') + "\n").c_str(), 1);
  setenv("CRM_SESSION_KEY", std::string(32, 'p').c_str(), 1);
  setenv("GOOGLE_CLIENT_ID", " id ", 1);
  // Nothing writes this file, so the lookup moves on to the plain variable without reporting a
  // problem.
  setenv("GOOGLE_CLIENT_SECRET_FILE", (dir_ / "missing").c_str(), 1);
  setenv("GOOGLE_CLIENT_SECRET", "plain-secret", 1);
  setenv("LIBSQL_TOKEN_FILE", write_file("token", "  tok-from-file\n").c_str(), 1);
  setenv("LIBSQL_TOKEN", "tok-plain", 1);
  setenv("CRM_PUBLIC_BASE_URL", "https://crm.example.test", 1);
  setenv("CRM_DASHBOARD_URL", "https://dash.example.test/", 1);
  auto c = app::GatewayConfig::from_env();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->session_key, std::string(40, 'f'));
  EXPECT_EQ(c->google_client_id, "id");
  EXPECT_EQ(c->google_client_secret, "plain-secret");
  EXPECT_EQ(c->libsql_token, "tok-from-file");

  // Blank key file: the plain variable; no plain variable: the encryption-key name.
  setenv("CRM_SESSION_KEY_FILE", write_file("blank", " \n").c_str(), 1);
  unsetenv("CRM_SESSION_KEY");
  setenv("QUENVOR_CRM_ENCRYPTION_KEY", std::string(33, 'e').c_str(), 1);
  c = app::GatewayConfig::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_key, std::string(33, 'e'));
}

// Overlong forms and encoded surrogates are not UTF-8: such a file counts as unreadable.
TEST_F(EnvTest, SecretFileThatIsNotWellFormedUtf8FallsBackToThePlainVariable) {
  setenv("CRM_SESSION_KEY", std::string(32, 'p').c_str(), 1);
  setenv("GOOGLE_CLIENT_ID", "id", 1);
  setenv("GOOGLE_CLIENT_SECRET", "s", 1);
  setenv("CRM_PUBLIC_BASE_URL", "https://crm.example.test", 1);
  setenv("CRM_DASHBOARD_URL", "https://dash.example.test", 1);
  for (const char* bad : {"\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    // The 32 leading bytes would make a long enough key by themselves, so getting the plain key
    // back proves that the whole file is rejected, not just its bad tail. Each round overwrites
    // the same file.
    setenv("CRM_SESSION_KEY_FILE", write_file("key", std::string(32, 'f') + bad).c_str(), 1);
    auto c = app::GatewayConfig::from_env();
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->session_key, std::string(32, 'p')) << testing::PrintToString(std::string(bad));
  }
}

TEST_F(EnvTest, SigningSeedComesOnlyFromItsFileOutsideDevelopmentMode) {
  setenv("CRM_SESSION_KEY", std::string(32, 'p').c_str(), 1);
  setenv("GOOGLE_CLIENT_ID", "id", 1);
  setenv("GOOGLE_CLIENT_SECRET", "s", 1);
  setenv("CRM_PUBLIC_BASE_URL", "https://crm.example.test", 1);
  setenv("CRM_DASHBOARD_URL", "https://dash.example.test", 1);
  setenv("CRM_DEPLOYMENT_SIGNING_KEY_ID", "key-1", 1);
  setenv("CRM_DEPLOYMENT_TRUST_DOMAIN_ID", "01900000-0000-7000-8000-00000000d0d0", 1);
  setenv("CRM_DEPLOYMENT_SIGNING_SEED", "plain-seed", 1);
  // Key id and trust domain are set but the seed is ignored, so the one problem is the rule that
  // the three go together.
  auto c = app::GatewayConfig::from_env();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().problems.size(), 1u);  // the plain seed counts as absent

  // Development mode lets the plain seed through. Each from_env call reads the environment again,
  // so the change takes effect on the next call.
  setenv("QUENVOR_CRM_DEV_MODE", " YES ", 1);
  c = app::GatewayConfig::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deployment_signing_seed->view(), "plain-seed");

  unsetenv("QUENVOR_CRM_DEV_MODE");
  // The plain seed is still set here, yet the configuration is accepted with the file's content,
  // trimmed of its newline.
  setenv("CRM_DEPLOYMENT_SIGNING_SEED_FILE", write_file("seed", "file-seed\n").c_str(), 1);
  c = app::GatewayConfig::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deployment_signing_seed->view(), "file-seed");
}

TEST(SecretString, WipesItsStorageWhenMovedFromOrWiped) {
  app::SecretString a(std::string("s3cret-value-long-enough-for-heap"));
  app::SecretString b(std::move(a));
  // A moved-from std::string has an unspecified value, so being empty here is a promise that
  // SecretString has to keep itself.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "s3cret-value-long-enough-for-heap");
  b.wipe();
  EXPECT_TRUE(b.empty());
}
