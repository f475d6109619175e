// The shutdown channel: a broadcast of content-free messages with capacity 1. The signal task
// sends one message; every loop holds its own subscription and stops when it sees anything
// (the message, a lag, or the channel closed because every sender is gone).
//
// A subscription sees only messages sent after it was taken. All members are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace quenvor_worker::runtime {

namespace detail {
struct ShutdownState;
struct Subscription;
}  // namespace detail

class ShutdownReceiver;

// The sending side. Copies share the channel; when the last copy is destroyed the channel
// closes, which every subscription sees as ready.
class ShutdownSender {
 public:
  // Broadcasts one message. Returns false when no subscription exists (nothing is kept then).
  bool send() const;
  // Returns a new subscription.
  ShutdownReceiver subscribe() const;

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
  struct Token;
  explicit ShutdownSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};

// One subscription. Movable; copying is not offered (each loop takes its own with subscribe()).
class ShutdownReceiver {
 public:
  ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;
  ~ShutdownReceiver();

  // True once a message was sent after this subscription was taken, or the channel closed.
  bool ready() const;
  // Returns a fresh subscription of the same channel (it does not see earlier messages).
  ShutdownReceiver subscribe() const;
  // Registers `wake`, called (from any thread) when the subscription becomes ready; replaces
  // an earlier one. Called at once when already ready.
  void on_ready(std::function<void()> wake);

 private:
  friend class ShutdownSender;
  friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
  explicit ShutdownReceiver(std::shared_ptr<detail::Subscription> sub) : sub_(std::move(sub)) {}
  std::shared_ptr<detail::Subscription> sub_;
};

// Creates a channel: its sending side and its first subscription.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

}  // namespace quenvor_worker::runtime
