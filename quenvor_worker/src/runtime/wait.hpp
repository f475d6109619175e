// Waiting helpers of the runtime's coroutines (private to the runtime).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace quenvor_worker::runtime::detail {

// A wake-up point of one coroutine: it sleeps until a deadline, and notify() (from any thread)
// ends the sleep early. The coroutine checks its conditions and starts the sleep without
// suspending in between, and notify() posts to the same strand, so a notification is never lost.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(boost::asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

  void notify() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  const boost::asio::any_io_executor& strand() const { return strand_; }

  [[nodiscard]] boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    timer_.expires_at(deadline);
    auto wait = timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(wait);
  }

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
};

// A periodic timer whose first tick is due at once and which keeps missed ticks: after an
// overrun it is due once per elapsed period, back to back, on the grid start + k * period.
struct Ticker {
  std::chrono::nanoseconds period;
  std::chrono::steady_clock::time_point next;

  bool due(std::chrono::steady_clock::time_point now) const { return now >= next; }
  void consume() { next += period; }
};

}  // namespace quenvor_worker::runtime::detail
