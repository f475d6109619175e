// The real gateway binary on loopback with a temporary database and a signing key: profile
// revisions from TOML, diffs, entitlements, issuing and cancelling signed intents, the node's
// claim and event reports through their state machine, expiry, tampered bundles and the
// managed-deployment projection. Operators are service keys written straight into the
// database; the node's monitor uses the development monitor key.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include "../app/raw_http.hpp"
#include "crm_support.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/deployments/signer.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/deployment_verify.hpp"
#include "quenvor_test_support.hpp"
#include "quenvor_types/installation_profile.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace deployments_e2e_test {

namespace store = quenvor_crm_gateway::store;
namespace json = quenvor_base::json;
namespace dep = quenvor_crm_shared::deployments;
using gateway_e2e::GatewayProcess;

namespace {

// The gateway receives this key in its environment for the devkit monitor, and claim() and
// report() present it as their bearer token. Both sides must use the same string, or node calls in
// these tests end in 401.
const std::string kMonitorKey = "qvmon_live__devkit-key-for-deploy-tests-0123456789abcdefg";
// Goes to the gateway as its signing key ID and into trusted_, against which the tests verify
// signatures. The two uses have to agree for verification to succeed.
const std::string kKeyId = "e2e-signer.1";
const std::string kTrustDomain = "01900000-0000-7000-8000-00000000d0d0";
// Expected hash for a node with no active managed profile; the tests send it together with a null
// expected revision. The first tampering case also relies on its leading 0, because its SQL
// replaces exactly that digit in the stored payload.
constexpr std::string_view kNoActive = dep::kNoActiveProfileSha256;

// Fixed bytes, so the fixture can derive the gateway's public key by itself instead of asking for
// it. The formula stays inside a byte: index 0 gives 3, index 1 gives 10 and index 31 gives 220.
std::array<std::uint8_t, 32> seed_bytes() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return s;
}

// A valid profile; `export_watts` tells revisions apart.
std::string profile_toml(int export_watts) {
  // Only max_export_watts varies, so two revisions differ in exactly one value, which the diff
  // test counts on. The text "max_import_watts = 1" is searched for by the reformatting and
  // tampering tests, so rewording it here breaks them. The [[loads]] header has to follow the
  // top-level tables, since in TOML the keys after it belong to that load.
  return "schema_version = 1\n"
         "site = { id = \"s\", timezone = \"UTC\", max_import_watts = 1, max_export_watts = " +
         std::to_string(export_watts) +
         " }\n"
         "inverter = { kind = \"dry_run\", live_enabled = false, endpoint = \"simulated://bench-1\" }\n"
         "planner = { horizon_slots = 96, slot_minutes = 15, solve_timeout_seconds = 30 }\n"
         "forecasting = { history_days = 1, forecast_days = 1 }\n"
         "features = { stage1_shadow_enabled = false, stage1_live_enabled = false }\n"
         "\n[[loads]]\nid = \"boiler\"\nrated_power_watts = 2000\ncapabilities = [\"power_watts\"]\n"
         "safe_state = { type = \"power_watts\", watts = 0 }\nlive_enabled = false\n"
         "actuator = { kind = \"dry_run_switch\", entity_id = \"switch.boiler\" }\n"
         "temperature_source = { kind = \"dry_run_sensor\", entity_id = \"sensor.boiler\", minimum_celsius = 10.0, "
         "maximum_celsius = 85.5, max_age_seconds = 600 }\n"
         "thermal.comfort = { heating_rate_c_per_hour = 10.0, cooling_coefficient_per_hour_c = 0.5, "
         "thermal_inertia_hours = 2.0, minimum_celsius = [45.0], maximum_celsius = [60.0] }\n"
         "thermal.source = { kind = \"constant\", efficiency = 0.98 }\n";
}

// Computes the expected identity with the profile library directly, without going through the
// gateway, so a stored hash can be compared with it. A parse or hash error yields an empty string;
// a parse error is also recorded as a test failure.
std::string canonical_sha(const std::string& toml) {
  auto p = quenvor_types::installation_profile::InstallationProfile::parse_toml(toml);
  EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
  return p ? p->canonical_sha256().value_or("") : "";
}

// The result already carries its surrounding quotes, so callers splice it into a body without
// adding any. Serializing through the JSON library escapes the newlines and quotes that fill the
// TOML text.
std::string jquote(const std::string& s) { return json::to_string(json::Value(s)); }

// The shared answer with a reader of top-level text members and an array body's length.
struct Reply : crm_e2e::Reply {
  Reply() = default;
  // Left implicit on purpose of use: send() returns the shared helper's reply, and this
  // constructor converts it to the richer type.
  Reply(crm_e2e::Reply r) : crm_e2e::Reply(std::move(r)) {}

  // Three outcomes stay apart in a failed comparison: the member's text, "<null>" for a JSON null,
  // and "<?>" for a missing member, another type or a body that is not an object.
  std::string str(std::string_view key) const {
    const json::Value* v = body.is_object() ? body.find(key) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : (v != nullptr && v->is_null() ? "<null>" : "<?>");
  }
  std::string code() const { return error_code(); }
  std::string message() const { return error_message(); }
  // A body that is not an array counts as 0, so an error object makes a length assertion fail
  // instead of being read as a list.
  std::size_t size() const { return body.is_array() ? body.as_array().size() : 0; }
};

