/*
 * Checks how stored state is read back from the app_state table and decoded into a RuntimeConfig.
 * Each test gets a freshly migrated database in a temporary directory, plants a row or breaks the
 * table through raw SQL, then loads the key and inspects both the result and the captured log
 * lines. The tests keep three outcomes apart: a missing row is a success holding an empty
 * optional, a good row is a decoded value, and corrupt text or a database failure is an error.
 */
#include "quenvor_persistence/state_store.hpp"
#include "quenvor_persistence/state_store_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"
#include "quenvor_types/config/runtime.hpp"

namespace ss = quenvor_persistence::state_store;
using quenvor_base::db::Connection;
using quenvor_types::config::runtime::RuntimeConfig;

namespace {

using quenvor_test::run;

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quenvor_persistence::migrations::init_db_at_path(dir_ / "chat.db");
    ASSERT_TRUE(conn) << conn.error().to_string();
    conn_ = *conn;
    // Capture starts after the migrations, so the exact line counts in the tests concern only what
    // follows.
    logs_.emplace("debug");
  }
  // Also runs when SetUp stops at its assertion; resetting the empty members is then a no-op.
  void TearDown() override {
    logs_.reset();
    conn_.reset();
  }

  // A failed assertion here returns from this helper only, so the calling test carries on with its
  // next statement.
  void exec(std::string sql) {
    auto r = conn_->call_sync([sql](SQLite::Database& db) { db.exec(sql); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::vector<std::string> lines() { return logs_->lines(); }

  quenvor_test::TempDir dir_;
  std::shared_ptr<Connection> conn_;
  std::optional<quenvor_test::LogCapture> logs_;
};

TEST_F(StateStoreTest, MissingRowIsNothingAndLogsNothing) {
  auto r = run(ss::load_state<RuntimeConfig>(*conn_, "runtime_config"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(lines().empty());
}

TEST_F(StateStoreTest, EmptyObjectDecodesWithDefaultsAndLogsAtDebug) {
  exec("INSERT INTO app_state (key, value, updated_at) VALUES ('runtime_config', '{}', '2025-01-01T00:00:00Z')");
  auto r = run(ss::load_state<RuntimeConfig>(*conn_, "runtime_config"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, RuntimeConfig{});
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("DEBUG"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("Loaded state for key 'runtime_config' from SQLite"), std::string::npos) << logged[0];
}

TEST_F(StateStoreTest, StoredValueIsDecodedOnTheCallingThreadToo) {
  exec("INSERT INTO app_state (key, value, updated_at) VALUES ('runtime_config', '{\"config_version\":7}', 'x')");
  auto r =
      conn_->call_sync([](SQLite::Database& db) { return ss::load_state_on<RuntimeConfig>(db, "runtime_config"); });
  // Two results are nested: the outer one reports the call on the connection, the inner one the
  // load, and inside that sits the optional.
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error();
  ASSERT_TRUE(r->value().has_value());
  EXPECT_EQ(r->value()->config_version, 7u);
}

TEST_F(StateStoreTest, CorruptValueIsLoggedAndReturnedAsParseError) {
  exec("INSERT INTO app_state (key, value, updated_at) VALUES ('runtime_config', 'not json', 'x')");
  // The expected cause comes from the same parser, so the comparison does not depend on its exact
  // wording.
  auto cause = quenvor_base::json::from_str<RuntimeConfig>("not json").error().to_string();
  auto r = run(ss::load_state<RuntimeConfig>(*conn_, "runtime_config"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to parse state for key 'runtime_config': " + cause);
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("ERROR"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("CORRUPT state blob for key 'runtime_config': "), std::string::npos) << logged[0];
}

TEST_F(StateStoreTest, DatabaseFailuresAreReadErrorsNotAbsence) {
  struct Case {
    const char* setup;
    const char* expected;
  };
  // Order matters: the insert needs the table that the second case drops.
  const Case cases[] = {
      {"INSERT INTO app_state (key, value, updated_at) VALUES ('runtime_config', X'7B7D', 'x')",
       "Failed to read state for key 'runtime_config': Invalid column type Blob at index: 0, name: value"},
      {"DROP TABLE app_state", "Failed to read state for key 'runtime_config': no such table: app_state"},
  };
  for (const auto& c : cases) {
    exec(c.setup);
    auto r = run(ss::load_state<RuntimeConfig>(*conn_, "runtime_config"));
    ASSERT_FALSE(r) << c.setup;
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
  EXPECT_TRUE(lines().empty());
}

}  // namespace
