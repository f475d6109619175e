// A freshly migrated node database in a temporary directory, with log capture and a runner
// for awaitable database calls.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_persistence/migrations.hpp"

namespace quenvor_core::testing {

// Runs `task` to completion on a private io_context and returns its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

class NodeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenvor_core_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto conn = quenvor_persistence::migrations::init_db_at_path(dir_ / "chat.db");
    ASSERT_TRUE(conn) << conn.error().to_string();
    conn_ = *conn;
    ASSERT_TRUE(quenvor_base::log::set_filter("info"));
    quenvor_base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    quenvor_base::log::set_sink_for_tests({});
    conn_.reset();
    std::filesystem::remove_all(dir_);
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
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when exactly one captured line holds `text`.
  bool logged_once(std::string_view text) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n == 1;
  }

  std::filesystem::path dir_;
  std::shared_ptr<quenvor_base::db::Connection> conn_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quenvor_core::testing
