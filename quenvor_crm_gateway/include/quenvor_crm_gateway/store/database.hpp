// The fleet database thread: the one connection, and group commit.
//
// Every use of the database is one closure `f(Sql&)` run to its end on this thread, in
// submission order (reads aside, below); no closure's statements can land inside another's
// transaction. The thread takes every closure waiting at one moment. The writes among them run
// in one transaction (up to `max_group` of them), each inside its own SAVEPOINT: a closure that
// fails (returns an error or throws) rolls back only its own work. The thread then commits once
// and only then answers every closure of the group, so nobody hears of a write before it is
// durable. A backend may hold a closure's writes and send them later (see `Changes`): when one
// fails after its closure returned, that closure's work is rolled back and it answers the
// failure, and the others are untouched. When the group does not commit (its COMMIT fails, or the
// transaction breaks down), every closure that kept its work answers that failure, and so does
// every closure that failed after another closure of the group had kept work: its refusal (a
// unique index, a foreign key, a row it looked for) may have come from work that is now gone.
// Only a failure that came before any kept work of its group stands as the closure's answer.
//
// Closures that only read (`Job::read_only`) run in read transactions of their own that take no
// write lock, so a read never sees a row another closure wrote and then lost to a failed commit,
// and each is answered as soon as it has run: those queued before the first write of their
// batch run ahead of the writes; those queued after a write run once the writes are committed
// (so they see them). A caller that queued a write without waiting, then read, thus reads it.
// A closure must not run BEGIN/COMMIT itself; work that needs to run outside any transaction (the
// schema runner, table rebuilds) goes through `call_alone_sync`.
//
// A closure returns anything; what the caller gets is the closure's own std::expected<T, E>
// (E constructible from DbError, e.g. DbError or GatewayError, or a text), or DbResult<R> wrapping a plain
// R. A closure's failure is that error; a group that does not commit turns the answers above
// into its error.
//
// Thread-safe: any thread may submit. The awaitable form is in "store/database_async.hpp".
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

namespace detail {

template <class R>
struct Outcome {
  using type = DbResult<R>;
};
template <class T, class E>
struct Outcome<std::expected<T, E>> {
  using type = std::expected<T, E>;
};
// A closure that returns a statement's count answers it (read on the thread).
template <>
struct Outcome<Changes> {
  using type = DbResult<std::int64_t>;
};

template <class F>
using closure_t = std::remove_cvref_t<std::invoke_result_t<F&, Sql&>>;

// What a call of closure F answers.
template <class F>
using result_t = typename Outcome<closure_t<F>>::type;

// A database failure as the closure's own error type (a text gets the error's text).
template <class E>
[[nodiscard]] E as_error(const DbError& e) {
  if constexpr (std::is_constructible_v<E, const DbError&>) {
    return E(e);
  } else {
    return E(e.to_string());
  }
}

// The failure of a write the backend held for a closure, discovered after the closure returned,
// as the closure's own error: E::failed_write(e) where E has it (the gateway's rule for failed
// writes), else as `as_error`.
template <class E>
[[nodiscard]] E as_failed_write(const DbError& e) {
  if constexpr (requires { E::failed_write(e); }) {
    return E::failed_write(e);
  } else {
    return as_error<E>(e);
  }
}

// Runs f(sql); never throws: an exception becomes the error.
template <class F>
[[nodiscard]] result_t<F> invoke(F& f, Sql& sql) noexcept {
  using R = result_t<F>;
  using E = typename R::error_type;
  try {
    if constexpr (std::is_void_v<closure_t<F>>) {
      std::invoke(f, sql);
      return {};
    } else {
      return std::invoke(f, sql);
    }
  } catch (...) { return std::unexpected(as_error<E>(quenvor_base::db::detail::current_exception_error())); }
}

}  // namespace detail

struct DatabaseOptions {
  // Run waiting closures in one transaction (false: one transaction and commit per closure).
  bool group_commit = true;
  // The most closures one transaction takes (the writes waiting beyond it take the next).
  std::size_t max_group = 1024;
};

