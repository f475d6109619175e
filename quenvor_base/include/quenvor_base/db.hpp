// One SQLite connection that lives on its own thread.
//
// Every database call is a closure `f(SQLite::Database&)` handed to that thread (a
// SerialExecutor, "quenvor_base/executor.hpp"); closures run one at a time, in submission order. `call_sync` blocks the
// caller until its closure has run; the awaitable form for Asio coroutines is in "quenvor_base/db_async.hpp" (kept
// apart so that this header stays free of Asio).
//
// Errors are values: a closure's exception becomes a `DbError`, and a closure may also return a
// `DbResult<T>` of its own, which is passed through unchanged.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace quenvor_base::db {

// A database failure with the contexts that say what was being done, outermost first.
// A plain value; not thread-safe to mutate from two threads at once.
struct DbError {
  // The innermost cause: SQLite's message, an exception's text or the failed step.
  std::string message;
  // SQLite's extended result code when the cause came from SQLite, else 0.
  int code = 0;
  // Outer contexts, outermost first, e.g. {"failed to migrate SQLite database /d/chat.db"}.
  std::vector<std::string> context;

  // Returns this error with `ctx` added as the new outermost context.
  DbError with_context(std::string ctx) &&;
  DbError with_context(std::string ctx) const&;

  // Returns the chain as one text, "outer: inner: message".
  std::string to_string() const;

  // Returns true when the cause is another connection's lock (SQLITE_BUSY or SQLITE_LOCKED,
  // any extended code), which may be gone on a later try; false for every other failure.
  [[nodiscard]] bool is_lock_contention() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Returns an error with only a message (code 0, no context).
[[nodiscard]] DbError make_error(std::string message);

// Folds a database call's two layers of errors into the call's own error type: returns the
// closure's own result, or `E::database(error)` for the connection layer's error.
template <class T, class E>
[[nodiscard]] std::expected<T, E> flatten(DbResult<std::expected<T, E>>&& outcome) {
  if (!outcome) return std::unexpected(E::database(std::move(outcome.error())));
  return std::move(*outcome);
}

namespace detail {

// Turns the exception being handled into a DbError (keeps SQLite's result code).
DbError current_exception_error();

template <class R>
struct CallResult {
  using type = DbResult<R>;
};
template <class T>
struct CallResult<std::expected<T, DbError>> {
  using type = std::expected<T, DbError>;
};

template <class F>
using closure_result_t = std::remove_cvref_t<std::invoke_result_t<F&, SQLite::Database&>>;

// What a call of closure F answers: its result wrapped in DbResult, or its own DbResult.
template <class F>
using call_result_t = typename CallResult<closure_result_t<F>>::type;

// Runs f(db); never throws: an exception becomes the error.
template <class F>
call_result_t<F> invoke_catching(F& f, SQLite::Database& db) noexcept {
  try {
    if constexpr (std::is_void_v<closure_result_t<F>>) {
      std::invoke(f, db);
      return {};
    } else {
      return std::invoke(f, db);
    }
  } catch (...) { return std::unexpected(current_exception_error()); }
}

}  // namespace detail

// Settings of a connection.
struct OpenOptions {
  // How long a statement waits for another connection's lock before "database is locked".
  int busy_timeout_ms = 5000;
  // Open read-only (and never create the file).
  bool read_only = false;
};

// A shared handle on the one connection and its thread.
//
// Thread-safe: any thread may submit closures. The thread ends, after running every closure
// already submitted, when the last handle is dropped.
class Connection {
 public:
  using Job = std::move_only_function<void(SQLite::Database&)>;

  // Opens (and, unless read-only, creates) the database at `path` and starts its thread.
  // Returns the handle, or SQLite's error when the file cannot be opened.
  [[nodiscard]] static DbResult<std::shared_ptr<Connection>> open(const std::filesystem::path& path,
                                                                  OpenOptions options = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The path the connection was opened with.
  const std::filesystem::path& path() const;

  // Queues `job` behind every closure submitted before it; returns at once. An exception that
  // escapes `job` is swallowed (use call_sync or the awaitable call to see errors).
  void submit(Job job);

  // Runs `f` on the connection thread and waits for it. Returns f's result, or the error of an
  // exception it threw. Called from inside a closure, it runs `f` at once (waiting would deadlock).
  template <class F>
  [[nodiscard]] detail::call_result_t<F> call_sync(F f);

  // True when the calling thread is this connection's thread.
  bool on_connection_thread() const;

  struct State;  // internal

 private:
  explicit Connection(std::shared_ptr<State> state);
  // The database; only valid on the connection thread.
  SQLite::Database& database_on_thread();

  std::shared_ptr<State> state_;
};

template <class F>
detail::call_result_t<F> Connection::call_sync(F f) {
  using R = detail::call_result_t<F>;
  if (on_connection_thread()) return detail::invoke_catching(f, database_on_thread());
  std::promise<R> done;
  std::future<R> answer = done.get_future();
  submit([&f, &done](SQLite::Database& db) { done.set_value(detail::invoke_catching(f, db)); });
  return answer.get();
}

}  // namespace quenvor_base::db
