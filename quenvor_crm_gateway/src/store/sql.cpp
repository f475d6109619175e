#include "quenvor_crm_gateway/store/sql.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <iterator>
#include <list>
#include <unordered_map>

#include "quenvor_base/sqlite.hpp"

namespace quenvor_crm_gateway::store {

namespace db = quenvor_base::db;

namespace {

const Value kNullValue{};

// The storage class of a value as read errors name it: "NULL", else SQLite's lower-case name.
std::string_view class_name(const Value& v) {
  // SQLite's type code of each alternative of Value, in order.
  static constexpr int kTypes[] = {SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB};
  static_assert(std::size(kTypes) == std::variant_size_v<Value>);
  if (v.index() == 0) return "NULL";
  return db::column_type_name(kTypes[v.index()], db::TypeNameCase::Lower);
}

DbError read_error(std::size_t i, const Value& v, const char* wanted) {
  return db::make_error("column " + std::to_string(i) + ": expected " + wanted + ", found " +
                        std::string(class_name(v)));
}

}  // namespace

const Value& Row::at(std::size_t i) const { return i < values_.size() ? values_[i] : kNullValue; }
bool Row::is_null(std::size_t i) const { return at(i).index() == 0; }

DbResult<std::int64_t> Row::integer(std::size_t i) const {
  if (auto* v = std::get_if<std::int64_t>(&at(i))) return *v;
  return std::unexpected(read_error(i, at(i), "integer"));
}
DbResult<double> Row::real(std::size_t i) const {
  if (auto* v = std::get_if<double>(&at(i))) return *v;
  if (auto* v = std::get_if<std::int64_t>(&at(i))) return static_cast<double>(*v);
  return std::unexpected(read_error(i, at(i), "real"));
}
DbResult<std::string> Row::text(std::size_t i) const {
  if (auto* v = std::get_if<std::string>(&at(i))) return *v;
  return std::unexpected(read_error(i, at(i), "text"));
}
DbResult<std::optional<std::int64_t>> Row::opt_integer(std::size_t i) const {
  if (is_null(i)) return std::optional<std::int64_t>{};
  auto r = integer(i);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(*r);
}
DbResult<std::optional<double>> Row::opt_real(std::size_t i) const {
  if (is_null(i)) return std::optional<double>{};
  auto r = real(i);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(*r);
}
DbResult<std::optional<std::string>> Row::opt_text(std::size_t i) const {
  if (is_null(i)) return std::optional<std::string>{};
  auto r = text(i);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(std::move(*r));
}
std::optional<std::int64_t> Row::try_integer(std::size_t i) const {
  auto r = integer(i);
  return r ? std::optional(*r) : std::nullopt;
}
std::optional<double> Row::try_real(std::size_t i) const {
  auto r = real(i);
  return r ? std::optional(*r) : std::nullopt;
}
std::optional<std::string> Row::try_text(std::size_t i) const {
  auto r = text(i);
  return r ? std::optional(std::move(*r)) : std::nullopt;
}

Changes::~Changes() {
  if (pending_ && !pending_->outcome && !pending_->tested) pending_->dropped = true;
}

bool Changes::has_value() const {
  if (ready_) return ready_->has_value();
  if (pending_->outcome) return pending_->outcome->has_value();
  pending_->tested = true;
  return true;
}

const DbResult<std::int64_t>& Changes::result() const {
  if (ready_) return *ready_;
  if (!pending_->outcome && pending_->send) pending_->send();
  if (!pending_->outcome) pending_->outcome.emplace(std::unexpected(db::make_error("statement was never sent")));
  ready_ = *pending_->outcome;
  return *ready_;
}

namespace {
DbResult<void> plain(const Changes& c) {
  if (!c.result()) return std::unexpected(c.result().error());
  return {};
}
}  // namespace

// The write lock at the start: a closure that reads and then writes would otherwise fail at
// once ("database is locked") when another connection wrote since its read, instead of waiting.
DbResult<void> Sql::begin() { return plain(execute("BEGIN IMMEDIATE")); }
DbResult<void> Sql::commit() { return plain(execute("COMMIT")); }
DbResult<void> Sql::rollback() { return plain(execute("ROLLBACK")); }
DbResult<void> Sql::savepoint(std::size_t) { return plain(execute("SAVEPOINT job")); }
DbResult<void> Sql::release(bool keep) {
  if (!keep) {
    if (auto back = plain(execute("ROLLBACK TO job")); !back) return back;
  }
  return plain(execute("RELEASE job"));
}

DbResult<std::optional<Row>> Sql::query_row(std::string_view sql, const Args& a) {
  auto rows = query(sql, a);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Row>{};
  return std::optional<Row>(std::move(rows->front()));
}

namespace {

// The local backend: SQLiteCpp, with a small cache of prepared statements.
class LocalSql final : public Sql {
 public:
  // `checkpoint_at`: the log's automatic size as the connection had it.
  LocalSql(std::unique_ptr<SQLite::Database> db, std::int64_t checkpoint_at)
      : db_(std::move(db)), checkpoint_at_(checkpoint_at) {
    sqlite3_wal_hook(db_->getHandle(), &LocalSql::committed, this);
  }
  LocalSql(const LocalSql&) = delete;
  LocalSql& operator=(const LocalSql&) = delete;

