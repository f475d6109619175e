/*
 * Computes SHA-256 digests and HMAC-SHA-256 tags through OpenSSL, and writes bytes as lowercase
 * hex. A failure in the library ends the process, so callers get a full digest and have no error
 * to check.
 */
#include "quenvor_base/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace quenvor_base::digest {

Sha256 sha256(std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure or a broken provider; neither is recoverable.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    std::fputs("fatal: SHA-256 digest failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// The key length is passed on as an int, so a key must not be longer than INT_MAX bytes.
Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  static constexpr std::uint8_t kNoKey = 0;  // HMAC() wants a non-null key even when it is empty
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    std::fputs("fatal: HMAC-SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

// The high nibble comes first and zeros are kept: 0xaf becomes "af" and 0x05 becomes "05".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Checks only the shape sha256_hex produces, two characters for each of 32 bytes. Upper-case hex
// is refused, so accepted text can be compared with sha256_hex output as plain strings.
bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quenvor_base::digest
