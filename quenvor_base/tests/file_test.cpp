#include "quenvor_base/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "quenvor_test_support.hpp"

namespace file = quenvor_base::file;
using Step = file::ReadError::Step;

// A directory opens and fails only at the first read: that must not look like an empty file.
TEST(FileTest, ReadAllTellsAFileThatDidNotOpenFromOneThatCouldNotBeRead) {
  quenvor_test::TempDir dir;
  const std::string big(20000, 'x');  // more than one read's worth
  std::ofstream(dir / "f.txt", std::ios::binary) << big << "\n";
  std::filesystem::create_directory(dir / "d");
  std::ofstream(dir / "empty", std::ios::binary);

  auto text = file::read_all(dir / "f.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big + "\n");
  text = file::read_all(dir / "empty");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");

  struct Case {
    const char* name;
    Step step;
    int err;
  };
  for (const auto& c : {Case{"absent", Step::Open, ENOENT}, Case{"d", Step::Read, EISDIR}}) {
    SCOPED_TRACE(c.name);
    auto r = file::read_all(dir / c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().code.value(), c.err);
    EXPECT_EQ(r.error().message(), std::generic_category().message(c.err));
  }
}