  DbResult<Rows> query(std::string_view sql, const Args& a) override {
    return run(sql, a, [](SQLite::Statement& st) {
      Rows rows;
      const int n = st.getColumnCount();
      while (st.executeStep()) {
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) values.push_back(read_column(st.getColumn(i)));
        rows.emplace_back(std::move(values));
      }
      return rows;
    });
  }

  Changes execute(std::string_view sql, const Args& a) override {
    return run(sql, a, [this](SQLite::Statement& st) {
      while (st.executeStep()) {}
      return static_cast<std::int64_t>(sqlite3_changes(db_->getHandle()));
    });
  }

  DbResult<void> execute_batch(std::string_view sql) override {
    try {
      // Cached statements would keep schema objects busy while tables are rebuilt.
      cache_.clear();
      order_.clear();
      db_->exec(std::string(sql));
      return {};
    } catch (...) { return std::unexpected(db::detail::current_exception_error()); }
  }

  Backend backend() const override { return Backend::kLocal; }

  // A deferred BEGIN reads a snapshot of what was committed and, in WAL, waits for no writer.
  DbResult<void> begin_read() override { return plain(execute("BEGIN", {})); }

  std::optional<WalState> wal_state() override {
    // `PRAGMA wal_autocheckpoint = N` installs SQLite's own hook with N as its argument (none
    // for 0): its size is taken over, and frames are known again from the next commit.
    void* previous = sqlite3_wal_hook(db_->getHandle(), &LocalSql::committed, this);
    if (previous != this) {
      checkpoint_at_ = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(previous));
      frames_.reset();
    }
    if (!frames_) return std::nullopt;
    return WalState{*frames_, checkpoint_at_, commits_, checkpointed_};
  }

 private:
  // Called by SQLite after each commit that wrote to a log, with the frames in it. Installing it
  // replaced SQLite's automatic checkpoint, so it does what that did: a PASSIVE checkpoint of the
  // log once it holds `checkpoint_at_` frames (its outcome unread: a busy log waits for the next
  // commit).
  static int committed(void* self, sqlite3* handle, const char* schema, int frames) {
    auto& sql = *static_cast<LocalSql*>(self);
    if (std::string_view(schema) == "main") {
      sql.frames_ = frames;
      ++sql.commits_;
    }
    if (sql.checkpoint_at_ > 0 && frames >= sql.checkpoint_at_) {
      sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      ++sql.checkpointed_;
    }
    return SQLITE_OK;
  }

