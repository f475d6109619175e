/*
 * Pins down the rules for signed deployment intents, from payload checks to signature
 * verification, along with the JSON bodies that carry them. Most tests start from valid_payload(),
 * change one thing and compare the exact result, so that baseline has to stay valid. The signing
 * tests go through canonical_signing_bytes, which turns a payload and key id into the text that
 * Signer signs and verify_signed_intent checks. Signer uses fixed seeds, which keeps keys and
 * signatures the same from run to run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "quenvor_base/base64.hpp"
#include "quenvor_crm_shared/deployment_verify.hpp"
#include "quenvor_crm_shared/deployments.hpp"
#include "test_support.hpp"

namespace {

namespace dep = quenvor_crm_shared::deployments;
using crm_test::rewrite;

// These five ids are distinct, so a mix-up between two id fields changes the result. Their third
// groups start with 7, the version, and their fourth groups start with 8, 9, a or b, which
// together are the four permitted variant digits.
const std::string kUuidA = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kUuidB = "01890a5d-ac96-7e4b-8cce-b302099a8058";
const std::string kUuidC = "01890a5d-ac96-7f4b-9cce-b302099a8059";
const std::string kUuidD = "01890a5d-ac96-704b-acce-b302099a805a";
const std::string kUuidE = "01890a5d-ac96-714b-bcce-b302099a805b";
// The digests have the required length and lower-case hex digits but are not hashes of anything;
// the payload rules look at form, not at content.
const std::string kSha = std::string(64, 'a');
const std::string kGit = std::string(40, 'f');

// Baseline that passes validate(). The window is 1700000300 - 1700000000 = 300 seconds, the
// longest one accepted, so a test that moves a time must shrink the window or expect a refusal.
// The artifact kind is left at its default, which the signed text shows as installation_profile.
dep::DeploymentIntentPayload valid_payload() {
  dep::DeploymentIntentPayload p;
  p.protocol_version = 1;
  p.intent_id = kUuidA;
  p.trust_domain_id = kUuidB;
  p.installation_id = kUuidC;
  p.node_id = kUuidD;
  p.sequence = 1;
  p.profile_revision_id = kUuidE;
  p.profile_git_sha = kGit;
  p.profile_sha256 = kSha;
  p.expected_active_profile_sha256 = std::string(dep::kNoActiveProfileSha256);
  p.issued_at_unix = 1700000000;
  p.expires_at_unix = 1700000300;
  return p;
}

// Other spellings of the same UUID are refused rather than normalised: upper case, braces, a urn
// prefix, no hyphens, a leading space. An id therefore has one textual form, which matters because
// the text itself is signed.
TEST(CanonicalUuid, OnlyTheLowerCaseHyphenatedVersion7Form) {
  const std::pair<std::string, bool> cases[] = {
      {kUuidA, true},
      {"01890A5D-AC96-774B-BCCE-B302099A8057", false},
      {"{" + kUuidA + "}", false},
      {"urn:uuid:" + kUuidA, false},
      {"01890a5dac96774bbcceb302099a8057", false},
      {" " + kUuidA, false},
      {"01890a5d-ac96-474b-bcce-b302099a8057", false},  // version 4
      {"01890a5d-ac96-774b-ccce-b302099a8057", false},  // variant of the fourth group's c
      {"", false},
  };
  // The input is printed on failure because the rows have no names.
  for (const auto& [text, want] : cases) EXPECT_EQ(dep::canonical_uuid(text), want) << text;
}

// Checks both the messages and the order of the rules. Two rows break two rules at once: key id
// "-k" with protocol version 2 reports the version, while "-k" with intent_id "x" reports the key
// id. So the version is checked before the key id, and the key id before the intent id. Reordering
// the checks changes these results.
TEST(IntentPayload, ValidateReportsTheFirstFailingRule) {
  struct Case {
    // Passed beside the payload, since the key id is an argument of validate() and not a payload
    // field.
    std::string key_id;
    // Edits a fresh valid payload in place; an empty body leaves it valid, so that the row tests
    // the key id alone.
    std::function<void(dep::DeploymentIntentPayload&)> change;
    std::string want;  // empty: valid
  };
  // 64 characters is the longest accepted key id; a later row appends one more to reach 65 and is
  // refused.
  const std::string ok_key(64, 'k');
  // Boundary rows come in pairs: a window of 1 second passes and 0 fails, and the baseline's 300
  // passes while 301 fails. The key id rows show that a leading dot, underscore or hyphen is
  // refused, as is an upper-case letter, while "a.b_c-9" passes.
  const Case cases[] = {
      {ok_key, [](auto&) {}, ""},
      {"a.b_c-9", [](auto& p) { p.expires_at_unix = p.issued_at_unix + 1; }, ""},
      {"-k", [](auto& p) { p.protocol_version = 2; }, "unsupported deployment intent protocol version 2"},
      {ok_key + "k", [](auto&) {}, "invalid deployment intent key_id"},
      {"", [](auto&) {}, "invalid deployment intent key_id"},
      {".k", [](auto&) {}, "invalid deployment intent key_id"},
      {"_k", [](auto&) {}, "invalid deployment intent key_id"},
      {"kA", [](auto&) {}, "invalid deployment intent key_id"},
      {"-k", [](auto& p) { p.intent_id = "x"; }, "invalid deployment intent key_id"},
      {"k", [](auto& p) { p.intent_id = "01890a5d-ac96-474b-bcce-b302099a8057"; },
       "invalid deployment intent intent_id"},
      {"k", [](auto& p) { p.node_id = kUuidD.substr(1); }, "invalid deployment intent target identity"},
      {"k", [](auto& p) { p.sequence = 0; }, "deployment intent sequence must be positive"},
      {"k", [](auto& p) { p.profile_revision_id = ""; }, "invalid deployment intent profile_revision_id"},
      {"k", [](auto& p) { p.profile_git_sha = std::string(40, 'F'); }, "invalid deployment intent profile_git_sha"},
      {"k", [](auto& p) { p.profile_sha256 = std::string(63, 'a'); }, "invalid deployment intent profile hash"},
      {"k", [](auto& p) { p.expected_active_profile_sha256 = std::string(64, 'A'); },
       "invalid deployment intent profile hash"},
      {"k", [](auto& p) { p.expires_at_unix = p.issued_at_unix + 301; },
       "deployment intent validity window must be 1..=300 seconds"},
      {"k", [](auto& p) { p.expires_at_unix = p.issued_at_unix; },
       "deployment intent validity window must be 1..=300 seconds"},
      {"k",
       [](auto& p) {
         // The window is 10 seconds, which is within range, so this row fails because the issue
         // time is zero.
         p.issued_at_unix = 0;
         p.expires_at_unix = 10;
       },
       "deployment intent validity window must be 1..=300 seconds"},
      {"k",
       [](auto& p) {
         // From -5 to 10 is 15 seconds, again an acceptable length; the negative issue time is
         // what gets refused.
         p.issued_at_unix = -5;
         p.expires_at_unix = 10;
       },
       "deployment intent validity window must be 1..=300 seconds"},
      {"k",
       [](auto& p) {
         // With the issue time at 1 the difference is INT64_MAX - 1, which still fits in 64 bits,
         // so the row tests a huge window.
         p.issued_at_unix = 1;
         p.expires_at_unix = INT64_MAX;
       },
       "deployment intent validity window must be 1..=300 seconds"},
  };
  for (const Case& c : cases) {
    // A new payload per row keeps one row's edit from leaking into the next.
    auto p = valid_payload();
    c.change(p);
    auto r = p.validate(c.key_id);
    // Success is mapped to the empty string, so valid and invalid rows share a single comparison.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.want) << c.key_id << " / " << c.want;
    // Signing runs the same rules: an invalid payload yields no bytes and the same message as
    // validate(), so it cannot be signed by way of this call.
    auto bytes = p.canonical_signing_bytes(c.key_id);
    EXPECT_EQ(bytes.has_value(), c.want.empty());
    if (!bytes) { EXPECT_EQ(bytes.error().to_string(), c.want); }
  }
}

// Fixes the exact text under the signature, then shows that changing one field changes one line.
// Signer and verifier must agree on every byte, so a new line, a new order or a missing final
// newline makes existing signatures fail.
TEST(IntentPayload, SignedTextIsFourteenFixedLines) {
  auto text = valid_payload().canonical_signing_bytes("gw-key.1");
  // A fatal assertion, because the text is dereferenced right after it.
  ASSERT_TRUE(text) << text.error();
  // The first line is a format tag without a key. The key id and the artifact kind are signed too,
  // so neither can be swapped while keeping the signature. Numbers are written in plain decimal.
  EXPECT_EQ(*text,
            "quenvor-deployment-intent-v1\n"
            "key_id=gw-key.1\n"
            "intent_id=" +
                kUuidA +
                "\n"
                "trust_domain_id=" +
                kUuidB +
                "\n"
                "installation_id=" +
                kUuidC +
                "\n"
                "node_id=" +
                kUuidD +
                "\n"
                "sequence=1\n"
                "artifact_kind=installation_profile\n"
                "profile_revision_id=" +
                kUuidE +
                "\n"
                "profile_git_sha=" +
                kGit +
                "\n"
                "profile_sha256=" +
                kSha +
                "\n"
                "expected_active_profile_sha256=" +
                std::string(dep::kNoActiveProfileSha256) +
                "\n"
                "issued_at_unix=1700000000\n"
                "expires_at_unix=1700000300\n");

  // Each signed field owns exactly one line.
  auto lines = [](const std::string& s) {
    // Collects the pieces that end in a newline: "a\nb\n" gives "a" and "b". Text after the last
    // newline would be dropped, which is why the full comparison above has to check the ending.
    std::vector<std::string> out;
    // The condition assigns nl before the body or the step reads it, so its lack of an initial
    // value does no harm.
    for (std::size_t start = 0, nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(s.substr(start, nl - start));
    return out;
  };
  const auto base = lines(*text);
  // Eleven edits for the eleven lines that can vary through the payload; the format tag, key id
  // and artifact kind make up the fourteen. Each edit has to leave the payload valid, or value()
  // below throws. That is why the two time edits shorten the window to 299 seconds instead of
  // lengthening it.
  const std::function<void(dep::DeploymentIntentPayload&)> changes[] = {
      [](auto& p) { p.intent_id = kUuidE; },
      [](auto& p) { p.trust_domain_id = kUuidA; },
      [](auto& p) { p.installation_id = kUuidA; },
      [](auto& p) { p.node_id = kUuidA; },
      [](auto& p) { p.sequence = 18446744073709551615u; },
      [](auto& p) { p.profile_revision_id = kUuidA; },
      [](auto& p) { p.profile_git_sha = std::string(40, '0'); },
      [](auto& p) { p.profile_sha256 = std::string(64, 'b'); },
      [](auto& p) { p.expected_active_profile_sha256 = kSha; },
      [](auto& p) { p.issued_at_unix += 1; },
      [](auto& p) { p.expires_at_unix -= 1; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto p = valid_payload();
    changes[i](p);
    auto changed = lines(p.canonical_signing_bytes("gw-key.1").value());
    // Guards the indexing below, which reads fourteen entries from both lists.
    ASSERT_EQ(changed.size(), 14u);
    int differing = 0;
    // A comparison adds 0 or 1, so the sum is the number of changed lines. Two would mean that a
    // field leaks into another line, and zero that a field is not signed.
    for (std::size_t l = 0; l < 14; ++l) differing += changed[l] != base[l];
    EXPECT_EQ(differing, 1) << i;
  }
  // The key id is an argument, so it needs its own check; index 1 is the line after the format
  // tag.
  EXPECT_EQ(lines(valid_payload().canonical_signing_bytes("other").value())[1], "key_id=other");
}

// Request bodies accept an object or an array in field order, and refuse unknown keys, duplicates
// and missing required fields. The expected text is either the body written back or the exact
// error, position included, so a change of wording or column breaks a row.
TEST(DeploymentRequests, StrictBodies) {
  // Leaves out expected_active_revision_id on purpose: the first row shows that an absent optional
  // field reads as null and is written back in its declared place.
  const std::string intent_keys =
      R"("intent_id":"i","monitor_id":2,"target_revision_id":"r","expected_active_profile_sha256":"h","direction":"downgrade")";
  struct Case {
    // The instantiations of rewrite share this signature, which lets one table hold different
    // request types.
    std::string (*run)(std::string_view);
    std::string text;
    std::string want;
  };
  // An error about a key points at its closing quote: in the `note` row, the brace, 116 characters
  // of keys and `,"note"` give column 124. A missing field is reported at the closing brace.
  // Arrays must hold every element, nulls included; in the row ["i",2,"r","h","upgrade"] the "h"
  // lands in the optional revision slot, leaving five of six. An array that is too long reports
  // trailing characters at the first extra element instead.
  const Case cases[] = {
      {&rewrite<dep::CreateDeploymentIntentRequest>, "{" + intent_keys + "}",
       R"({"intent_id":"i","monitor_id":2,"target_revision_id":"r","expected_active_revision_id":null,"expected_active_profile_sha256":"h","direction":"downgrade"})"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, "{" + intent_keys + R"(,"note":1})",
       "unknown field `note`, expected one of `intent_id`, `monitor_id`, `target_revision_id`, "
       "`expected_active_revision_id`, "
       "`expected_active_profile_sha256`, `direction` at line 1 column 124"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, R"({"intent_id":"i","monitor_id":"2"})",
       "invalid type: string \"2\", expected i64 at line 1 column 33"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, R"({"intent_id":"i","intent_id":"j"})",
       "duplicate field `intent_id` at line 1 column 28"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, R"({"intent_id":"i"})",
       "missing field `monitor_id` at line 1 column 17"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, R"(["i",2,"r",null,"h"])",
       "invalid length 5, expected struct CreateDeploymentIntentRequest with 6 elements at line 1 column 20"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, R"(["i",2,"r","h","upgrade"])",
       "invalid length 5, expected struct CreateDeploymentIntentRequest with 6 elements at line 1 column 25"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, R"(["i",2,"r",null,"h","sideways"])",
       "unknown variant `sideways`, expected `upgrade` or `downgrade` at line 1 column 30"},
      {&rewrite<dep::CreateDeploymentIntentRequest>, "true",
       "invalid type: boolean `true`, expected struct CreateDeploymentIntentRequest at line 1 column 4"},
      {&rewrite<dep::CreateProfileRevisionRequest>, R"(["r","g"])",
       "invalid length 2, expected struct CreateProfileRevisionRequest with 3 elements at line 1 column 9"},
      {&rewrite<dep::CreateProfileRevisionRequest>, R"({"revision_id":"r","git_sha":"g","profile_toml":"t","id":1})",
       "unknown field `id`, expected one of `revision_id`, `git_sha`, `profile_toml` at line 1 column 56"},
      {&rewrite<dep::CreateDeploymentSigningKeyEventRequest>, R"(["e","t","k","revoked","p"])",
       "invalid length 5, expected struct CreateDeploymentSigningKeyEventRequest with 6 elements at line 1 column 27"},
      {&rewrite<dep::CreateDeploymentSigningKeyEventRequest>, R"(["e","t","k","lost","p","x"])",
       "unknown variant `lost`, expected one of `trusted`, `activated`, `retired`, `revoked` at line 1 column 19"},
      {&rewrite<dep::UpdateManagedDeploymentEntitlementRequest>, R"({"enabled":true})",
       R"({"enabled":true,"valid_from":null,"valid_until":null})"},
      {&rewrite<dep::UpdateManagedDeploymentEntitlementRequest>, "[true,null]",
       "invalid length 2, expected struct UpdateManagedDeploymentEntitlementRequest with 3 elements at line 1 column "
       "11"},
      {&rewrite<dep::UpdateManagedDeploymentEntitlementRequest>, "[true,null,null,1]",
       "trailing characters at line 1 column 17"},
      {&rewrite<dep::NodeDeploymentEventReport>,
       R"({"event_id":"e","event_type":"staged_only","detail":{"z":1,"a":[2]}})",
       R"({"event_id":"e","event_type":"staged_only","reported_profile_sha256":null,"failure_code":null,"detail":{"a":[2],"z":1}})"},
      {&rewrite<dep::NodeDeploymentEventReport>, R"({"event_id":"e","event_type":"failed","detail":"boom"})",
       R"({"event_id":"e","event_type":"failed","reported_profile_sha256":null,"failure_code":null,"detail":"boom"})"},
      {&rewrite<dep::NodeDeploymentEventReport>, R"({"event_id":"e","event_type":"rolled_back","detail":7})",
       R"({"event_id":"e","event_type":"rolled_back","reported_profile_sha256":null,"failure_code":null,"detail":7})"},
      {&rewrite<dep::NodeDeploymentEventReport>, R"(["e","succeeded",null,null,null])",
       R"({"event_id":"e","event_type":"succeeded","reported_profile_sha256":null,"failure_code":null,"detail":null})"},
      {&rewrite<dep::NodeDeploymentEventReport>, R"(["e","succeeded",null,null])",
       "invalid length 4, expected struct NodeDeploymentEventReport with 5 elements at line 1 column 27"},
      {&rewrite<dep::NodeDeploymentEventReport>, R"({"event_id":"e","event_type":3})",
       "expected value at line 1 column 30"},
      {&rewrite<dep::NodeDeploymentEventReport>, "null",
       "invalid type: null, expected struct NodeDeploymentEventReport at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;

  // The artifact kind is also read in the one-key object form of a unit value.
  auto payload = crm_test::json::to_string(valid_payload());
  // The search text includes its quotes, 20 + 2 = 22 characters, which is the length replaced
  // below.
  auto at = payload.find(R"("installation_profile")");
  // Without this stop, a failed search would pass npos to replace, which throws.
  ASSERT_NE(at, std::string::npos);
  payload.replace(at, 22, R"({"installation_profile":null})");
  // The object form is accepted on input but never kept: writing goes back to the plain string.
  EXPECT_EQ(rewrite<dep::DeploymentIntentPayload>(payload), crm_test::json::to_string(valid_payload()));
}

// Checks the nesting and field order of the answers. The start and end are compared literally, and
// the middle is covered by reading the text back and writing it again.
TEST(DeploymentAnswers, WrittenWhole) {
  dep::ClaimNodeDeploymentResponse claim;
  claim.deployment.signed_intent.key_id = "k";
  claim.deployment.signed_intent.payload = valid_payload();
  // Not a real signature; reading and writing JSON does not verify it.
  claim.deployment.signed_intent.signature = "s";
  claim.deployment.profile_toml = "x = 1\n";
  auto text = crm_test::json::to_string(claim);
  EXPECT_TRUE(text.starts_with(R"({"deployment":{"signed_intent":{"key_id":"k","payload":{"protocol_version":1,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("expires_at_unix":1700000300},"signature":"s"},"profile_toml":"x = 1\n"}})")) << text;
  EXPECT_EQ(rewrite<dep::ClaimNodeDeploymentResponse>(text), text);
  EXPECT_EQ(crm_test::json::to_string(dep::NodeDeploymentEventAck{"e", true}), R"({"event_id":"e","duplicate":true})");
  // Aggregate initialisation depends on member order, so reordering the struct breaks this line or
  // silently swaps its strings.
  dep::DeploymentSigningKeyEvent ev{"e", "t", "k", dep::DeploymentSigningKeyEventType::Retired, "p", "at", 4, "c"};
  EXPECT_EQ(
      crm_test::json::to_string(ev),
      R"({"event_id":"e","trust_domain_id":"t","key_id":"k","event_type":"retired","public_key_base64url":"p","effective_at":"at","actor_user_id":4,"created_at":"c"})");
}

// ---------------------------------------------------------------------------------------
// Verification of signed intents.

struct Signer {
  // Owns the OpenSSL key and frees it through EVP_PKEY_free. This member also makes Signer movable
  // but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  // Fills the seed with 32 consecutive byte values: 1 gives 1 to 32, and 101 gives 101 to 132.
  // Different starting bytes thus give different but repeatable keys.
  explicit Signer(unsigned char seed_byte) {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(seed_byte + i);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  }
  // Returns the 32 raw bytes, not base64; TrustedDeploymentKey is given them in this form.
  std::string public_key() const {
    unsigned char out[32];
    std::size_t len = sizeof out;
    EVP_PKEY_get_raw_public_key(key.get(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  // Ed25519 hashes internally, so the digest argument must be null and the message goes in with
  // one call, without update steps. The 64 signature bytes become 86 characters of unpadded
  // base64url.
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return quenvor_base::base64::encode_url(std::string_view(reinterpret_cast<char*>(sig), len));
  }
  // Sets the sequence before building the text, because the sequence is signed. The key id is the
  // same for every Signer, so an intent from a different key still passes the key id check and
  // fails at the signature. value() throws if the payload is invalid.
  dep::SignedDeploymentIntent intent(dep::DeploymentIntentPayload p, std::uint64_t sequence) const {
    p.sequence = sequence;
    dep::SignedDeploymentIntent s{"gw-key.1", p, ""};
    s.signature = sign(p.canonical_signing_bytes(s.key_id).value());
    return s;
  }
};

// Each row starts from an accepted combination of intent, key and expectation, changes one of them
// and names the expected refusal. Rows that alter the payload keep the old signature; rows that
// need a valid signature over other content call Signer again.
TEST(VerifySignedIntent, ConformanceTable) {
  const Signer signer(1), stranger(101);
  const dep::TrustedDeploymentKey trusted{kUuidB, "gw-key.1", signer.public_key()};
  // In order: installation, node, current time and last accepted sequence. The good intent has
  // sequence 5, just above the 4 given here.
  const dep::DeploymentIntentExpectation expected{kUuidC, kUuidD, 1700000100, 4};
  const auto good = signer.intent(valid_payload(), 5);
  // Six bits per character: 64 bytes are 512 bits, so 86 characters without padding.
  ASSERT_EQ(good.signature.size(), 86u);

  using R = dep::IntentRefusal;
  struct Case {
    const char* name;
    // Takes all three inputs of the verifier, so a row can disturb the intent, the key or the
    // node's state.
    std::function<void(dep::SignedDeploymentIntent&, dep::TrustedDeploymentKey&, dep::DeploymentIntentExpectation&)>
        change;
    std::optional<R> want;  // none: accepted
  };
  // The end of the window is exclusive: 1700000299 passes and 1700000300 is expired. A sequence
  // equal to the last accepted one is Replayed and a lower one is Downgrade, so 5 after 5 differs
  // from 5 after 9. Protocol version 2 also breaks the signature, yet gives InvalidPayload, so the
  // payload rules take precedence. The "+" row has the right length of 86, leaving the alphabet as
  // the reason for refusal.
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&) {}, std::nullopt},
      {"first intent of a node", [](auto&, auto&, auto& e) { e.last_accepted_sequence = 0; }, std::nullopt},
      {"last second of the window", [](auto&, auto&, auto& e) { e.now_unix = 1700000299; }, std::nullopt},
      {"tampered profile hash", [](auto& s, auto&, auto&) { s.payload.profile_sha256 = std::string(64, 'b'); },
       R::BadSignature},
      {"tampered sequence", [](auto& s, auto&, auto&) { s.payload.sequence = 6; }, R::BadSignature},
      {"tampered window", [](auto& s, auto&, auto&) { s.payload.expires_at_unix -= 1; }, R::BadSignature},
      {"tampered signature", [](auto& s, auto&, auto&) { s.signature[10] = s.signature[10] == 'A' ? 'B' : 'A'; },
       R::BadSignature},
      {"padded signature", [](auto& s, auto&, auto&) { s.signature += "=="; }, R::BadSignature},
      {"standard alphabet", [](auto& s, auto&, auto&) { s.signature = std::string(85, 'A') + "+"; }, R::BadSignature},
      {"wrong key", [&](auto&, auto& k, auto&) { k.public_key = stranger.public_key(); }, R::BadSignature},
      {"signed by another key", [&](auto& s, auto&, auto&) { s = stranger.intent(valid_payload(), 5); },
       R::BadSignature},
      {"other key id", [](auto&, auto& k, auto&) { k.key_id = "gw-key.2"; }, R::UntrustedKey},
      {"other trust domain", [](auto&, auto& k, auto&) { k.trust_domain_id = kUuidA; }, R::UntrustedKey},
      {"invalid payload", [](auto& s, auto&, auto&) { s.payload.protocol_version = 2; }, R::InvalidPayload},
      {"expired window", [](auto&, auto&, auto& e) { e.now_unix = 1700000300; }, R::Expired},
      {"not yet valid", [](auto&, auto&, auto& e) { e.now_unix = 1699999999; }, R::NotYetValid},
      {"wrong site", [](auto&, auto&, auto& e) { e.installation_id = kUuidA; }, R::WrongSite},
      {"wrong monitor", [](auto&, auto&, auto& e) { e.node_id = kUuidA; }, R::WrongNode},
      {"replayed accepted sequence", [](auto&, auto&, auto& e) { e.last_accepted_sequence = 5; }, R::Replayed},
      {"replayed older sequence", [&](auto& s, auto&, auto&) { s = signer.intent(valid_payload(), 3); }, R::Downgrade},
      {"downgrade below the accepted", [](auto&, auto&, auto& e) { e.last_accepted_sequence = 9; }, R::Downgrade},
  };
  for (const Case& c : cases) {
    // Copies keep the shared good values intact for the next row.
    auto intent = good;
    auto key = trusted;
    auto exp = expected;
    c.change(intent, key, exp);
    auto r = dep::verify_signed_intent(intent, key, exp);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      // Fatal, because error() may be read only when there is no value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().reason, *c.want) << c.name << ": " << r.error().message;
    }
  }
  // The JSON form round-trips without touching what is signed.
  auto back = crm_test::json::from_str<dep::SignedDeploymentIntent>(crm_test::json::to_string(good));
  ASSERT_TRUE(back);
  // Verifies the parsed copy against the untouched key and expectation: if JSON altered any signed
  // field, the rebuilt text would no longer match the signature.
  EXPECT_TRUE(dep::verify_signed_intent(*back, trusted, expected).has_value());
}

}  // namespace
