// The pure rules of signed deployments: the node-event state machine, the hash rule of a
// report, the report's field checks, the revision diff's JSON Pointers, the entitlement window
// and the signer's key id check and signature.
#include <gtest/gtest.h>

#include <set>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/deployments/service.hpp"
#include "quenvor_crm_gateway/deployments/signer.hpp"
#include "quenvor_crm_shared/deployment_verify.hpp"

namespace d = quenvor_crm_gateway::deployments;
namespace dep = quenvor_crm_shared::deployments;
namespace json = quenvor_base::json;

// Walks the full 13 by 13 grid, so the 15 listed pairs must be accepted and the other 154 refused.
// That includes steps backwards and a state repeated onto itself, such as staged to staged.
TEST(DeploymentStateMachine, OnlyTheListedStepsAreLegal) {
  const std::vector<std::string> all = {"issued",       "cancelled",   "received",  "rejected",  "staged",
                                        "staged_only",  "applying",    "verifying", "succeeded", "failed",
                                        "rolling_back", "rolled_back", "expired"};
  // Only received, staged, applying, verifying and rolling_back can be left, and each of them may
  // go to failed. No pair starts from issued, so even issued to received is refused by this rule.
  // Rolling back starts from applying or verifying, not from staged.
  const std::set<std::pair<std::string, std::string>> legal = {
      {"received", "staged"},  {"received", "staged_only"},     {"received", "rejected"},
      {"received", "failed"},  {"staged", "applying"},          {"staged", "staged_only"},
      {"staged", "failed"},    {"applying", "verifying"},       {"applying", "rolling_back"},
      {"applying", "failed"},  {"verifying", "succeeded"},      {"verifying", "rolling_back"},
      {"verifying", "failed"}, {"rolling_back", "rolled_back"}, {"rolling_back", "failed"}};
  for (const auto& from : all) {
    for (const auto& to : all) {
      EXPECT_EQ(d::legal_transition(from, to), legal.contains({from, to})) << from << " -> " << to;
    }
  }
}

TEST(DeploymentStateMachine, ReportedHashMustMatchTheAuthorisedOutcome) {
  dep::DeploymentIntentPayload p;
  p.profile_sha256 = std::string(64, 'a');
  p.expected_active_profile_sha256 = std::string(64, 'b');
  using T = dep::NodeDeploymentEventType;
  struct Case {
    T type;
    std::optional<std::string> sha;
    bool ok;
  };
  // Staged and verifying pass with the profile's own hash, rolled_back with the one expected to be
  // active, so swapping the two is refused. Succeeded needs a hash. Failed and rolling_back may
  // leave it out, and rejected passes even with a hash that equals neither.
  const std::vector<Case> cases = {
      {T::Staged, p.profile_sha256, true},
      {T::Staged, p.expected_active_profile_sha256, false},
      {T::Succeeded, std::nullopt, false},
      {T::Verifying, p.profile_sha256, true},
      {T::RolledBack, p.expected_active_profile_sha256, true},
      {T::RolledBack, p.profile_sha256, false},
      {T::Failed, std::nullopt, true},
      {T::Rejected, std::string(64, 'c'), true},
      {T::RollingBack, std::nullopt, true},
  };
  for (const auto& c : cases) {
    dep::NodeDeploymentEventReport r;
    r.event_type = c.type;
    r.reported_profile_sha256 = c.sha;
    auto v = d::validate_event_integrity(r, p);
    EXPECT_EQ(v.has_value(), c.ok) << d::event_type_text(c.type);
    if (!v) {
      EXPECT_EQ(v.error().client_message(), "reported profile hash does not match the authorized deployment outcome");
    }
  }
}

TEST(DeploymentStateMachine, ReportFieldRules) {
  auto report = [](dep::NodeDeploymentEventType t, std::optional<std::string> code) {
    dep::NodeDeploymentEventReport r;
    r.event_id = "01900000-0000-7000-8000-000000000001";
    r.event_type = t;
    r.failure_code = std::move(code);
    return r;
  };
  using T = dep::NodeDeploymentEventType;
  EXPECT_TRUE(d::validate_event_report(report(T::Failed, "disk_full_2")));
  EXPECT_TRUE(d::validate_event_report(report(T::Staged, std::nullopt)));
  // Each report breaks the rule in one way: failed without a code, staged with one, an uppercase
  // letter, 65 bytes, and an empty code. The accepted code above shows that underscores and digits
  // are allowed.
  for (auto bad : {report(T::Failed, std::nullopt), report(T::Staged, "x"), report(T::Rejected, "Upper"),
                   report(T::Rejected, std::string(65, 'a')), report(T::Rejected, "")}) {
    auto v = d::validate_event_report(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().client_message(),
              "failure_code must be a 1..=64 byte lowercase code and is required only for rejected or failed events");
  }
  // The limit counts the serialised detail, not the text inside it: 4095 characters plus two
  // quotes make 4097 bytes and are refused.
  auto big = report(T::Staged, std::nullopt);
  big.detail = json::Value(std::string(4094, 'x'));  // 4096 bytes with its quotes
  EXPECT_TRUE(d::validate_event_report(big));
  big.detail = json::Value(std::string(4095, 'x'));
  EXPECT_FALSE(d::validate_event_report(big));
}