// Every test gets a fresh fixture and with it its own directory, port, gateway process and
// database. Requests go over HTTP through send(), while db_ opens the same database file beside
// the gateway to seed rows, to check what a request left behind and to make changes the API
// refuses.
class DeploymentsE2e : public ::testing::Test {
 protected:
  // The steps depend on each other: the gateway must listen before the database is opened, because
  // the devkit site is read without the test having inserted it; the other customer must exist
  // before its site and its tenant administrator. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    const auto seed = seed_bytes();
    // The signing seed, key ID and trust domain here are the ones trusted_ is built from below.
    // The task period of one second matters to the expiry test, which waits at most about ten
    // seconds for the background sweep to act.
    gateway_ = std::make_unique<GatewayProcess>(
        dir_.path(),
        gateway_e2e::Env{{"PATH", "/usr/bin:/bin"},
                         {"QUENVOR_CRM_DEV_MODE", "1"},
                         {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kMonitorKey},
                         {"QUENVOR_CRM_TASK_PERIOD_SECS", "1"},
                         {"CRM_SESSION_KEY", "e2e-session-key-deployments-0a1b2c3d4e"},
                         {"CRM_DEPLOYMENT_SIGNING_KEY_ID", kKeyId},
                         {"CRM_DEPLOYMENT_SIGNING_SEED", quenvor_base::base64::encode_url(std::span(seed))},
                         {"CRM_DEPLOYMENT_TRUST_DOMAIN_ID", kTrustDomain},
                         {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                         {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}});
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    db_ = crm_e2e::open_db((dir_ / "crm.db").string());
    ASSERT_TRUE(db_);
    // The site, monitor and customer IDs are looked up rather than assumed, starting from the
    // site's name. If the name did not match, the later queries would be built on a wrong site ID.
    site_ = integer("SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
    monitor_ = integer("SELECT id FROM monitors WHERE site_id = " + s(site_));
    customer_ = integer("SELECT customer_id FROM sites WHERE id = " + s(site_));
    // A second customer with a site of its own gives the isolation tests something to cross: a
    // caller bound to the wrong tenant, a revision from another site and an intent addressed
    // through the wrong site.
    other_customer_ = integer("INSERT INTO customers (name) VALUES ('Other') RETURNING id");
    other_site_ = integer("INSERT INTO sites (customer_id, name, managed_installation_id) VALUES (" +
                          s(other_customer_) + ", 'Other', '" + quenvor_base::uuid::new_v7() + "') RETURNING id");
    // The first three callers carry no tenant, so admin_ can work on both sites, as revision()
    // does for other_site_. The last one is an administrator bound to the other customer; the
    // tests expect 404 for it on site_, not 403, so the site's existence is not given away.
    admin_ = add_caller("deploy-admin@e2e.test", "admin");
    maintainer_ = add_caller("deploy-maint@e2e.test", "maintainer");
    viewer_ = add_caller("deploy-viewer@e2e.test", "viewer");
    tenant_admin_ = add_caller("tenant-admin@e2e.test", "admin", other_customer_);
    // The public key is derived from the same seed and not read from the gateway, so a verified
    // signature shows that the gateway really signed with the configured key.
    auto signer = quenvor_crm_gateway::deployments::Ed25519DeploymentIntentSigner::from_seed(kKeyId, seed_bytes());
    ASSERT_TRUE(signer);
    trusted_ = dep::TrustedDeploymentKey{kTrustDomain, kKeyId, (*signer)->public_key()};
  }

  // Returns the new caller's key. The check is non-fatal because a gtest ASSERT needs a function
  // returning void; after a failure the empty key would make send() leave out the authorization
  // header.
  std::string add_caller(const std::string& email, const std::string& role, std::optional<std::int64_t> tenant = {}) {
    std::string key = crm_e2e::add_service_caller(*db_, email, role, tenant);
    EXPECT_FALSE(key.empty()) << email;
    return key;
  }

  static std::string s(std::int64_t v) { return std::to_string(v); }
  std::int64_t integer(const std::string& q) { return crm_e2e::query_integer(*db_, q); }
  std::string text(const std::string& q) { return crm_e2e::query_text(*db_, q); }
  // A failed ASSERT returns from this helper and marks the test as failed, but the calling test
  // goes on with its next line. The same holds for entitle() and walk().
  void exec(const std::string& q) { ASSERT_TRUE(db_->execute_batch(q)) << q; }

  // An empty key leaves the Authorization header out altogether, which is how the
  // missing-credentials case is made; an unknown key would take the other 401 path with its own
  // message.
  Reply send(const std::string& auth, std::string_view method, const std::string& target,
             const std::string& body = "") {
    std::vector<std::string> headers;
    if (!auth.empty()) headers.push_back("Authorization: Bearer " + auth);
    return crm_e2e::api_call(port_, std::move(headers), method, target, body);
  }
  std::string site_path(std::int64_t site) { return "/sites/" + s(site); }

  // Creates a revision (and approves it when asked); returns its id.
  std::string revision(std::int64_t site, int export_watts, bool approve, const std::string& git = "") {
    const std::string id = quenvor_base::uuid::new_v7();
    // Without a given commit, the first 40 characters of the ID's SHA-256 serve as one: right in
    // form, lowercase hexadecimal, and different for each new ID. That keeps revisions with equal
    // profiles from colliding on the pair of commit and content.
    const std::string sha = git.empty() ? quenvor_base::digest::sha256_hex(id).substr(0, 40) : git;
    auto r = send(admin_, "POST", site_path(site) + "/profile-revisions",
                  R"({"revision_id":")" + id + R"(","git_sha":")" + sha + R"(","profile_toml":)" +
                      jquote(profile_toml(export_watts)) + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    // Approval is a request of its own, since a new revision starts unapproved and cannot be the
    // target of an intent until this call has succeeded.
    if (approve) {
      auto a = send(admin_, "POST", site_path(site) + "/profile-revisions/" + id + "/approve");
      EXPECT_EQ(a.status, 200) << a.text;
    }
    return id;
  }
  // Sets the entitlement for the site as admin_; the default body has no window. It stays in force
  // for the rest of the test until another call replaces it.
  void entitle(std::int64_t site, const std::string& body = R"({"enabled":true})") {
    auto r = send(admin_, "PUT", site_path(site) + "/managed-deployment-entitlement", body);
    ASSERT_EQ(r.status, 200) << r.text;
  }
  // An absent expected revision becomes JSON null, the form for a node with nothing deployed yet.
  // The other values are pasted in without escaping, so they must not contain quotes or
  // backslashes; the monitor falls back to the devkit one.
  std::string issue_body(const std::string& intent, const std::string& target,
                         const std::optional<std::string>& expected_rev, std::string_view expected_sha,
                         std::string_view direction = "upgrade", std::optional<std::int64_t> monitor = {}) {
    return R"({"intent_id":")" + intent + R"(","monitor_id":)" + s(monitor.value_or(monitor_)) +
           R"(,"target_revision_id":")" + target + R"(","expected_active_revision_id":)" +
           (expected_rev ? jquote(*expected_rev) : "null") + R"(,"expected_active_profile_sha256":")" +
           std::string(expected_sha) + R"(","direction":")" + std::string(direction) + R"("})";
  }
  // Each call makes a new intent ID, so issuing twice means two separate intents and not a retry
  // of one. The path names site_ even when the target belongs to another site, which the
  // foreign-revision case needs.
  Reply issue(const std::string& target, const std::optional<std::string>& expected_rev, std::string_view expected_sha,
              std::string_view direction = "upgrade", const std::string& who = "") {
    return send(who.empty() ? admin_ : who, "POST", site_path(site_) + "/deployment-intents",
                issue_body(quenvor_base::uuid::new_v7(), target, expected_rev, expected_sha, direction));
  }
  // The tests read three answers from this call: 200 with a bundle, 204 when there is nothing to
  // hand out, and 500 when the stored bundle fails its checks.
  Reply claim(const std::string& key = kMonitorKey) { return send(key, "POST", "/deployments/claim"); }
  // Absent hash and failure code are sent as null, and an empty event ID is replaced by a fresh
  // one; pass an ID to replay an event. The detail goes into the body as raw JSON, so plain text
  // has to go through jquote() first.
  Reply report(const std::string& intent, const std::string& type, const std::optional<std::string>& sha,
               const std::optional<std::string>& failure = {}, const std::string& event_id = "",
               const std::string& detail = "null") {
    return send(kMonitorKey, "POST", "/deployments/" + intent + "/events",
                R"({"event_id":")" + (event_id.empty() ? quenvor_base::uuid::new_v7() : event_id) +
                    R"(","event_type":")" + type + R"(","reported_profile_sha256":)" + (sha ? jquote(*sha) : "null") +
                    R"(,"failure_code":)" + (failure ? jquote(*failure) : "null") + R"(,"detail":)" + detail + "}");
  }
  // Orders by row ID and not by creation time, so the answer stays right after the lease test has
  // moved created_at into the past.
  std::string latest(const std::string& intent) {
    return text("SELECT event_type FROM profile_deployment_events WHERE intent_id = '" + intent +
                "' ORDER BY id DESC LIMIT 1");
  }
  Reply projection() { return send(admin_, "GET", site_path(site_) + "/managed-node-deployment"); }
  // When the state cannot be read, the whole reply comes back in angle brackets. A comparison then
  // fails and shows what the gateway really said.
  std::string active_state() {
    auto p = projection();
    const json::Value* a = p.body.is_object() ? p.body.find("active") : nullptr;
    const json::Value* st = a != nullptr && a->is_object() ? a->find("state") : nullptr;
    return st != nullptr && st->is_string() ? st->as_string() : "<" + p.text + ">";
  }
  std::string revision_sha(const std::string& id) {
    return text("SELECT profile_sha256 FROM installation_profile_revisions WHERE id = '" + id + "'");
  }
  // Drives a claimed intent through `steps` (event type, with the hash the node reports).
  void walk(const std::string& intent, const std::vector<std::pair<std::string, std::optional<std::string>>>& steps) {
    for (const auto& [type, sha] : steps) {
      std::optional<std::string> failure;
      // The gateway demands a failure code for failed and rejected events and refuses one on
      // others, so the code is built for those two types alone: "failed" is sent with
      // "node_failed".
      if (type == "failed" || type == "rejected") failure = "node_" + type;
      auto r = report(intent, type, sha, failure);
      ASSERT_EQ(r.status, 200) << type << ": " << r.text;
    }
  }
  // Issues, claims and completes one bootstrap-or-active deployment to `target`.
  std::string deploy(const std::string& target, const std::optional<std::string>& from_rev, const std::string& from_sha,
                     std::string_view direction = "upgrade") {
    // Runs the whole successful path. The claim cannot be left out, because it moves the intent
    // from issued to received and the gateway accepts staged only after that. Each report carries
    // the target's hash, which is the one the signed intent authorizes.
    auto issued = issue(target, from_rev, from_sha, direction);
    EXPECT_EQ(issued.status, 201) << issued.text;
    const json::Value* p = issued.body.is_object() ? issued.body.find("payload") : nullptr;
    const std::string intent = p != nullptr ? p->find("intent_id")->as_string() : "";
    EXPECT_EQ(claim().status, 200);
    const std::string sha = revision_sha(target);
    walk(intent, {{"staged", sha}, {"applying", sha}, {"verifying", sha}, {"succeeded", sha}});
    return intent;
  }

  // Members are destroyed in reverse order, so the database handle and the gateway go before the
  // directory that holds their files. Keep dir_ ahead of both.
  quenvor_test::TempDir dir_;
  // Chosen before SetUp runs, since the gateway's bind address and every later request are built
  // from this one number.
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::int64_t site_ = 0, monitor_ = 0, customer_ = 0, other_customer_ = 0, other_site_ = 0;
  std::string admin_, maintainer_, viewer_, tenant_admin_;
  dep::TrustedDeploymentKey trusted_;
};

}  // namespace

