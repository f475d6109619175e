/*
 * Decides whether a node may act on a signed deployment intent, and gives the reason when it may
 * not. The payload is first validated and turned into its signed text, then matched to the one key
 * supplied, and then the Ed25519 signature is checked over that text. Time, target and sequence
 * are judged only after the signature holds, so those refusals always concern a payload the key
 * holder signed.
 */
#include "quenvor_crm_shared/deployment_verify.hpp"

#include <openssl/evp.h>

#include <memory>

#include "quenvor_base/base64.hpp"

namespace quenvor_crm_shared::deployments {

namespace {

constexpr std::size_t kEd25519PublicKeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
// Unpadded base64 of 64 bytes: 63 bytes give 84 characters and the last byte gives 2 more.
constexpr std::size_t kSignatureTextLength = 86;

std::unexpected<IntentVerifyError> refuse(IntentRefusal reason, std::string message) {
  return std::unexpected(IntentVerifyError{reason, std::move(message)});
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null and the
  // message to be passed in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL can return 0 or a negative value on failure, so only an exact 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::expected<void, IntentVerifyError> verify_signed_intent(const SignedDeploymentIntent& intent,
                                                            const TrustedDeploymentKey& key,
                                                            const DeploymentIntentExpectation& expected) {
  const DeploymentIntentPayload& p = intent.payload;
  auto text = p.canonical_signing_bytes(intent.key_id);
  if (!text) return refuse(IntentRefusal::InvalidPayload, text.error().to_string());
  if (intent.key_id != key.key_id || p.trust_domain_id != key.trust_domain_id) {
    return refuse(IntentRefusal::UntrustedKey, "deployment intent is not signed by the trusted key");
  }
  // The decoder accepts padding-free text only; the length check keeps out longer encodings.
  auto signature = intent.signature.size() == kSignatureTextLength
                       ? quenvor_base::base64::decode_url(intent.signature)
                       : quenvor_base::Result<std::string>(quenvor_base::fail(""));
  if (!signature || !ed25519_verify(key.public_key, *signature, *text)) {
    return refuse(IntentRefusal::BadSignature, "deployment intent signature does not verify");
  }
  // The start is inclusive and the end exclusive: with a window of 1000 to 1300, time 1000 is
  // accepted and 1300 is expired.
  if (expected.now_unix < p.issued_at_unix) {
    return refuse(IntentRefusal::NotYetValid, "deployment intent is not valid yet");
  }
  if (expected.now_unix >= p.expires_at_unix) return refuse(IntentRefusal::Expired, "deployment intent has expired");
  if (p.installation_id != expected.installation_id) {
    return refuse(IntentRefusal::WrongSite, "deployment intent targets another installation");
  }
  if (p.node_id != expected.node_id) return refuse(IntentRefusal::WrongNode, "deployment intent targets another node");
  // With 7 as the last accepted sequence, 7 is a replay, 6 a downgrade, and 8 or 20 passes, so
  // gaps are allowed. Nothing is stored here; the caller has to record the accepted sequence for
  // the next check.
  if (p.sequence == expected.last_accepted_sequence) {
    return refuse(IntentRefusal::Replayed, "deployment intent sequence was already accepted");
  }
  if (p.sequence < expected.last_accepted_sequence) {
    return refuse(IntentRefusal::Downgrade, "deployment intent sequence is older than the last accepted");
  }
  return {};
}

}  // namespace quenvor_crm_shared::deployments
