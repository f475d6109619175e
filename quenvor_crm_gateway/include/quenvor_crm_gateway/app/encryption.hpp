// The field cipher: AES-256-GCM over one 32-byte key. A stored value is the padded standard
// Base64 of a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
//
// Thread-safe: every call is const and keeps no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/cipher.hpp"

namespace quenvor_crm_gateway::app {

class EncryptionService final : public store::FieldCipher {
 public:
  explicit EncryptionService(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  ~EncryptionService() override;

  // Returns the stored form of `plain`; never fails. Equal texts give different results.
  std::string encrypt(std::string_view plain) const override;
  // Returns the plain text, or `stored` itself when it is not Base64 of 12+ bytes, does not
  // decrypt (logged once at WARN as "decrypt failed, returning fallback") or is not UTF-8.
  std::string decrypt_or_fallback(std::string_view stored) const override;

 private:
  std::array<std::uint8_t, 32> key_;
};

// The cipher key of a session key: its first 32 bytes, zero-padded when shorter.
std::array<std::uint8_t, 32> derive_field_key(std::string_view session_key);

}  // namespace quenvor_crm_gateway::app