TEST_F(DeploymentsE2e, RevisionsFromTomlAreStoredWithTheirCanonicalHashListedApprovedAndDiffed) {
  // The first revision gets a commit the test knows, so that a later request can repeat it; the
  // second takes the derived one.
  const std::string a = revision(site_, 1, false, std::string(40, 'a'));
  const std::string b = revision(site_, 2, false);
  EXPECT_EQ(revision_sha(a), canonical_sha(profile_toml(1)));
  // Ordinals count up with creation, so the second revision gets 2. Their order is what later
  // decides whether a deployment is an upgrade or a downgrade.
  EXPECT_EQ(integer("SELECT revision_ordinal FROM installation_profile_revisions WHERE id = '" + b + "'"), 2);

  // The same profile written differently has the same identity: with the same commit it is refused.
  std::string messy = profile_toml(1);
  // The 42 is the length of the text searched for: 20 characters for each assignment plus 2 for
  // the comma and space. The new text swaps the two keys and adds spaces, which changes the bytes
  // but no value. Were the text not found, replace() would throw.
  messy.replace(messy.find("max_import_watts = 1, max_export_watts = 1"), 42,
                "max_export_watts = 1,   max_import_watts = 1");
  EXPECT_EQ(canonical_sha(messy), revision_sha(a));
  // The revision ID is new here, so the refusal can come only from the repeated pair of commit and
  // canonical content.
  auto twin = send(admin_, "POST", site_path(site_) + "/profile-revisions",
                   R"({"revision_id":")" + quenvor_base::uuid::new_v7() + R"(","git_sha":")" + std::string(40, 'a') +
                       R"(","profile_toml":)" + jquote(messy) + "}");
  EXPECT_EQ(twin.status, 422) << twin.text;

  // One request with its expected answer. Status and code are compared for each row; an empty
  // message means the wording is left open.
  struct Refusal {
    const char* name;
    std::string key, method, target, body;
    int status;
    std::string code, message;
  };
  const std::string revs = site_path(site_) + "/profile-revisions";
  // None of these may change anything, because the list below still expects two revisions and an
  // unapproved first one. Both format cases send "x" as the profile, which is no valid profile
  // either, yet expect the complaint about the ID or commit; so those checks answer first. The
  // maintainer's body is valid in full, leaving the role as the sole reason for refusal.
  const std::vector<Refusal> refusals = {
      {"bad toml", admin_, "POST", revs,
       R"({"revision_id":")" + quenvor_base::uuid::new_v7() + R"(","git_sha":")" + std::string(40, 'b') +
           R"(","profile_toml":"schema_version = ["})",
       400, "invalid_request", ""},
      {"v4 id", admin_, "POST", revs,
       R"({"revision_id":")" + quenvor_base::uuid::new_v4() + R"(","git_sha":")" + std::string(40, 'b') +
           R"(","profile_toml":"x"})",
       400, "invalid_request", "revision_id must be a canonical UUIDv7"},
      {"upper git", admin_, "POST", revs,
       R"({"revision_id":")" + quenvor_base::uuid::new_v7() + R"(","git_sha":")" + std::string(40, 'B') +
           R"(","profile_toml":"x"})",
       400, "invalid_request", "git_sha must be 40 lowercase hexadecimal characters"},
      {"unknown key", admin_, "POST", revs, R"({"revision_id":"x","git_sha":"y","profile_toml":"z","extra":1})", 400,
       "invalid_request_body", ""},
      {"maintainer creates", maintainer_, "POST", revs,
       R"({"revision_id":")" + quenvor_base::uuid::new_v7() + R"(","git_sha":")" + std::string(40, 'c') +
           R"(","profile_toml":)" + jquote(profile_toml(3)) + "}",
       403, "forbidden", "administrator role required"},
      {"viewer reads content", viewer_, "GET", revs + "/" + a, "", 403, "forbidden", "administrator role required"},
      {"other tenant lists", tenant_admin_, "GET", revs, "", 404, "not_found", "not found"},
      {"revision of another site", admin_, "GET", site_path(other_site_) + "/profile-revisions/" + a, "", 404,
       "not_found", "not found"},
      {"diff without to", admin_, "GET", site_path(site_) + "/profile-diff?from=" + a, "", 400,
       "invalid_query_parameter", ""},
      {"diff of unknown", admin_, "GET",
       site_path(site_) + "/profile-diff?from=" + a + "&to=" + quenvor_base::uuid::new_v7(), "", 404, "not_found",
       "not found"},
      {"viewer approves", viewer_, "POST", revs + "/" + a + "/approve", "", 403, "forbidden", ""},
  };
  for (const auto& c : refusals) {
    auto r = send(c.key, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (!c.message.empty()) { EXPECT_EQ(r.message(), c.message) << c.name; }
  }

  // A viewer may list revisions although reading a single one's content was refused above. The
  // list runs from newest to oldest, so index 0 is the second revision and index 1 the first.
  auto list = send(viewer_, "GET", revs);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.body.as_array()[0].find("id")->as_string(), b);
  EXPECT_TRUE(list.body.as_array()[1].find("approved_at")->is_null());

  auto approved = send(admin_, "POST", revs + "/" + a + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_NE(approved.str("approved_at"), "<null>");
  // Approving twice is a conflict and not a silent success, which also keeps the audit count at
  // the end at one.
  EXPECT_EQ(send(admin_, "POST", revs + "/" + a + "/approve").status, 409);
  auto detail = send(admin_, "GET", revs + "/" + a);
  ASSERT_EQ(detail.status, 200) << detail.text;
  // The profile text comes back exactly as it was uploaded; the canonical form serves for the hash
  // and does not replace the text.
  EXPECT_EQ(detail.str("profile_toml"), profile_toml(1));
  EXPECT_EQ(detail.str("profile_sha256"), revision_sha(a));

  auto diff = send(admin_, "GET", site_path(site_) + "/profile-diff?from=" + a + "&to=" + b);
  ASSERT_EQ(diff.status, 200) << diff.text;
  // The first revision exports 1 watt and the second 2, so from the first to the second there is
  // one change, with before 1 and after 2. The path is written from the profile's root.
  const json::Value& changes = *diff.body.find("changes");
  ASSERT_TRUE(changes.is_array() && changes.as_array().size() == 1) << diff.text;
  EXPECT_EQ(changes.as_array()[0].find("path")->as_string(), "/site/max_export_watts");
  EXPECT_EQ(changes.as_array()[0].find("before")->as_number(), 1.0);
  EXPECT_EQ(changes.as_array()[0].find("after")->as_number(), 2.0);
  EXPECT_TRUE(diff.body.find("changed")->as_bool());
  auto same = send(admin_, "GET", site_path(site_) + "/profile-diff?from=" + a + "&to=" + a);
  ASSERT_EQ(same.status, 200);
  // Compared as text, so the order of the two members is pinned as well as their values.
  EXPECT_EQ(same.text.find(R"("changed":false,"changes":[])") != std::string::npos, true) << same.text;

  // Two creations, one for each stored revision: the refused twin and the refused requests must
  // not appear under this action.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'profile_revision.create' "
                    "AND resource_type = 'installation_profile_revision' AND site_id = " +
                    s(site_)),
            2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'profile_revision.approve' AND resource_id = '" +
                    a + "'"),
            1);
}

