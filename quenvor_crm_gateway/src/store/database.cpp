// The fleet database thread: a SerialExecutor that owns the connection, whose batch runner puts
// the writes waiting at one moment into one transaction (group commit) and the reads around them
// into read transactions of their own.
#include "quenvor_crm_gateway/store/database.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "quenvor_base/executor.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// What the thread counts and stats() reads from any thread.
struct Counters {
  std::atomic<std::uint64_t> transactions{0};
  std::atomic<std::uint64_t> closures{0};
};

// The connection and the transactions of one batch. Used on the database thread only.
//
// Every write of a group runs in a SAVEPOINT of its own (so a failure rolls back only its work)
// and is answered in `finish`, after the one COMMIT; a closure that is alone in its group needs
// no savepoint, unless the backend holds statements (then a failure of a held write must undo
// only that closure's work). A closure that must run outside any transaction first finishes the
// open group. Failures of held statements are taken from the connection after each closure and
// after the commit: a unit's fails its closure, the transaction's fails the group.
//
// Closures that only read run in a read group: no write lock, no savepoints, ended by a rollback.
// Run after another closure's write in the same transaction, a read could answer a row that a
// failed commit then dropped; outside it, it sees only what was committed, which is also all
// that anyone has been told of, so it is answered as soon as it has run. The reads queued before
// a batch's first write run ahead of the writes; the others after the writes' commit, so that a
// read never waits for a commit it could not see, and one queued behind a write sees it.
class GroupCommit {
 public:
  GroupCommit(std::unique_ptr<Sql> sql, std::size_t max_group, std::shared_ptr<Counters> counters)
      : sql_(std::move(sql)), max_group_(max_group), counters_(std::move(counters)) {}
  GroupCommit(GroupCommit&&) noexcept = default;
  // A group still open (the thread stopped inside a batch) is rolled back and its closures
  // hear so: nothing held is dropped unanswered.
  ~GroupCommit() {
    if (!sql_ || !open_) return;
    const DbError stopped = quenvor_base::db::make_error("database thread stopped before the commit");
    abort(stopped);
  }

  Sql& sql() { return *sql_; }

  // Takes a job of the running batch; `run_staged` runs it.
  void stage(Database::Job job) { staged_.push_back(std::move(job)); }

  // Runs the staged jobs and ends the last group. Between jobs that run alone (which keep their
  // place): the reads queued before the first write, then the writes in their order (a group per
  // `max_group_`, each answered after its commit), then the other reads in their order.
  void run_staged() {
    std::vector<Database::Job> jobs = std::exchange(staged_, {});
    for (std::size_t from = 0; from < jobs.size();) {
      std::size_t to = from;
      while (to < jobs.size() && !jobs[to].alone) ++to;
      std::size_t first_write = from;
      for (; first_write < to && jobs[first_write].read_only; ++first_write) run_read(jobs[first_write]);
      const std::span<Database::Job> rest(jobs.data() + first_write, to - first_write);
      std::size_t left = std::ranges::count(rest, false, &Database::Job::read_only);
      for (Database::Job& job : rest) {
        if (job.read_only) continue;
        left_in_group_ = --left;
        run_write(job);
      }
      finish();
      for (Database::Job& job : rest) {
        if (job.read_only) run_read(job);
      }
      finish();
      if (to < jobs.size()) run_alone(jobs[to]);
      from = to + 1;
    }
  }

  // Runs `job` inside the open read group (opening one when none is) and answers it.
  void run_read(Database::Job& job) {
    if (open_ && !reading_) finish();
    if (!open_) begin(true);
    counters_->closures.fetch_add(1, std::memory_order_relaxed);
    if (begin_error_) {
      // It never ran: it hears why.
      job.answer(&*begin_error_);
      return;
    }
    (void)run(job);
    // Nothing of it is kept, and nothing it read can be lost: its answer is what it read. A
    // group that broke down under it is rolled back, and the next read opens another.
    if (sql_->take_failures().transaction) {
      (void)sql_->rollback();
      reset();
    }
    job.answer(nullptr);
  }

