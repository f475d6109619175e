/*
 * Opens a SQLite database, gives it a thread of its own and turns failures into DbError values.
 * open creates the database on the caller's thread and then moves it into a serial executor, after
 * which work reaches it as jobs passed to submit. Exceptions become errors where they are caught,
 * and context is put in front as an error travels outward, so the text reads from the outermost
 * step to the cause.
 */
#include "quenvor_base/db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <optional>

#include "quenvor_base/executor.hpp"

namespace quenvor_base::db {

DbError DbError::with_context(std::string ctx) && {
  context.insert(context.begin(), std::move(ctx));
  return std::move(*this);
}

// Works on a copy, so the error it is called on keeps its own context.
DbError DbError::with_context(std::string ctx) const& {
  DbError copy = *this;
  return std::move(copy).with_context(std::move(ctx));
}

std::string DbError::to_string() const {
  std::string out;
  for (const std::string& c : context) {
    out += c;
    out += ": ";
  }
  out += message;
  return out;
}

// Extended codes keep the primary code in the low byte, so SQLITE_BUSY_SNAPSHOT (517) counts as
// SQLITE_BUSY (5). Errors from make_error have code 0 and do not count.
bool DbError::is_lock_contention() const {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

DbError make_error(std::string message) { return DbError{std::move(message), 0, {}}; }

namespace detail {

// Call it only while an exception is being handled: the bare throw raises that exception again to
// find its type, and with none active it ends the program.
DbError current_exception_error() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    return DbError{e.what(), e.getExtendedErrorCode(), {}};
  } catch (const std::exception& e) { return make_error(e.what()); } catch (...) {
    return make_error("unknown exception in database call");
  }
}

}  // namespace detail

struct Connection::State {
  std::filesystem::path path;
  executor::SerialExecutor<SQLite::Database> thread;
};

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

DbResult<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  std::optional<SQLite::Database> db;
  try {
    const int flags = options.read_only ? SQLite::OPEN_READONLY : (SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.emplace(path.string(), flags, options.busy_timeout_ms);
  } catch (...) { return std::unexpected(detail::current_exception_error()); }
  auto started = executor::SerialExecutor<SQLite::Database>::start(std::move(*db), "quenvor-db");
  if (!started) return std::unexpected(make_error(started.error().to_string()));
  auto state = std::make_shared<State>(path, std::move(*started));
  return std::shared_ptr<Connection>(new Connection(std::move(state)));
}

// Dropping the state runs what is queued and ends the thread (detached when dropped on it).
Connection::~Connection() = default;

const std::filesystem::path& Connection::path() const { return state_->path; }

void Connection::submit(Job job) { state_->thread.submit(std::move(job)); }

bool Connection::on_connection_thread() const { return state_->thread.on_thread(); }

SQLite::Database& Connection::database_on_thread() { return state_->thread.state_on_thread(); }

}  // namespace quenvor_base::db
