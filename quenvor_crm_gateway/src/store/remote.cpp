#include <sqlite3.h>

#include "quenvor_base/http_client.hpp"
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
class RemoteSql final : public Sql {
 public:
  explicit RemoteSql(std::unique_ptr<libsql::Client> client) : client_(std::move(client)) {}
  ~RemoteSql() override {
    resolve_held(db::make_error("connection closed before the statement was sent"));
    (void)client_->close();
  }

  DbResult<Rows> query(std::string_view sql, const Args& a) override {
    libsql::Statement st{std::string(sql), a, true};
    Result r;
    if (!in_transaction_) {
      r = now(st);
    } else if (auto refused = refusal()) {
      return std::unexpected(*refused);
    } else {
      held_.push_back(Held{Kind::kRead, std::move(st), nullptr, unit_, true});
      r = flush();
    }
    if (!r) return std::unexpected(std::move(r.error()));
    Rows rows;
    rows.reserve(r->rows.size());
    for (auto& values : r->rows) rows.emplace_back(std::move(values));
    return rows;
  }

  Changes execute(std::string_view sql, const Args& a) override {
    libsql::Statement st{std::string(sql), a, false};
    if (!in_transaction_) {
      auto r = now(st);
      if (!r) return Changes(std::unexpected(std::move(r.error())));
      return Changes(r->affected_row_count);
    }
    if (auto refused = refusal()) return Changes(std::unexpected(*refused));
    auto pending = std::make_shared<detail::PendingChanges>();
    pending->send = [this] { (void)flush(); };
    held_.push_back(Held{Kind::kWrite, std::move(st), pending, unit_, false});
    return Changes(std::move(pending));
  }

  DbResult<void> execute_batch(std::string_view sql) override {
    if (in_transaction_) {
      if (auto refused = refusal()) return std::unexpected(*refused);
      if (auto sent = sync(); !sent) return sent;
    }
    if (auto ready = prepare(sql); !ready) return std::unexpected(std::move(ready.error()));
    auto r = client_->sequence(sql);
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return {};
  }

  Backend backend() const override { return Backend::kRemote; }

  bool holds() const override { return true; }

  DbResult<void> begin() override {
    if (in_transaction_) return std::unexpected(db::make_error("a transaction is already open"));
    in_transaction_ = true;
    begun_sent_ = false;
    broken_.reset();
    mandatory("BEGIN");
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
    if (!in_transaction_) return std::unexpected(db::make_error("no transaction is open"));
    if (broken_) return std::unexpected(*broken_);
    mandatory("COMMIT");
    auto r = flush();
    in_transaction_ = false;
    begun_sent_ = false;
    // A COMMIT that did not run (control before it failed) is the commit's failure.
    if (!r) return std::unexpected(std::move(r.error()));
    if (broken_) return std::unexpected(*std::exchange(broken_, std::nullopt));
    return {};
  }

  DbResult<void> rollback() override {
    resolve_held(db::make_error("rolled back before it was sent"));
    const bool sent = begun_sent_;
    in_transaction_ = false;
    begun_sent_ = false;
    broken_.reset();
    unit_ = kNoUnit;
    unit_failed_.reset();
    // Nothing reached the server, or the stream (and with it the transaction) is gone.
    if (!sent || !client_->has_stream()) return {};
    auto r = client_->execute(libsql::Statement{"ROLLBACK", {}, false});
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return {};
  }

