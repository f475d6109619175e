/*
 * Opens the node's SQLite database and brings its schema up to date. An existing file is first
 * checked for damage and, if a migration is pending, backed up; the missing migrations then run in
 * list order. The schema_migrations table carries progress from one start to the next, and where
 * it has no rows yet the applied versions are inferred from the tables and columns found. Database
 * work goes through Connection::call_sync, while a progress handler and a polling thread watch the
 * caller's stop function. Failures come back as DbResult errors with context added on the way up.
 */
#include "quenvor_persistence/migrations.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "quenvor_base/sqlite.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_persistence::migrations {
namespace fs = std::filesystem;
using quenvor_base::db::make_error;

namespace {

constexpr std::size_t kKeptBackups = 3;

std::string now_rfc3339() {
  namespace qtime = quenvor_base::time;
  return qtime::format_rfc3339(qtime::now_utc(), qtime::Offset::PlusZero);
}

DbError os_error(const std::error_code& ec) { return make_error(ec.message()); }

DbError errno_error(int err) { return make_error(std::strerror(err)); }

// The database file name as UTF-8 text, or the error every caller reports.
DbResult<std::string> utf8_file_name(const fs::path& path) {
  // A path ending in a slash has an empty file name, and "." and ".." name directories. UTF-8 is
  // checked because a POSIX file name may hold arbitrary bytes, and this one becomes part of the
  // backup names.
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !quenvor_base::text::is_valid_utf8(name)) {
    return std::unexpected(make_error("database path must include a UTF-8 file name"));
  }
  return name;
}

