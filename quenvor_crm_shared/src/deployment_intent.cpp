// The checks and the signed text of a deployment intent. The text is a contract with the
// node, which rebuilds it byte for byte to verify the signature.
#include <limits>

#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_shared/deployments.hpp"

namespace quenvor_crm_shared::deployments {

namespace {

// The tag opens the signed text, so a signature over text with a different first line cannot pass
// for an intent of this format. Any change to it changes the bytes that get signed.
constexpr std::string_view kIntentTag = "quenvor-deployment-intent-v1";
constexpr std::int64_t kMaxValiditySeconds = 300;

bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes 1 to 64 characters, the first a lower-case letter or digit: "a.b-1" passes, "-a" and "A1"
// do not. Neither '=' nor a line break is allowed, so an id cannot forge a further line in the
// signed text.
bool is_key_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

// issued..expires, saturating instead of overflowing.
std::int64_t window_seconds(std::int64_t issued, std::int64_t expires) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(expires, issued, &d)) {
    return expires > issued ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

}  // namespace

bool canonical_uuid(std::string_view text) {
  auto bytes = quenvor_base::uuid::parse(text);
  if (!bytes) return false;
  // The high half of byte 6 holds the UUID version, which must be 7; the top two bits of byte 8
  // hold the variant, which must be binary 10.
  if (((*bytes)[6] >> 4) != 7) return false;
  if (((*bytes)[8] & 0xC0) != 0x80) return false;
  // Formatting the bytes again and comparing leaves one accepted spelling per id, whatever other
  // spellings the parser takes. Otherwise one id could give two different signed texts.
  return quenvor_base::uuid::format(*bytes) == text;
}

quenvor_base::Result<void> DeploymentIntentPayload::validate(std::string_view key_id) const {
  if (protocol_version != 1) {
    return quenvor_base::fail("unsupported deployment intent protocol version " + std::to_string(protocol_version));
  }
  if (!is_key_id(key_id)) return quenvor_base::fail("invalid deployment intent key_id");
  if (!canonical_uuid(intent_id)) return quenvor_base::fail("invalid deployment intent intent_id");
  if (!canonical_uuid(trust_domain_id) || !canonical_uuid(installation_id) || !canonical_uuid(node_id)) {
    return quenvor_base::fail("invalid deployment intent target identity");
  }
  if (sequence == 0) return quenvor_base::fail("deployment intent sequence must be positive");
  if (!canonical_uuid(profile_revision_id)) return quenvor_base::fail("invalid deployment intent profile_revision_id");
  if (!is_lower_hex(profile_git_sha, 40)) return quenvor_base::fail("invalid deployment intent profile_git_sha");
  if (!is_lower_hex(profile_sha256, 64) || !is_lower_hex(expected_active_profile_sha256, 64)) {
    return quenvor_base::fail("invalid deployment intent profile hash");
  }
  // The first two tests ensure positive, ordered times before the difference is taken. Issued at
  // 1000, an expiry of 1300 passes, while 1301 and 1000 are both refused.
  if (issued_at_unix <= 0 || expires_at_unix <= issued_at_unix ||
      window_seconds(issued_at_unix, expires_at_unix) > kMaxValiditySeconds) {
    return quenvor_base::fail("deployment intent validity window must be 1..=300 seconds");
  }
  return {};
}

quenvor_base::Result<std::string> DeploymentIntentPayload::canonical_signing_bytes(std::string_view key_id) const {
  // Checking first keeps the lines below unambiguous, since values are written without escaping.
  if (auto ok = validate(key_id); !ok) return std::unexpected(std::move(ok.error()));
  std::string out;
  out.reserve(640);
  out += kIntentTag;
  out += '\n';
  // The order of these lines is part of what is signed, so moving one breaks existing signatures.
  // The protocol version has no line of its own; validate pins it to 1.
  line(out, "key_id", key_id);
  line(out, "intent_id", intent_id);
  line(out, "trust_domain_id", trust_domain_id);
  line(out, "installation_id", installation_id);
  line(out, "node_id", node_id);
  line(out, "sequence", std::to_string(sequence));
  line(out, "artifact_kind", "installation_profile");
  line(out, "profile_revision_id", profile_revision_id);
  line(out, "profile_git_sha", profile_git_sha);
  line(out, "profile_sha256", profile_sha256);
  line(out, "expected_active_profile_sha256", expected_active_profile_sha256);
  line(out, "issued_at_unix", std::to_string(issued_at_unix));
  line(out, "expires_at_unix", std::to_string(expires_at_unix));
  return out;
}

}  // namespace quenvor_crm_shared::deployments