  DbResult<void> sync() override {
    if (held_.empty()) return {};
    auto r = flush();
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  HeldFailures take_failures() override { return std::exchange(failures_, HeldFailures{}); }

 private:
  using Result = DbResult<libsql::ExecuteResult>;
  static constexpr std::size_t kNoUnit = static_cast<std::size_t>(-1);

  enum class Kind { kControl, kWrite, kRead, kRelease };
  struct Held {
    Kind kind;
    libsql::Statement stmt;
    std::shared_ptr<detail::PendingChanges> pending;  // kWrite
    std::size_t unit;
    bool keep;  // kRelease: keep the unit's work
  };

  // What one step of a sent batch stands for.
  enum class Role { kControl, kUndo, kGuarded, kLoose, kRead };
  struct Sent {
    Role role;
    std::size_t held;  // index into the held statements (none for the stream's settings)
  };

  void mandatory(std::string sql) { held_.push_back(Held{Kind::kControl, {std::move(sql), {}, false}, nullptr, unit_, false}); }

  // Why a statement of the open transaction is not sent: the transaction broke down, or an
  // earlier statement of the open unit failed (its closure has failed).
  std::optional<DbError> refusal() const {
    if (broken_) return broken_;
    if (unit_ != kNoUnit && unit_failed_) return unit_failed_;
    return std::nullopt;
  }

  // Runs one statement at once (outside the thread's transactions).
  Result now(const libsql::Statement& st) {
    if (auto ready = prepare(st.sql); !ready) return std::unexpected(std::move(ready.error()));
    auto r = client_->execute(st);
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return std::move(*r);
  }

  // Settings of a new stream, and the transaction state of statements run at once (a closure
  // run alone may open its own).
  DbResult<void> prepare(std::string_view sql) {
    const bool ends = starts_with_word(sql, "COMMIT") || starts_with_word(sql, "END") ||
                      (starts_with_word(sql, "ROLLBACK") && sql.find(" TO ") == std::string_view::npos);
    if (!client_->has_stream()) {
      if (own_transaction_) {
        own_transaction_ = false;
        if (!ends) return std::unexpected(db::make_error("libSQL stream lost inside a transaction"));
      }
      std::string setup;
      for (std::string_view s : kStreamSetup) setup += std::string(s) + ";\n";
      auto set = client_->sequence(setup);
      if (!set) return std::unexpected(from_libsql(std::move(set.error())));
    }
    if (starts_with_word(sql, "BEGIN")) own_transaction_ = true;
    if (ends) own_transaction_ = false;
    return {};
  }

  // Sends every held statement in one batch and reads the outcomes. Returns the result of the
  // last statement when it is a read (else an empty result), or its failure; a failure of the
  // whole call, or of transaction control, breaks the transaction down.
  Result flush() {
    std::vector<Held> held = std::exchange(held_, {});
    if (held.empty()) return libsql::ExecuteResult{};
    using libsql::Condition;
    std::vector<libsql::BatchStep> steps;
    std::vector<Sent> sent;
    std::optional<std::size_t> control, guard;  // last control step; last step later ones need
    auto after = [](std::optional<std::size_t> step) -> std::optional<Condition> {
      if (!step) return std::nullopt;
      return Condition::ok(*step);
    };
    auto add = [&](libsql::Statement st, std::optional<Condition> cond, Role role, std::size_t index) {
      steps.push_back({std::move(st), std::move(cond)});
      sent.push_back({role, index});
      return steps.size() - 1;
    };
    if (!client_->has_stream()) {
      if (begun_sent_) {
        DbError lost = db::make_error("libSQL stream lost inside a transaction");
        fail(held, lost);
        return std::unexpected(std::move(lost));
      }
      for (std::string_view s : kStreamSetup) control = guard = add({std::string(s), {}, false}, after(control), Role::kControl, kNoUnit);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      switch (h.kind) {
        case Kind::kControl: control = guard = add(std::move(h.stmt), after(control), Role::kControl, i); break;
        case Kind::kRead: guard = add(std::move(h.stmt), after(guard), Role::kRead, i); break;
        case Kind::kWrite: {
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
            const std::size_t undo = add({"ROLLBACK TO job", {}, false}, Condition::all(std::move(undo_if)), Role::kUndo, i);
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
    begun_sent_ = true;
    auto outcomes = client_->batch(steps);
    if (!outcomes) {
      DbError e = from_libsql(std::move(outcomes.error()));
      fail(held, e);
      return std::unexpected(std::move(e));
    }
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
    for (std::size_t s = 0; s < steps.size(); ++s) {
      libsql::StepOutcome& o = (*outcomes)[s];
      const bool ok = o.state == libsql::StepOutcome::State::kOk;
      const bool failed = o.state == libsql::StepOutcome::State::kFailed;
      const std::size_t unit = sent[s].held == kNoUnit ? kNoUnit : held[sent[s].held].unit;
      switch (sent[s].role) {
        case Role::kControl:
          if (!ok && !broke) broke = failed ? from_libsql(std::move(o.error)) : why_skipped(unit);
          break;
        case Role::kUndo:
          if (failed && !broke) broke = from_libsql(std::move(o.error));
          break;
        case Role::kGuarded:
        case Role::kLoose: {
          auto& pending = *held[sent[s].held].pending;
          if (ok) {
            pending.outcome.emplace(o.result.affected_row_count);
          } else if (failed) {
            DbError e = from_libsql(std::move(o.error));
            if (sent[s].role == Role::kGuarded && !unit_error(unit)) units.emplace_back(unit, e);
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
  bool own_transaction_ = false;  // a closure run alone opened a transaction of its own
  bool in_transaction_ = false;   // the thread's transaction is open (statements are held)
  bool begun_sent_ = false;       // ... and its BEGIN went to the server
  std::optional<DbError> broken_;
  std::size_t unit_ = kNoUnit;
  std::optional<DbError> unit_failed_;
  std::vector<Held> held_;
  HeldFailures failures_;
};

}  // namespace

DbResult<std::unique_ptr<Sql>> open_remote(libsql::Config config) {
  auto http = quenvor_base::http::Client::create();
  if (!http) return std::unexpected(db::make_error("HTTP client: " + http.error().message));
  auto client = libsql::Client::open(std::move(config), std::move(*http));
  if (!client) return std::unexpected(from_libsql(std::move(client.error())));
  return std::unique_ptr<Sql>(std::make_unique<RemoteSql>(std::move(*client)));
}

DbResult<std::unique_ptr<Sql>> open_connection(const DbLocation& location) {
  if (!location.libsql_url.empty()) {
    libsql::Config config;
    config.url = location.libsql_url;
    config.token = location.libsql_token;
    return open_remote(std::move(config));
  }
  return open_local(location.database_url);
}

}  // namespace quenvor_crm_gateway::store
