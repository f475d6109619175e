// Shared helpers of the runtime tests: a thread pool to run coroutines on, captured log lines,
// a migrated node database in a temporary directory, and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"

namespace runtime_test {

// Waits until `done()` holds; fails the test after 20 s (a hang, not a timing check).
inline bool wait_for(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects every log line of the worker's own modules (filter "quenvor=info").
using quenvor_test::LogCapture;

// A multi-thread pool like the worker's.
class Pool {
 public:
  explicit Pool(unsigned threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `aw` on a strand of its own.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(aw), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

using quenvor_test::TempDir;

}  // namespace runtime_test
