// Verification of a signed deployment intent before it is handed out or applied: payload
// rules, the Ed25519 signature over the signed text with the trusted key, the validity window,
// the target site and node, and the sequence. The gateway runs it before it hands out a bundle;
// a node-side reader can run the same function.
//
// Pure functions over their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quenvor_crm_shared/deployments.hpp"

namespace quenvor_crm_shared::deployments {

// The one signing key the verifier trusts.
struct TrustedDeploymentKey {
  std::string trust_domain_id;
  std::string key_id;
  std::string public_key;  // the 32 raw bytes of the Ed25519 public key
};

// What the intent must be bound to at the moment of verification.
struct DeploymentIntentExpectation {
  std::string installation_id;               // the site's managed installation id
  std::string node_id;                       // the node id of the site's monitor
  std::int64_t now_unix = 0;                 // current time, unix seconds
  std::uint64_t last_accepted_sequence = 0;  // 0 while nothing has been accepted
};

enum class IntentRefusal {
  InvalidPayload,  // a payload or key id rule failed
  UntrustedKey,    // another key id or trust domain than the trusted key's
  BadSignature,    // not 86 characters of unpadded URL-safe Base64, or not valid for the text
  NotYetValid,     // now is before `issued_at_unix`
  Expired,         // now is at or after `expires_at_unix`
  WrongSite,       // another installation than expected
  WrongNode,       // another node than the monitor's
  Replayed,        // the sequence already accepted
  Downgrade,       // a sequence older than the one already accepted
};

struct IntentVerifyError {
  IntentRefusal reason;
  std::string message;
};

// Returns nothing when `intent` is authorised for `expected` under `key`, else the first
// refusal in the order of `IntentRefusal`. The signature is checked before any binding, so a
// tampered field reads as a bad signature.
[[nodiscard]] std::expected<void, IntentVerifyError> verify_signed_intent(const SignedDeploymentIntent& intent,
                                                                          const TrustedDeploymentKey& key,
                                                                          const DeploymentIntentExpectation& expected);

}  // namespace quenvor_crm_shared::deployments
