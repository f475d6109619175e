/*
 * Carries a stop message from the copies of a sender to any number of receivers through one
 * mutex-guarded state. A receiver turns ready once `sent` has passed the count stored at its
 * subscription, or once the last sender's token has closed the channel, and it stays ready because
 * `seen` is not advanced. Wake callbacks are collected under the lock and called after it is
 * released.
 */
#include "quenvor_worker/runtime/shutdown.hpp"

#include <mutex>
#include <vector>

namespace quenvor_worker::runtime {

namespace detail {

struct ShutdownState {
  std::mutex mutex;
  std::uint64_t sent = 0;
  bool closed = false;
  // Weak, so the list keeps no subscription alive: send() relies on expired entries to find that
  // no receiver is left.
  std::vector<std::weak_ptr<Subscription>> subscriptions;

  // Returns the wakers of the live subscriptions and drops the dead ones; caller holds `mutex`.
  std::vector<std::function<void()>> take_wakers_locked();
};

struct Subscription {
  std::shared_ptr<ShutdownState> state;
  std::uint64_t seen = 0;      // `sent` when the subscription was taken
  std::function<void()> wake;  // guarded by state->mutex

  bool ready_locked() const { return state->closed || state->sent > seen; }
};

std::vector<std::function<void()>> ShutdownState::take_wakers_locked() {
  std::vector<std::function<void()>> wakers;
  std::erase_if(subscriptions, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
  for (const auto& w : subscriptions) {
    // The exchange empties `wake`, so a later send or the close cannot run the same callback
    // again.
    if (auto sub = w.lock(); sub && sub->wake) wakers.push_back(std::exchange(sub->wake, nullptr));
  }
  return wakers;
}

std::shared_ptr<Subscription> subscribe(const std::shared_ptr<ShutdownState>& state) {
  auto sub = std::make_shared<Subscription>();
  sub->state = state;
  std::lock_guard lock(state->mutex);
  // Read under the same lock that registers the subscription. After two sends `seen` is 2, so only
  // a third send or the close makes it ready.
  sub->seen = state->sent;
  state->subscriptions.push_back(sub);
  return sub;
}

}  // namespace detail

// The senders' shared token: the channel closes when the last sender is gone.
struct ShutdownSender::Token {
  std::shared_ptr<detail::ShutdownState> state;
  ~Token() {
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      wakers = state->take_wakers_locked();
    }
    // Runs unlocked because a callback may call back into the channel, and std::mutex is not
    // recursive.
    for (auto& w : wakers) w();
  }
};

bool ShutdownSender::send() const {
  if (!token_) return false;
  auto& state = token_->state;
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(state->mutex);
    std::erase_if(state->subscriptions, [](const std::weak_ptr<detail::Subscription>& w) { return w.expired(); });
    if (state->subscriptions.empty()) return false;
    ++state->sent;
    wakers = state->take_wakers_locked();
  }
  for (auto& w : wakers) w();
  return true;
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(detail::subscribe(token_->state)); }

ShutdownReceiver::~ShutdownReceiver() = default;

bool ShutdownReceiver::ready() const {
  if (!sub_) return true;
  std::lock_guard lock(sub_->state->mutex);
  return sub_->ready_locked();
}

ShutdownReceiver ShutdownReceiver::subscribe() const { return ShutdownReceiver(detail::subscribe(sub_->state)); }

// Keeps at most one callback, the newest. Checking readiness and storing `wake` under one lock
// leaves no gap for a send to slip through; if already ready, the callback runs at once on the
// calling thread.
void ShutdownReceiver::on_ready(std::function<void()> wake) {
  if (!sub_) {
    wake();
    return;
  }
  {
    std::lock_guard lock(sub_->state->mutex);
    if (!sub_->ready_locked()) {
      sub_->wake = std::move(wake);
      return;
    }
    sub_->wake = nullptr;
  }
  wake();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  auto state = std::make_shared<detail::ShutdownState>();
  auto token = std::make_shared<ShutdownSender::Token>();
  token->state = state;
  ShutdownReceiver first(detail::subscribe(state));
  return {ShutdownSender(std::move(token)), std::move(first)};
}

}  // namespace quenvor_worker::runtime
