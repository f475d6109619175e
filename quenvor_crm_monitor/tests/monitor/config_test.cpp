// Configuration resolution, the TOML file and the credential files, in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "quenvor_crm_monitor/config.hpp"
#include "quenvor_crm_monitor/enrollment.hpp"
#include "quenvor_test_support.hpp"

namespace {

using namespace quenvor_crm_monitor::config;
namespace enrollment = quenvor_crm_monitor::enrollment;
using quenvor_test::TempDir;

// Checks how command-line options, environment variables, a TOML file and stored enrollment values
// combine into one configuration, and how the files behind them are read and written. The fixture
// starts from a valid environment; its tests change a source and resolve again. Files, variables
// and options carry over between the steps of a test, so reordering steps changes what they prove.
// This helper creates missing parent directories and replaces the file in binary mode, so bytes
// such as a carriage return or 0xff arrive unchanged.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A minimal valid environment; rows change or remove names from it.
class Resolve : public ::testing::Test {
 protected:
  // The config path names a file that is not created here, so a test starts without file values.
  // The fixture is rebuilt for each test, so changes do not leak between them.
  void SetUp() override {
    write(dir_ / "cred", std::string(40, 'c') + "\n");
    env_ = {{"GATEWAY_URL", "https://gw.example"},
            {"SITE_ID", "3"},
            {"MONITOR_API_KEY", "env-key"},
            {"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", (dir_ / "cred").string()},
            {"MONITOR_CONFIG_PATH", (dir_ / "monitor.toml").string()}};
  }
  // site and key are passed as the enrolled values, the lowest source. The default file path
  // points into the temporary directory, so a config file installed on the machine has no
  // influence.
  quenvor_base::Result<MonitorConfig> resolve(std::optional<std::int64_t> site = std::nullopt,
                                              std::optional<std::string> key = std::nullopt) {
    return from_iterator_with_enrollment(cli_, env_, site, key, (dir_ / "default.toml").string());
  }
  TempDir dir_;
  CliConfig cli_;
  Environment env_;
};

// Climbs from the lowest source to the highest. Lower values are left in place later on, such as
// the file's site_id 4 while SITE_ID gives 5, which shows that the higher source wins.
TEST_F(Resolve, SiteIdAndKeyComeFromTheFirstSourceThatHasThem) {
  write(dir_ / "monitor.toml", "site_id = 4\napi_key = \"file-key\"\n");
  // enrollment lowest
  env_.erase("SITE_ID");
  env_.erase("MONITOR_API_KEY");
  std::filesystem::remove(dir_ / "monitor.toml");
  auto c = resolve(9, std::string("enrolled-key"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->site_id, 9);
  EXPECT_EQ(c->api_key, "enrolled-key");
  // file over enrollment; `monitor_api_key` over `api_key`
  write(dir_ / "monitor.toml", "site_id = 4\napi_key = \"file-key\"\nmonitor_api_key = \"file-monitor-key\"\n");
  c = resolve(9, std::string("enrolled-key"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->site_id, 4);
  EXPECT_EQ(c->api_key, "file-monitor-key");
  // a key file in the file over a direct key in the file
  write(dir_ / "keyfile", "  from-key-file \n");
  write(dir_ / "monitor.toml",
        "site_id = 4\nmonitor_api_key = \"direct\"\napi_key_file = \"" + (dir_ / "keyfile").string() + "\"\n");
  // Blanks and the newline around the key in the file are trimmed.
  EXPECT_EQ(resolve()->api_key, "from-key-file");
  // environment over file; MONITOR_KEY only without MONITOR_API_KEY
  env_["SITE_ID"] = "+5";
  env_["MONITOR_KEY"] = "second-env-key";
  // A leading plus sign is accepted: "+5" becomes 5.
  EXPECT_EQ(resolve()->site_id, 5);
  EXPECT_EQ(resolve()->api_key, "second-env-key");
  env_["MONITOR_API_KEY"] = "env-key";
  EXPECT_EQ(resolve()->api_key, "env-key");
  // options over everything; an invalid SITE_ID is then not examined
  env_["SITE_ID"] = "junk";
  cli_.site_id = 6;
  cli_.monitor_api_key = "cli-key";
  EXPECT_EQ(resolve()->site_id, 6);
  EXPECT_EQ(resolve()->api_key, "cli-key");
}

TEST_F(Resolve, KeyFileRules) {
  // MONITOR_API_KEY_FILE unreadable falls to MONITOR_KEY_FILE, else on to MONITOR_API_KEY.
  env_["MONITOR_API_KEY_FILE"] = (dir_ / "missing").string();
  EXPECT_EQ(resolve()->api_key, "env-key");
  write(dir_ / "second", "second-file-key\n");
  env_["MONITOR_KEY_FILE"] = (dir_ / "second").string();
  // MONITOR_API_KEY is still set, so this also shows that a readable key file comes before a
  // direct key.
  EXPECT_EQ(resolve()->api_key, "second-file-key");
  env_.erase("MONITOR_API_KEY_FILE");
  EXPECT_EQ(resolve()->api_key, "env-key") << "MONITOR_KEY_FILE alone is ignored";
  // The option's key file: missing is final even with a key option; empty passes on.
  cli_.monitor_api_key = "cli-key";
  cli_.monitor_api_key_file = (dir_ / "missing").string();
  auto c = resolve();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().to_string().ends_with(": failed to read monitor API key from " + (dir_ / "missing").string()))
      << c.error();
  write(dir_ / "empty", " \n");
  cli_.monitor_api_key_file = (dir_ / "empty").string();
  // The file holds a space and a newline, which trim to nothing, so the search moves on to the key
  // option, ahead of MONITOR_API_KEY.
  EXPECT_EQ(resolve()->api_key, "cli-key");
}

struct UrlCase {
  std::string gateway;
  std::string expect;  // the api base, or the error
};

TEST_F(Resolve, GatewayUrlTable) {
  const std::string https =
      "GATEWAY_URL must use HTTPS unless its host is literal loopback (localhost, 127.0.0.0/8, or ::1)";
  const std::string absolute = "GATEWAY_URL must be an absolute HTTP(S) URL";
  // Trailing slashes go and /api/v1 is added unless present: the path /crm becomes /crm/api/v1,
  // while /api/v1/ just loses its slash. Plain http needs a loopback host in full, so
  // localhost.example, which merely begins with localhost, is rejected. Host case is ignored for
  // that check but kept in the result. The ftp row has a scheme and a host, so it gets the HTTPS
  // text and not the absolute one.
  const std::vector<UrlCase> cases = {
      {"https://192.0.2.10/", "https://192.0.2.10/api/v1"},
      {"https://192.0.2.10/api/v1/", "https://192.0.2.10/api/v1"},
      {"https://gw.example/crm", "https://gw.example/crm/api/v1"},
      {"http://LocalHost:8080", "http://LocalHost:8080/api/v1"},
      {"http://127.3.4.5", "http://127.3.4.5/api/v1"},
      {"http://[::1]:9000/api/v1", "http://[::1]:9000/api/v1"},
      {"http://192.0.2.10", https},
      {"http://localhost.example", https},
      {"ftp://localhost", https},
      {"gateway.example", absolute},
      {"", absolute},
      {"https://", absolute},
  };
  for (const auto& c : cases) {
    env_["GATEWAY_URL"] = c.gateway;
    auto r = resolve();
    // Folds success and failure into one string, so a row that wrongly resolves shows the base it
    // got.
    const std::string got = r ? r->gateway_api_base : r.error().to_string();
    EXPECT_EQ(got, c.expect) << c.gateway;
    if (r) { EXPECT_EQ(r->deployment_claim_url, c.expect + "/deployments/claim"); }
  }
}

TEST_F(Resolve, IntervalBooleansHomeAssistantAndHealth) {
  // 5 is below the minimum and is raised to 15, while 600 passes unchanged. The first element
  // names std::pair so that the list type can be deduced; the other two follow it.
  for (auto [text, secs] : {std::pair{"5", 15}, {"600", 600}, {"+45", 45}}) {
    env_["HEARTBEAT_INTERVAL_SECS"] = text;
    EXPECT_EQ(resolve()->heartbeat_interval.count(), secs) << text;
  }
  env_.erase("HEARTBEAT_INTERVAL_SECS");
  env_["MONITOR_HEARTBEAT_INTERVAL_SECS"] = "40";
  // This name is used when HEARTBEAT_INTERVAL_SECS is absent; with neither set, the interval is 30
  // seconds.
  EXPECT_EQ(resolve()->heartbeat_interval.count(), 40);
  env_.erase("MONITOR_HEARTBEAT_INTERVAL_SECS");
  EXPECT_EQ(resolve()->heartbeat_interval.count(), 30);

  env_["MONITOR_RUN_ONCE"] = "  YES ";
  EXPECT_TRUE(resolve()->run_once);
  cli_.run_once = false;
  // An explicit false beats the environment's YES, so CliConfig has to keep unset and false
  // distinct.
  EXPECT_FALSE(resolve()->run_once);

  env_["HA_URL"] = "http://ha.local:8123/";
  env_["HA_TOKEN"] = "  token ";
  auto c = resolve();
  // The slash is dropped and /api added; the second URL below already ends in /api/ and must not
  // get it twice.
  EXPECT_EQ(c->home_assistant->base_url, "http://ha.local:8123/api");
  EXPECT_EQ(c->home_assistant->token, "token");
  env_["HA_URL"] = "http://ha.local:8123/api/";
  EXPECT_EQ(resolve()->home_assistant->base_url, "http://ha.local:8123/api");
  env_.erase("HA_URL");
  env_["HA_TOKEN"] = "   ";
  // With no URL and a token that trims to nothing, Home Assistant is simply not configured; this
  // is no error.
  EXPECT_FALSE(resolve()->home_assistant);

  EXPECT_FALSE(resolve()->health_listen_addr);
  env_["MONITOR_HEALTH_ENABLED"] = "on";
  // Enabling without an address gives the loopback default. Below, an explicit address turns the
  // listener on although the switch says off, and its trailing slash is removed.
  EXPECT_EQ(resolve()->health_listen_addr, "127.0.0.1:8081");
  env_["MONITOR_HEALTH_ENABLED"] = "off";
  env_["MONITOR_HEALTH_LISTEN_ADDR"] = "0.0.0.0:9999/";
  EXPECT_EQ(resolve()->health_listen_addr, "0.0.0.0:9999");
  EXPECT_EQ(resolve()->state_path, std::string(kDefaultStatePath));
  EXPECT_EQ(resolve()->node_url, "http://127.0.0.1:8080");
}

TEST_F(Resolve, ConfigFileSelectionAndKeysItIgnores) {
  // 77 appears in the default file alone, so it reveals whether that file was read.
  write(dir_ / "default.toml", "site_id = 77\n");
  env_.erase("SITE_ID");
  // MONITOR_CONFIG_PATH naming a missing file: no file values and no fall-back to the default.
  auto missing = resolve();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "SITE_ID is required");
  // A blank path uses the default file.
  cli_.config_path = "  ";
  // The blank option also overrides MONITOR_CONFIG_PATH, which still names the missing file and
  // would give no site_id.
  EXPECT_EQ(resolve()->site_id, 77);
  cli_.config_path.reset();
  // Comments only: nothing. Unknown keys, tables and `health_listen_addr`: ignored.
  write(dir_ / "monitor.toml", "# nothing\n");
  // A file of comments supplies no site_id, and no other source has one at this point.
  EXPECT_FALSE(resolve());
  write(dir_ / "monitor.toml", "site_id = 8\nhealth_listen_addr = \"1.2.3.4:5\"\nother = 1\n[table]\nsite_id = 9\n");
  auto c = resolve();
  ASSERT_TRUE(c) << c.error();
  // The site_id 9 belongs to [table], not to the top level, so 8 stands.
  EXPECT_EQ(c->site_id, 8);
  EXPECT_FALSE(c->health_listen_addr);
  write(dir_ / "monitor.toml", "heartbeat_interval_secs = -5\n");
  // A negative interval is a parse failure, not raised to the minimum as 5 is, and it is reported
  // ahead of the missing site_id.
  EXPECT_TRUE(resolve().error().to_string().starts_with("could not parse monitor config file " +
                                                        (dir_ / "monitor.toml").string() + ": "));
}

TEST_F(Resolve, NodeCredentialBoundaries) {
  const auto path = dir_ / "node";
  env_["QUENVOR_CRM_MONITOR_CREDENTIAL_FILE"] = path.string();
  struct Case {
    std::string content;
    std::string expect;  // credential, or error
  };
  // The line ending is removed before the length is measured: 512 letters plus CR LF are 514 bytes
  // on disk and pass, while 513 letters do not. Spaces belong to the credential, so that row keeps
  // both and yields 42 bytes. C2 85 encodes U+0085, a control character that a check of ASCII
  // alone would miss, and FF cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {std::string(32, 'a') + "\r\n", std::string(32, 'a')},
      {std::string(31, 'a'), "local node monitor credential must be at least 32 bytes"},
      {std::string(513, 'a'), "local node monitor credential must be at most 512 bytes"},
      {std::string(512, 'a') + "\r\n", std::string(512, 'a')},
      {" " + std::string(40, 'a') + " \n", " " + std::string(40, 'a') + " "},
      {std::string(40, 'a') + "\xc2\x85" + "x", "local node monitor credential contains a control character"},
      {std::string(40, 'a') + "\xff", "local node monitor credential must contain UTF-8"},
  };
  for (const auto& c : cases) {
    write(path, c.content);
    auto r = resolve();
    EXPECT_EQ(r ? r->node_credential : r.error().to_string(), c.expect) << c.content.size();
  }
}