// A site starts without an entitlement, and reading it then is a 404, which is different from one
// that is switched off. The refused updates come before the first accepted one, so the values read
// back can come only from that one.
TEST_F(DeploymentsE2e, EntitlementIsSetReadAndAudited) {
  const std::string path = site_path(site_) + "/managed-deployment-entitlement";
  EXPECT_EQ(send(admin_, "GET", path).status, 404);
  EXPECT_EQ(send(viewer_, "PUT", path, R"({"enabled":true})").status, 403);
  EXPECT_EQ(send(admin_, "PUT", path, R"({"enabled":true,"valid_from":"yesterday"})").status, 400);
  // Both timestamps are well formed, but the window would end on 1 January, a day before it
  // starts, so the pair is refused.
  EXPECT_EQ(send(admin_, "PUT", path,
                 R"({"enabled":true,"valid_from":"2030-01-02T00:00:00Z","valid_until":"2030-01-01T00:00:00Z"})")
                .status,
            400);
  EXPECT_EQ(send(tenant_admin_, "PUT", path, R"({"enabled":true})").status, 404);
  auto set = send(admin_, "PUT", path, R"({"enabled":true,"valid_until":"2099-01-01T00:00:00Z"})");
  ASSERT_EQ(set.status, 200) << set.text;
  auto read = send(viewer_, "GET", path);
  ASSERT_EQ(read.status, 200);
  EXPECT_TRUE(read.body.find("enabled")->as_bool());
  EXPECT_EQ(read.str("valid_until"), "2099-01-01T00:00:00Z");
  // A bound that was not given reads back as null; no start time is filled in.
  EXPECT_EQ(read.str("valid_from"), "<null>");
  ASSERT_EQ(send(admin_, "PUT", path, R"({"enabled":false})").status, 200);
  // The newest audit row belongs to the update that switched the entitlement off, so its earlier
  // state must still say enabled. This shows that the old value is captured before it is
  // overwritten.
  EXPECT_EQ(text("SELECT before_json FROM audit_logs WHERE action = 'managed_deployment_entitlement.update' "
                 "ORDER BY id DESC LIMIT 1")
                    .find(R"("enabled":true)") != std::string::npos,
            true);
}

TEST_F(DeploymentsE2e, IssuingChecksRolesEntitlementRevisionAndTargetAndSignsVerifiably) {
  // The four revisions differ in what can go wrong: approved, not approved, approved and later in
  // order, and approved on another site. The last is approved so that its refusal rests on the
  // site alone.
  const std::string a = revision(site_, 1, true);
  const std::string b = revision(site_, 2, false);
  const std::string c3 = revision(site_, 3, true);
  const std::string foreign = revision(other_site_, 1, true);

  struct Case {
    const char* name;
    std::string who, target;
    std::optional<std::string> expected_rev;
    std::string expected_sha, direction, entitlement;  // entitlement body set before (empty: leave)
    int status;
    std::string code, message;
  };
  const std::string none(kNoActive);
  // The order of rows matters, because an entitlement stays set for the rows after it. The first
  // must run before any exists, and the maintainer row switches on the one that all later rows,
  // and the successful issue after the loop, depend on. The two hash rows differ in letter case:
  // 64 lowercase e's are well formed but do not match (409), 64 uppercase ones fail the format
  // check (400).
  const std::vector<Case> cases = {
      {"no entitlement",
       admin_,
       a,
       {},
       none,
       "upgrade",
       "",
       402,
       "managed_deployment_entitlement_required",
       "an active site managed-deployment entitlement is required"},
      {"entitlement off",
       admin_,
       a,
       {},
       none,
       "upgrade",
       R"({"enabled":false})",
       402,
       "managed_deployment_entitlement_required",
       ""},
      {"window over",
       admin_,
       a,
       {},
       none,
       "upgrade",
       R"({"enabled":true,"valid_until":"2001-01-01T00:00:00Z"})",
       402,
       "managed_deployment_entitlement_required",
       ""},
      {"maintainer",
       maintainer_,
       a,
       {},
       none,
       "upgrade",
       R"({"enabled":true})",
       403,
       "forbidden",
       "administrator role required"},
      {"other tenant", tenant_admin_, a, {}, none, "upgrade", "", 404, "not_found", "not found"},
      {"unapproved", admin_, b, {}, none, "upgrade", "", 409, "conflict", "target profile revision is not approved"},
      {"foreign revision", admin_, foreign, {}, none, "upgrade", "", 404, "not_found", "not found"},
      {"wrong expected hash",
       admin_,
       a,
       {},
       std::string(64, 'e'),
       "upgrade",
       "",
       409,
       "conflict",
       "expected active profile does not match the node's active profile"},
      {"bootstrap downgrade",
       admin_,
       a,
       {},
       none,
       "downgrade",
       "",
       409,
       "conflict",
       "deployment direction does not match the revision order"},
      {"bad hash form",
       admin_,
       a,
       {},
       std::string(64, 'E'),
       "upgrade",
       "",
       400,
       "invalid_request",
       "expected_active_profile_sha256 must be lowercase SHA-256"},
  };
  for (const auto& c : cases) {
    // Set before the request under test and by admin_, whoever the row's caller is, so a
    // maintainer row can still begin with a valid entitlement.
    if (!c.entitlement.empty()) entitle(site_, c.entitlement);
    auto r = issue(c.target, c.expected_rev, c.expected_sha, c.direction, c.who);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (!c.message.empty()) { EXPECT_EQ(r.message(), c.message) << c.name; }
  }
  // Refused requests leave no intent behind but do leave denial entries in the audit log. The
  // count of six is a lower bound for the ten cases, so not each kind of refusal has to be logged.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM profile_deployment_intents"), 0);
  EXPECT_GE(integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'profile_deployment_intent.deny'"), 6);

  auto ok = issue(a, {}, none);
  ASSERT_EQ(ok.status, 201) << ok.text;
  auto signed_intent = json::from_str<dep::SignedDeploymentIntent>(ok.text);
  ASSERT_TRUE(signed_intent) << ok.text;
  const auto& p = signed_intent->payload;
  // An intent is valid for 300 seconds. Its sequence is 1 even after ten refusals, so a refused
  // request uses up no number.
  EXPECT_EQ(p.expires_at_unix - p.issued_at_unix, 300);
  EXPECT_EQ(p.sequence, 1u);
  EXPECT_EQ(p.profile_sha256, revision_sha(a));
  // The installation and node IDs come from the database and not from the payload, so the
  // verification also shows that the intent is bound to this site and this monitor. The intent's
  // own issue time is passed in place of the current one, which keeps the result independent of
  // the test's speed.
  dep::DeploymentIntentExpectation expected{text("SELECT managed_installation_id FROM sites WHERE id = " + s(site_)),
                                            text("SELECT node_id FROM monitors WHERE id = " + s(monitor_)),
                                            p.issued_at_unix, 0};
  EXPECT_TRUE(dep::verify_signed_intent(*signed_intent, trusted_, expected).has_value());
  EXPECT_EQ(
      integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'profile_deployment_intent.issue' AND resource_id = '" +
              p.intent_id + "'"),
      1);

  // One intent at a time per monitor.
  auto second = issue(a, {}, none);
  EXPECT_EQ(second.status, 409) << second.text;
  EXPECT_EQ(second.message(), "monitor already has a pending or in-flight deployment intent");

  // Once it is active, the same target is refused and the next one is checked against it.
  ASSERT_EQ(claim().status, 200);
  const std::string sa = revision_sha(a);
  // Completing the deployment frees the monitor for another intent and makes the first revision
  // the active baseline; both requests below depend on that.
  walk(p.intent_id, {{"staged", sa}, {"applying", sa}, {"verifying", sa}, {"succeeded", sa}});
  // The baseline given here is correct, so the refusal is about the target being active already.
  // The next request has a new target but still claims that nothing is active, and fails on the
  // baseline instead.
  auto again = issue(a, a, sa);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.message(), "target revision is already active");
  auto stale = issue(c3, {}, none);
  EXPECT_EQ(stale.message(), "expected active profile does not match the node's active profile");
}

