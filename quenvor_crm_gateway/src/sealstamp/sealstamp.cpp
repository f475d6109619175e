/*
 * Builds an encrypted token from a fixed email text and prints it as one line. The run function
 * picks the key text from the environment or the built-in default, make_token encrypts with
 * AES-256-GCM and encodes the result as base64, and run writes it out. Failures travel back as
 * text and end in exit code 101.
 */
#include "sealstamp.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quenvor_base/base64.hpp"
#include "quenvor_base/text.hpp"

#ifndef SEALSTAMP_DEV_KEY
#define SEALSTAMP_DEV_KEY "58203716495820371649582037164958"
#endif
#ifndef SEALSTAMP_DEV_EMAIL
#define SEALSTAMP_DEV_EMAIL "dev@quenvor.example"
#endif

namespace sealstamp {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Takes the earliest queued OpenSSL error; the preset text remains when the queue is empty.
std::string openssl_error() {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// Uses at most 32 bytes: a 40-byte text counts only up to its 32nd byte, and a shorter one leaves
// the remaining bytes zero.
std::array<std::uint8_t, 32> key_of(std::string_view key_text) {
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), key_text.data(), std::min(key_text.size(), key.size()));
  return key;
}

// A value that is not valid UTF-8 is treated as if it were unset.
std::string key_text_of(const std::optional<std::string>& env_value, std::string_view dev_default) {
  if (env_value && quenvor_base::text::is_valid_utf8(*env_value)) return *env_value;
  return std::string(dev_default);
}

std::expected<std::string, std::string> make_token(std::string_view key_text, std::string_view plain) {
  auto key = key_of(key_text);
  // Layout is nonce, ciphertext, tag. GCM adds no padding, so 19 bytes of text give 12 + 19 + 16 =
  // 47 bytes before encoding.
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonce)) != 1) return std::unexpected(openssl_error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The chain stops at the first failure. The tag can be fetched only after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + kNonce + plain.size()) == 1;
  std::fill(key.begin(), key.end(), 0);
  if (!ok) return std::unexpected("encryption failed: " + openssl_error());
  return quenvor_base::base64::encode(out);
}

int run(std::FILE* out, std::FILE* err) {
  const char* env = std::getenv("QUENVOR_CRM_ENCRYPTION_KEY");
  const std::string key_text =
      key_text_of(env != nullptr ? std::optional<std::string>(env) : std::nullopt, SEALSTAMP_DEV_KEY);
  auto token = make_token(key_text, SEALSTAMP_DEV_EMAIL);
  if (!token) {
    std::fprintf(err, "Error: %s\n", token.error().c_str());
    return 101;
  }
  token->push_back('\n');
  // Cleared so that a stale errno is not reported; if the failure sets none, EIO is used. The
  // flush brings out errors that buffering would hide.
  errno = 0;
  if (std::fwrite(token->data(), 1, token->size(), out) != token->size() || std::fflush(out) != 0) {
    std::fprintf(err, "Error: failed writing to stdout: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return 101;
  }
  return 0;
}

}  // namespace sealstamp
