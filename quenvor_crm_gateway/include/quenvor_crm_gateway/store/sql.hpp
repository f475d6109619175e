// The statement interface the fleet repositories are written against.
//
// Two backends implement `Sql`: a local SQLite file (or ":memory:") and a remote libSQL server;
// the repositories and their tests do not know which one they run on. Statements take positional
// arguments (?1, ?2, ...), always bound, never spliced into the text; rows come back whole and
// are read by column position.
//
// An `Sql` is one connection and is not thread-safe: only the database thread
// (store/database.hpp) uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/libsql.hpp"

namespace quenvor_crm_gateway::store {

using quenvor_base::db::DbError;
using quenvor_base::db::DbResult;
using quenvor_base::db::make_error;
using Value = quenvor_base::libsql::Value;
using Blob = quenvor_base::libsql::Blob;
using Args = std::vector<Value>;

// SQL NULL.
inline constexpr std::monostate kNull{};

// The current time as the stored RFC 3339 text, in SQL.
inline constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Argument conversions: integers, reals, texts, booleans (0/1), and optionals (none -> NULL).
[[nodiscard]] inline Value arg(std::monostate) { return kNull; }
[[nodiscard]] inline Value arg(std::nullptr_t) { return kNull; }
[[nodiscard]] inline Value arg(std::int64_t v) { return v; }
[[nodiscard]] inline Value arg(int v) { return static_cast<std::int64_t>(v); }
[[nodiscard]] inline Value arg(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
[[nodiscard]] inline Value arg(double v) { return v; }
[[nodiscard]] inline Value arg(float v) { return static_cast<double>(v); }
[[nodiscard]] inline Value arg(std::string v) { return Value(std::move(v)); }
[[nodiscard]] inline Value arg(std::string_view v) { return Value(std::string(v)); }
[[nodiscard]] inline Value arg(const char* v) { return Value(std::string(v)); }
[[nodiscard]] inline Value arg(Blob v) { return v; }
template <class T>
[[nodiscard]] Value arg(const std::optional<T>& v) {
  return v ? arg(*v) : Value(kNull);
}

// Builds an argument list: args(id, name, optional_notes).
template <class... A>
[[nodiscard]] Args args(A&&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (out.push_back(arg(std::forward<A>(a))), ...);
  return out;
}

// One result row. Readers by position: the plain ones fail on NULL or on a value of another
// storage class (a real reader takes an integer too); the optional ones give none for NULL and
// fail on another class. A position past the end reads as NULL. Plain value.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  [[nodiscard]] const Value& at(std::size_t i) const;
  [[nodiscard]] bool is_null(std::size_t i) const;

  [[nodiscard]] DbResult<std::int64_t> integer(std::size_t i) const;
  [[nodiscard]] DbResult<double> real(std::size_t i) const;
  [[nodiscard]] DbResult<std::string> text(std::size_t i) const;
  [[nodiscard]] DbResult<std::optional<std::int64_t>> opt_integer(std::size_t i) const;
  [[nodiscard]] DbResult<std::optional<double>> opt_real(std::size_t i) const;
  [[nodiscard]] DbResult<std::optional<std::string>> opt_text(std::size_t i) const;

  // Lenient forms: none for NULL and for a value of another class.
  [[nodiscard]] std::optional<std::int64_t> try_integer(std::size_t i) const;
  [[nodiscard]] std::optional<double> try_real(std::size_t i) const;
  [[nodiscard]] std::optional<std::string> try_text(std::size_t i) const;

 private:
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

enum class Backend { kLocal, kRemote };

namespace detail {
// A statement's count of changed rows that may still be on its way (internal to the backends).
struct PendingChanges {
  std::optional<DbResult<std::int64_t>> outcome;  // set once answered
  bool tested = false;                            // the closure asked whether it succeeded
  bool dropped = false;                           // its result went unread
  std::move_only_function<void()> send;           // sends it (and what is held before it)
};
}  // namespace detail

// What `Sql::execute` returns: the number of rows the statement changed, or the database's
// error, read like DbResult<std::int64_t>. The remote backend holds a write until a later
// statement's result is needed: asking whether it succeeded does not send it (it counts as
// succeeded, and should it fail later its closure fails and its work is rolled back), while
// reading the count or the error, or converting to DbResult, does. Not thread-safe; read it on
// the database thread, inside its closure.
class Changes {
 public:
  Changes(DbResult<std::int64_t> r) : ready_(std::move(r)) {}  // NOLINT: implicit on purpose
  explicit Changes(std::shared_ptr<detail::PendingChanges> pending) : pending_(std::move(pending)) {}
  Changes(Changes&&) noexcept = default;
  Changes& operator=(Changes&&) noexcept = default;
  ~Changes();

  // True unless the statement failed (a held statement counts as succeeded).
  [[nodiscard]] bool has_value() const;
  explicit operator bool() const { return has_value(); }
  // The count; sends a held statement first. Requires success.
  [[nodiscard]] std::int64_t operator*() const { return *result(); }
  [[nodiscard]] std::int64_t value() const { return result().value(); }
  // The failure; sends a held statement first. Requires failure.
  [[nodiscard]] const DbError& error() const { return result().error(); }
  // The whole outcome; sends a held statement first.
  [[nodiscard]] const DbResult<std::int64_t>& result() const;
  operator DbResult<std::int64_t>() const { return result(); }  // NOLINT: implicit on purpose

 private:
  mutable std::optional<DbResult<std::int64_t>> ready_;
  std::shared_ptr<detail::PendingChanges> pending_;
};

// One database connection (see the file comment).
class Sql {
 public:
  virtual ~Sql() = default;

  // Runs one statement and returns all its rows, or the database's error.
  [[nodiscard]] virtual DbResult<Rows> query(std::string_view sql, const Args& args = {}) = 0;

  // Runs one statement and returns the number of rows it changed, or the database's error (see
  // `Changes` for when the remote backend sends it).
  [[nodiscard]] virtual Changes execute(std::string_view sql, const Args& args = {}) = 0;

  // Runs a text of several statements without arguments, one after another, stopping at the
  // first failure (statements before it stay applied). Returns nothing or that failure.
  [[nodiscard]] virtual DbResult<void> execute_batch(std::string_view sql) = 0;

  virtual Backend backend() const = 0;

  // Transaction control of the database thread (store/database.hpp), one group of closures in
  // a transaction, each closure in a savepoint of its own ("unit", numbered by the caller). Each
  // returns nothing or the database's error; a backend that holds statements (`holds()`) may
  // answer success and report the failures of what it held later, in `take_failures`.
  virtual bool holds() const { return false; }
  [[nodiscard]] virtual DbResult<void> begin();
  // Opens a group of closures that only read and is ended by `rollback`; takes no write lock
  // where the backend can read without one (the default takes it, as `begin`).
  [[nodiscard]] virtual DbResult<void> begin_read() { return begin(); }
  [[nodiscard]] virtual DbResult<void> commit();
  [[nodiscard]] virtual DbResult<void> rollback();
  [[nodiscard]] virtual DbResult<void> savepoint(std::size_t unit);
  // Ends the open unit: keeps its work, or (keep false) rolls it back.
  [[nodiscard]] virtual DbResult<void> release(bool keep);
  // Sends whatever is held; returns nothing or the failure of the call.
  [[nodiscard]] virtual DbResult<void> sync() { return {}; }

  // Failures of held statements learnt since the last call: the transaction's own (it broke down
  // and must be rolled back) and those of units (each is rolled back, its closure fails).
  struct HeldFailures {
    std::optional<DbError> transaction;
    std::vector<std::pair<std::size_t, DbError>> units;
  };
  [[nodiscard]] virtual HeldFailures take_failures() { return {}; }

  // The write-ahead log of a local file as the connection's last commit left it. Plain value.
  struct WalState {
    std::int64_t frames = 0;         // frames in the log (a checkpoint since leaves them as they are)
    std::int64_t checkpoint_at = 0;  // the size at which a commit checkpoints it (0: none does)
    std::uint64_t commits = 0;       // commits that wrote to the log so far ...
    std::uint64_t checkpointed = 0;  // ... and those that checkpointed it
  };
  // Returns the log's state, or none where the connection has seen no log of its own: the
  // remote backend (its server keeps the log), a local one not in WAL mode or before its first
  // commit there. The local backend checkpoints the log itself (PASSIVE) in every commit that
  // brings it to `checkpoint_at` frames, as SQLite's automatic checkpoint does, so `PRAGMA
  // wal_autocheckpoint` reads 0 on it; setting that pragma puts SQLite's own checkpoint back
  // until the next call of this, which takes its size over.
  [[nodiscard]] virtual std::optional<WalState> wal_state() { return std::nullopt; }

  // Convenience: the first row of a query, or none when it has no row.
  [[nodiscard]] DbResult<std::optional<Row>> query_row(std::string_view sql, const Args& args = {});
};

// Opens a local SQLite file (created when absent) or, for ":memory:", a private in-memory
// database. Returns the connection or SQLite's error. Pragmas are the migration runner's job.
// The process's first call switches SQLite's memory statistics off when SQLite is not in use
// yet, so it must not run while another thread uses SQLite.
[[nodiscard]] DbResult<std::unique_ptr<Sql>> open_local(const std::string& path);

// How long the remote backend waits out what a lost answer may leave behind. Plain value.
struct RemoteOptions {
  // A stream of ours the server still holds (a call's answer lost after it ran, a gateway
  // killed with a transaction open) keeps the write lock until the server expires it (10 s on
  // real servers): for this long after such a loss, and after start, a refused attempt to take
  // the lock is tried again.
  std::chrono::milliseconds lock_window{15000};
  // How long the outcome of a COMMIT whose answer was lost is looked for, its calls included.
  std::chrono::milliseconds resolve_bound{30000};
};

// Opens a connection to a remote libSQL server (no request is sent yet). Returns the connection
// or the configuration error (bad URL, token over plain http to a non-loopback host).
[[nodiscard]] DbResult<std::unique_ptr<Sql>> open_remote(quenvor_base::libsql::Config config,
                                                         RemoteOptions options = {});

// Where the fleet database lives, as the gateway's configuration gives it.
struct DbLocation {
  std::string database_url;  // a file path or ":memory:"
  std::string libsql_url;    // non-empty selects the remote server; database_url is then ignored
  std::string libsql_token;
  std::optional<std::chrono::milliseconds> libsql_timeout;        // a call's total time-out (else the client's)
  std::optional<std::chrono::milliseconds> libsql_lock_window;    // RemoteOptions::lock_window
  std::optional<std::chrono::milliseconds> libsql_resolve_bound;  // RemoteOptions::resolve_bound
};

// Opens the connection the location names: remote when `libsql_url` is set, else the local
// path (":memory:" for a private in-memory database). Returns it or the error.
[[nodiscard]] DbResult<std::unique_ptr<Sql>> open_connection(const DbLocation& location);

}  // namespace quenvor_crm_gateway::store
