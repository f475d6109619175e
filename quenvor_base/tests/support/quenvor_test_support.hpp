// Helpers every test program shares: a temporary directory, captured log lines, and running
// a coroutine to completion.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"

namespace quenvor_test {

// A fresh, empty temporary directory of its own, removed with everything in it at the end.
// Not thread-safe.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("quenvor-test-" + std::to_string(quenvor_base::random::random_u64()))) {
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects the log lines that pass `filter` while it lives. Thread-safe.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quenvor=info") {
    (void)quenvor_base::log::set_filter(filter);
    quenvor_base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { quenvor_base::log::set_sink_for_tests({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Returns the lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view part) const { return matching(part).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `task` to completion on a private io_context and returns its result; rethrows what
// it throws.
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

}  // namespace quenvor_test
