// The real sealstamp binary: its token decrypts to the built-in address through the gateway's
// field cipher and through an independent AES-GCM (Debian's python3-cryptography), under the
// key rule both programs share.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crm_support.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_test_support.hpp"

using crm_e2e::ProgramRun;
using crm_e2e::run;
using quenvor_crm_gateway::store::AesGcmFieldCipher;

namespace {

class Sealstamp : public ::testing::Test {
 protected:
  // One token from the real binary; `key` unset leaves the variable out of the environment.
  std::string token(const std::optional<std::string>& key) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (key) env.push_back("QUENVOR_CRM_ENCRYPTION_KEY=" + *key);
    ProgramRun r = run({QUENVOR_SEALSTAMP_BINARY}, env, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }
  // Decrypts with Debian's python3-cryptography; "FAIL" when authentication fails.
  std::string python_decrypt(const std::string& key_hex, const std::string& token) {
    const std::string script =
        "import base64,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "raw=base64.b64decode(sys.argv[2], validate=True)\n"
        "try:\n"
        "  sys.stdout.write(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(raw[:12], raw[12:], None).decode())\n"
        "except Exception:\n"
        "  sys.stdout.write('FAIL')\n";
    ProgramRun r = run({"/usr/bin/python3", "-c", script, key_hex, token}, {"PATH=/usr/bin:/bin"}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static std::string hex_key(const std::string& key_text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
      const auto b = i < key_text.size() ? static_cast<unsigned char>(key_text[i]) : 0;
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

  quenvor_test::TempDir dir_;
};

}  // namespace

TEST_F(Sealstamp, TokenReadsBackThroughTheGatewayCipherAndAnIndependentImplementation) {
  struct Case {
    const char* what;
    std::optional<std::string> env;  // the variable as set (unset: none)
    std::string key;                 // the key text both readers are given
  };
  const std::string forty = "0123456789abcdef0123456789abcdefEXTRA!!!";
  const std::vector<Case> cases = {
      {"a 32-byte key", "k3y-of-exactly-thirty-two-bytes!", "k3y-of-exactly-thirty-two-bytes!"},
      {"a 40-byte key reads as its first 32 bytes", forty, forty.substr(0, 32)},
      {"a 5-byte key is zero-padded", "short", "short"},
      {"blanks belong to the key", "  padded key  ", "  padded key  "},
      {"an empty key is 32 zero bytes", "", std::string(32, '\0')},
      {"unset takes the built-in default", std::nullopt, SEALSTAMP_DEV_KEY},
      {"text that is not UTF-8 takes the built-in default", std::string("bad\xff\xfekey"), SEALSTAMP_DEV_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = token(c.env);
    EXPECT_EQ(t.size(), 64u);  // 12 + 19 + 16 bytes in padded Base64
    EXPECT_TRUE(t.ends_with("=") && !t.ends_with("=="));
    auto raw = quenvor_base::base64::decode(t);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12u + std::string_view(SEALSTAMP_DEV_EMAIL).size() + 16u);
    EXPECT_EQ(AesGcmFieldCipher(c.key).decrypt_or_fallback(t), SEALSTAMP_DEV_EMAIL);
    EXPECT_EQ(python_decrypt(hex_key(c.key), t), SEALSTAMP_DEV_EMAIL);
  }
}

TEST_F(Sealstamp, RunsDifferAndOnlyTheSameKeyDecrypts) {
  const std::string a = token("same key text for both runs");
  const std::string b = token("same key text for both runs");
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));  // fresh nonces
  const AesGcmFieldCipher same("same key text for both runs");
  EXPECT_EQ(same.decrypt_or_fallback(a), SEALSTAMP_DEV_EMAIL);
  EXPECT_EQ(same.decrypt_or_fallback(b), SEALSTAMP_DEV_EMAIL);

  // The gateway's development key is not sealstamp's default: such a gateway keeps the token as
  // it is stored, and so does a gateway given an empty key for a default-key token.
  const std::string dev = token(std::nullopt);
  EXPECT_EQ(AesGcmFieldCipher("devonly_placeholder_secret_000000").decrypt_or_fallback(dev), dev);
  EXPECT_EQ(AesGcmFieldCipher("").decrypt_or_fallback(dev), dev);
  EXPECT_EQ(python_decrypt(hex_key(""), dev), "FAIL");

  // Any altered byte fails authentication.
  auto raw = *quenvor_base::base64::decode(a);
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, raw.size() - 1}) {
    std::string altered = raw;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    const std::string t = quenvor_base::base64::encode(altered);
    EXPECT_EQ(same.decrypt_or_fallback(t), t) << i;
    EXPECT_EQ(python_decrypt(hex_key("same key text for both runs"), t), "FAIL") << i;
  }
}

TEST_F(Sealstamp, AFullStandardOutputExitsWith101) {
  ProgramRun r =
      run({QUENVOR_SEALSTAMP_BINARY}, {"PATH=/usr/bin:/bin", "QUENVOR_CRM_ENCRYPTION_KEY=k"}, dir_.path(), "/dev/full");
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
}
