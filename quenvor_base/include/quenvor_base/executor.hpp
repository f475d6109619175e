// A thread that owns one piece of state and runs closures against it.
//
// `SerialExecutor<State>` starts one thread, moves `state` onto it and runs every submitted
// closure `f(State&)` there, one at a time, in submission order; nothing else ever touches the
// state. The owner may take over how the waiting closures run: its batch runner receives all
// closures waiting at one moment (in order), so that it can, for example, wrap them in one
// database transaction. The awaitable bridge for Asio coroutines is in
// "quenvor_base/executor_async.hpp" (kept apart so that this header stays free of Asio).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenvor_base/error.hpp"

namespace quenvor_base::executor {

// Names the calling thread (Linux keeps the first 15 bytes). Returns nothing; a name the
// system refuses is left out.
void name_this_thread(std::string_view name);

// While one is alive on a thread, the answers that thread gives to awaiting coroutines (see
// `await_reply` in executor_async.hpp) are gathered and handed over when it ends, one hand-over
// per awaiting executor: a group of answers wakes each awaiting thread once, not once per answer
// (on a shared core, each wake-up also preempts the answering thread). Answers given while an
// outer one is alive join the outer one. Not thread-safe: it belongs to the thread that made it,
// and is destroyed there.
class GatheredAnswers {
 public:
  // Where the answers go; ends by handing them over.
  struct Sink {
    virtual ~Sink() = default;
  };

  GatheredAnswers() : outermost_(current_ == nullptr) {
    if (outermost_) current_ = this;
  }
  GatheredAnswers(const GatheredAnswers&) = delete;
  GatheredAnswers& operator=(const GatheredAnswers&) = delete;
  ~GatheredAnswers() {
    if (!outermost_) return;
    current_ = nullptr;  // what the hand-over itself answers goes out at once
    sink_.reset();
  }

  // The one alive on the calling thread, or nullptr.
  static GatheredAnswers* current() { return current_; }

  // Its sink, of type `S` (one type per program), made on first use.
  template <class S>
  S& sink() {
    if (!sink_) sink_ = std::make_unique<S>();
    return static_cast<S&>(*sink_);
  }

 private:
  inline static thread_local GatheredAnswers* current_ = nullptr;
  bool outermost_;
  std::unique_ptr<Sink> sink_;
};

// A handle on the thread and its state. Movable, not copyable; the owner shares it (for
// example through a std::shared_ptr of its own).
//
// Thread-safe: any thread may submit closures. Destroying the handle runs every closure
// already submitted, destroys the state on its thread, and joins the thread; when the handle
// is destroyed on the thread itself (a closure dropped the last owner), the thread is detached
// instead and finishes the same way on its own.
template <class State>
class SerialExecutor {
 public:
  using Job = std::move_only_function<void(State&)>;
  // Runs the batch of closures waiting at one moment, in submission order. It must not throw;
  // an exception that escapes it is swallowed and the thread goes on with the next batch.
  using BatchRunner = std::move_only_function<void(State&, std::span<Job> batch)>;

  // Starts the thread, named `thread_name` (the first 15 bytes are kept; empty leaves the
  // default), and moves `state` onto it. Without `run_batch` each closure runs alone and an
  // exception that escapes it is swallowed. Returns the handle, or the system's reason when no
  // thread can be started.
  [[nodiscard]] static Result<SerialExecutor> start(State state, std::string thread_name = {},
                                                    BatchRunner run_batch = {});