  // Runs `job` inside the open write group (opening one when none is) and keeps its answer until
  // the group ends; a full group is finished at once.
  void run_write(Database::Job& job) {
    if (open_ && reading_) finish();
    if (!open_) begin(false);
    counters_->closures.fetch_add(1, std::memory_order_relaxed);
    if (begin_error_) {
      // Nothing runs in a transaction that never began; the closure hears why.
      group_.push_back(ran(job, true));
    } else if (!sql_->holds() && group_.empty() && (max_group_ == 1 || left_in_group_ == 0)) {
      // Alone in its group: the transaction itself is its savepoint.
      const bool kept = run(job);
      group_.push_back(ran(job, kept));
    } else if (!run_in_savepoint(job)) {
      return;  // the group broke down and was answered
    }
    if (!take_failures()) return;
    if (group_.size() >= max_group_) finish();
  }

  // Finishes the open group, then runs `job` by itself outside any transaction and answers it.
  void run_alone(Database::Job& job) {
    finish();
    (void)run(job);
    (void)sql_->sync();
    job.answer(nullptr);
  }

  // Ends the open group. A read group is rolled back (its closures were answered). A write group
  // is committed (rolled back when no closure kept its work), then every closure of it answered;
  // a failed commit is the failure of every closure whose outcome it undid.
  void finish() {
    if (!open_) return;
    if (reading_) {
      if (!begin_error_) (void)sql_->rollback();
      reset();
      return;
    }
    if (begin_error_) {
      answer_group(&*begin_error_);
      return;
    }
    bool any_kept = false;
    for (const Ran& r : group_) any_kept = any_kept || r.kept;
    auto done = any_kept ? sql_->commit() : sql_->rollback();
    const Sql::HeldFailures held = sql_->take_failures();
    mark(held);
    if (!done) {
      (void)sql_->rollback();
      answer_group(&done.error());
      return;
    }
    answer_group(nullptr);
  }

 private:
  // A closure that ran, waiting for the end of its group.
  struct Ran {
    bool kept;  // its work was kept (so a failed commit drops it)
    // Another closure of the group had kept its work when this one ran, so this one's failure
    // may have come from that work.
    bool after_work;
    std::move_only_function<void(const DbError*)> answer;
    std::move_only_function<void(const DbError&)> failed_write;
    std::optional<DbError> failed;  // a held write of it failed
  };

  Ran ran(Database::Job& job, bool kept) {
    Ran r{kept, group_kept_, std::move(job.answer), std::move(job.failed_write), std::nullopt};
    group_kept_ = group_kept_ || kept;
    return r;
  }

  void begin(bool read_only) {
    open_ = true;
    reading_ = read_only;
    counters_->transactions.fetch_add(1, std::memory_order_relaxed);
    auto begun = read_only ? sql_->begin_read() : sql_->begin();
    if (!begun) begin_error_ = std::move(begun.error());
  }

  // Runs the job's work; false when it must be rolled back (an escaping exception too).
  bool run(Database::Job& job) noexcept {
    try {
      return job.run(*sql_);
    } catch (...) { return false; }
  }

  // Runs `job` between SAVEPOINT and RELEASE (after ROLLBACK TO when it failed). Returns false
  // when the transaction broke down: it is then rolled back, every closure that ran in it hears
  // the error, and the job (when it had not run yet) is tried once more in a fresh group.
  bool run_in_savepoint(Database::Job& job) {
    if (auto sp = sql_->savepoint(group_.size()); !sp) {
      const bool first = group_.empty();
      if (first) group_.push_back(ran(job, true));
      abort(sp.error());
      if (!first) run_write(job);
      return false;
    }
    const bool kept = run(job);
    auto end = sql_->release(kept);
    // When the savepoint could not be ended, the job's outcome is unknown: it hears the failure.
    group_.push_back(ran(job, kept || !end));
    if (!end) {
      abort(end.error());
      return false;
    }
    return true;
  }

  // Records the failures of held statements; false when the transaction broke down (then it
  // was rolled back and the group answered).
  bool take_failures() {
    const Sql::HeldFailures held = sql_->take_failures();
    mark(held);
    if (held.transaction) {
      abort(*held.transaction);
      return false;
    }
    return true;
  }

  void mark(const Sql::HeldFailures& held) {
    for (const auto& [unit, e] : held.units) {
      if (unit < group_.size() && !group_[unit].failed) {
        group_[unit].failed = e;
        group_[unit].kept = false;
      }
    }
  }