  static Value read_column(const SQLite::Column& c) {
    switch (c.getType()) {
      case SQLITE_INTEGER: return static_cast<std::int64_t>(c.getInt64());
      case SQLITE_FLOAT: return c.getDouble();
      case SQLITE_TEXT: return std::string(c.getText(), static_cast<std::size_t>(c.getBytes()));
      case SQLITE_BLOB:
        return Blob{std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()))};
      default: return kNull;
    }
  }

  // Texts and blobs are bound without a copy: `a` outlives the statement's use in `run`, which
  // clears the bindings before it returns.
  static void bind(SQLite::Statement& st, const Args& a) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      const Value& v = a[i];
      switch (v.index()) {
        case 0: st.bind(idx); break;
        case 1: st.bind(idx, static_cast<int64_t>(std::get<std::int64_t>(v))); break;
        case 2: st.bind(idx, std::get<double>(v)); break;
        case 3: st.bindNoCopy(idx, std::get<std::string>(v)); break;
        default: {
          const std::string& b = std::get<Blob>(v).bytes;
          st.bindNoCopy(idx, b.data(), static_cast<int>(b.size()));
        }
      }
    }
  }

  SQLite::Statement& prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return *it->second;
    if (cache_.size() >= kCacheSize) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
    std::string key(sql);
    auto st = std::make_unique<SQLite::Statement>(*db_, key);
    auto& ref = *st;
    order_.push_back(key);
    cache_.emplace(std::move(key), std::move(st));
    return ref;
  }

  template <class Body>
  auto run(std::string_view sql, const Args& a, Body body)
      -> DbResult<decltype(body(std::declval<SQLite::Statement&>()))> {
    SQLite::Statement* st = nullptr;
    try {
      st = &prepare(sql);
      st->reset();
      bind(*st, a);
      auto out = body(*st);
      st->reset();
      st->clearBindings();  // they point into `a`
      return out;
    } catch (...) {
      DbError e = db::detail::current_exception_error();
      if (st != nullptr) {
        try {
          st->reset();
        } catch (...) {}
        try {
          st->clearBindings();
        } catch (...) {}
      }
      return std::unexpected(std::move(e));
    }
  }

  static constexpr std::size_t kCacheSize = 64;
  std::unique_ptr<SQLite::Database> db_;
  // Looked up by the statement's text as given, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>, TextHash, std::equal_to<>> cache_;
  std::list<std::string> order_;
  std::int64_t checkpoint_at_;
  std::optional<std::int64_t> frames_;  // in the main database's log after the last commit ...
  std::uint64_t commits_ = 0;           // ... the commits that wrote to it
  std::uint64_t checkpointed_ = 0;      // ... and those that checkpointed it
};

}  // namespace

// Below the allocator's own threshold for mapping memory (128 KiB), so it comes from the heap.
constexpr int kSavepointJournalInMemory = 96 * 1024;

DbResult<std::unique_ptr<Sql>> open_local(const std::string& path) {
  // SQLite's memory statistics take a lock of the whole library on every allocation, which its
  // statements make many of (a tenth of a heartbeat's instructions); nothing reads them. They
  // can be switched off only before SQLite's first use in the process: the gateway's first
  // connection is opened at start-up, before any other thread runs. Once SQLite is in use, the
  // call is refused and changes nothing.
  static const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memory_statistics_off;
  // Each closure of a group commit runs in a savepoint, whose journal holds the pages it changes.
  // Kept in memory up to this size, it takes one allocation; past it, a temporary file. (The
  // journal of a connection whose temporary store is in memory grows by the kilobyte instead,
  // an allocation and a free per kilobyte: an eighth of a heartbeat's database work.)
  static const int savepoint_journal = sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kSavepointJournalInMemory);
  (void)savepoint_journal;
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const std::int64_t checkpoint_at = db->execAndGet("PRAGMA wal_autocheckpoint").getInt64();
    return std::unique_ptr<Sql>(std::make_unique<LocalSql>(std::move(db), checkpoint_at));
  } catch (...) { return std::unexpected(db::detail::current_exception_error()); }
}

}  // namespace quenvor_crm_gateway::store
