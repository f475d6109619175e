// sealstamp: prints one development token, the developer e-mail address encrypted with
// AES-256-GCM under the field-encryption key, in the form the gateway's field cipher reads
// (standard padded Base64 of a 12-byte nonce, the ciphertext and the 16-byte tag).
//
// Links only OpenSSL and the platform's Base64. All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sealstamp {

// The AES key of a key text: its first 32 bytes, padded with zero bytes when shorter.
std::array<std::uint8_t, 32> key_of(std::string_view key_text);

// The key text the run uses: `env_value` when set and valid UTF-8 (an empty text included),
// else `dev_default`.
std::string key_text_of(const std::optional<std::string>& env_value, std::string_view dev_default);

// Returns the token of `plain` under `key_text`, or the failure's description (the random
// source or the cipher refused).
[[nodiscard]] std::expected<std::string, std::string> make_token(std::string_view key_text, std::string_view plain);

// One run: reads QUENVOR_CRM_ENCRYPTION_KEY, writes the token and a line feed to `out`.
// Returns 0, or 101 after a diagnostic on `err` (nothing is written to `out` before a failure
// is known; a failed write or flush of `out` is a failure too).
int run(std::FILE* out, std::FILE* err);

}  // namespace sealstamp
