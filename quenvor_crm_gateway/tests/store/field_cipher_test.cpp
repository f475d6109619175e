#include <gtest/gtest.h>

#include "quenvor_base/base64.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_test_support.hpp"

namespace {

using quenvor_crm_gateway::store::AesGcmFieldCipher;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(FieldCipher, StoredFormRoundTripAndFreshNonces) {
  const AesGcmFieldCipher cipher("0123456789abcdef0123456789abcdef-ignored");
  for (const std::string& plain : {std::string(), std::string(20, 'a'), std::string("Žluťoučký kůň, Praha 1")}) {
    const std::string stored = cipher.encrypt(plain);
    EXPECT_EQ(stored.size(), 4 * ((28 + plain.size() + 2) / 3)) << plain;
    EXPECT_EQ(cipher.decrypt_or_fallback(stored), plain);
    EXPECT_NE(cipher.encrypt(plain), stored);
  }
  EXPECT_EQ(cipher.encrypt("").size(), 40u);
  EXPECT_EQ(cipher.encrypt(std::string(20, 'x')).size(), 64u);
  // Bytes past the 32nd do not count.
  EXPECT_EQ(AesGcmFieldCipher("0123456789abcdef0123456789abcdef").decrypt_or_fallback(cipher.encrypt("same key")),
            "same key");
}

TEST(FieldCipher, KnownAnswerOfTheStandardWithTheZeroKey) {
  // AES-256-GCM, zero key, zero 96-bit IV, 16 zero bytes, no AAD (the published GCM test case).
  const std::string stored = quenvor_base::base64::encode(
      std::string(12, '\0') + unhex("cea7403d4d606b6e074ec5d3baf39d18") + unhex("d0d1c8a799996bf0265b98b5d48ab919"));
  const AesGcmFieldCipher zero_key("");  // a short key is padded with zero bytes
  EXPECT_EQ(zero_key.decrypt_or_fallback(stored), std::string(16, '\0'));
}

TEST(FieldCipher, AnythingElseIsReturnedAsStored) {
  quenvor_test::LogCapture log("quenvor_crm_gateway=warn");
  const AesGcmFieldCipher cipher(std::string(32, 'k'));
  const AesGcmFieldCipher other(std::string(32, 'o'));
  std::string tampered = cipher.encrypt("secret");
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"Plain Customer Name", false},                              // not Base64
      {"QUJD", false},                                             // fewer than 12 bytes
      {cipher.encrypt("x").substr(0, 39) + "-", false},            // URL-safe alphabet
      {quenvor_base::base64::encode(std::string(14, 'z')), true},  // shorter than nonce and tag
      {tampered, true},
      {other.encrypt("under another key"), true},
      {cipher.encrypt("x") + "\n", false},
  };
  for (const Case& c : cases) {
    const std::size_t before = log.count("decrypt failed, returning fallback");
    EXPECT_EQ(cipher.decrypt_or_fallback(c.stored), c.stored);
    EXPECT_EQ(log.count("decrypt failed, returning fallback") - before, c.warns ? 1u : 0u) << c.stored;
  }
  EXPECT_EQ(log.count("encoded_prefix=" + tampered.substr(0, 16)), 1u);

  // `open` tells another key's value (and an altered one) from plain text, and logs nothing;
  // Base64 too short for a nonce and a tag cannot be a value of any key and counts as plain.
  const std::size_t before = log.count("decrypt failed");
  for (const Case& c : cases) {
    const bool foreign = c.warns && c.stored.size() >= 40;  // room for a nonce and a tag
    EXPECT_EQ(cipher.open(c.stored), foreign ? std::nullopt : std::optional(c.stored)) << c.stored;
  }
  EXPECT_EQ(cipher.open(cipher.encrypt("Žluťoučký kůň")), "Žluťoučký kůň");
  EXPECT_EQ(log.count("decrypt failed"), before);
}

TEST(FieldCipher, KeyedDigestsComeFromAKeyDerivedPerPurpose) {
  // HMAC-SHA-256(HMAC-SHA-256(key, "quenvor-crm-gateway keyed digest v1: " + purpose), text):
  // stored digests depend on it, so it must never change silently.
  const AesGcmFieldCipher cipher("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(cipher.keyed_digest("customers.email", "ana@example.test"),
            "174120f7b93b1d1fbfb3e6611113d514efdc6fa0e42386bb45c589362c4d4002");
  EXPECT_EQ(AesGcmFieldCipher("0123456789abcdef0123456789abcdef-ignored").keyed_digest("customers.email", "x"),
            cipher.keyed_digest("customers.email", "x"));
  EXPECT_NE(cipher.keyed_digest("devices.serial", "x"), cipher.keyed_digest("customers.email", "x"));
  EXPECT_NE(AesGcmFieldCipher(std::string(32, 'o')).keyed_digest("customers.email", "x"),
            cipher.keyed_digest("customers.email", "x"));
}

}  // namespace