// Eight callers race first to issue and then to claim. Issuing must have one winner; claiming may
// succeed for all of them, as long as they receive the same bundle and the intent is marked as
// received once.
TEST_F(DeploymentsE2e, ConcurrentIssuesAndClaimsLeaveOneIntentInFlight) {
  entitle(site_);
  const std::string a = revision(site_, 1, true);
  constexpr int kCallers = 8;
  // Sized up front so that each thread writes to its own element, with no lock and no
  // reallocation. The threads use HTTP requests and leave db_ alone.
  std::vector<int> issued(kCallers), claimed(kCallers);
  std::vector<std::string> bundles(kCallers);
  {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { issued[i] = issue(a, {}, kNoActive).status; });
    for (auto& t : threads) t.join();
  }
  // One request gets 201 and the other seven get 409: the rule of one open intent per monitor must
  // also hold between simultaneous requests, and the losers get a conflict rather than a server
  // error.
  EXPECT_EQ(std::count(issued.begin(), issued.end(), 201), 1);
  EXPECT_EQ(std::count(issued.begin(), issued.end(), 409), kCallers - 1);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        auto r = claim();
        claimed[i] = r.status;
        bundles[i] = r.text;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 200), kCallers);
  // The answers are compared byte for byte with the first one, so a claim that lost the race must
  // return the stored intent and not a newly signed one.
  EXPECT_EQ(std::count(bundles.begin(), bundles.end(), bundles[0]), kCallers);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM profile_deployment_events WHERE event_type = 'received'"), 1);
}

// Cancelling works while an intent is issued and unclaimed. The refused attempts come first and
// must leave it that way, since the administrator's cancel afterwards has to succeed.
TEST_F(DeploymentsE2e, CancelNeedsAnAdminAndOnlyAnUnclaimedIntent) {
  const std::string a = revision(site_, 1, true);
  entitle(site_);
  auto issued = issue(a, {}, kNoActive);
  ASSERT_EQ(issued.status, 201) << issued.text;
  const std::string intent = issued.body.find("payload")->find("intent_id")->as_string();
  const std::string cancel = site_path(site_) + "/deployment-intents/" + intent + "/cancel";
  EXPECT_EQ(send(maintainer_, "POST", cancel).status, 403);
  EXPECT_EQ(send(tenant_admin_, "POST", cancel).status, 404);
  // The administrator may use the other site, so this 404 comes from the intent not belonging to
  // the site in the path.
  EXPECT_EQ(send(admin_, "POST", site_path(other_site_) + "/deployment-intents/" + intent + "/cancel").status, 404);
  auto done = send(admin_, "POST", cancel);
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.str("event_type"), "cancelled");
  // The source tells the gateway's own events from those the node reports.
  EXPECT_EQ(done.str("source"), "crm");
  auto twice = send(admin_, "POST", cancel);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.message(), "only an unexpired, not-yet-received intent can be cancelled");
  // A cancelled intent is not handed out. It no longer blocks the monitor either, which the next
  // issue shows.
  EXPECT_EQ(claim().status, 204);

  // A received intent cannot be cancelled.
  auto next = issue(a, {}, kNoActive);
  ASSERT_EQ(next.status, 201) << next.text;
  ASSERT_EQ(claim().status, 200);
  const std::string taken = next.body.find("payload")->find("intent_id")->as_string();
  EXPECT_EQ(send(admin_, "POST", site_path(site_) + "/deployment-intents/" + taken + "/cancel").status, 409);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'profile_deployment_intent.cancel'"), 1);

  auto intents = send(viewer_, "GET", site_path(site_) + "/deployment-intents");
  ASSERT_EQ(intents.size(), 2u);
  // Newest first: the claimed intent is ahead of the cancelled one. Neither the failed second
  // cancel nor the refused one on the claimed intent changed these states.
  EXPECT_EQ(intents.body.as_array()[0].find("latest_event")->as_string(), "received");
  EXPECT_EQ(intents.body.as_array()[1].find("latest_event")->as_string(), "cancelled");
  EXPECT_TRUE(intents.body.as_array()[1].find("expected_active_revision_id")->is_null());
}

TEST_F(DeploymentsE2e, ClaimAuthenticatesTheMonitorAndHandsOutTheVerifiedBundleUntilItMovesOn) {
  const std::string a = revision(site_, 1, true);
  entitle(site_);
  const std::string disabled_key = "qvmon_live__disabled-monitor-key-0123456789abcdefghijklmn";
  // Monitors are stored with the SHA-256 of their key, so the row holds the digest while the test
  // presents the plain key. With enabled at 0 the key is recognized but refused, giving 403 and
  // not the 401 of an unknown key.
  exec("INSERT INTO monitors (site_id, api_key_hash, enabled) VALUES (" + s(site_) + ", '" +
       quenvor_base::digest::sha256_hex(disabled_key) + "', 0)");
  EXPECT_EQ(claim().status, 204);
  auto issued = issue(a, {}, kNoActive);
  ASSERT_EQ(issued.status, 201) << issued.text;
  const std::string intent = issued.body.find("payload")->find("intent_id")->as_string();

  auto missing = send("", "POST", "/deployments/claim");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.message(), "Authentication required");
  auto wrong = claim("qvmon_live__nobody");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.message(), "Invalid monitor credentials");
  auto off = claim(disabled_key);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.code(), "monitor_disabled");
  // A claim that fails authentication or hits a disabled monitor must not use up the intent; it
  // has to be still waiting for the right monitor.
  EXPECT_EQ(latest(intent), "issued");

  auto first = claim();
  ASSERT_EQ(first.status, 200) << first.text;
  auto bundle = json::from_str<dep::ClaimNodeDeploymentResponse>(first.text);
  ASSERT_TRUE(bundle) << first.text;
  // The hash is computed again from the delivered text and compared with the signed one, which
  // ties the unsigned TOML to the signature. A node can make the same check before it applies
  // anything.
  EXPECT_EQ(canonical_sha(bundle->deployment.profile_toml), bundle->deployment.signed_intent.payload.profile_sha256);
  dep::DeploymentIntentExpectation expected{bundle->deployment.signed_intent.payload.installation_id,
                                            text("SELECT node_id FROM monitors WHERE id = " + s(monitor_)),
                                            bundle->deployment.signed_intent.payload.issued_at_unix, 0};
  EXPECT_TRUE(dep::verify_signed_intent(bundle->deployment.signed_intent, trusted_, expected).has_value());
  EXPECT_EQ(latest(intent), "received");
  auto again = claim();
  // Until the node reports progress, claiming again returns the same bytes, so a node that lost
  // the first answer can ask once more. The repeat adds no event: the two counted are issued and
  // received.
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM profile_deployment_events WHERE intent_id = '" + intent + "'"), 2);
  auto cross =
      send(kMonitorKey, "POST", "/deployments/" + quenvor_base::uuid::new_v7() + "/events",
           R"({"event_id":")" + quenvor_base::uuid::new_v7() + R"(","event_type":"rejected","failure_code":"x"})");
  EXPECT_EQ(cross.status, 404);
  const std::string sha = revision_sha(a);
  ASSERT_EQ(report(intent, "staged", sha).status, 200);
  EXPECT_EQ(claim().status, 204);  // in flight: nothing new, nothing again
}

