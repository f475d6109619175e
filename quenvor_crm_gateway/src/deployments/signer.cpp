/*
 * Signs deployment intents with an Ed25519 key built from a 32-byte seed through OpenSSL.
 * from_seed checks the key id, derives the public key and hands out a shared, immutable signer;
 * sign then turns a payload into canonical bytes and returns it with its signature. Failures come
 * back as text, not as exceptions.
 */
#include "quenvor_crm_gateway/deployments/signer.hpp"

#include <openssl/evp.h>

#include "quenvor_base/base64.hpp"

namespace quenvor_crm_gateway::deployments {

// Sole owner of the OpenSSL key. EVP_PKEY_free accepts null, so a Key whose pkey was never set can
// be destroyed too.
struct Ed25519DeploymentIntentSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// A payload that passes every rule but the key id's, so building its text tests the key id.
dep::DeploymentIntentPayload probe_payload() {
  dep::DeploymentIntentPayload p;
  p.protocol_version = 1;
  p.intent_id = "01900000-0000-7000-8000-000000000001";
  p.trust_domain_id = "01900000-0000-7000-8000-000000000002";
  p.installation_id = "01900000-0000-7000-8000-000000000003";
  p.node_id = "01900000-0000-7000-8000-000000000004";
  p.sequence = 1;
  p.profile_revision_id = "01900000-0000-7000-8000-000000000005";
  p.profile_git_sha = std::string(40, '0');
  p.profile_sha256 = std::string(64, '0');
  p.expected_active_profile_sha256 = std::string(64, '0');
  p.issued_at_unix = 1;
  p.expires_at_unix = 2;
  return p;
}

}  // namespace

// The encoded form reads the member public_key_, as the parameter has been moved from. Members
// initialize in declaration order, so public_key_ must be declared before public_key_b64_.
Ed25519DeploymentIntentSigner::Ed25519DeploymentIntentSigner(std::string key_id, std::unique_ptr<Key> key,
                                                             std::string public_key)
    : key_id_(std::move(key_id)),
      key_(std::move(key)),
      public_key_(std::move(public_key)),
      public_key_b64_(quenvor_base::base64::encode_url(public_key_)) {}

// Defined here because destroying the unique_ptr needs the complete Key type.
Ed25519DeploymentIntentSigner::~Ed25519DeploymentIntentSigner() = default;

std::expected<std::shared_ptr<const Ed25519DeploymentIntentSigner>, std::string>
Ed25519DeploymentIntentSigner::from_seed(std::string key_id, const std::array<std::uint8_t, 32>& seed) {
  // Trying the key id on a valid payload makes a bad one fail at construction and not at the first
  // signing.
  if (auto probe = probe_payload().canonical_signing_bytes(key_id); !probe)
    return std::unexpected(probe.error().to_string());
  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key->pkey == nullptr) return std::unexpected(std::string("the Ed25519 key could not be built"));
  std::string public_key(32, '\0');
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->pkey, reinterpret_cast<unsigned char*>(public_key.data()), &len) != 1 ||
      len != 32) {
    return std::unexpected(std::string("the Ed25519 public key could not be read"));
  }
  return std::shared_ptr<const Ed25519DeploymentIntentSigner>(
      new Ed25519DeploymentIntentSigner(std::move(key_id), std::move(key), std::move(public_key)));
}

std::expected<dep::SignedDeploymentIntent, std::string> Ed25519DeploymentIntentSigner::sign(
    const dep::DeploymentIntentPayload& payload) const {
  auto text = payload.canonical_signing_bytes(key_id_);
  if (!text) return std::unexpected(text.error().to_string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t len = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL takes the
  // message in one EVP_DigestSign call. The context is local, so calls share no signing state.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(text->data()), text->size()) != 1 ||
      len != 64) {
    return std::unexpected(std::string("the deployment intent could not be signed"));
  }
  return dep::SignedDeploymentIntent{key_id_, payload, quenvor_base::base64::encode_url(signature)};
}

}  // namespace quenvor_crm_gateway::deployments
