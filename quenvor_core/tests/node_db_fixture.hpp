// A freshly migrated node database in a temporary directory, with log capture and a runner
// for awaitable database calls.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"

namespace quenvor_core::testing {

using quenvor_test::run;

class NodeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quenvor_persistence::migrations::init_db_at_path(dir_ / "chat.db");
    ASSERT_TRUE(conn) << conn.error().to_string();
    conn_ = *conn;
    logs_.emplace("info");
  }
  void TearDown() override {
    logs_.reset();
    conn_.reset();
  }

  void exec(const std::string& sql) {
    auto r = conn_->call_sync([&sql](SQLite::Database& db) { db.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // Returns the first column of the first row as text ("NULL" for a NULL).
  std::string scalar(const std::string& sql) {
    auto r = conn_->call_sync([&sql](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      if (!q.executeStep()) return std::string("<no row>");
      return q.getColumn(0).isNull() ? std::string("NULL") : q.getColumn(0).getString();
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r.value_or("<error>");
  }
  double real(const std::string& sql) {
    auto r = conn_->call_sync([&sql](SQLite::Database& db) { return db.execAndGet(sql).getDouble(); });
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r.value_or(-1e30);
  }
  std::vector<std::string> lines() { return logs_->lines(); }
  // True when exactly one captured line holds `text`.
  bool logged_once(std::string_view text) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n == 1;
  }

  quenvor_test::TempDir dir_;
  std::shared_ptr<quenvor_base::db::Connection> conn_;
  std::optional<quenvor_test::LogCapture> logs_;
};

}  // namespace quenvor_core::testing