TEST(Bootstrap, ClaimCodeCredentialsPathAndGatewayFromTheFile) {
  TempDir dir;
  write(dir / "code", "  qvc_code \n");
  Environment env{{"ENROLLMENT_CLAIM_CODE_FILE", (dir / "code").string()}};
  auto b = bootstrap_params({}, env, (dir / "none.toml").string());
  EXPECT_EQ(b.claim_code, "qvc_code");
  EXPECT_EQ(b.credentials_path, std::string(kDefaultCredentialsPath));
  // With no gateway named by any source, the result is an empty string and not an error.
  EXPECT_EQ(b.gateway_url, "");
  env["ENROLLMENT_CLAIM_CODE"] = "   ";
  EXPECT_FALSE(bootstrap_params({}, env, (dir / "none.toml").string()).claim_code) << "a blank code does not lead on";
  env.erase("ENROLLMENT_CLAIM_CODE");
  env["ENROLLMENT_CLAIM_CODE_FILE"] = (dir / "missing").string();
  // A missing code file means no claim code, not a failure.
  EXPECT_FALSE(bootstrap_params({}, env, (dir / "none.toml").string()).claim_code);
  // One gateway URL setting serves enrollment too, wherever it is given.
  write(dir / "monitor.toml", "gateway_url = \"https://gw.example/\"\n");
  env["MONITOR_CONFIG_PATH"] = (dir / "monitor.toml").string();
  // The URL comes back as written, slash included; claim_url does the tidying.
  EXPECT_EQ(bootstrap_params({}, env).gateway_url, "https://gw.example/");
  // Both forms lead to the same URL: trailing slashes go, and /api/v1 is added when absent.
  EXPECT_EQ(enrollment::claim_url("https://gw.example/"), "https://gw.example/api/v1/enrollment/claim");
  EXPECT_EQ(enrollment::claim_url("https://gw.example/api/v1//"), "https://gw.example/api/v1/enrollment/claim");
}