// The first part takes one intent through its states with refusals mixed in; the second runs
// shorter paths on new intents and watches which profile counts as active. The last path leaves
// that unknown on purpose, which the closing check needs.
TEST_F(DeploymentsE2e, EventReportsFollowTheStateMachine) {
  entitle(site_);
  // The calls in one declaration run from left to right, so the revisions get rising ordinals and
  // moving from r1 to r2 is an upgrade.
  const std::string r1 = revision(site_, 1, true), r2 = revision(site_, 2, true), r3 = revision(site_, 3, true);
  const std::string s1 = revision_sha(r1), s2 = revision_sha(r2), s3 = revision_sha(r3);
  EXPECT_EQ(active_state(), "bootstrap");

  // Bootstrap deployment of r1, with every refusal on the way.
  auto issued = issue(r1, {}, kNoActive);
  ASSERT_EQ(issued.status, 201) << issued.text;
  const std::string i1 = issued.body.find("payload")->find("intent_id")->as_string();
  ASSERT_EQ(claim().status, 200);
  // Kept in a variable because three steps share it: the accepted event, its exact repeat and a
  // changed event under the same ID.
  const std::string staged_id = quenvor_base::uuid::new_v7();
  // An empty event ID asks report() for a fresh one. The message is compared for refused steps,
  // and the duplicate flag for accepted ones.
  struct Step {
    const char* name;
    std::string type;
    std::optional<std::string> sha, failure;
    std::string event_id, detail;
    int status;
    std::string message;
    bool duplicate = false;
  };
  // All steps act on the same intent, so a refused report must leave its state untouched for the
  // next row. The repeat lists the detail's keys in the other order and still counts as the same
  // event, so details are compared by value and not by spelling. The same type under a new ID is
  // an illegal transition instead. The large detail is 4100 characters plus two quotes, 4102 bytes
  // against a limit of 4096.
  const std::vector<Step> steps = {
      {"received to succeeded",
       "succeeded",
       s1,
       {},
       "",
       "null",
       409,
       "illegal deployment transition from received to succeeded"},
      {"received to applying",
       "applying",
       s1,
       {},
       "",
       "null",
       409,
       "illegal deployment transition from received to applying"},
      {"hash mismatch",
       "staged",
       s2,
       {},
       "",
       "null",
       400,
       "reported profile hash does not match the authorized deployment outcome"},
      {"no hash",
       "staged",
       {},
       {},
       "",
       "null",
       400,
       "reported profile hash does not match the authorized deployment outcome"},
      {"upper-case hash",
       "staged",
       std::string(64, 'A'),
       {},
       "",
       "null",
       400,
       "reported_profile_sha256 must be lowercase SHA-256"},
      {"code on staged", "staged", s1, "oops", "", "null", 400,
       "failure_code must be a 1..=64 byte lowercase code and is required only for rejected or failed events"},
      {"v4 event id",
       "staged",
       s1,
       {},
       quenvor_base::uuid::new_v4(),
       "null",
       400,
       "event_id must be a canonical UUIDv7"},
      {"big detail",
       "staged",
       s1,
       {},
       "",
       jquote(std::string(4100, 'x')),
       400,
       "deployment event detail exceeds 4096 bytes"},
      {"staged", "staged", s1, {}, staged_id, R"({"b":1,"a":2})", 200, ""},
      {"repeat", "staged", s1, {}, staged_id, R"({"a":2,"b":1})", 200, "", true},
      {"changed repeat",
       "staged",
       s1,
       {},
       staged_id,
       R"({"a":3})",
       409,
       "event_id was already used for a different event"},
      {"staged again", "staged", s1, {}, "", "null", 409, "illegal deployment transition from staged to staged"},
      {"applying", "applying", s1, {}, "", "null", 200, ""},
      {"applying to succeeded",
       "succeeded",
       s1,
       {},
       "",
       "null",
       409,
       "illegal deployment transition from applying to succeeded"},
      {"verifying", "verifying", s1, {}, "", "null", 200, ""},
      {"succeeded", "succeeded", s1, {}, "", "null", 200, ""},
      {"after success",
       "failed",
       {},
       "late",
       "",
       "null",
       409,
       "illegal deployment transition from succeeded to failed"},
  };
  for (const auto& st : steps) {
    auto r = report(i1, st.type, st.sha, st.failure, st.event_id, st.detail);
    EXPECT_EQ(r.status, st.status) << st.name << ": " << r.text;
    if (st.status == 200) {
      // With a generated ID the test does not know the value, so it takes it from the reply and
      // checks just the shape; with a given ID the echo must match too.
      EXPECT_EQ(r.text, R"({"event_id":")" + (st.event_id.empty() ? r.str("event_id") : st.event_id) +
                            R"(","duplicate":)" + (st.duplicate ? "true" : "false") + "}")
          << st.name;
    } else {
      EXPECT_EQ(r.message(), st.message) << st.name;
    }
  }
  auto p = projection();
  ASSERT_EQ(p.status, 200) << p.text;
  // Written in declaration order.
  EXPECT_NE(
      p.text.find(R"("active":{"state":"active","intent_id":")" + i1 + R"(","sequence":1,"profile_revision_id":")" +
                  r1 + R"(","profile_sha256":")" + s1 + R"("},"staged_only":null})"),
      std::string::npos)
      << p.text;

  // The other legal paths, each on a fresh intent; the projection follows them.
  struct Path {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::optional<std::string>>> events;
    std::string state;         // active state afterwards
    bool staged_only = false;  // a staged-only part afterwards
  };
  // Each path targets r2 while r1 is active. A rejection, or a failure before applying, leaves r1
  // in place, and rolled_back reports s1 because the old profile is running again. A failure
  // during rollback leaves it open what the node runs, so the state becomes unknown. That row has
  // to stay last, since no intent can be issued after it.
  const std::vector<Path> paths = {
      {"rejected", r2, {{"rejected", {}}}, "active"},
      {"failed before applying", r2, {{"staged", s2}, {"failed", {}}}, "active"},
      {"rolled back", r2, {{"staged", s2}, {"applying", s2}, {"rolling_back", {}}, {"rolled_back", s1}}, "active"},
      {"verifying rolled back",
       r2,
       {{"staged", s2}, {"applying", s2}, {"verifying", s2}, {"rolling_back", {}}, {"failed", {}}},
       "unknown"},
  };
  for (const auto& path : paths) {
    // This can succeed in each round because the path before ended its intent and kept r1 active,
    // so the same baseline is still right.
    auto next = issue(path.target, r1, s1, "upgrade");
    ASSERT_EQ(next.status, 201) << path.name << ": " << next.text;
    const std::string id = next.body.find("payload")->find("intent_id")->as_string();
    ASSERT_EQ(claim().status, 200) << path.name;
    walk(id, path.events);
    EXPECT_EQ(active_state(), path.state) << path.name;
  }
  // Without a trustworthy baseline nothing more is issued.
  auto blind = issue(r3, r1, s1);
  // The target is approved and the baseline was right until the last path, so the refusal comes
  // from the unknown state alone.
  EXPECT_EQ(blind.status, 409);
  EXPECT_EQ(blind.message(), "node has no trustworthy managed active-profile baseline");
  (void)s3;
}

TEST_F(DeploymentsE2e, StagedOnlyAndDowngradeShowInTheProjection) {
  entitle(site_);
  const std::string r1 = revision(site_, 1, true), r2 = revision(site_, 2, true);
  const std::string s1 = revision_sha(r1), s2 = revision_sha(r2);
  // The later revision is deployed first, so that going to r1 afterwards counts as a downgrade.
  // Calling that move an upgrade is refused by order before the right direction is accepted.
  deploy(r2, {}, std::string(kNoActive));
  EXPECT_EQ(active_state(), "active");
  auto down = issue(r1, r2, s2, "upgrade");
  EXPECT_EQ(down.message(), "deployment direction does not match the revision order");
  auto ok = issue(r1, r2, s2, "downgrade");
  ASSERT_EQ(ok.status, 201) << ok.text;
  const std::string id = ok.body.find("payload")->find("intent_id")->as_string();
  ASSERT_EQ(claim().status, 200);
  // Ends the intent with the profile staged but not applied. The projection must then show both:
  // r2 still active, and r1 in the staged-only part. Its sequence is 2, so the request refused for
  // its direction took no number.
  walk(id, {{"staged", s1}, {"staged_only", s1}});
  auto p = projection();
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.body.find("active")->find("profile_revision_id")->as_string(), r2);
  EXPECT_NE(p.text.find(R"("staged_only":{"intent_id":")" + id + R"(","sequence":2,"profile_revision_id":")" + r1 +
                        R"(","profile_sha256":")" + s1 + R"("}})"),
            std::string::npos)
      << p.text;

  // A second enabled monitor makes the site's managed monitor ambiguous.
  exec("INSERT INTO monitors (site_id, api_key_hash, node_id) VALUES (" + s(site_) + ", 'h2', '" +
       quenvor_base::uuid::new_v7() + "')");
  auto two = projection();
  EXPECT_EQ(two.status, 409);
  EXPECT_EQ(two.message(), "site has ambiguous enabled managed monitors");
  // The tenant administrator gets 404 even now that the site itself answers with 409, so access is
  // settled before the site's monitors are looked at.
  EXPECT_EQ(send(tenant_admin_, "GET", site_path(site_) + "/managed-node-deployment").status, 404);
}

