// The deployment signer: Ed25519 over the signed text of a deployment intent.
//
// Built once from the configured key id and 32-byte seed; afterwards immutable and
// thread-safe (signing does not change the key). The seed is held only inside the OpenSSL key
// object, which wipes it when the signer goes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quenvor_crm_shared/deployments.hpp"

namespace quenvor_crm_gateway::deployments {

namespace dep = quenvor_crm_shared::deployments;

// What the deployment routes need of a signer.
class DeploymentIntentSigner {
 public:
  virtual ~DeploymentIntentSigner() = default;
  virtual const std::string& key_id() const = 0;
  // The 32-byte public key as unpadded URL-safe Base64 (43 characters).
  virtual const std::string& public_key_base64url() const = 0;
  // Returns the payload signed by this key, or the payload check's message (nothing signed).
  [[nodiscard]] virtual std::expected<dep::SignedDeploymentIntent, std::string> sign(
      const dep::DeploymentIntentPayload& payload) const = 0;
};

class Ed25519DeploymentIntentSigner final : public DeploymentIntentSigner {
 public:
  // Returns the signer of `seed` under `key_id`, or a message when the key id breaks the
  // payload rules (checked on a fixed probe payload) or the key cannot be built.
  [[nodiscard]] static std::expected<std::shared_ptr<const Ed25519DeploymentIntentSigner>, std::string> from_seed(
      std::string key_id, const std::array<std::uint8_t, 32>& seed);

  const std::string& key_id() const override { return key_id_; }
  const std::string& public_key_base64url() const override { return public_key_b64_; }
  // The 32 raw bytes of the public key.
  const std::string& public_key() const { return public_key_; }
  [[nodiscard]] std::expected<dep::SignedDeploymentIntent, std::string> sign(
      const dep::DeploymentIntentPayload& payload) const override;

  ~Ed25519DeploymentIntentSigner() override;
  Ed25519DeploymentIntentSigner(const Ed25519DeploymentIntentSigner&) = delete;
  Ed25519DeploymentIntentSigner& operator=(const Ed25519DeploymentIntentSigner&) = delete;

 private:
  struct Key;
  Ed25519DeploymentIntentSigner(std::string key_id, std::unique_ptr<Key> key, std::string public_key);
  std::string key_id_;
  std::unique_ptr<Key> key_;
  std::string public_key_;
  std::string public_key_b64_;
};

}  // namespace quenvor_crm_gateway::deployments
