// The local backend's own checkpoint of the write-ahead log: it replaces SQLite's automatic one
// on the connection, so an ordinary workload of small commits must still find its log
// checkpointed once it holds the configured number of frames, and never much later.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

namespace store = quenvor_crm_gateway::store;

namespace {

std::int64_t number(store::Sql& sql, const std::string& query) {
  auto row = sql.query_row(query);
  EXPECT_TRUE(row && *row) << query;
  return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
}

struct Size {
  const char* name;
  std::optional<int> set;  // PRAGMA wal_autocheckpoint given before the workload (none: SQLite's default)
  std::int64_t frames;     // the size the log is checkpointed at
};

class WalCheckpoint : public testing::TestWithParam<Size> {};

// 3,000 commits of a row each (a frame or two each): the log grows to the size, is checkpointed
// in the commit that reaches it and starts afresh with the next one, over and over, so its file
// never holds more than the size and a commit's frames.
TEST_P(WalCheckpoint, SmallCommitsHaveTheirLogCheckpointedAtTheConfiguredSize) {
  quenvor_test::TempDir dir;
  const std::string file = (dir / "fleet.db").string();
  auto opened = store::open_local(file);
  ASSERT_TRUE(opened);
  store::Sql& sql = **opened;
  ASSERT_TRUE(sql.execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"));
  if (GetParam().set) {
    ASSERT_TRUE(sql.execute_batch("PRAGMA wal_autocheckpoint=" + std::to_string(*GetParam().set)));
    EXPECT_FALSE(sql.wal_state());  // SQLite's checkpoint held the log since: its frames are not known
  }
  // The connection's own checkpoint is the one in place.
  EXPECT_EQ(number(sql, "PRAGMA wal_autocheckpoint"), 0);
  const std::int64_t size = GetParam().frames;
  std::int64_t most = 0;
  int restarts = 0;
  std::int64_t last = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(sql.execute("INSERT INTO t (v) VALUES (printf('%0200d', ?1))", store::args(i)));
    auto log = sql.wal_state();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->checkpoint_at, size);
    if (log->frames < last) ++restarts;
    last = log->frames;
    most = std::max(most, log->frames);
  }
  EXPECT_GE(most, size);
  EXPECT_LE(most, size + 4);
  EXPECT_GE(restarts, 3000 / static_cast<int>(size + 4) - 1);
  const std::int64_t page = number(sql, "PRAGMA page_size");
  EXPECT_LE(std::filesystem::file_size(file + "-wal"), static_cast<std::uintmax_t>(32 + (size + 4) * (page + 24)));
  EXPECT_EQ(number(sql, "SELECT COUNT(*) FROM t"), 3000);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WalCheckpoint,
                         testing::Values(Size{"Default", std::nullopt, 1000}, Size{"Set", 200, 200}),
                         [](const testing::TestParamInfo<Size>& p) { return std::string(p.param.name); });

// Without a log of its own the connection reports none.
TEST(WalState, AnInMemoryDatabaseHasNoLog) {
  auto opened = store::open_local(":memory:");
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
  EXPECT_FALSE((*opened)->wal_state());
}

}  // namespace