bool is_ident(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// Changes ASCII letters only and ignores the locale; other bytes, including those of UTF-8
// sequences, pass through.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// Runs `f` and turns an exception into the error value.
template <class F>
DbResult<void> guarded(F&& f) {
  try {
    f();
    return {};
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

// These are the columns 029 and 030 create. A change to either table definition has to be matched
// here, or those migrations fail.
constexpr std::array<std::string_view, 12> kProposalColumns = {
    "id",           "kind_json",         "reasoning",        "status",      "submitted_at",
    "expires_at",   "before_state_json", "after_state_json", "approved_at", "execution_result_json",
    "payload_hash", "updated_at"};

// Needed because 029 creates its table with IF NOT EXISTS and so succeeds over an existing table
// of another shape. Names are compared, not types or constraints, and extra columns pass.
DbResult<void> check_proposals_shape(SQLite::Database& db) {
  if (!table_exists(db, "proposals")) {
    return std::unexpected(make_error("invalid query: table proposals is missing"));
  }
  for (std::string_view column : kProposalColumns) {
    if (!has_column(db, "proposals", column)) {
      return std::unexpected(make_error(fmt::format("invalid query: table proposals has no column {}", column)));
    }
  }
  return {};
}

// Applies one migration in its own transaction; foreign keys are off around it when asked.
DbResult<void> apply_migration(SQLite::Database& db, const Migration& m) {
  const std::string applied_at = now_rfc3339();
  const bool fk_off = migration_disables_foreign_keys(m.sql);
  const std::string body = migration_body(m.sql);

  if (fk_off) {
    if (auto r = guarded([&] { db.exec("PRAGMA foreign_keys = OFF;"); }); !r) return r;
  }

  // Held outside the lambda so the transaction spans the steps below and can be ended before
  // foreign keys are restored. Immediate mode takes the write lock at once, so a lock conflict
  // shows before any schema change.
  std::optional<quenvor_base::db::Transaction> tx;
  DbResult<void> outcome = guarded([&] {
    tx.emplace(db, quenvor_base::db::TransactionMode::Immediate);
    db.exec(body);
  });
  // Still inside the transaction, so a wrong shape undoes the migration as well.
  if (outcome && (m.version == "029" || m.version == "030")) outcome = check_proposals_shape(db);
  // The version row commits together with the schema change. A crash leaves both or neither, and
  // the next start cannot repeat a migration that took effect.
  if (outcome) {
    outcome = guarded([&] {
      SQLite::Statement record(db, "INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)");
      record.bind(1, std::string(m.version));
      record.bind(2, applied_at);
      record.exec();
    });
  }
  if (outcome) {
    outcome = guarded([&] { tx->commit(); });
  }
  tx.reset();  // rolls back unless committed, also after a failed COMMIT

  if (fk_off) {
    auto restored = guarded([&] { db.exec("PRAGMA foreign_keys = ON;"); });
    if (outcome && !restored) return restored;
  }
  return outcome;
}

}  // namespace

// Splits the text into lines, compares each one trimmed, without semicolons and in upper case, and
// joins the lines that are kept. "BEGIN TRANSACTION;" is dropped, because apply_migration already
// holds a transaction and SQLite does not nest them; a COMMIT would end that one early. A trigger
// header ending in BEGIN is kept, since the whole line has to match.
std::string migration_body(std::string_view sql) {
  static constexpr std::array<std::string_view, 7> kDropped = {"BEGIN",
                                                               "COMMIT",
                                                               "BEGIN TRANSACTION",
                                                               "PRAGMA FOREIGN_KEYS=ON",
                                                               "PRAGMA FOREIGN_KEYS=OFF",
                                                               "PRAGMA FOREIGN_KEYS = ON",
                                                               "PRAGMA FOREIGN_KEYS = OFF"};
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = sql.find('\n', start);
    std::string_view line = sql.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view stripped = quenvor_base::text::trim_ascii_space(line);
    while (!stripped.empty() && stripped.back() == ';') stripped.remove_suffix(1);
    const std::string upper = ascii_upper(stripped);
    if (std::find(kDropped.begin(), kDropped.end(), upper) == kDropped.end()) kept.push_back(line);
    // Text ending in a newline gives one last empty line, which is kept, so the joined result ends
    // in a newline too.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

// Pass the original text, not the output of migration_body, which has lost these lines. Any
// mention counts, whether it says ON or OFF.
bool migration_disables_foreign_keys(std::string_view sql) {
  return ascii_upper(sql).find("PRAGMA FOREIGN_KEYS") != std::string::npos;
}

// A query that fails reads as an absent table, so callers cannot tell the two apart. Views do not
// count.
bool table_exists(SQLite::Database& db, std::string_view table) {
  try {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
    q.bind(1, std::string(table));
    return q.executeStep() && q.getColumn(0).getInt64() > 0;
  } catch (...) { return false; }
}

bool has_column(SQLite::Database& db, std::string_view table, std::string_view column) {
  if (!is_ident(table) || !is_ident(column)) return false;
  try {
    SQLite::Statement q(db, fmt::format("PRAGMA table_info({})", table));
    while (q.executeStep()) {
      const SQLite::Column name = q.getColumn(1);
      if (!name.isText()) continue;
      if (std::string_view(static_cast<const char*>(name.getBlob()), static_cast<std::size_t>(name.getBytes())) ==
          column) {
        return true;
      }
    }
    return false;
  } catch (...) { return false; }
}

// Looks in the CREATE TABLE text SQLite stores, which shows what has_column cannot, such as a
// value added to a CHECK list. The search is case-sensitive and matches anywhere in that text.
bool table_sql_contains(SQLite::Database& db, std::string_view table, std::string_view needle) {
  try {
    SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
    q.bind(1, std::string(table));
    if (!q.executeStep()) return false;
    const SQLite::Column sql = q.getColumn(0);
    if (sql.isNull()) return false;
    return sql.getString().find(needle) != std::string::npos;
  } catch (...) { return false; }
}

// A sound database gives exactly one row, "ok". Anything else, even no rows, becomes an error that
// lists up to five findings, the long ones shortened to 200 bytes.
DbResult<void> quick_check(SQLite::Database& db) {
  constexpr std::size_t kShownFindings = 5;
  constexpr std::size_t kFindingBytes = 200;
  std::vector<std::string> findings;
  try {
    SQLite::Statement q(db, fmt::format("PRAGMA quick_check({})", kShownFindings));
    while (q.executeStep()) {
      std::string line = q.getColumn(0).getString();
      if (line.size() > kFindingBytes) line = line.substr(0, kFindingBytes) + "...";
      findings.push_back(std::move(line));
    }
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
  if (findings.size() == 1 && findings.front() == "ok") return {};
  std::string text = "quick_check:";
  for (std::size_t i = 0; i < findings.size(); ++i) text += (i == 0 ? " " : "; ") + findings[i];
  if (findings.empty()) text += " no result";
  DbError error = make_error(std::move(text));
  error.code = SQLITE_CORRUPT;
  return std::unexpected(std::move(error));
}

DbResult<std::set<std::string>> applied_versions(SQLite::Database& db) {
  try {
    std::set<std::string> out;
    SQLite::Statement q(db, "SELECT version FROM schema_migrations");
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

// Infers what was applied to a database that has no rows in schema_migrations. The level is the
// higher of the recorded number and the one its shape shows, and every version up to it counts as
// applied. With 9 recorded and cloudy_threshold_kwh present but no later sign, the result is "001"
// to "011". An empty database gives an empty set.
std::set<std::string> legacy_applied_versions(SQLite::Database& db) {
  std::int64_t recorded = 0;
  if (table_exists(db, "schema_version")) {
    // MAX over an empty table is NULL, which COALESCE turns into 0. An unreadable table also
    // counts as 0 and leaves the decision to the probes.
    try {
      recorded = db.execAndGet("SELECT COALESCE(MAX(version), 0) FROM schema_version").getInt64();
    } catch (...) { recorded = 0; }
  }

  struct Probe {
    enum Kind { Table, Column, SqlContains } kind;
    std::string_view table;
    std::string_view arg;
    std::int64_t level;
  };
  // First probe that holds wins; there is deliberately none for level 18.
  static constexpr Probe kProbes[] = {
      {Probe::Table, "app_state", "", 23},
      {Probe::Table, "emergency_stop", "", 22},
      {Probe::Table, "audit_log", "", 21},
      {Probe::Table, "agent_memory", "", 20},
      {Probe::Table, "worker_jobs", "", 19},
      {Probe::Column, "profiles", "deleted_at", 17},
      {Probe::SqlContains, "forward_plan_blocks", "feed_in", 16},
      {Probe::Table, "historical_plant_data", "", 15},
      {Probe::Column, "forward_plans", "actual_solar_kwh", 14},
      {Probe::SqlContains, "forward_plans", "forecast_update", 13},
      {Probe::Table, "autotune_sessions", "", 12},
      {Probe::Column, "profiles", "cloudy_threshold_kwh", 11},
      {Probe::Table, "forward_plans", "", 10},
      {Probe::Table, "simulation_runs", "", 9},
      {Probe::Table, "profiles", "", 8},
      {Probe::Table, "dry_run_log", "", 7},
      {Probe::Table, "execution_mode", "", 6},
      {Probe::Column, "site2_tracking_intervals", "battery_discharge_wh", 5},
      {Probe::Column, "site2_tracking_intervals", "mode", 4},
      {Probe::Table, "site2_tracking_intervals", "", 3},
      {Probe::Table, "installation_config", "", 2},
      {Probe::Table, "sessions", "", 1},
  };
  std::int64_t shape = 0;
  // The probes run from newest to oldest, so a database with both profiles and worker_jobs is
  // placed at 19, not 8.
  for (const Probe& p : kProbes) {
    bool holds = false;
    switch (p.kind) {
      case Probe::Table: holds = table_exists(db, p.table); break;
      case Probe::Column: holds = has_column(db, p.table, p.arg); break;
      case Probe::SqlContains: holds = table_sql_contains(db, p.table, p.arg); break;
    }
    if (holds) {
      shape = p.level;
      break;
    }
  }

  // The cap keeps a recorded number above the list's length from producing versions the list does
  // not have.
  const std::int64_t level =
      std::min<std::int64_t>(std::max(recorded, shape), static_cast<std::int64_t>(migration_list().size()));
  std::set<std::string> out;
  for (std::int64_t v = 1; v <= level; ++v) out.insert(fmt::format("{:03}", v));
  return out;
}

// Only reads, so the caller can take its backup before anything in the file changes. An empty
// optional means the schema is up to date.
DbResult<std::optional<std::string>> first_pending_migration(SQLite::Database& db) {
  std::set<std::string> applied;
  if (table_exists(db, "schema_migrations")) {
    auto read = applied_versions(db);
    if (!read) return std::unexpected(std::move(read.error()));
    applied = std::move(*read);
  } else {
    applied = legacy_applied_versions(db);
  }
  for (const Migration& m : migration_list()) {
    if (!applied.contains(std::string(m.version))) return std::string(m.version);
  }
  return std::optional<std::string>();
}

// Can be run at every start. It stops at the first failure; migrations committed before that stay,
// and the next start resumes with the one that failed.
DbResult<void> run_migrations(SQLite::Database& db) {
  if (auto r = guarded([&] {
        db.exec(
            "CREATE TABLE IF NOT EXISTS schema_migrations ("
            "version TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
      });
      !r) {
    return r;
  }

  std::int64_t count = 0;
  if (auto r = guarded([&] { count = db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt64(); }); !r) {
    return r;
  }

  // Records the inferred versions before the list is read back. Without this, an older database
  // would start again at 001 and fail at 004, whose columns it already has.
  if (count <= 0) {
    const std::string applied_at = now_rfc3339();
    for (const std::string& version : legacy_applied_versions(db)) {
      if (auto r = guarded([&] {
            SQLite::Statement insert(db,
                                     "INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (?1, ?2)");
            insert.bind(1, version);
            insert.bind(2, applied_at);
            insert.exec();
          });
          !r) {
        return r;
      }
    }
  }

  auto applied = applied_versions(db);
  if (!applied) return std::unexpected(std::move(applied.error()));

  for (const Migration& m : migration_list()) {
    std::string version(m.version);
    if (applied->contains(version)) continue;
    if (auto r = apply_migration(db, m); !r) return r;
    applied->insert(std::move(version));
  }

  // Runs even when nothing was pending, because SQLite keeps this setting per connection and not
  // in the file.
  return guarded([&] { db.exec("PRAGMA foreign_keys = ON;"); });
}

namespace {

// The files beside the database at `path` whose UTF-8 names start with "{name}.pre-" and pass
// `keep` (given the rest of the name), or the error every caller reports.
template <class Keep>
DbResult<std::vector<fs::path>> backup_files(const fs::path& path, Keep keep) {
  auto name = utf8_file_name(path);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string prefix = *name + ".pre-";
  // A bare file name lives in the working directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(os_error(ec).with_context(fmt::format("failed to list backup directory {}", dir.string())));
  }
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().native();
    if (!quenvor_base::text::is_valid_utf8(entry) || !entry.starts_with(prefix)) continue;
    // For chat.db.pre-024.bak the filter receives "024.bak".
    if (keep(std::string_view(entry).substr(prefix.size()))) found.push_back(it->path());
  }
  return found;
}

}  // namespace

// Deletes partial copies left by a process that ended before its own clean-up ran, and returns how
// many were found. Do not call it while a backup of the same database is being written, since that
// copy's name matches too.
DbResult<std::size_t> remove_backup_temporaries(const fs::path& path) {
  auto leftovers =
      backup_files(path, [](std::string_view rest) { return rest.find(".bak.tmp-") != std::string_view::npos; });
  if (!leftovers) return std::unexpected(std::move(leftovers.error()));
  for (const fs::path& file : *leftovers) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) {
      return std::unexpected(
          os_error(ec).with_context(fmt::format("failed to delete temporary backup {}", file.string())));
    }
  }
  return leftovers->size();
}

// Keeps the three backups with the highest names. Versions are zero-padded, so name order is
// version order: with 027, 028, 030 and 031 present, 027 is deleted. Temporary copies do not end
// in ".bak" and are not counted.
DbResult<void> prune_old_backups(const fs::path& path) {
  if (path.relative_path().empty()) { return std::unexpected(make_error("database path must have a parent")); }
  auto listed = backup_files(path, [](std::string_view rest) { return rest.ends_with(".bak"); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<fs::path>& backups = *listed;
  std::error_code ec;
  if (backups.size() <= kKeptBackups) return {};

  std::stable_sort(backups.begin(), backups.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() > b.filename().native(); });
  for (std::size_t i = kKeptBackups; i < backups.size(); ++i) {
    // A file that has vanished since the listing counts as a failure here, whereas
    // remove_backup_temporaries passes over it.
    if (!fs::remove(backups[i], ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(
          os_error(ec).with_context(fmt::format("failed to prune old backup {}", backups[i].string())));
    }
  }
  return {};
}

// Writes to a temporary name and renames it at the end, so the final name never holds a partial
// copy. The version is the first one pending: pre-024 holds the database as it was before 024 ran.
// A repeated attempt replaces the backup of the same name.
DbResult<void> backup_database(Connection& conn, const fs::path& path, std::string_view version) {
  struct stat db_stat {};
  if (::stat(path.c_str(), &db_stat) != 0) return {};  // nothing to back up

  auto name = utf8_file_name(path);
  if (!name) return std::unexpected(std::move(name.error()));

  const fs::path dir = path.parent_path();
  const fs::path backup = dir / fmt::format("{}.pre-{}.bak", *name, version);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path tmp = dir / fmt::format("{}.pre-{}.bak.tmp-{}-{}", *name, version,
                                         static_cast<std::uint32_t>(::getpid()), static_cast<std::int64_t>(nanos));
  const std::string copy_failed = fmt::format("failed to back up {} to {}", path.string(), backup.string());

  // The copy holds everything the database holds: create it owner-only, so it is never readable
  // by anyone the database itself is not, and give it the database's own bits once written.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno).with_context(copy_failed));
  ::close(fd);

  // From here on every failure deletes the partial copy (a full disk leaves one as large as the
  // space that was left) and the rollback journal SQLite keeps beside it while it writes.
  struct RemoveOnFailure {
    const fs::path& file;
    bool armed = true;
    ~RemoveOnFailure() {
      std::error_code ignored;
      if (armed) fs::remove(file, ignored);
      fs::remove(file.string() + "-journal", ignored);
    }
  } cleanup{tmp};

  auto copied = conn.call_sync([&tmp](SQLite::Database& db) {
    try {
      db.exec("PRAGMA wal_checkpoint(FULL)");
    } catch (...) {
      // Best effort: VACUUM INTO reads the WAL anyway.
    }
    // VACUUM INTO writes one consistent file and accepts an existing target only if it is empty,
    // as the one created above is. It cannot run inside a transaction.
    SQLite::Statement vacuum(db, "VACUUM main INTO ?1");
    vacuum.bind(1, tmp.native());
    vacuum.exec();
  });
  if (!copied) return std::unexpected(std::move(copied.error()).with_context(copy_failed));

  // Unlike the mode given to open, chmod is not reduced by the umask, so a 0640 database gets a
  // 0640 copy.
  if (::chmod(tmp.c_str(), db_stat.st_mode & 0777) != 0) {
    return std::unexpected(errno_error(errno).with_context(copy_failed));
  }

  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is found as well, and the link is
  // removed rather than its target.
  if (fs::exists(fs::symlink_status(backup, ec))) {
    fs::remove(backup, ec);
    if (ec) {
      return std::unexpected(os_error(ec).with_context(fmt::format("failed to replace backup {}", backup.string())));
    }
  }
  fs::rename(tmp, backup, ec);
  if (ec) {
    return std::unexpected(
        os_error(ec).with_context(fmt::format("failed to promote backup {} to {}", tmp.string(), backup.string())));
  }
  // The temporary name no longer exists after the rename. Pruning waits until the new backup is in
  // place, so older ones are not given up for a copy that failed.
  cleanup.armed = false;
  return prune_old_backups(path);
}

namespace {

// SQLite's progress callback: a non-zero answer interrupts the running statement.
int stop_when_requested(void* context) {
  const auto* stop = static_cast<const std::function<bool()>*>(context);
  return (*stop)() ? 1 : 0;
}

// Installs (or, with null, removes) the stop poll on the connection for the start-up statements.
void watch_for_stop(Connection& conn, const std::function<bool()>* stop) {
  (void)conn.call_sync([stop](SQLite::Database& db) {
    constexpr int kInstructionsPerPoll = 1000;
    if (stop && *stop) {
      sqlite3_progress_handler(db.getHandle(), kInstructionsPerPoll, stop_when_requested,
                               const_cast<std::function<bool()>*>(stop));
    } else {
      sqlite3_progress_handler(db.getHandle(), 0, nullptr, nullptr);
    }
  });
}

// Polls `stop` by the clock and interrupts the connection's running statement once it holds:
// the progress handler counts virtual-machine steps, and one step of a statement that copies
// large rows (the backup's VACUUM INTO) or checks pages can take long. Joined on destruction,
// which must come before the connection closes.
class StopClock {
 public:
  // Starts no thread without a stop function. The thread holds a reference to it and the raw
  // handle, so both must outlive this object. The function may be called here and from the
  // progress handler at the same time.
  StopClock(Connection& conn, const std::function<bool()>& stop) {
    if (!stop) return;
    auto handle = conn.call_sync([](SQLite::Database& db) { return db.getHandle(); });
    if (!handle) return;
    thread_ = std::jthread([db = *handle, &stop](std::stop_token token) {
      constexpr auto kPoll = std::chrono::milliseconds(20);
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      // The wait gives false after each 20 ms timeout, which runs the poll, and true once the
      // thread is asked to end, so destruction does not wait out the interval. While the stop
      // condition holds, the interrupt repeats and catches later statements too.
      while (!woken.wait_for(lock, token, kPoll, [&token] { return token.stop_requested(); })) {
        // Safe from another thread while the connection is open; a no-op between statements.
        if (stop()) sqlite3_interrupt(db);
      }
    });
  }

 private:
  std::jthread thread_;
};

}  // namespace

DbResult<std::shared_ptr<Connection>> init_db_at_path(const fs::path& path, const OpenOptions& options) {
  struct stat st {};
  // Taken before opening, which can create the file. A new database skips the check and the
  // backup.
  const bool existed = ::stat(path.c_str(), &st) == 0;

  auto opened = Connection::open(path);
  if (!opened) {
    return std::unexpected(
        std::move(opened.error()).with_context(fmt::format("failed to open SQLite database {}", path.string())));
  }
  std::shared_ptr<Connection> conn = std::move(*opened);
  // Uses the code SQLite gives an interrupted statement, so callers can treat a stop before the
  // first statement and one during it alike.
  if (options.stop_requested && options.stop_requested()) {
    DbError stopped = make_error("interrupted");
    stopped.code = SQLITE_INTERRUPT;
    return std::unexpected(std::move(stopped));
  }
  watch_for_stop(*conn, &options.stop_requested);
  // Locals are destroyed in reverse order: the polling thread is joined, then the handler is
  // removed, then the connection is released. Otherwise the returned connection would keep a
  // pointer into options, which may be gone by then.
  struct Unwatch {
    Connection& conn;
    ~Unwatch() { watch_for_stop(conn, nullptr); }
  } unwatch{*conn};
  const StopClock stop_clock(*conn, options.stop_requested);

  if (existed) {
    // Damage in a page start-up never reads would otherwise go unnoticed while the worker
    // keeps writing into the file.
    auto checked = conn->call_sync([](SQLite::Database& db) { return quick_check(db); });
    if (!checked) {
      // The low byte of an extended result code is its primary code: 267 & 0xff is 11,
      // SQLITE_CORRUPT.
      const int primary = checked.error().code & 0xff;
      const bool damaged = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
      return std::unexpected(std::move(checked.error())
                                 .with_context(damaged
                                                   ? fmt::format("SQLite database {} is damaged", path.string())
                                                   : fmt::format("failed to check SQLite database {}", path.string())));
    }

    // Comes after the damage check, so a damaged file is not copied and cannot push older backups
    // out of the three that are kept.
    auto pending = conn->call_sync([](SQLite::Database& db) { return first_pending_migration(db); });
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) {
      if (auto r = backup_database(*conn, path, **pending); !r) { return std::unexpected(std::move(r.error())); }
    }
  }

  auto migrated = conn->call_sync([](SQLite::Database& db) { return run_migrations(db); });
  if (!migrated) {
    return std::unexpected(
        std::move(migrated.error()).with_context(fmt::format("failed to migrate SQLite database {}", path.string())));
  }
  return conn;
}

// The database is chat.db inside data_dir, and its backups are written beside it.
DbResult<std::shared_ptr<Connection>> init_db(const fs::path& data_dir) {
  std::error_code ignored;
  fs::create_directories(data_dir, ignored);  // a failure shows up as the open failure
  return init_db_at_path(data_dir / "chat.db");
}

}  // namespace quenvor_persistence::migrations
