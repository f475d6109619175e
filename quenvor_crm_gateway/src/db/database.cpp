// The database thread's loop. Kept in this one file so that it can move onto a generic
// thread-owning executor: all it needs is "take every waiting job at once".
#include "quenvor_crm_gateway/store/database.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quenvor_crm_gateway::store {

struct Database::State {
  std::unique_ptr<Sql> sql;
  DatabaseOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread thread;
  std::atomic<std::uint64_t> transactions{0};
  std::atomic<std::uint64_t> closures{0};

  // Takes the next group: one job to run alone, or the waiting transactional jobs up to the
  // next one that must run alone. Empty when stopping and drained.
  std::vector<Job> take() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    std::vector<Job> group;
    if (queue.empty()) return group;
    const std::size_t cap = options.group_commit ? options.max_group : 1;
    if (queue.front().alone) {
      group.push_back(std::move(queue.front()));
      queue.pop_front();
      return group;
    }
    while (!queue.empty() && !queue.front().alone && group.size() < cap) {
      group.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return group;
  }

  static void answer_all(std::vector<Job>& group, const std::vector<bool>& kept, const DbError* err) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i].answer(kept[i] ? err : nullptr);
    }
  }

  void run_alone(Job& job) {
    (void)job.run(*sql);
    job.answer(nullptr);
  }

  void run_group(std::vector<Job>& group) {
    transactions.fetch_add(1, std::memory_order_relaxed);
    closures.fetch_add(group.size(), std::memory_order_relaxed);
    std::vector<bool> kept(group.size(), false);
    if (auto begun = sql->execute("BEGIN"); !begun) {
      // Nothing ran; every job hears the failure.
      std::fill(kept.begin(), kept.end(), true);
      answer_all(group, kept, &begun.error());
      return;
    }
    if (group.size() == 1) {
      kept[0] = group[0].run(*sql);
    } else {
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (auto sp = sql->execute("SAVEPOINT job"); !sp) {
          abort_group(group, kept, sp.error(), i);
          return;
        }
        kept[i] = group[i].run(*sql);
        DbResult<std::int64_t> end = kept[i] ? sql->execute("RELEASE job") : sql->execute("ROLLBACK TO job");
        if (end && !kept[i]) end = sql->execute("RELEASE job");
        if (!end) {
          kept[i] = true;  // its outcome is unknown: report the failure
          abort_group(group, kept, end.error(), i + 1);
          return;
        }
      }
    }
    const bool any_kept = std::find(kept.begin(), kept.end(), true) != kept.end();
    auto done = any_kept ? sql->execute("COMMIT") : sql->execute("ROLLBACK");
    if (!done) {
      (void)sql->execute("ROLLBACK");
      answer_all(group, kept, &done.error());
      return;
    }
    answer_all(group, kept, nullptr);
  }

  // The transaction broke down before job `next` ran: roll back everything; the jobs that
  // already ran hear the error (their work is gone), the rest run in a fresh group.
  void abort_group(std::vector<Job>& group, std::vector<bool>& kept, const DbError& err, std::size_t next) {
    (void)sql->execute("ROLLBACK");
    for (std::size_t i = 0; i < next; ++i) kept[i] = true;
    for (std::size_t i = 0; i < next; ++i) group[i].answer(&err);
    std::vector<Job> rest;
    for (std::size_t i = next; i < group.size(); ++i) rest.push_back(std::move(group[i]));
    if (!rest.empty()) run_group(rest);
  }

  void loop() {
    pthread_setname_np(pthread_self(), "fleet-db");
    for (;;) {
      std::vector<Job> group = take();
      if (group.empty()) break;
      if (group.front().alone) {
        run_alone(group.front());
      } else {
        run_group(group);
      }
    }
    sql.reset();
  }
};

Database::Database(std::shared_ptr<State> state, Backend backend)
    : state_(std::move(state)), backend_(backend) {}

std::shared_ptr<Database> Database::start(std::unique_ptr<Sql> sql, DatabaseOptions options) {
  auto state = std::make_shared<State>();
  const Backend backend = sql->backend();
  state->sql = std::move(sql);
  state->options = options;
  if (state->options.max_group == 0) state->options.max_group = 1;
  state->thread = std::thread([state] { state->loop(); });
  return std::shared_ptr<Database>(new Database(std::move(state), backend));
}

Database::~Database() {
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

void Database::submit(Job job) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->queue.push_back(std::move(job));
  }
  state->wake.notify_one();
}

bool Database::on_thread() const { return state_->thread.get_id() == std::this_thread::get_id(); }

Database::Stats Database::stats() const {
  return Stats{state_->transactions.load(std::memory_order_relaxed), state_->closures.load(std::memory_order_relaxed)};
}

Sql& Database::sql_on_thread() { return *state_->sql; }

}  // namespace quenvor_crm_gateway::store