TEST(ProfileDiff, ObjectsKeyByKeyAndEverythingElseWhole) {
  auto v = [](std::string_view t) { return *json::parse(t); };
  // The diff descends only where both sides hold an object, so it gives /a/x but reports the array
  // y whole. A key present on one side gets null for the other and its value is not split. Equal
  // members such as b/c yield nothing, and the changes come out in key order.
  auto changes = d::profile_changes(v(R"({"a":{"x":1,"y":[1,2]},"b/c":1,"t~":true,"gone":1})"),
                                    v(R"({"a":{"x":2,"y":[1,3]},"b/c":1,"t~":false,"new":{"k":1}})"));
  std::string text;
  for (const auto& c : changes) text += json::to_string(c) + "\n";
  EXPECT_EQ(text,
            "{\"path\":\"/a/x\",\"before\":1,\"after\":2}\n"
            "{\"path\":\"/a/y\",\"before\":[1,2],\"after\":[1,3]}\n"
            "{\"path\":\"/gone\",\"before\":1,\"after\":null}\n"
            "{\"path\":\"/new\",\"before\":null,\"after\":{\"k\":1}}\n"
            "{\"path\":\"/t~0\",\"before\":true,\"after\":false}\n");
  EXPECT_TRUE(d::profile_changes(v(R"({"a":1})"), v(R"({"a":1})")).empty());
  auto whole = d::profile_changes(v("[1]"), v("[2]"));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].path, "/");
  // A slash inside a key is written ~1 and a tilde ~0, so b/c cannot be read as c nested in b.
  auto slash = d::profile_changes(v(R"({"b/c":1})"), v(R"({"b/c":2})"));
  EXPECT_EQ(slash.at(0).path, "/b~1c");
}

TEST(Entitlement, InForceWithinInclusiveBoundsOnly) {
  // The window is 60 seconds long and both ends belong to it: start and start + 60 are in force,
  // start - 1 and start + 61 are not.
  dep::ManagedDeploymentEntitlement e{1, true, std::string("2026-01-01T00:00:00Z"), std::string("2026-01-01T00:01:00Z"),
                                      ""};
  const std::int64_t start = 1767225600;  // 2026-01-01T00:00:00Z
  EXPECT_FALSE(d::entitlement_in_force(e, start - 1));
  EXPECT_TRUE(d::entitlement_in_force(e, start));
  EXPECT_TRUE(d::entitlement_in_force(e, start + 60));
  EXPECT_FALSE(d::entitlement_in_force(e, start + 61));
  e.enabled = false;
  EXPECT_FALSE(d::entitlement_in_force(e, start));
  // A missing start leaves that side open, but an end that cannot be read as a time refuses the
  // entitlement instead of counting as open. With the end removed too, even time 0 is in force.
  e = {1, true, std::nullopt, std::string("not a time"), ""};
  EXPECT_FALSE(d::entitlement_in_force(e, start));
  e.valid_until.reset();
  EXPECT_TRUE(d::entitlement_in_force(e, 0));
}

TEST(Ed25519Signer, RefusesBadKeyIdsAndSignsWhatTheVerifierAccepts) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  for (const std::string& bad : std::vector<std::string>{"", "-x", "Upper", std::string(65, 'a')}) {
    auto s = d::Ed25519DeploymentIntentSigner::from_seed(bad, seed);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), "invalid deployment intent key_id");
  }
  auto signer = d::Ed25519DeploymentIntentSigner::from_seed("k.1", seed);
  ASSERT_TRUE(signer);
  // Unpadded base64url turns the 32-byte public key into 43 characters and the 64-byte signature
  // into 86.
  EXPECT_EQ((*signer)->public_key_base64url().size(), 43u);
  dep::DeploymentIntentPayload p;
  p.protocol_version = 1;
  p.intent_id = "01900000-0000-7000-8000-000000000001";
  p.trust_domain_id = "01900000-0000-7000-8000-000000000002";
  p.installation_id = "01900000-0000-7000-8000-000000000003";
  p.node_id = "01900000-0000-7000-8000-000000000004";
  p.sequence = 3;
  p.profile_revision_id = "01900000-0000-7000-8000-000000000005";
  p.profile_git_sha = std::string(40, 'a');
  p.profile_sha256 = std::string(64, 'b');
  p.expected_active_profile_sha256 = std::string(64, '0');
  p.issued_at_unix = 1000;
  p.expires_at_unix = 1300;
  auto signed_intent = (*signer)->sign(p);
  ASSERT_TRUE(signed_intent);
  EXPECT_EQ(signed_intent->signature.size(), 86u);
  dep::TrustedDeploymentKey key{p.trust_domain_id, "k.1", (*signer)->public_key()};
  // The key carries the payload's trust domain and the signer's key id. 1100 falls between issue
  // and expiry, and 2 is one below the signed sequence 3.
  EXPECT_TRUE(dep::verify_signed_intent(*signed_intent, key, {p.installation_id, p.node_id, 1100, 2}));
  // 1300 - 1000 was exactly the 300 seconds allowed; one more makes 301 and sign refuses.
  p.expires_at_unix = 1301;
  auto refused = (*signer)->sign(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "deployment intent validity window must be 1..=300 seconds");
}
