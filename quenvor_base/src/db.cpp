#include "quenvor_base/db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quenvor_base::db {

DbError DbError::with_context(std::string ctx) && {
  context.insert(context.begin(), std::move(ctx));
  return std::move(*this);
}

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

DbError make_error(std::string message) { return DbError{std::move(message), 0, {}}; }

namespace detail {

DbError current_exception_error() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    return DbError{e.what(), e.getExtendedErrorCode(), {}};
  } catch (const std::exception& e) {
    return make_error(e.what());
  } catch (...) {
    return make_error("unknown exception in database call");
  }
}

}  // namespace detail

struct Connection::State {
  std::filesystem::path path;
  std::unique_ptr<SQLite::Database> db;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread thread;

  void run() {
    pthread_setname_np(pthread_self(), "quenvor-db");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) break;  // stopping and drained
        job = std::move(queue.front());
        queue.pop_front();
      }
      try {
        job(*db);
      } catch (...) {
        // A bare submit has nobody to tell; the thread must outlive a faulty job.
      }
    }
    db.reset();
  }
};

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

DbResult<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                        OpenOptions options) {
  auto state = std::make_shared<State>();
  state->path = path;
  try {
    const int flags = options.read_only ? SQLite::OPEN_READONLY
                                        : (SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    state->db = std::make_unique<SQLite::Database>(path.string(), flags, options.busy_timeout_ms);
  } catch (...) {
    return std::unexpected(detail::current_exception_error());
  }
  // The thread keeps the state alive, so a handle dropped on the thread itself can detach it.
  state->thread = std::thread([state] { state->run(); });
  return std::shared_ptr<Connection>(new Connection(std::move(state)));
}

Connection::~Connection() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

const std::filesystem::path& Connection::path() const { return state_->path; }

void Connection::submit(Job job) {
  // The job may own the last handle and destroy this object as soon as it is queued.
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->queue.push_back(std::move(job));
  }
  state->wake.notify_one();
}

bool Connection::on_connection_thread() const {
  return state_->thread.get_id() == std::this_thread::get_id();
}

SQLite::Database& Connection::database_on_thread() { return *state_->db; }

}  // namespace quenvor_base::db
