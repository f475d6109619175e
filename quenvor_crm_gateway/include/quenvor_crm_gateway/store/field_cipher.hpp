// The gateway's field cipher: AES-256-GCM with a fresh 96-bit nonce per value, stored as
// standard padded Base64 of nonce, ciphertext and 128-bit tag; and keyed digests of plain texts
// for the unique indexes, under keys derived from the field key (never the key itself).
//
// Immutable after construction and thread-safe. The key is wiped when the cipher goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/cipher.hpp"

namespace quenvor_crm_gateway::store {

class AesGcmFieldCipher final : public FieldCipher {
 public:
  // The key is the first 32 bytes of `key_text`, padded with zero bytes when shorter (the
  // configuration refuses short keys outside development mode).
  explicit AesGcmFieldCipher(std::string_view key_text);
  AesGcmFieldCipher(const AesGcmFieldCipher& other) = default;
  AesGcmFieldCipher& operator=(const AesGcmFieldCipher&) = delete;
  ~AesGcmFieldCipher() override;

  // Returns Base64(nonce ‖ ciphertext ‖ tag).
  std::string encrypt(std::string_view plain) const override;
  // Returns the plain text, or `stored` unchanged when it is not Base64 of at least 12 bytes,
  // fails authentication (logged as a warning with the text's first 16 characters) or does not
  // decrypt to UTF-8.
  std::string decrypt_or_fallback(std::string_view stored) const override;
  // None for Base64 of at least 28 bytes (nonce and tag) that fails authentication; shorter
  // Base64 cannot be an encrypted value and is taken as plain text.
  std::optional<std::string> open(std::string_view stored) const override;
  // Lower-case hex HMAC-SHA-256 of `text` under HMAC-SHA-256(field key, label ‖ `purpose`).
  std::string keyed_digest(std::string_view purpose, std::string_view text) const override;

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace quenvor_crm_gateway::store
