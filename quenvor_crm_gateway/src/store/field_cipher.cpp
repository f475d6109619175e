/*
 * Encrypts single text fields with AES-256-GCM and reads them back, coping with columns that mix
 * encrypted and plain values. A stored value is the Base64 of a nonce, the ciphertext and a tag,
 * in that order, and both directions rely on that layout. Reading goes through one shared routine
 * that sorts a value as plain, decrypted or foreign; the two public readers differ in how they
 * treat short values and what they return for foreign ones. The same key also yields keyed
 * digests, which are one-way.
 */
#include "quenvor_crm_gateway/store/field_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// Twelve bytes is GCM's default nonce length in OpenSSL, so no call sets it. Changing either size
// makes values already stored unreadable.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// The text's bytes are the key as they stand, with no derivation; the smaller size bounds the
// copy, so of 40 characters the first 32 count.
AesGcmFieldCipher::AesGcmFieldCipher(std::string_view key_text) {
  std::memcpy(key_.data(), key_text.data(), std::min(key_text.size(), key_.size()));
}

// OPENSSL_cleanse is used because a plain memset before the object dies could be optimised away.
AesGcmFieldCipher::~AesGcmFieldCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Each call draws a new nonce, so equal texts give different results and cannot be compared in the
// database; keyed_digest() is the repeatable one. A 3-byte text fills 12 + 3 + 16 = 31 bytes
// before Base64.
std::string AesGcmFieldCipher::encrypt(std::string_view plain) const {
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  quenvor_base::random::fill(std::span<std::uint8_t>(bytes, kNonce));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + kNonce + plain.size()) != 1) {
    std::abort();  // only a broken crypto library fails here
  }
  return quenvor_base::base64::encode(out);
}

namespace {

// kPlain means the stored text is to be used as it is, kForeign that it looks encrypted but did
// not open with this key.
enum class Opened { kPlain, kDecrypted, kForeign };

// What `stored` holds, with its plain text in `plain` unless it is foreign; `short_is_plain`
// takes Base64 too short to hold a nonce and a tag as plain text (it cannot be encrypted).
Opened open_with(const std::array<std::uint8_t, 32>& key, std::string_view stored, bool short_is_plain,
                 std::string& plain) {
  auto decoded = quenvor_base::base64::decode(stored);
  // Text that is not Base64, or decodes to under 12 bytes, cannot be one of our values. From 12 to
  // 27 bytes the caller's flag decides; 28 bytes is an encrypted empty text.
  if (!decoded || decoded->size() < kNonce) return Opened::kPlain;
  if (decoded->size() < kNonce + kTag) return short_is_plain ? Opened::kPlain : Opened::kForeign;
  const auto* bytes = reinterpret_cast<const unsigned char*>(decoded->data());
  const std::size_t n = decoded->size() - kNonce - kTag;
  plain.assign(n, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonce,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(bytes + kNonce + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return Opened::kForeign;
  return quenvor_base::text::is_valid_utf8(plain) ? Opened::kDecrypted : Opened::kPlain;
}

}  // namespace

// Never fails: whatever does not decrypt comes back as stored, so a caller cannot tell a foreign
// value from a plain one except by the log.
std::string AesGcmFieldCipher::decrypt_or_fallback(std::string_view stored) const {
  std::string plain;
  switch (open_with(key_, stored, false, plain)) {
    case Opened::kDecrypted: return plain;
    case Opened::kForeign:
      quenvor_base::log::warn("quenvor_crm_gateway::services::crypto_service", "decrypt failed, returning fallback",
                              {quenvor_base::log::field("encoded_prefix", stored.substr(0, 16))});
      return std::string(stored);
    case Opened::kPlain: break;
  }
  return std::string(stored);
}

// The strict reader: a foreign value gives nullopt instead of its stored text, and short Base64
// counts as plain without a warning.
std::optional<std::string> AesGcmFieldCipher::open(std::string_view stored) const {
  std::string plain;
  switch (open_with(key_, stored, true, plain)) {
    case Opened::kDecrypted: return plain;
    case Opened::kPlain: return std::string(stored);
    case Opened::kForeign: break;
  }
  return std::nullopt;
}

// The same key, purpose and text always give the same hex string, so digests can be compared for
// equality; changing the label or the key changes them all.
std::string AesGcmFieldCipher::keyed_digest(std::string_view purpose, std::string_view text) const {
  // A key of its own per purpose, derived from the field key: a digest reveals nothing of the
  // key, and the digests of one column cannot be matched against another's.
  std::string label = "quenvor-crm-gateway keyed digest v1: ";
  label += purpose;
  auto derived = quenvor_base::digest::hmac_sha256(key_, label);
  const std::string out = quenvor_base::digest::to_hex(quenvor_base::digest::hmac_sha256(derived, text));
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

}  // namespace quenvor_crm_gateway::store