  // Rolls the open transaction back and answers its closures with `failure`, as a failed commit.
  void abort(const DbError& failure) {
    (void)sql_->rollback();
    (void)sql_->take_failures();
    answer_group(&failure);
  }

  // Answers every closure of the write group. Committed (`failure` null): each its own outcome,
  // a held write's failure included. Not committed: `failure` for each that kept its work or
  // failed after work of the others; its own failure for one that failed before any.
  void answer_group(const DbError* failure) {
    // A copy: `failure` may be the group's own state, which reset() destroys.
    const std::optional<DbError> kept_error = failure != nullptr ? std::optional<DbError>(*failure) : std::nullopt;
    std::vector<Ran> ran = std::move(group_);
    reset();
    // Each io thread takes its callers' answers at once, after the last of them.
    quenvor_base::executor::GatheredAnswers together;
    for (Ran& r : ran) {
      if (kept_error && (r.kept || r.after_work)) {
        r.answer(&*kept_error);
      } else if (r.failed) {
        if (r.failed_write) {
          r.failed_write(*r.failed);
          r.answer(nullptr);
        } else {
          r.answer(&*r.failed);
        }
      } else {
        r.answer(nullptr);
      }
    }
  }

  void reset() {
    group_.clear();
    open_ = false;
    group_kept_ = false;
    begin_error_.reset();
  }

  std::unique_ptr<Sql> sql_;
  std::size_t max_group_;
  std::shared_ptr<Counters> counters_;
  std::vector<Database::Job> staged_;   // the running batch's jobs, not run yet
  std::size_t left_in_group_ = 0;       // writes of the run after the running one
  bool open_ = false;                   // BEGIN was tried for the current group
  bool reading_ = false;                // ... a group of reads
  bool group_kept_ = false;             // ... in which a closure kept its work
  std::optional<DbError> begin_error_;  // ... and failed
  std::vector<Ran> group_;              // the closures of a write group
};

using Thread = quenvor_base::executor::SerialExecutor<GroupCommit>;

// Runs the closures waiting at one moment; the last group ends with the batch, so no caller
// waits for closures submitted after it.
void run_batch(GroupCommit& state, std::span<Thread::Job> batch) {
  for (Thread::Job& job : batch) job(state);
  state.run_staged();
}

}  // namespace

struct Database::Impl {
  Thread thread;
  std::shared_ptr<Counters> counters;
};

Database::Database(std::unique_ptr<Impl> impl, Backend backend) : impl_(std::move(impl)), backend_(backend) {}

std::shared_ptr<Database> Database::start(std::unique_ptr<Sql> sql, DatabaseOptions options) {
  const Backend backend = sql->backend();
  const std::size_t max_group = options.group_commit ? std::max<std::size_t>(options.max_group, 1) : 1;
  auto counters = std::make_shared<Counters>();
  auto started = Thread::start(GroupCommit(std::move(sql), max_group, counters), "fleet-db", run_batch);
  if (!started) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            started.error().to_string());
  }
  auto impl = std::make_unique<Impl>(Impl{std::move(*started), std::move(counters)});
  return std::shared_ptr<Database>(new Database(std::move(impl), backend));
}

// Dropping the thread's handle runs what is queued and closes the connection on the thread
// (detached when the last owner goes on the thread itself).
Database::~Database() = default;

namespace {

// The thread's closure for one job: staged with the rest of its batch.
auto as_closure(Database::Job job) {
  return [job = std::move(job)](GroupCommit& state) mutable { state.stage(std::move(job)); };
}

}  // namespace

void Database::submit(Job job) { impl_->thread.submit(as_closure(std::move(job))); }

void Database::submit_quietly(Job job) { impl_->thread.submit_quietly(as_closure(std::move(job))); }

std::move_only_function<void()> Database::waker() const { return impl_->thread.waker(); }

const void* Database::identity() const { return impl_->thread.identity(); }

bool Database::on_thread() const { return impl_->thread.on_thread(); }

Database::Stats Database::stats() const {
  return Stats{impl_->counters->transactions.load(std::memory_order_relaxed),
               impl_->counters->closures.load(std::memory_order_relaxed)};
}

Sql& Database::sql_on_thread() { return impl_->thread.state_on_thread().sql(); }

}  // namespace quenvor_crm_gateway::store