// Two ways to run out of time: an intent nobody claims passes its validity window and is expired
// by the periodic task, while one in progress loses its lease when no event arrives and is expired
// during a claim. Both end as expired, with different failure codes, and both free the monitor.
TEST_F(DeploymentsE2e, UnclaimedIntentsExpireInTheSweepAndLapsedLeasesOnTheNextClaim) {
  entitle(site_);
  const std::string a = revision(site_, 1, true);
  auto issued = issue(a, {}, kNoActive);
  ASSERT_EQ(issued.status, 201);
  const std::string unclaimed = issued.body.find("payload")->find("intent_id")->as_string();
  // Intents are immutable: the test moves its window into the past behind the trigger's back.
  exec(
      "DROP TRIGGER profile_deployment_intents_immutable_update; "
      "UPDATE profile_deployment_intents "
      "SET expires_at_unix = CAST(strftime('%s', 'now') AS INTEGER) - 1 WHERE id = '" +
      unclaimed + "'");
  // Polls up to 100 times with 100 ms between, about ten seconds against a task period of one
  // second. No claim is made meanwhile, so the expiry has to come from the gateway's own task.
  for (int i = 0; i < 100 && latest(unclaimed) != "expired"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(latest(unclaimed), "expired");
  EXPECT_EQ(
      text("SELECT failure_code FROM profile_deployment_events WHERE intent_id = '" + unclaimed + "' ORDER BY id DESC"),
      "intent_validity_expired");
  // The sweep has no caller behind it, so the audit row names "system" as its actor.
  EXPECT_EQ(
      text("SELECT actor_email FROM audit_logs WHERE action = 'profile_deployment_intent.expire' AND resource_id = '" +
           unclaimed + "'"),
      "system");
  EXPECT_EQ(claim().status, 204);
  auto cancel = send(admin_, "POST", site_path(site_) + "/deployment-intents/" + unclaimed + "/cancel");
  EXPECT_EQ(cancel.status, 409);

  auto next = issue(a, {}, kNoActive);
  ASSERT_EQ(next.status, 201) << next.text;
  const std::string held = next.body.find("payload")->find("intent_id")->as_string();
  ASSERT_EQ(claim().status, 200);
  ASSERT_EQ(report(held, "staged", revision_sha(a)).status, 200);
  // The node went quiet: its latest event is older than the 900 s lease.
  exec(
      "DROP TRIGGER profile_deployment_events_immutable_update; "
      "UPDATE profile_deployment_events SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-901 seconds') "
      "WHERE intent_id = '" +
      held + "'");
  // All events of the intent were moved back 901 seconds, one past the lease, so the newest is too
  // old as well. The claim returns nothing instead of offering the intent again, and the state is
  // read straight afterwards without polling.
  EXPECT_EQ(claim().status, 204);
  EXPECT_EQ(latest(held), "expired");
  EXPECT_EQ(
      text("SELECT failure_code FROM profile_deployment_events WHERE intent_id = '" + held + "' ORDER BY id DESC"),
      "in_flight_lease_expired");
  // A node that wakes up late cannot continue: expired is a final state, and its report is a
  // conflict.
  EXPECT_EQ(report(held, "applying", revision_sha(a)).status, 409);
  EXPECT_EQ(active_state(), "bootstrap");  // it never started applying
  EXPECT_EQ(issue(a, {}, kNoActive).status, 201);
}

TEST_F(DeploymentsE2e, TamperedStoredBundlesAreNeverHandedOut) {
  entitle(site_);
  const std::string a = revision(site_, 1, true);
  // The triggers normally block such updates. Both have to go, because three of the cases change
  // the intent row and the last one changes the revision.
  exec("DROP TRIGGER profile_deployment_intents_immutable_update; DROP TRIGGER profile_revisions_immutable_update");
  struct Tamper {
    const char* name;
    std::string sql;  // '$' stands for the intent id
    std::string message_start;
  };
  // Each case breaks a different check. Turning a leading 0 into 1 keeps the hash well formed, so
  // the signature has to catch it; an extra f makes the commit 41 characters long and fails the
  // format check. The third replaces the first signature character with a different one whatever
  // it was. The last leaves the signed payload intact and changes the profile text, which the hash
  // comparison finds.
  const std::vector<Tamper> cases = {
      {"signed field",
       "UPDATE profile_deployment_intents SET payload_json = replace(payload_json, "
       "'\"expected_active_profile_sha256\":\"0', '\"expected_active_profile_sha256\":\"1') WHERE id = '$'",
       "signature does not verify"},
      {"field out of form",
       "UPDATE profile_deployment_intents SET payload_json = replace(payload_json, "
       "'\"profile_git_sha\":\"', '\"profile_git_sha\":\"f') WHERE id = '$'",
       "invalid deployment intent profile_git_sha"},
      {"signature",
       "UPDATE profile_deployment_intents SET signature_base64url = CASE WHEN substr(signature_base64url, 1, 1) "
       "= 'A' THEN 'B' ELSE 'A' END || substr(signature_base64url, 2) WHERE id = '$'",
       "signature does not verify"},
      {"profile text",
       "UPDATE installation_profile_revisions SET profile_toml = replace(profile_toml, 'max_import_watts = 1', "
       "'max_import_watts = 9') WHERE id = (SELECT profile_revision_id FROM profile_deployment_intents "
       "WHERE id = '$')",
       "stored deployment profile hash does not match signed intent"},
  };
  for (const auto& c : cases) {
    auto issued = issue(a, {}, kNoActive);
    ASSERT_EQ(issued.status, 201) << c.name << ": " << issued.text;
    const std::string id = issued.body.find("payload")->find("intent_id")->as_string();
    std::string q = c.sql;
    // Fills in each placeholder. The loop ends because the inserted ID contains no '$' itself.
    for (auto at = q.find('$'); at != std::string::npos; at = q.find('$')) q.replace(at, 1, id);
    exec(q);
    auto r = claim();
    EXPECT_EQ(r.status, 500) << c.name << ": " << r.text;
    EXPECT_EQ(r.code(), "internal_error") << c.name;
    // The caller gets a general internal error without any part of the bundle; the exact reason is
    // looked for in the stored event below.
    EXPECT_EQ(r.text.find("deployment\":"), std::string::npos) << c.name;
    EXPECT_EQ(latest(id), "failed") << c.name;
    EXPECT_EQ(text("SELECT detail_json FROM profile_deployment_events WHERE intent_id = '" + id + "' ORDER BY id DESC")
                      .find(c.message_start) != std::string::npos,
              true)
        << c.name;
    // The intent has failed for good, so claiming again finds nothing. This is also what lets the
    // next round issue a new intent.
    EXPECT_EQ(claim().status, 204) << c.name;
    // Put the profile text back for the next case.
    ASSERT_TRUE(db_->execute("UPDATE installation_profile_revisions SET profile_toml = ?1 WHERE id = ?2",
                             store::args(profile_toml(1), a)));
  }
  // None of the failed deliveries reached the applying state, so the node still counts as having
  // no managed profile.
  EXPECT_EQ(active_state(), "bootstrap");
}

TEST_F(DeploymentsE2e, SigningKeyEventsAreCheckedAndAudited) {
  // The gateway's real public key in the encoding the endpoint expects, so rows that are meant to
  // fail do so for their own reason.
  const std::string key = quenvor_base::base64::encode_url(trusted_.public_key);
  // Builds a complete event with a new ID each time, so no row can be taken for a repeat of
  // another. The effective time is the same throughout.
  auto body = [&](const std::string& domain, const std::string& key_id, const std::string& pub,
                  const std::string& type) {
    return R"({"event_id":")" + quenvor_base::uuid::new_v7() + R"(","trust_domain_id":")" + domain + R"(","key_id":")" +
           key_id + R"(","event_type":")" + type + R"(","public_key_base64url":")" + pub +
           R"(","effective_at":"2026-01-01T00:00:00Z"})";
  };
  struct Case {
    const char* name;
    std::string who, body;
    int status;
    std::string code = {}, message = {};
  };
  const std::string tenant_viewer = add_caller("tenant-viewer@e2e.test", "viewer", other_customer_);
  // Rows without a code compare the status alone. The short key is cut to 42 characters, which
  // hold 252 bits and so cannot carry a 32-byte key. The last row is accepted and sends the
  // activated type, which gives the single audit entry counted below.
  const std::vector<Case> cases = {
      {"viewer", viewer_, body(kTrustDomain, kKeyId, key, "trusted"), 403},
      // The trust domain is the whole gateway's: a tenant refusal as on every other route.
      {"tenant admin", tenant_admin_, body(kTrustDomain, kKeyId, key, "revoked"), 404, "not_found", "not found"},
      {"tenant viewer", tenant_viewer, body(kTrustDomain, kKeyId, key, "revoked"), 404, "not_found", "not found"},
      {"other domain", admin_, body(quenvor_base::uuid::new_v7(), kKeyId, key, "trusted"), 400},
      {"bad key id", admin_, body(kTrustDomain, "-bad", key, "trusted"), 400},
      {"short key", admin_, body(kTrustDomain, kKeyId, key.substr(0, 42), "trusted"), 400},
      {"unknown type", admin_, body(kTrustDomain, kKeyId, key, "lost"), 400},
      {"trusted", admin_, body(kTrustDomain, kKeyId, key, "activated"), 201},
  };
  for (const auto& c : cases) {
    auto r = send(c.who, "POST", "/deployment-signing-key-events", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (!c.code.empty()) {
      EXPECT_EQ(r.code(), c.code) << c.name;
      EXPECT_EQ(r.message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(
      integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'deployment_signing_key.event' AND resource_id = '" +
              kKeyId + "'"),
      1);
  // The tenant callers tried to revoke the key; a row left by them would affect every site that
  // relies on the shared signing key.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM deployment_signing_key_events WHERE event_type = 'revoked'"), 0);

  // A revoked key's intents are never handed out.
  entitle(site_);
  const std::string a = revision(site_, 1, true);
  // The intent has to be issued while the key is still good and the revocation added afterwards.
  // That way the refusal shows that the key's status is checked at the claim and not just when
  // signing.
  ASSERT_EQ(issue(a, {}, kNoActive).status, 201);
  ASSERT_EQ(send(admin_, "POST", "/deployment-signing-key-events", body(kTrustDomain, kKeyId, key, "revoked")).status,
            201);
  EXPECT_EQ(claim().status, 500);
}

namespace {

// A long-running child (the python node stand-in), stopped when it goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out) : out_(out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output comes first because this open creates and empties the file; the one for
    // standard error has no O_CREAT and needs it to exist.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_APPEND, 0600);
    // posix_spawn takes writable character pointers, so the arguments are copied and the pointer
    // list refers to the copies. The copies must not change until the call is made, and the list
    // must end with a null pointer.
    std::vector<std::string> args = argv;
    std::vector<char*> a;
    for (auto& x : args) a.push_back(x.data());
    a.push_back(nullptr);
    // The child gets an empty environment. As posix_spawn does not search PATH, the first argument
    // has to be a path to the program.
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // The test for a positive ID matters: after a failed start it is -1, and kill(-1) would signal
    // every process the user may signal. Waiting after the kill reaps the child, so no zombie is
    // left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads the whole file again every 50 ms, up to 300 times, about 15 seconds. A child that exits
  // early is not noticed and simply runs into the timeout.
  bool wait_for(std::string_view text) const {
    for (int i = 0; i < 300; ++i) {
      if (gateway_e2e::read_file(out_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

}  // namespace

// The real monitor agent, one run-once cycle, between this gateway and the node stand-in that
// stages, applies, verifies and succeeds whatever bundle it is handed: the intent is claimed,
// relayed and completed inside its validity window and lease in the agent's first relay run.
TEST_F(DeploymentsE2e, TheRealAgentClaimsRelaysAndCompletesADeploymentInOneRelayRun) {
  const std::filesystem::path agent = QUENVOR_MONITOR_BINARY;
  // The agent is built separately from this test, so a missing binary skips the test instead of
  // failing it.
  if (!std::filesystem::exists(agent)) GTEST_SKIP() << "the monitor agent is not built";
  entitle(site_);
  const std::string a = revision(site_, 1, true);
  auto issued = issue(a, {}, kNoActive);
  ASSERT_EQ(issued.status, 201) << issued.text;
  const std::string intent = issued.body.find("payload")->find("intent_id")->as_string();

  const std::string credential = "node-credential-0123456789-abcdefghij";
  { std::ofstream(dir_ / "node-credential") << credential << "\n"; }
  const std::uint16_t node_port = gateway_e2e::free_port();
  Child node({"/usr/bin/python3", std::string(QUENVOR_SOURCE_DIR) + "/quenvor_crm_monitor/tests/monitor/peers.py",
              "node", "--port", std::to_string(node_port), "--credential-file", (dir_ / "node-credential").string()},
             dir_ / "node.out");
  ASSERT_TRUE(node.wait_for("PORT ")) << gateway_e2e::read_file(dir_ / "node.out");
  std::filesystem::create_directories(dir_ / "var");
  // The agent gets its settings through the environment, and its config path names a file that
  // this test does not create. State and enrollment files go to the directory made just above,
  // apart from the gateway's database.
  auto run = crm_e2e::run(
      {agent.string(), "--run-once", "true"},
      {"PATH=/usr/bin:/bin", "GATEWAY_URL=http://127.0.0.1:" + std::to_string(port_), "SITE_ID=" + s(site_),
       "MONITOR_API_KEY=" + kMonitorKey, "QUENVOR_NODE_URL=http://127.0.0.1:" + std::to_string(node_port),
       "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE=" + (dir_ / "node-credential").string(),
       "MONITOR_STATE_PATH=" + (dir_ / "var" / "state.json").string(),
       "MONITOR_CONFIG_PATH=" + (dir_ / "absent.toml").string(),
       "ENROLLMENT_CREDENTIALS_FILE=" + (dir_ / "var" / "enrollment.json").string(), "RUST_LOG=info"},
      dir_.path());
  // Checked right after the run without polling: one cycle has to take the intent to its final
  // state. The agent's output is printed if it did not.
  EXPECT_EQ(latest(intent), "succeeded") << run.out << run.err;
  std::string history;
  auto rows =
      db_->query("SELECT source || ':' || event_type FROM profile_deployment_events WHERE intent_id = ?1 ORDER BY id",
                 store::args(intent));
  ASSERT_TRUE(rows);
  // Each entry is followed by a space, so the expected text ends with one too. Only the first
  // event has crm as its source; received counts as the node's, although the gateway writes it
  // while answering the claim.
  for (const auto& r : *rows) history += r.try_text(0).value_or("?") + " ";
  EXPECT_EQ(history, "crm:issued node:received node:staged node:applying node:verifying node:succeeded ");
  EXPECT_EQ(active_state(), "active");
}

// Stands outside the fixture because SetUp insists on a listening gateway, while this one must
// refuse to start.
TEST(DeploymentsStartup, ARefusedKeyIdStopsTheGateway) {
  quenvor_test::TempDir dir;
  const auto seed = seed_bytes();
  // The seed and trust domain are the ones the other tests start with, so the upper-case key ID is
  // what is refused. The test then expects the process to end by itself with exit code 1 and to
  // name the reason in its output.
  GatewayProcess gateway(
      dir.path(), gateway_e2e::Env{{"PATH", "/usr/bin:/bin"},
                                   {"QUENVOR_CRM_DEV_MODE", "1"},
                                   {"CRM_SESSION_KEY", "e2e-session-key-deployments-0a1b2c3d4e"},
                                   {"CRM_DEPLOYMENT_SIGNING_KEY_ID", "Upper-Case"},
                                   {"CRM_DEPLOYMENT_SIGNING_SEED", quenvor_base::base64::encode_url(std::span(seed))},
                                   {"CRM_DEPLOYMENT_TRUST_DOMAIN_ID", kTrustDomain},
                                   {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(gateway_e2e::free_port())},
                                   {"CRM_DATABASE_URL", (dir / "crm.db").string()}});
  EXPECT_EQ(gateway.wait_exit(), 1);
  EXPECT_NE(gateway.out().find("invalid CRM deployment signing seed or key ID"), std::string::npos) << gateway.out();
}

}  // namespace deployments_e2e_test
