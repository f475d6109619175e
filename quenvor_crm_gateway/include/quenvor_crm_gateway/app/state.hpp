// The gateway's shared application state, built once at start-up and read-only afterwards.
//
// Shared by a reference-counted pointer: the router holds one reference, each periodic task
// one. Every member is either immutable or thread-safe itself, so handlers on any thread may
// use it without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/database.hpp"

namespace quenvor_crm_gateway::app {

// The built-in service user's fixed address and name (start-up creates its row).
inline constexpr std::string_view kServiceUserEmail = "quenvor-bot@service.quenvor.invalid";
inline constexpr std::string_view kServiceUserName = "QuenVOR Bot";

// What the sign-in routes build their OAuth 2.0 authorization-code client from (the client
// presents id and secret to the token endpoint by HTTP Basic authentication).
struct OAuthClientConfig {
  std::string authorization_url;
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;  // an absolute URL (checked at start-up)
};

// The deployment signing key as start-up decoded it: the key id and the 32-byte Ed25519 seed,
// overwritten with zeros when released. The deployment routes build their signer from it.
class DeploymentSigningKey {
 public:
  DeploymentSigningKey(std::string key_id, const std::array<std::uint8_t, 32>& seed)
      : key_id_(std::move(key_id)), seed_(seed) {}
  DeploymentSigningKey(const DeploymentSigningKey&) = delete;
  DeploymentSigningKey& operator=(const DeploymentSigningKey&) = delete;
  ~DeploymentSigningKey();

  const std::string& key_id() const { return key_id_; }
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }

 private:
  std::string key_id_;
  std::array<std::uint8_t, 32> seed_;
};

struct AppState {
  // The field cipher (AES-256-GCM over the key derived from the session key).
  std::shared_ptr<const store::FieldCipher> encryption;
  // Absent when no signing key is configured.
  std::shared_ptr<const DeploymentSigningKey> deployment_signer;
  // The one fleet database connection and its thread.
  std::shared_ptr<store::Database> db;
  OAuthClientConfig oauth_client;
  std::string dashboard_url;
  std::string trust_domain_id;  // empty when not configured
  bool mattermost_configured = false;
  bool email_configured = false;
  bool dev_mode = false;
};

using SharedState = std::shared_ptr<const AppState>;

}  // namespace quenvor_crm_gateway::app
