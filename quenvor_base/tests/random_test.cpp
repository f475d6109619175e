#include "quenvor_base/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qrandom = quenvor_base::random;

TEST(RandomTest, ReturnsRequestedLengthAndVaries) {
  EXPECT_EQ(qrandom::random_bytes(0).size(), 0u);
  EXPECT_EQ(qrandom::random_bytes(1).size(), 1u);
  const std::string a = qrandom::random_bytes(32);
  const std::string b = qrandom::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal 256-bit draws would mean the generator is broken.
  EXPECT_NE(a, b);
}

TEST(RandomTest, U64ValuesAreDistinct) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(qrandom::random_u64());
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, FillCoversTheWholeBuffer) {
  // Each byte of a large buffer stays zero with probability 1/256; all of the last 64 staying zero
  // would mean the tail was never written.
  std::vector<std::uint8_t> buf(4096, 0);
  qrandom::fill(buf);
  bool tail_written = false;
  for (std::size_t i = buf.size() - 64; i < buf.size(); ++i) tail_written |= buf[i] != 0;
  EXPECT_TRUE(tail_written);
}