TEST(CredentialFile, StoredPrettyWithMode0600AndReadLeniently) {
  TempDir dir;
  const auto path = (dir / "deep" / "er" / "enrollment.json").string();
  // A leftover temporary file that is a symbolic link: replaced, its target untouched.
  std::filesystem::create_directories(dir / "deep" / "er");
  write(dir / "target", "keep");
  // Writing through this link would put the credentials into target, so store has to replace the
  // link itself. The link must carry the temporary name store uses, or it tests nothing.
  std::filesystem::create_symlink(dir / "target", path + ".tmp");
  enrollment::EnrolledCredentials c{12, 7, "01900000-0000-7000-8000-000000000004", "qvm_key"};
  ASSERT_TRUE(enrollment::store(path, c));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pins the field order, the two-space indent and the absence of a final newline.
  EXPECT_EQ(text,
            "{\n  \"site_id\": 12,\n  \"monitor_id\": 7,\n  \"node_id\": \"01900000-0000-7000-8000-000000000004\",\n"
            "  \"api_key\": \"qvm_key\"\n}");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, leaving read and write for the owner alone, since the file
  // holds a key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream target(dir / "target");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(target)), {}), "keep");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(enrollment::load(path)->api_key, "qvm_key");

  struct Case {
    std::string text;
    bool loads;
  };
  quenvor_test::LogCapture log("quenvor_crm_monitor=warn");
  // Loading accepts fields in another order, unknown fields, and an array read by position:
  // [2,1,"n","k"] is site, monitor, node, key. It rejects a zero site_id, a blank key, a repeated
  // field and a number given as a string.
  for (const auto& k : std::vector<Case>{
           {R"({"api_key":"k","extra":1,"node_id":"n","monitor_id":1,"site_id":2})", true},
           {R"([2,1,"n","k"])", true},
           {R"({"site_id":0,"monitor_id":1,"node_id":"n","api_key":"k"})", false},
           {R"({"site_id":2,"monitor_id":1,"node_id":"n","api_key":"  "})", false},
           {R"({"site_id":2,"site_id":3,"monitor_id":1,"node_id":"n","api_key":"k"})", false},
           {R"({"site_id":"2","monitor_id":1,"node_id":"n","api_key":"k"})", false},
       }) {
    write(path, k.text);
    EXPECT_EQ(enrollment::load(path).has_value(), k.loads) << k.text;
  }
  // Four rows fail to load but this text is logged twice, so a failed load does not imply this
  // warning.
  EXPECT_EQ(log.count("ignoring unreadable enrollment credentials: "), 2u);
}

}  // namespace
