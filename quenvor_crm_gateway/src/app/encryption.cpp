/*
 * Encrypts single text values with AES-256-GCM and reads them back. encrypt packs nonce,
 * ciphertext and tag into one buffer and base64-encodes it; decrypt_or_fallback cuts the decoded
 * buffer at the same offsets, so the two must change together. A failed read is not reported to
 * the caller: what cannot be decoded, authenticated or read as UTF-8 comes back as the stored
 * text.
 */
#include "quenvor_crm_gateway/app/encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "quenvor_base/base64.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "text.hpp"

namespace quenvor_crm_gateway::app {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

EncryptionService::~EncryptionService() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<std::uint8_t, 32> derive_field_key(std::string_view session_key) {
  std::array<std::uint8_t, 32> key{};
  std::copy_n(session_key.begin(), std::min<std::size_t>(session_key.size(), key.size()), key.begin());
  return key;
}

std::string EncryptionService::encrypt(std::string_view plain) const {
  // Sized once for all three parts, since GCM output is as long as its input: 5 plain bytes give
  // 12 + 5 + 16 = 33 bytes.
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // A GCM nonce must not repeat under one key, so each call draws a new one.
  quenvor_base::random::fill({bytes, kNonce});
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag can be read only after the final step, and that step writes no bytes in GCM, so the
  // tag follows the ciphertext directly.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + kNonce + plain.size()) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  return quenvor_base::base64::encode(out);
}

std::string EncryptionService::decrypt_or_fallback(std::string_view stored) const {
  auto raw = quenvor_base::base64::decode(stored);
  // Text that is not base64 or decodes to under 12 bytes is returned without a log line; 12 to 27
  // bytes cannot hold nonce and tag and take the warning path below.
  if (!raw || raw->size() < kNonce) return std::string(stored);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  bool ok = raw->size() >= kNonce + kTag;
  std::string plain;
  if (ok) {
    const std::size_t n = raw->size() - kNonce - kTag;
    plain.assign(n, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::array<unsigned char, kTag> tag{};
    std::copy_n(bytes + kNonce + n, kTag, tag.begin());
    // The expected tag must be set before the final call, which compares it; until that succeeds,
    // plain holds unauthenticated bytes.
    ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) == 1 &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonce,
                           static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  }
  if (!ok) {
    quenvor_base::log::warn(kLogTarget, "decrypt failed, returning fallback",
                            {quenvor_base::log::field("encoded_prefix", stored.substr(0, 16))});
    return std::string(stored);
  }
  if (!detail::valid_utf8(plain)) return std::string(stored);
  return plain;
}

}  // namespace quenvor_crm_gateway::app
