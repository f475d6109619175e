#include "quenvor_base/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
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

TEST(RandomTest, PooledBytesAreNeverHandedOutTwice) {
  // Across a refill of the pool (4 KiB) and in odd sizes, no 16-byte draw repeats.
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    std::array<std::uint8_t, 16> id{};
    qrandom::fill_pooled(id);
    seen.insert(std::string(id.begin(), id.end()));
    std::array<std::uint8_t, 7> odd{};
    qrandom::fill_pooled(odd);
  }
  EXPECT_EQ(seen.size(), 600u);

  // A forked child must not draw what its parent draws next from the same pool.
  std::array<std::uint8_t, 16> warm{};
  qrandom::fill_pooled(warm);  // the pool now holds bytes for later draws
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 16> mine{};
    qrandom::fill_pooled(mine);
    ssize_t n = ::write(fds[1], mine.data(), mine.size());
    ::_exit(n == static_cast<ssize_t>(mine.size()) ? 0 : 1);
  }
  std::array<std::uint8_t, 16> parents{}, childs{};
  qrandom::fill_pooled(parents);
  ASSERT_EQ(::read(fds[0], childs.data(), childs.size()), static_cast<ssize_t>(childs.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::memcmp(parents.data(), childs.data(), parents.size()), 0);
}
