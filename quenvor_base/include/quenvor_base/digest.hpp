// SHA-256 digests, HMAC-SHA-256 and lowercase hex text.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quenvor_base::digest {

// A raw SHA-256 digest.
using Sha256 = std::array<std::uint8_t, 32>;

// Returns the SHA-256 digest of `data`. Never fails (aborts if the crypto library is broken).
Sha256 sha256(std::string_view data);

// Returns the SHA-256 digest of `data` as 64 lowercase hex characters.
std::string sha256_hex(std::string_view data);

// Returns HMAC-SHA-256 of `data` under `key` (any length). Never fails (aborts if the crypto
// library is broken).
Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// Returns `bytes` as lowercase hex, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Returns true when `text` is exactly 64 characters of [0-9a-f].
bool is_lower_hex_sha256(std::string_view text);

}  // namespace quenvor_base::digest
