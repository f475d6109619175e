/*
 * Pins down the standard and URL-safe base64 codecs: known vectors, round trips at varied lengths,
 * and the exact error text for malformed input. The standard form requires padding and the URL
 * form refuses it. Decoding is expected to be strict, so whitespace, symbols of the other alphabet
 * and non-zero leftover bits are all errors.
 */
#include "quenvor_base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base64 = quenvor_base::base64;

TEST(Base64Test, KnownVectorsRoundTrip) {
  // RFC 4648 section 10 vectors; the URL form is the same text without padding.
  struct Case {
    const char* data;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(std::string_view(c.data)), c.standard);
    EXPECT_EQ(base64::encode_url(std::string_view(c.data)), c.url);
    EXPECT_EQ(base64::decode(c.standard).value(), c.data);
    EXPECT_EQ(base64::decode_url(c.url).value(), c.data);
  }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoSymbols) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, exactly the two symbols on which
  // the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64::encode(bytes), "+/+/");
  EXPECT_EQ(base64::encode_url(bytes), "-_-_");
  EXPECT_EQ(base64::decode("+/+/").value(), bytes);
  EXPECT_EQ(base64::decode_url("-_-_").value(), bytes);
  EXPECT_FALSE(base64::decode("-_-_").has_value());
  EXPECT_FALSE(base64::decode_url("+/+/").has_value());
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so successive lengths go through all three padding
  // cases.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    EXPECT_EQ(base64::decode(base64::encode(part)).value(), part);
    EXPECT_EQ(base64::decode_url(base64::encode_url(part)).value(), part);
  }
  // A byte array containing a zero must be encoded by its size, not as a C string that would end
  // at once.
  const std::uint8_t raw[] = {0x00, 0xff};
  EXPECT_EQ(base64::encode(raw), "AP8=");
  EXPECT_EQ(base64::encode_url(raw), "AP8");
}

TEST(Base64Test, StandardDecodeRejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last two cases have the right shape but set bits that belong to no byte. In "Zh==" the h
  // is 33, binary 100001, and its low four bits must be zero, as they are in "Zg==". A misplaced
  // '=' is reported at its own offset.
  const Case cases[] = {
      {"Zg", "invalid base64 length"},
      {"Zm9vY", "invalid base64 length"},
      {"Zg=", "invalid base64 length"},
      {"Zg=A", "invalid base64 character at offset 2"},
      {"Z===", "invalid base64 character at offset 1"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zh==", "invalid base64 trailing bits"},
      {"Zm9=", "invalid base64 trailing bits"},
  };
  for (const auto& c : cases) {
    const auto r = base64::decode(c.text);
    // Stops the test on an unexpected success, because the next line may read the error only if
    // there is one.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(Base64Test, ABadSymbolAnywhereIsNamedByItsOffset) {
  std::string data;
  for (int i = 0; i < 70; ++i) data.push_back(static_cast<char>(i * 37));
  // Lengths 0 to 70 give texts of up to 94 symbols, and each position is broken in turn. Even a
  // bad last symbol must be reported by offset, not as trailing bits.
  for (std::size_t len = 0; len <= data.size(); ++len) {
    const std::string url = base64::encode_url(data.substr(0, len));
    for (std::size_t at = 0; at < url.size(); ++at) {
      // '+' is valid in the standard alphabet but not in this one, and the line break shows that
      // whitespace is not skipped.
      for (char bad : {'*', '+', '\n'}) {
        std::string broken = url;
        broken[at] = bad;
        const auto r = base64::decode_url(broken);
        ASSERT_FALSE(r.has_value()) << broken;
        EXPECT_EQ(r.error().to_string(), "invalid base64 character at offset " + std::to_string(at)) << broken;
      }
    }
  }
}

TEST(Base64Test, UrlDecodeRejectsPaddingAndBadText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A length of 4k + 1 is impossible, since one spare symbol carries six bits, less than a byte.
  // Padding counts as a bad symbol, so "Zg==" fails at its first '='.
  const Case cases[] = {
      {"Zg==", "invalid base64 character at offset 2"},
      {"Z", "invalid base64 length"},
      {"Zm9vY", "invalid base64 length"},
      {"Zh", "invalid base64 trailing bits"},
      {"Zm\n9", "invalid base64 character at offset 2"},
  };
  for (const auto& c : cases) {
    const auto r = base64::decode_url(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}
