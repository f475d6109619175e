/*
 * Checks SHA-256, HMAC-SHA-256 and the hex helpers against fixed expected digests. Inputs are
 * chosen around block boundaries, key lengths and unusual bytes, where a hashing or conversion
 * mistake would show. Raw digests are passed through to_hex before comparison, so most tests
 * depend on that conversion as well.
 */
#include "quenvor_base/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace digest = quenvor_base::digest;

TEST(DigestTest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The third input is 56 bytes long, one more than fits in a 64-byte block together with the
  // padding and length, so it forces a second block. The million-byte input covers many full
  // blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest::sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
    EXPECT_EQ(digest::to_hex(digest::sha256(c.input)), c.hex);
  }
}

TEST(DigestTest, HmacSha256KnownVectors) {
  // RFC 4231, test cases 1, 2 and 6 (a key longer than the block), and an empty key.
  const std::string key1(20, '\x0b');
  const std::string key6(131, '\xaa');
  // The span only views the string. In bytes("Jefe") the temporary string lives until the end of
  // the full expression, so the span must be used there and not stored.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(digest::to_hex(digest::hmac_sha256(bytes(key1), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(digest::to_hex(digest::hmac_sha256(bytes("Jefe"), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(digest::to_hex(digest::hmac_sha256(bytes(key6), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(digest::to_hex(digest::hmac_sha256({}, "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(DigestTest, HandlesEmbeddedZeroBytes) {
  // The explicit length 3 keeps the text after the NUL; without it the string would stop at "a"
  // and both digests would match.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(digest::sha256_hex(with_nul), digest::sha256_hex("a"));
  EXPECT_EQ(digest::to_hex(with_nul), "610062");
}

TEST(DigestTest, ToHexIsLowercase) {
  // 0x0f must keep its leading zero. Bytes from 0x80 up may be negative as char, so the
  // string_view overload must not sign-extend them.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(digest::to_hex(bytes), "000fa0ff");
  EXPECT_EQ(digest::to_hex(std::string_view("\xde\xad")), "dead");
  EXPECT_EQ(digest::to_hex(std::string_view()), "");
}

TEST(DigestTest, IsLowerHexSha256) {
  const std::string good = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(digest::is_lower_hex_sha256(good));
  std::string upper = good;
  upper[0] = 'E';
  // Each rejected string differs from the good one in a single way: letter case, 63 characters, 65
  // characters, or one non-hex digit. The empty string is the last length check.
  EXPECT_FALSE(digest::is_lower_hex_sha256(upper));
  EXPECT_FALSE(digest::is_lower_hex_sha256(good.substr(1)));
  EXPECT_FALSE(digest::is_lower_hex_sha256(good + "0"));
  std::string bad = good;
  bad[10] = 'g';
  EXPECT_FALSE(digest::is_lower_hex_sha256(bad));
  EXPECT_FALSE(digest::is_lower_hex_sha256(""));
}
