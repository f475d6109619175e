/*
 * Checks that generated version 4 and version 7 UUIDs carry the right bits and that parsing,
 * formatting and the canonical-text test agree. Generated text goes back through the parser, so
 * the bit checks work on the parsed bytes. The version 7 tests rebuild the millisecond stamp from
 * those bytes.
 */
#include "quenvor_base/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace uuid = quenvor_base::uuid;

namespace {

// Reads the first six bytes as a big-endian number, most significant byte first: 01 7F becomes
// 0x017F.
std::uint64_t v7_millis(const uuid::Bytes& b) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
  return ms;
}

}  // namespace

TEST(UuidTest, V4HasVersionVariantAndCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = uuid::new_v4();
    ASSERT_TRUE(uuid::is_canonical_lowercase(id)) << id;
    const auto b = uuid::parse(id);
    ASSERT_TRUE(b.has_value());
    // The high four bits of byte 6 hold the version, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ((*b)[6] >> 4, 4);
    EXPECT_EQ((*b)[8] & 0xc0, 0x80);
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UuidTest, V7CarriesUnixMillisInTheFirst48Bits) {
  // RFC 9562 appendix A.6 example time: 0x017F22E279B0 = 2022-02-22T19:22:22Z.
  const std::string id = uuid::new_v7_at(0x017F22E279B0);
  EXPECT_EQ(id.substr(0, 15), "017f22e2-79b0-7");
  const auto b = uuid::parse(id).value();
  EXPECT_EQ(v7_millis(b), 0x017F22E279B0u);
  EXPECT_EQ(b[6] >> 4, 7);
  EXPECT_EQ(b[8] & 0xc0, 0x80);
}

TEST(UuidTest, V7UsesTheCurrentTimeAndSortsAcrossMilliseconds) {
  using namespace std::chrono;
  // Cut to milliseconds like the UUID's stamp; with finer precision, a UUID made in the same
  // millisecond could seem older than this reading.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string id = uuid::new_v7();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(uuid::is_canonical_lowercase(id));
  const auto ms = static_cast<std::int64_t>(v7_millis(uuid::parse(id).value()));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_LT(uuid::new_v7_at(1000), uuid::new_v7_at(1001));
  // The carry from 0xFFFF crosses the first hyphen, from 00000000-ffff to 00000001-0000, and text
  // order must still follow time.
  EXPECT_LT(uuid::new_v7_at(0xFFFF), uuid::new_v7_at(0x10000));
}

TEST(UuidTest, ParseAcceptsEitherCaseAndFormatRoundTrips) {
  const std::string lower = "0190f3a2-7b1c-7d4e-8f00-a1b2c3d4e5f6";
  const auto a = uuid::parse(lower);
  const auto b = uuid::parse("0190F3A2-7B1C-7D4E-8F00-A1B2C3D4E5F6");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0], 0x01);
  EXPECT_EQ((*a)[15], 0xf6);
  EXPECT_EQ(uuid::format(*a), lower);
  EXPECT_TRUE(uuid::is_canonical_lowercase(lower));
  EXPECT_FALSE(uuid::is_canonical_lowercase("0190F3A2-7B1C-7D4E-8F00-A1B2C3D4E5F6"));
}

TEST(UuidTest, ParseRejectsNonCanonicalShapes) {
  // Several entries keep the full 36 characters, such as the one with a shifted hyphen, so a
  // length check alone would not reject them.
  const char* bad[] = {
      "",
      "0190f3a27b1c7d4e8f00a1b2c3d4e5f6",
      "{0190f3a2-7b1c-7d4e-8f00-a1b2c3d4e5f6}",
      "urn:uuid:0190f3a2-7b1c-7d4e-8f00-a1b2c3d4e5f6",
      "0190f3a2-7b1c-7d4e-8f00-a1b2c3d4e5f",
      "0190f3a2-7b1c-7d4e-8f00-a1b2c3d4e5f6a",
      "0190f3a2-7b1c-7d4e-8f00_a1b2c3d4e5f6",
      "0190f3a2-7b1c-7d4e-8f0-0a1b2c3d4e5f6",
      "0190f3g2-7b1c-7d4e-8f00-a1b2c3d4e5f6",
      " 190f3a2-7b1c-7d4e-8f00-a1b2c3d4e5f6",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(uuid::parse(text).has_value()) << text;
    EXPECT_FALSE(uuid::is_canonical_lowercase(text)) << text;
  }
}
