#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "quenvor_base/http_client.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

namespace db = quenvor_base::db;
namespace libsql = quenvor_base::libsql;

namespace {

// SQLite's result code for the names servers send ("SQLITE_CONSTRAINT_UNIQUE"), so a refused
// statement carries the code the embedded backend would give; 0 for a name not listed.
int sqlite_code(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kCodes[] = {
      {"SQLITE_ERROR", SQLITE_ERROR},
      {"SQLITE_BUSY", SQLITE_BUSY},
      {"SQLITE_LOCKED", SQLITE_LOCKED},
      {"SQLITE_READONLY", SQLITE_READONLY},
      {"SQLITE_IOERR", SQLITE_IOERR},
      {"SQLITE_CORRUPT", SQLITE_CORRUPT},
      {"SQLITE_FULL", SQLITE_FULL},
      {"SQLITE_CONSTRAINT", SQLITE_CONSTRAINT},
      {"SQLITE_MISMATCH", SQLITE_MISMATCH},
      {"SQLITE_RANGE", SQLITE_RANGE},
      {"SQLITE_CONSTRAINT_CHECK", SQLITE_CONSTRAINT_CHECK},
      {"SQLITE_CONSTRAINT_FOREIGNKEY", SQLITE_CONSTRAINT_FOREIGNKEY},
      {"SQLITE_CONSTRAINT_NOTNULL", SQLITE_CONSTRAINT_NOTNULL},
      {"SQLITE_CONSTRAINT_PRIMARYKEY", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"SQLITE_CONSTRAINT_TRIGGER", SQLITE_CONSTRAINT_TRIGGER},
      {"SQLITE_CONSTRAINT_UNIQUE", SQLITE_CONSTRAINT_UNIQUE},
      {"SQLITE_CONSTRAINT_ROWID", SQLITE_CONSTRAINT_ROWID},
  };
  for (const auto& [n, c] : kCodes) {
    if (n == name) return c;
  }
  return 0;
}

// The server's refusal as the embedded backend words it: SQLite's own text (servers put
// "SQLite error: " before it) and code.
DbError from_libsql(libsql::Error e) {
  constexpr std::string_view kPrefix = "SQLite error: ";
  if (e.kind == libsql::Error::Kind::kSql && e.message.starts_with(kPrefix)) e.message.erase(0, kPrefix.size());
  DbError out = db::make_error(std::move(e.message));
  if (e.kind == libsql::Error::Kind::kSql) out.code = sqlite_code(e.code);
  return out;
}

bool starts_with_word(std::string_view sql, std::string_view word) {
  const auto b = sql.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos || sql.size() - b < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = sql[b + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  const std::size_t after = b + word.size();
  return after == sql.size() || sql[after] == ' ' || sql[after] == ';' || sql[after] == '\n';
}

constexpr std::string_view kStreamSetup[] = {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000"};

// Commit marks are kept this long (a call cannot still be on its way after it) and pruned about
// once a minute.
constexpr auto kMarkLife = std::chrono::minutes(10);
constexpr auto kPruneEvery = std::chrono::minutes(1);

// Each group's COMMIT travels with a mark row written in its transaction, so a COMMIT whose
// answer is lost can be found out: the mark is there exactly when it committed. Ids are the time
// in microseconds and a random part, in hex, so they sort by time and prune by range.
constexpr std::string_view kMarksTable =
    "CREATE TABLE IF NOT EXISTS remote_commit_marks (id TEXT PRIMARY KEY, kind TEXT NOT NULL) WITHOUT ROWID";

std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
  return out;
}

std::uint64_t micros_since_epoch(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

bool is_busy(const libsql::StepOutcome& o) {
  return o.state == libsql::StepOutcome::State::kFailed && o.error.code.starts_with("SQLITE_BUSY");
}

// The remote backend: one stream of the libSQL client. A stream is one connection on the
// server, so its settings are made again whenever a new stream begins; a transaction cannot
// survive the loss of its stream, so statements after such a loss fail instead of running
// outside it.
//
// Inside a transaction of the database thread nothing is sent until a result is needed: writes
// and transaction control are held, and go in one batch with the next read (or the COMMIT).
// The batch's conditions keep the thread's contract: transaction control runs only while every
// control statement before it succeeded; a closure's statements run only while its earlier
// statements whose success it relied on succeeded, and when one failed, "ROLLBACK TO" of its
// savepoint in the same call undoes its work and the next closure runs as it would have. What
// failed is reported through `take_failures`. A write whose result went unread (dropped without
// a look) may fail without stopping its closure, as on the embedded backend.
//
// A write group takes the write lock at its start (BEGIN IMMEDIATE: a read followed by a write
// cannot fail on a lock upgrade against another writer) and leaves no transaction open after it:
// a COMMIT that did not run or failed is followed by ROLLBACK in the same call, and the stream is
// closed when the group failed. The stream is kept between groups (a new one costs the server a
// connection); one that expired meanwhile ran nothing of the next group's first call, which then
// goes again on a fresh stream. A COMMIT whose answer is lost is looked up by its mark before
// anyone is answered. A group of reads takes no lock (BEGIN DEFERRED) and costs no call of its
// own: its BEGIN goes with its first read, and its ROLLBACK with the stream's next call.
//
// The stream's phase, and what moves it:
//
//   phase       | statements                         | moved by
//   kIdle       | run at once                        | a "BEGIN" run at once: kOwn; begin(): kWriteHeld;
//               |                                    | begin_read(): kReadHeld
//   kOwn        | run at once, in that transaction   | "COMMIT"/"ROLLBACK"/"END", or the stream lost: kIdle
//   kWriteHeld  | held (BEGIN IMMEDIATE first)       | the first call sent: kWriteSent; commit()/rollback(): kIdle
//   kWriteSent  | held; fail once the stream is lost | commit()/rollback(): kIdle (a failed group closes the stream)
//   kReadHeld   | held (BEGIN DEFERRED first)        | the first read sent: kReadSent; rollback(): kIdle
//   kReadSent   | held; fail once the stream is lost | rollback(): kIdle, the read transaction left open on the
//               |                                    | kept stream (`end_held_`) and ended by a ROLLBACK
//               |                                    | riding first in the stream's next call
//
// Beside the phase: `broken_` (the group broke down; its statements are refused until it ends),
// the open unit and its failure, and `lock_wait_until_` (the window in which a busy lock may be a
// lost stream's of ours, and is waited out).
class RemoteSql final : public Sql {
 public:
  RemoteSql(std::unique_ptr<libsql::Client> client, RemoteOptions options)
      : client_(std::move(client)),
        options_(options),
        lock_wait_until_(std::chrono::steady_clock::now() + options.lock_window) {}
  ~RemoteSql() override {
    resolve_held(db::make_error("connection closed before the statement was sent"));
    (void)client_->close();
  }

  DbResult<Rows> query(std::string_view sql, const Args& a) override {
    libsql::Statement st{std::string(sql), a, true};
    Result r;
    if (!in_group()) {
      r = now(st);
    } else if (auto refused = refusal()) {
      return std::unexpected(*refused);
    } else {
      held_.push_back(Held{Kind::kRead, std::move(st), nullptr, unit_, true});
      r = flush(false);
    }
    if (!r) return std::unexpected(std::move(r.error()));
    Rows rows;
    rows.reserve(r->rows.size());
    for (auto& values : r->rows) rows.emplace_back(std::move(values));
    return rows;
  }

  Changes execute(std::string_view sql, const Args& a) override {
    libsql::Statement st{std::string(sql), a, false};
    if (!in_group()) {
      auto r = now(st);
      if (!r) return Changes(std::unexpected(std::move(r.error())));
      return Changes(r->affected_row_count);
    }
    if (auto refused = refusal()) return Changes(std::unexpected(*refused));
    auto pending = std::make_shared<detail::PendingChanges>();
    pending->send = [this] { (void)flush(false); };
    held_.push_back(Held{Kind::kWrite, std::move(st), pending, unit_, false});
    return Changes(std::move(pending));
  }

  DbResult<void> execute_batch(std::string_view sql) override {
    if (in_group()) {
      if (auto refused = refusal()) return std::unexpected(*refused);
      if (auto sent = sync(); !sent) return sent;
      auto r = client_->sequence(sql);
      if (!r) return std::unexpected(from_libsql(std::move(r.error())));
      return {};
    }
    // A text of statements cannot carry a step that may fail: a read group's end goes before it
    // in a call of its own (a failure there leaves a fresh stream to the text).
    if (take_end()) (void)client_->batch({{{"ROLLBACK", {}, false}, std::nullopt}});
    auto r = at_once(sql, [&] { return client_->sequence(sql); });
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  Backend backend() const override { return Backend::kRemote; }

  bool holds() const override { return true; }

  DbResult<void> begin() override {
    if (in_group()) return std::unexpected(db::make_error("a transaction is already open"));
    phase_ = Phase::kWriteHeld;
    broken_.reset();
    mandatory("BEGIN IMMEDIATE");
    return {};
  }

  // A group of reads takes no lock: a deferred BEGIN, sent with its first read, gives its reads
  // one snapshot, and waits for no writer.
  DbResult<void> begin_read() override {
    if (in_group()) return std::unexpected(db::make_error("a transaction is already open"));
    phase_ = Phase::kReadHeld;
    broken_.reset();
    mandatory("BEGIN DEFERRED");
    return {};
  }

  DbResult<void> savepoint(std::size_t unit) override {
    unit_ = unit;
    unit_failed_.reset();
    mandatory("SAVEPOINT job");
    return {};
  }

  DbResult<void> release(bool keep) override {
    held_.push_back(Held{Kind::kRelease, {}, nullptr, unit_, keep && !unit_failed_});
    unit_ = kNoUnit;
    unit_failed_.reset();
    return {};
  }

  DbResult<void> commit() override {
    if (!in_group()) return std::unexpected(db::make_error("no transaction is open"));
    if (broken_) return std::unexpected(*broken_);
    auto r = flush(true);
    phase_ = Phase::kIdle;
    // A COMMIT that did not run (control before it failed) is the commit's failure; the stream
    // goes with it, and with the stream anything still open on it.
    if (r && !broken_) return {};
    if (client_->has_stream()) {
      if (auto closed = client_->close(); !closed) lost_stream(closed.error(), true);
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return std::unexpected(*std::exchange(broken_, std::nullopt));
  }

  DbResult<void> rollback() override {
    resolve_held(db::make_error("rolled back before it was sent"));
    const bool sent = group_sent();
    // (Unless a write went out in it: its lock would stay until that call.)
    const bool kept_stream = reading() && !broken_ && !read_wrote_;
    read_wrote_ = false;
    if (in_group()) phase_ = Phase::kIdle;
    broken_.reset();
    unit_ = kNoUnit;
    unit_failed_.reset();
    // Nothing reached the server, or the stream (and with it the transaction) is gone.
    if (!sent || !client_->has_stream()) return {};
    // A read transaction holds no lock: its end waits for the next call on the stream, which is
    // kept.
    if (kept_stream) {
      end_held_ = true;
      return {};
    }
    // Closing the stream rolls its transaction back on the server.
    auto r = client_->close();
    if (!r) {
      lost_stream(r.error(), true);
      return std::unexpected(from_libsql(std::move(r.error())));
    }
    return {};
  }

  DbResult<void> sync() override {
    if (held_.empty()) return {};
    auto r = flush(false);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  HeldFailures take_failures() override { return std::exchange(failures_, HeldFailures{}); }

 private:
  using Result = DbResult<libsql::ExecuteResult>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kNoUnit = static_cast<std::size_t>(-1);

  // Where the stream stands (the table above the class).
  enum class Phase {
    kIdle,       // no transaction of ours open: statements run at once
    kOwn,        // a statement run at once began a transaction: the next ones join it at once
    kWriteHeld,  // the thread's group began: statements are held, nothing of it is sent yet
    kWriteSent,  // ... and its BEGIN went to the server: the group lives and dies with the stream
    kReadHeld,   // a group of reads began (a deferred BEGIN, held)
    kReadSent,   // ... and its BEGIN went to the server with its first read
  };
  bool in_group() const { return phase_ != Phase::kIdle && phase_ != Phase::kOwn; }
  bool group_sent() const { return phase_ == Phase::kWriteSent || phase_ == Phase::kReadSent; }
  bool reading() const { return phase_ == Phase::kReadHeld || phase_ == Phase::kReadSent; }
  // Whether a group of reads left its transaction open on the stream (its end goes first in the
  // next call); clears it.
  bool take_end() { return std::exchange(end_held_, false) && client_->has_stream(); }

  enum class Kind { kControl, kWrite, kRead, kRelease };
  struct Held {
    Kind kind;
    libsql::Statement stmt;
    std::shared_ptr<detail::PendingChanges> pending;  // kWrite
    std::size_t unit;
    bool keep;  // kRelease: keep the unit's work
  };

  // What one step of a sent batch stands for.
  enum class Role { kControl, kUndo, kGuarded, kLoose, kRead, kAside };
  struct Sent {
    Role role;
    std::size_t held;  // index into the held statements (none for the steps of the backend's own)
  };

  // A batch built from the held statements.
  struct Built {
    std::vector<libsql::BatchStep> steps;
    std::vector<Sent> sent;
    std::optional<std::size_t> begin;                        // the step that takes the write lock
    std::string mark;                                        // the COMMIT's mark (a final batch)
    std::vector<std::pair<std::size_t, std::size_t>> undos;  // (unit, its ROLLBACK TO step)
    bool prunes = false;
  };

  void mandatory(std::string sql) {
    held_.push_back(Held{Kind::kControl, {std::move(sql), {}, false}, nullptr, unit_, false});
  }

  // Why a statement of the open transaction is not sent: the transaction broke down, or an
  // earlier statement of the open unit failed (its closure has failed).
  std::optional<DbError> refusal() const {
    if (broken_) return broken_;
    if (unit_ != kNoUnit && unit_failed_) return unit_failed_;
    return std::nullopt;
  }

  // A stream of ours may be left on the server holding the write lock until it expires.
  void lost_track() { lock_wait_until_ = Clock::now() + options_.lock_window; }
  // A call failed and its stream is gone from here: when the call may have run, or the stream
  // had a transaction open and the server may still hold it, its write lock may stay behind.
  void lost_stream(const libsql::Error& e, bool transaction_open) {
    if (e.may_have_run || (transaction_open && e.kind != libsql::Error::Kind::kStream)) lost_track();
  }
  bool lock_may_be_orphaned() const { return Clock::now() < lock_wait_until_; }

  // Runs one statement at once (outside the thread's transactions).
  // A read group's end left for the next call goes first in the same call.
  Result now(const libsql::Statement& st) {
    return at_once(st.sql, [&]() -> libsql::Result<libsql::ExecuteResult> {
      if (!take_end()) return client_->execute(st);
      auto r = client_->batch({{{"ROLLBACK", {}, false}, std::nullopt}, {st, std::nullopt}});
      if (!r) return std::unexpected(std::move(r.error()));
      libsql::StepOutcome& o = (*r)[1];
      if (o.state == libsql::StepOutcome::State::kOk) return std::move(o.result);
      return std::unexpected(std::move(o.error));
    });
  }

  // Runs `send` for a statement outside the thread's transactions, on a stream set up for it.
  // A stream the server no longer holds ran nothing of it: outside a transaction of the
  // statements' own, it is run once more on a fresh stream.
  template <class Send>
  auto at_once(std::string_view sql, Send send) -> DbResult<typename std::invoke_result_t<Send>::value_type> {
    for (int attempt = 0;; ++attempt) {
      const bool own_before = phase_ == Phase::kOwn;
      if (auto ready = prepare(sql); !ready) return std::unexpected(std::move(ready.error()));
      auto r = send();
      if (r) {
        if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
          return {};
        } else {
          return std::move(*r);
        }
      }
      if (r.error().kind == libsql::Error::Kind::kStream && !own_before && attempt == 0) {
        phase_ = Phase::kIdle;
        continue;
      }
      lost_stream(r.error(), own_before);
      return std::unexpected(from_libsql(std::move(r.error())));
    }
  }

  // Settings of a new stream, and the transaction state of statements run at once (a closure
  // run alone may open its own).
  DbResult<void> prepare(std::string_view sql) {
    const bool ends = starts_with_word(sql, "COMMIT") || starts_with_word(sql, "END") ||
                      (starts_with_word(sql, "ROLLBACK") && sql.find(" TO ") == std::string_view::npos);
    if (!client_->has_stream()) {
      if (phase_ == Phase::kOwn) {
        phase_ = Phase::kIdle;
        if (!ends) return std::unexpected(db::make_error("libSQL stream lost inside a transaction"));
      }
      std::string setup;
      for (std::string_view s : kStreamSetup) setup += std::string(s) + ";\n";
      auto set = client_->sequence(setup);
      if (!set) return std::unexpected(from_libsql(std::move(set.error())));
      if (lock_may_be_orphaned()) {
        wait_for_write_lock();
        // A probe that failed took its stream along: the statement still gets one set up.
        if (!client_->has_stream()) {
          if (auto again = client_->sequence(setup); !again)
            return std::unexpected(from_libsql(std::move(again.error())));
        }
      }
    }
    if (starts_with_word(sql, "BEGIN")) phase_ = Phase::kOwn;
    if (ends) phase_ = Phase::kIdle;
    return {};
  }

  // Takes and gives back the write lock until it is free or the window of a lost stream ends;
  // whatever else goes wrong is left for the statement that follows to report.
  void wait_for_write_lock() {
    using libsql::Condition;
    const std::vector<libsql::BatchStep> probe = {{{"BEGIN IMMEDIATE", {}, false}, std::nullopt},
                                                  {{"ROLLBACK", {}, false}, Condition::ok(0)}};
    while (true) {
      auto r = client_->batch(probe);
      if (!r || !is_busy((*r)[0]) || !lock_may_be_orphaned()) return;
    }
  }

  // Builds the batch of the held statements: the stream's settings first in a group's first
  // call; with `final`, the mark and the COMMIT at the end.
  Built build(std::vector<Held>& held, bool final) {
    using libsql::Condition;
    Built b;
    std::optional<std::size_t> control, guard;  // last control step; last step later ones need
    auto after = [](std::optional<std::size_t> step) -> std::optional<Condition> {
      if (!step) return std::nullopt;
      return Condition::ok(*step);
    };
    auto add = [&](libsql::Statement st, std::optional<Condition> cond, Role role, std::size_t index) {
      b.steps.push_back({std::move(st), std::move(cond)});
      b.sent.push_back({role, index});
      return b.steps.size() - 1;
    };
    // A read group's transaction left open on the stream ends first; on a fresh stream (the
    // call gone again) there is none, and the step's failure matters to nothing after it.
    if (take_end()) add({"ROLLBACK", {}, false}, std::nullopt, Role::kAside, kNoUnit);
    if (!group_sent()) {
      // Also on a stream already set up: the call may have to go again on a fresh one.
      for (std::string_view s : kStreamSetup)
        control = guard = add({std::string(s), {}, false}, after(control), Role::kControl, kNoUnit);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      switch (h.kind) {
        case Kind::kControl:
          if (starts_with_word(h.stmt.sql, "BEGIN")) b.begin = b.steps.size();
          control = guard = add(std::move(h.stmt), after(control), Role::kControl, i);
          break;
        case Kind::kRead: guard = add(std::move(h.stmt), after(guard), Role::kRead, i); break;
        case Kind::kWrite: {
          read_wrote_ = read_wrote_ || reading();
          const bool relied_on = !h.pending->dropped;
          const std::size_t step = add(std::move(h.stmt), after(guard), relied_on ? Role::kGuarded : Role::kLoose, i);
          if (relied_on) guard = step;
          break;
        }
        case Kind::kRelease: {
          std::optional<std::size_t> end;
          if (h.keep && guard != control) {
            // Undo the unit's work when a statement of it in this call failed, then end it.
            std::vector<Condition> undo_if{Condition::negate(Condition::ok(*guard))};
            if (control) undo_if.push_back(Condition::ok(*control));
            const std::size_t undo =
                add({"ROLLBACK TO job", {}, false}, Condition::all(std::move(undo_if)), Role::kUndo, i);
            b.undos.emplace_back(h.unit, undo);
            std::vector<Condition> end_if{Condition::negate(Condition::failed(undo))};
            if (control) end_if.push_back(Condition::ok(*control));
            end = add({"RELEASE job", {}, false}, Condition::all(std::move(end_if)), Role::kControl, i);
          } else if (h.keep) {
            end = add({"RELEASE job", {}, false}, after(control), Role::kControl, i);
          } else {
            const std::size_t undo = add({"ROLLBACK TO job", {}, false}, after(control), Role::kControl, i);
            end = add({"RELEASE job", {}, false}, Condition::ok(undo), Role::kControl, i);
          }
          control = guard = end;
          break;
        }
      }
    }
    if (!final) return b;
    const auto wall = std::chrono::system_clock::now();
    b.mark = hex16(micros_since_epoch(wall)) + hex16(quenvor_base::random::random_u64());
    if (!marks_ready_) control = add({std::string(kMarksTable), {}, false}, after(control), Role::kControl, kNoUnit);
    const std::size_t mark =
        add({"INSERT INTO remote_commit_marks (id, kind) VALUES (?1, 'commit')", args(b.mark), false}, after(control),
            Role::kControl, kNoUnit);
    // A unit undone in this call is marked too, so a lost answer cannot hide its failure.
    std::vector<Condition> commit_if{Condition::ok(mark)};
    for (const auto& [unit, undo] : b.undos) {
      const std::size_t m = add({"INSERT INTO remote_commit_marks (id, kind) VALUES (?1, 'failed')",
                                 args(b.mark + ":" + std::to_string(unit)), false},
                                Condition::all({Condition::ok(undo), Condition::ok(mark)}), Role::kUndo, kNoUnit);
      commit_if.push_back(Condition::negate(Condition::failed(m)));
    }
    if (Clock::now() - last_prune_ >= kPruneEvery) {
      b.prunes = true;
      add({"DELETE FROM remote_commit_marks WHERE id < ?1", args(hex16(micros_since_epoch(wall - kMarkLife))), false},
          Condition::ok(mark), Role::kAside, kNoUnit);
    }
    const std::size_t commit =
        add({"COMMIT", {}, false}, Condition::all(std::move(commit_if)), Role::kControl, kNoUnit);
    // Whatever stopped the COMMIT, its transaction does not stay open on the stream.
    add({"ROLLBACK", {}, false}, Condition::negate(Condition::ok(commit)), Role::kAside, kNoUnit);
    return b;
  }

  // Sends every held statement in one batch and reads the outcomes; with `final` the batch ends
  // with the group's COMMIT. Returns the result of the last statement when
  // it is a read (else an empty result), or its failure; a failure of the whole call, or of
  // transaction control, breaks the transaction down.
  Result flush(bool final) {
    std::vector<Held> held = std::exchange(held_, {});
    if (held.empty() && !final) return libsql::ExecuteResult{};
    if (!client_->has_stream() && group_sent()) {
      DbError lost = db::make_error("libSQL stream lost inside a transaction");
      fail(held, lost);
      return std::unexpected(std::move(lost));
    }
    const bool first = !group_sent();
    Built b = build(held, final);
    if (phase_ == Phase::kWriteHeld) phase_ = Phase::kWriteSent;
    if (phase_ == Phase::kReadHeld) phase_ = Phase::kReadSent;
    auto outcomes = client_->batch(b.steps);
    // A group's first call that ran nothing of it goes again: on a fresh stream when the server
    // no longer held ours, and while the write lock may be held by a stream of ours the server
    // has not expired yet.
    for (bool fresh_stream_tried = false; first;) {
      if (!outcomes && outcomes.error().kind == libsql::Error::Kind::kStream && !fresh_stream_tried) {
        fresh_stream_tried = true;
      } else if (!(outcomes && b.begin && is_busy((*outcomes)[*b.begin]) && lock_may_be_orphaned())) {
        break;
      }
      outcomes = client_->batch(b.steps);
    }
    if (!outcomes) {
      if (final && outcomes.error().may_have_run) return settle_lost_commit(held, b, from_libsql(outcomes.error()));
      // A read group's stream holds no write lock.
      if (!reading()) lost_stream(outcomes.error(), !first);
      DbError e = from_libsql(std::move(outcomes.error()));
      fail(held, e);
      return std::unexpected(std::move(e));
    }
    Result out = read_outcomes(held, b, *outcomes);
    if (final) {
      // Created in the transaction that just committed; after a failed one, created again (the
      // table may be gone, as after a restore from an older copy).
      marks_ready_ = !broken_;
      if (b.prunes && !broken_) last_prune_ = Clock::now();
    }
    return out;
  }

  // Reads the outcome of each step: the results of reads and writes, the failures of units and
  // of the transaction.
  Result read_outcomes(std::vector<Held>& held, const Built& b, std::vector<libsql::StepOutcome>& outcomes) {
    std::optional<DbError> broke;
    std::vector<std::pair<std::size_t, DbError>> units;
    auto unit_error = [&](std::size_t unit) -> const DbError* {
      for (const auto& [u, e] : units) {
        if (u == unit) return &e;
      }
      return nullptr;
    };
    // Why a step did not run: its unit's failure, the transaction's, or an earlier read's.
    auto why_skipped = [&](std::size_t unit) {
      if (const DbError* e = unit_error(unit)) return *e;
      if (broke) return *broke;
      return db::make_error("statement skipped after an earlier failure");
    };
    Result last = libsql::ExecuteResult{};
    for (std::size_t s = 0; s < b.steps.size(); ++s) {
      libsql::StepOutcome& o = outcomes[s];
      const bool ok = o.state == libsql::StepOutcome::State::kOk;
      const bool failed = o.state == libsql::StepOutcome::State::kFailed;
      const std::size_t unit = b.sent[s].held == kNoUnit ? kNoUnit : held[b.sent[s].held].unit;
      switch (b.sent[s].role) {
        case Role::kControl:
          if (!ok && !broke) broke = failed ? from_libsql(std::move(o.error)) : why_skipped(unit);
          break;
        case Role::kUndo:
          if (failed && !broke) broke = from_libsql(std::move(o.error));
          break;
        case Role::kAside: break;
        case Role::kGuarded:
        case Role::kLoose: {
          auto& pending = *held[b.sent[s].held].pending;
          if (ok) {
            pending.outcome.emplace(o.result.affected_row_count);
          } else if (failed) {
            DbError e = from_libsql(std::move(o.error));
            if (b.sent[s].role == Role::kGuarded && !unit_error(unit)) units.emplace_back(unit, e);
            pending.outcome.emplace(std::unexpected(std::move(e)));
          } else {
            pending.outcome.emplace(std::unexpected(why_skipped(unit)));
          }
          break;
        }
        case Role::kRead:
          if (ok) {
            last = std::move(o.result);
          } else if (failed) {
            last = std::unexpected(from_libsql(std::move(o.error)));
          } else {
            last = std::unexpected(why_skipped(unit));
          }
          break;
      }
    }
    for (auto& [unit, e] : units) {
      if (unit == unit_ && unit_ != kNoUnit) unit_failed_ = e;
      failures_.units.emplace_back(unit, std::move(e));
    }
    if (broke) {
      if (!failures_.transaction) failures_.transaction = *broke;
      broken_ = broke;
    }
    return last;
  }

  // The call that carried the COMMIT may have run without its answer reaching us: its mark says
  // whether it committed. A mark of our own, written first, stops a call still on its way from
  // committing after the look (its own mark would then be refused, and its COMMIT skipped).
  Result settle_lost_commit(std::vector<Held>& held, const Built& b, DbError why) {
    using libsql::Condition;
    const std::string below = b.mark + ";";  // ':' < ';': the mark and the marks of its units
    const std::vector<libsql::BatchStep> look = {
        {{"PRAGMA busy_timeout=5000", {}, false}, std::nullopt},
        {{std::string(kMarksTable), {}, false}, Condition::ok(0)},
        {{"INSERT OR IGNORE INTO remote_commit_marks (id, kind) VALUES (?1, 'fence')", args(b.mark), false},
         Condition::ok(1)},
        {{"SELECT id, kind FROM remote_commit_marks WHERE id >= ?1 AND id < ?2", args(b.mark, below), true},
         Condition::ok(1)},
    };
    lost_track();
    // The look-up writes nothing twice and decides nothing until it finds a mark, so any
    // failure of it (no answer, a refusal, an answer of the wrong shape) is worth another look,
    // until the bound. The bound holds the calls too: none runs past it.
    const auto until = Clock::now() + options_.resolve_bound;
    client_->set_deadline(until);
    enum class Found { kNothing, kCommitted, kFenced } found = Found::kNothing;
    std::vector<std::size_t> failed_units;
    std::string last_failure;
    while (true) {
      auto r = client_->batch(look, true);
      if (r && (*r)[3].state == libsql::StepOutcome::State::kOk) {
        for (const auto& row : (*r)[3].result.rows) {
          const auto* id = row.size() == 2 ? std::get_if<std::string>(&row[0]) : nullptr;
          const auto* kind = row.size() == 2 ? std::get_if<std::string>(&row[1]) : nullptr;
          if (id == nullptr || kind == nullptr) continue;
          if (*id == b.mark && *kind == "commit") found = Found::kCommitted;
          if (*id == b.mark && *kind == "fence") found = Found::kFenced;
          if (*kind == "failed" && id->size() > b.mark.size() + 1) {
            failed_units.push_back(
                static_cast<std::size_t>(std::strtoull(id->c_str() + b.mark.size() + 1, nullptr, 10)));
          }
        }
        // Without its own mark or ours, a call still on its way could commit after the look.
        if (found != Found::kNothing) break;
        failed_units.clear();
        last_failure = "no mark found";
      } else if (r) {
        last_failure =
            (*r)[3].state == libsql::StepOutcome::State::kFailed ? (*r)[3].error.message : "the look-up did not run";
      } else {
        last_failure = r.error().message;
      }
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(200), left));
    }
    client_->set_deadline(std::nullopt);
    if (found == Found::kNothing) {
      quenvor_base::log::error(
          "quenvor_crm_gateway::store::remote", "outcome of a COMMIT unknown: its requests are answered as failed",
          {quenvor_base::log::field("error", why.to_string()), quenvor_base::log::field("look_up", last_failure),
           quenvor_base::log::field("bound_ms", static_cast<std::int64_t>(options_.resolve_bound.count()))});
    }
    if (found != Found::kCommitted) {
      DbError e = found == Found::kFenced ? std::move(why)
                                          : db::make_error("outcome of the COMMIT unknown: " + why.to_string());
      fail(held, e);
      return std::unexpected(std::move(e));
    }
    // It committed: what its answer would have said of the units undone in it.
    marks_ready_ = true;
    const DbError refused = db::make_error("write refused by the database (its answer was lost)");
    for (Held& h : held) {
      if (!h.pending || h.pending->outcome) continue;
      const bool undone = std::find(failed_units.begin(), failed_units.end(), h.unit) != failed_units.end();
      if (undone) {
        h.pending->outcome.emplace(std::unexpected(refused));
      } else {
        h.pending->outcome.emplace(std::int64_t{0});
      }
    }
    for (std::size_t unit : failed_units) failures_.units.emplace_back(unit, refused);
    return libsql::ExecuteResult{};
  }

  // Every held statement of `held` fails with `e` (nothing of them is known to have run), and
  // the transaction with them.
  void fail(std::vector<Held>& held, const DbError& e) {
    for (Held& h : held) {
      if (h.pending && !h.pending->outcome) h.pending->outcome.emplace(std::unexpected(e));
    }
    if (!failures_.transaction) failures_.transaction = e;
    broken_ = e;
  }

  // Statements still held fail with `e` without being sent.
  void resolve_held(const DbError& e) {
    for (Held& h : held_) {
      if (h.pending && !h.pending->outcome) h.pending->outcome.emplace(std::unexpected(e));
      if (h.pending) h.pending->send = nullptr;
    }
    held_.clear();
  }

  std::unique_ptr<libsql::Client> client_;
  RemoteOptions options_;
  Phase phase_ = Phase::kIdle;
  bool end_held_ = false;    // a read group's transaction is open on the stream, to end with the next call
  bool read_wrote_ = false;  // a write went out in the open read group (which must not write)
  std::optional<DbError> broken_;
  std::size_t unit_ = kNoUnit;
  std::optional<DbError> unit_failed_;
  std::vector<Held> held_;
  HeldFailures failures_;
  Clock::time_point lock_wait_until_;
  bool marks_ready_ = false;  // the marks table is known to exist
  Clock::time_point last_prune_{};
};

}  // namespace

DbResult<std::unique_ptr<Sql>> open_remote(libsql::Config config, RemoteOptions options) {
  auto http = quenvor_base::http::Client::create();
  if (!http) return std::unexpected(db::make_error("HTTP client: " + http.error().message));
  auto client = libsql::Client::open(std::move(config), std::move(*http));
  if (!client) return std::unexpected(from_libsql(std::move(client.error())));
  return std::unique_ptr<Sql>(std::make_unique<RemoteSql>(std::move(*client), options));
}

DbResult<std::unique_ptr<Sql>> open_connection(const DbLocation& location) {
  if (!location.libsql_url.empty()) {
    libsql::Config config;
    config.url = location.libsql_url;
    config.token = location.libsql_token;
    if (location.libsql_timeout) config.total_timeout = *location.libsql_timeout;
    RemoteOptions options;
    if (location.libsql_lock_window) options.lock_window = *location.libsql_lock_window;
    if (location.libsql_resolve_bound) options.resolve_bound = *location.libsql_resolve_bound;
    return open_remote(std::move(config), options);
  }
  return open_local(location.database_url);
}

}  // namespace quenvor_crm_gateway::store