  SerialExecutor(SerialExecutor&&) noexcept = default;
  SerialExecutor& operator=(SerialExecutor&& other) noexcept {
    if (this != &other) {
      stop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  ~SerialExecutor() { stop(); }

  // Queues `job` behind every closure submitted before it; returns at once.
  void submit(Job job);

  // Queues `job` like `submit` but leaves a waiting thread asleep: the caller promises to run
  // a `waker()` later. Queueing a burst of closures this way and waking the thread once spares
  // a thread switch per closure (on one core every wake-up preempts the submitter).
  void submit_quietly(Job job);

  // Returns a callable that wakes the thread when it waits for closures (it keeps the queue
  // alive, so it may outlive this handle). Any thread may call it, any number of times.
  [[nodiscard]] std::move_only_function<void()> waker() const {
    return [core = core_] { core->wake.notify_one(); };
  }

  // The same for every handle of one thread: tells threads apart.
  [[nodiscard]] const void* identity() const { return core_.get(); }

  // Runs `f(state)` on the thread and waits for it; returns what f returns (its exception is
  // rethrown here). Called on the thread itself, it runs `f` at once (waiting would deadlock).
  template <class F>
  std::invoke_result_t<F&, State&> call_sync(F f);

  // True when the calling thread is this executor's thread.
  [[nodiscard]] bool on_thread() const;

  // The state; only valid on the executor's thread (inside a closure).
  State& state_on_thread() { return *core_->state; }

 private:
  struct Core {
    std::optional<State> state;
    BatchRunner run_batch;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool stopping = false;
    std::thread thread;

    void run(const std::string& name);
  };

  explicit SerialExecutor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void stop();

  std::shared_ptr<Core> core_;
};

template <class State>
Result<SerialExecutor<State>> SerialExecutor<State>::start(State state, std::string thread_name,
                                                           BatchRunner run_batch) {
  auto core = std::make_shared<Core>();
  core->state.emplace(std::move(state));
  core->run_batch = std::move(run_batch);
  try {
    // The thread keeps the core alive, so a handle dropped on the thread itself can detach it.
    core->thread = std::thread([core, name = std::move(thread_name)] { core->run(name); });
  } catch (const std::system_error& e) { return fail(e.what()); }
  return SerialExecutor(std::move(core));
}

template <class State>
void SerialExecutor<State>::Core::run(const std::string& name) {
  if (!name.empty()) name_this_thread(name);
  std::vector<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) break;  // stopping and drained
      batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
    }
    if (run_batch) {
      try {
        run_batch(*state, std::span<Job>(batch));
      } catch (...) {
        // The thread must outlive a faulty batch runner.
      }
    } else {
      for (Job& job : batch) {
        try {
          job(*state);
        } catch (...) {
          // A bare submit has nobody to tell; the thread must outlive a faulty closure.
        }
      }
    }
    // Destroyed here, on the thread: a closure may own the last handle.
    batch.clear();
  }
  state.reset();
  run_batch = nullptr;
}

template <class State>
void SerialExecutor<State>::stop() {
  if (!core_) return;
  std::shared_ptr<Core> core = std::move(core_);
  {
    std::lock_guard lock(core->mutex);
    core->stopping = true;
  }
  core->wake.notify_one();
  if (core->thread.get_id() == std::this_thread::get_id()) {
    core->thread.detach();
  } else {
    // Joined so that the state is never still being released while the process's static
    // objects are destroyed.
    core->thread.join();
  }
}

template <class State>
void SerialExecutor<State>::submit(Job job) {
  // The job may own the last handle and destroy this object as soon as it is queued.
  std::shared_ptr<Core> core = core_;
  {
    std::lock_guard lock(core->mutex);
    core->queue.push_back(std::move(job));
  }
  core->wake.notify_one();
}

template <class State>
void SerialExecutor<State>::submit_quietly(Job job) {
  std::lock_guard lock(core_->mutex);
  core_->queue.push_back(std::move(job));
}

template <class State>
bool SerialExecutor<State>::on_thread() const {
  return core_->thread.get_id() == std::this_thread::get_id();
}

template <class State>
template <class F>
std::invoke_result_t<F&, State&> SerialExecutor<State>::call_sync(F f) {
  using R = std::invoke_result_t<F&, State&>;
  if (on_thread()) return std::invoke(f, *core_->state);
  std::promise<R> done;
  std::future<R> answer = done.get_future();
  submit([&f, &done](State& state) {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, state);
        done.set_value();
      } else {
        done.set_value(std::invoke(f, state));
      }
    } catch (...) { done.set_exception(std::current_exception()); }
  });
  return answer.get();
}

}  // namespace quenvor_base::executor