class Database {
 public:
  // One unit of work as the thread sees it.
  struct Job {
    // Runs on the thread; returns false when its work must be rolled back.
    std::move_only_function<bool(Sql&)> run;
    // Runs on the thread after the transaction ended. `group_error` is set when the job's
    // outcome went with a group that did not begin or commit (see the file comment): the job
    // then answers that error instead of what `run` came to.
    std::move_only_function<void(const DbError* group_error)> answer;
    // Run by itself, outside any transaction.
    bool alone = false;
    // When set: takes the failure of a statement the backend held for the job, learnt after
    // `run` returned (the job's work is rolled back); `answer` then follows without an error.
    // Unset, `answer` gets that failure.
    std::move_only_function<void(const DbError&)> failed_write = {};
    // Only reads: runs in a read transaction (no write lock), outside the writes' transaction,
    // so it sees only committed rows, and is answered as soon as it has run.
    bool read_only = false;
  };

  // Starts the thread that owns `sql` and returns its handle. Throws std::system_error only when
  // the system cannot start a thread.
  [[nodiscard]] static std::shared_ptr<Database> start(std::unique_ptr<Sql> sql, DatabaseOptions options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Runs every closure already submitted, then stops the thread and closes the connection.
  ~Database();

  Backend backend() const { return backend_; }

  // Queues a job behind every job submitted before it; returns at once.
  void submit(Job job);
  // Queues a job like `submit` but leaves a waiting thread asleep: the caller runs a `waker()`
  // later, once for a burst of jobs (see quenvor_base::executor::wake_after_ready).
  void submit_quietly(Job job);
  // Returns a callable that wakes the thread when it waits; it may outlive the database handle.
  [[nodiscard]] std::move_only_function<void()> waker() const;
  // The same for the life of the thread: tells database threads apart.
  [[nodiscard]] const void* identity() const;

  // Runs `f` in a transaction (see the file comment) and waits for its answer, which comes
  // after the commit. Called from a closure on the thread, runs `f` at once inside the running
  // transaction.
  template <class F>
  [[nodiscard]] detail::result_t<F> call_sync(F f) {
    return call_impl(std::move(f), false);
  }

  // Runs `f` by itself outside any transaction and waits for it (schema work, rebuilds that
  // switch foreign keys off).
  template <class F>
  [[nodiscard]] detail::result_t<F> call_alone_sync(F f) {
    return call_impl(std::move(f), true);
  }

  // True on the database thread.
  [[nodiscard]] bool on_thread() const;

  // Counters since start: transactions run and closures run in them (for benchmarks).
  struct Stats {
    std::uint64_t transactions = 0;
    std::uint64_t closures = 0;
  };
  [[nodiscard]] Stats stats() const;

  struct Impl;  // internal: the thread and its counters

 private:
  Database(std::unique_ptr<Impl> impl, Backend backend);
  Sql& sql_on_thread();

  template <class F>
  detail::result_t<F> call_impl(F f, bool alone) {
    using R = detail::result_t<F>;
    using E = typename R::error_type;
    if (on_thread()) return detail::invoke(f, sql_on_thread());
    std::optional<R> slot;
    std::promise<R> done;
    std::future<R> answer = done.get_future();
    submit(Job{[&](Sql& sql) {
                 slot.emplace(detail::invoke(f, sql));
                 return slot->has_value();
               },
               [&](const DbError* group_error) {
                 if (group_error != nullptr) slot.emplace(std::unexpected(detail::as_error<E>(*group_error)));
                 done.set_value(std::move(*slot));
               },
               alone, [&](const DbError& e) { slot.emplace(std::unexpected(detail::as_failed_write<E>(e))); }});
    return answer.get();
  }

  std::unique_ptr<Impl> impl_;
  Backend backend_;
};

}  // namespace quenvor_crm_gateway::store
