/*
 * Runs a job queue in the SQLite table worker_jobs: rows are enqueued once per dedupe key, claimed
 * oldest first, and ended as succeeded or failed, or put back by recovery. A lease is the pair of
 * job id and started_at, and updates that end a claimed job compare both, so a worker whose job
 * was taken over cannot overwrite the newer run. A process-wide registry counts the leases whose
 * LeasedJob still exists; recovery skips those, and requeue_live_claims gives them back. Functions
 * on a SQLite::Database do the work, and the Connection overloads forward to them.
 */
#include "quenvor_worker/jobs/queue.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "quenvor_base/log.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_worker::jobs {

namespace db = quenvor_base::db;

namespace {

constexpr std::string_view kTarget = "quenvor_worker";
// Spliced into the SQL as text, so it must list the same texts as to_text gives. Rows with another
// job_type are left alone by both claiming and recovery.
constexpr std::string_view kWorkerKinds = "('forward_plan', 'forecast_fit', 'forecast_predict', 'forecast_tune')";

// ---- Live claims ----------------------------------------------------------------------------
// Leases handed out by claims in this process whose LeasedJob still exists, per database file.

struct LiveKey {
  // started_at belongs to the key because a job can be requeued and claimed again; each claim is
  // then a separate lease under the same id.
  std::string file;
  std::string id;
  std::int64_t started_at = 0;
  // Gives the member-by-member ordering that std::map needs for its keys.
  auto operator<=>(const LiveKey&) const = default;
};

struct LiveClaims {
  std::mutex mutex;
  // Number of holders per lease; an entry disappears when its count reaches zero.
  std::map<LiveKey, int> held;
};

LiveClaims& live_claims() {
  static auto* claims = new LiveClaims;  // never destroyed: LeasedJob copies may outlive statics
  return *claims;
}

// Registers a lease and returns a token that removes it again. The map keeps its own copy of the
// key, while the heap copy travels with the token for the deleter to look up. The deleter locks
// the same non-recursive mutex, so the last copy of a token must not be dropped while that mutex
// is held.
std::shared_ptr<const void> hold_live_claim(std::string file, std::string id, std::int64_t started_at) {
  const LiveKey* raw = new LiveKey{std::move(file), std::move(id), started_at};
  {
    LiveClaims& c = live_claims();
    std::lock_guard lock(c.mutex);
    ++c.held[*raw];
  }
  // The deleter runs when the last copy of the claim's LeasedJob is gone.
  return std::shared_ptr<const void>(raw, [](const LiveKey* k) {
    LiveClaims& c = live_claims();
    {
      std::lock_guard lock(c.mutex);
      auto it = c.held.find(*k);
      if (it != c.held.end() && --it->second <= 0) c.held.erase(it);
    }
    delete k;
  });
}

// Returns a snapshot, so a lease may end right after the lock is released. File names are compared
// as plain text: two spellings of one path count as two files.
std::vector<std::pair<std::string, std::int64_t>> live_leases_for(const std::string& file) {
  LiveClaims& c = live_claims();
  std::lock_guard lock(c.mutex);
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [k, n] : c.held) {
    if (k.file == file) out.emplace_back(k.id, k.started_at);
  }
  return out;
}

// Used inside catch handlers, where it turns the exception being handled into a JobError.
JobError current_database_error() { return JobError::database(db::detail::current_exception_error()); }

// Finds the row that holds the key now, whether just inserted or already there. A succeeded row
// counts as well, while failed rows are ignored, so the key of a failed job can be used again by
// enqueue_with_dedupe_key.
std::expected<EnqueuedJob, JobError> read_back_active(SQLite::Database& db, JobKind kind, std::string_view dedupe_key) {
  SQLite::Statement q(db,
                      "SELECT id, status FROM worker_jobs WHERE job_type = ?1 AND dedupe_key = ?2 "
                      "AND status IN ('queued', 'running', 'succeeded') ORDER BY requested_at DESC LIMIT 1");
  q.bind(1, std::string(to_text(kind)));
  q.bind(2, std::string(dedupe_key));
  if (!q.executeStep()) return std::unexpected(JobError::database(db::make_error("query returned no rows")));
  return EnqueuedJob{q.getColumn(0).getString(), q.getColumn(1).getString()};
}

}  // namespace

// ---- On the connection thread -----------------------------------------------------------------

std::expected<EnqueuedJob, JobError> enqueue_scheduled_job(SQLite::Database& db, const JobPayload& payload,
                                                           std::int64_t requested_at) {
  // Checking, hashing and serializing happen before the transaction, so a bad payload never
  // reaches the table and the write lock is held only for the lookup and the insert.
  if (auto ok = payload.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto key = payload.dedupe_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto stored = payload.storage_json();
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::string id = new_job_id(payload.kind);
  const std::string job_type(to_text(payload.kind));
  try {
    // Immediate mode takes the write lock before the lookup. Otherwise two callers could both find
    // no row and both go on to insert.
    db::Transaction tx(db, db::TransactionMode::Immediate);
    {
      // Looks at rows in any status, including failed ones, and prefers queued, then running, then
      // succeeded. A scheduled job whose key has only a failed row is therefore not queued again
      // here; the caller gets that row and its status back.
      SQLite::Statement q(db,
                          "SELECT id, status FROM worker_jobs WHERE job_type = ?1 AND dedupe_key = ?2 "
                          "ORDER BY CASE status WHEN 'queued' THEN 0 WHEN 'running' THEN 1 "
                          "WHEN 'succeeded' THEN 2 ELSE 3 END, requested_at DESC LIMIT 1");
      q.bind(1, job_type);
      q.bind(2, *key);
      if (q.executeStep()) {
        EnqueuedJob existing{q.getColumn(0).getString(), q.getColumn(1).getString()};
        // An unfinished SELECT would keep its read open past the commit.
        q.reset();
        tx.commit();
        return existing;
      }
    }
    SQLite::Statement ins(db,
                          "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, "
                          "requested_at) VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?5)");
    // Parameter 5 fills both created_at and requested_at, so a new row starts with equal times.
    ins.bind(1, id);
    ins.bind(2, job_type);
    ins.bind(3, *key);
    ins.bind(4, *stored);
    ins.bind(5, static_cast<int64_t>(requested_at));
    ins.exec();
    tx.commit();
    return EnqueuedJob{id, "queued"};
  } catch (...) { return std::unexpected(current_database_error()); }
}

std::expected<EnqueuedJob, JobError> enqueue_with_dedupe_key(SQLite::Database& db, JobKind kind,
                                                             std::string_view dedupe_key, std::string_view payload_json,
                                                             std::int64_t requested_at) {
  // Parsing serves as a check only: the text is stored exactly as received, not in canonical form,
  // and the key is taken from the caller without comparing it to the payload's own hash.
  if (auto ok = JobPayload::parse_for_kind(kind, payload_json); !ok) return std::unexpected(std::move(ok.error()));
  const std::string id = new_job_id(kind);
  try {
    // The partial unique indexes keep a second queued, running or succeeded row out.
    SQLite::Statement ins(db,
                          "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, "
                          "requested_at) VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?5) ON CONFLICT DO NOTHING");
    ins.bind(1, id);
    ins.bind(2, std::string(to_text(kind)));
    ins.bind(3, std::string(dedupe_key));
    ins.bind(4, std::string(payload_json));
    ins.bind(5, static_cast<int64_t>(requested_at));
    ins.exec();
    // Returns the id of the row that holds the key, which differs from the id generated above when
    // the insert was skipped. The status may already be running or succeeded.
    return read_back_active(db, kind, dedupe_key);
  } catch (...) { return std::unexpected(current_database_error()); }
}

// Takes the oldest queued job and marks it running, or returns an empty optional when nothing is
// waiting. The lease is committed before the payload is parsed, so a payload that fails to parse
// is recorded on a running row. Errors with row_set_aside tell the caller that the row has left
// the queue and the next claim can move on to another.
std::expected<std::optional<LeasedJob>, JobError> claim_next_job(SQLite::Database& db, std::int64_t claim_time) {
  std::string id, job_type, payload_json;
  try {
    // The write lock is held from the selection to the update, so two claimers cannot pick the
    // same row.
    db::Transaction tx(db, db::TransactionMode::Immediate);
    std::int64_t rowid = 0;
    std::string unreadable;  // why the selected row cannot be read, when it cannot
    {
      // Ties on requested_at go to the lower rowid. Rows 7 and 3 requested at 100 and row 9
      // requested at 90 are claimed in the order 9, 3, 7.
      SQLite::Statement q(db, fmt::format("SELECT rowid, id, job_type, payload FROM worker_jobs "
                                          "WHERE status = 'queued' AND job_type IN {} "
                                          "ORDER BY requested_at ASC, rowid ASC LIMIT 1",
                                          kWorkerKinds));
      if (!q.executeStep()) {
        q.reset();
        tx.commit();
        return std::nullopt;
      }
      rowid = q.getColumn(0).getInt64();
      constexpr const char* names[] = {"", "id", "job_type", "payload"};
      // SQLite can store any type in a column, and getString would quietly convert a number or a
      // NULL. Checking the type first reports such a row instead. The loop starts at 1 because
      // column 0 is the rowid, and it stops at the first bad column.
      for (int c = 1; c <= 3 && unreadable.empty(); ++c) {
        const int type = q.getColumn(c).getType();
        if (type != SQLITE_TEXT) {
          unreadable = fmt::format("worker job row {} cannot be read: {} is stored as {}, not text", rowid, names[c],
                                   db::column_type_name(type, db::TypeNameCase::Lower));
        }
      }
      if (unreadable.empty()) {
        id = q.getColumn(1).getString();
        job_type = q.getColumn(2).getString();
        payload_json = q.getColumn(3).getString();
      }
    }
    if (!unreadable.empty()) {
      // Set the row aside so that it does not stand in front of every later job.
      JobError error = JobError::database(db::make_error(unreadable));
      error.row_set_aside = true;
      // The row is addressed by rowid because its id may be the very column that cannot be read.
      SQLite::Statement fail(db,
                             "UPDATE worker_jobs SET status = 'failed', attempts = attempts + 1, "
                             "started_at = ?1, finished_at = ?1, error = ?2, result = NULL "
                             "WHERE rowid = ?3 AND status = 'queued'");
      fail.bind(1, static_cast<int64_t>(claim_time));
      fail.bind(2, error.to_string());
      fail.bind(3, static_cast<int64_t>(rowid));
      fail.exec();
      tx.commit();
      return std::unexpected(std::move(error));
    }
    // The attempt is counted when the job is claimed, not when it ends, so a run that dies with
    // its process still counts towards the limit in recovery. Clearing error removes the note left
    // by an earlier requeue.
    SQLite::Statement upd(db,
                          "UPDATE worker_jobs SET status = 'running', started_at = ?1, attempts = attempts + 1, "
                          "error = NULL WHERE id = ?2 AND status = 'queued'");
    upd.bind(1, static_cast<int64_t>(claim_time));
    upd.bind(2, id);
    const int changed = upd.exec();
    tx.commit();
    if (changed == 0) return std::nullopt;
  } catch (...) { return std::unexpected(current_database_error()); }

  auto kind = parse_job_kind(job_type);
  if (!kind) {
    kind.error().row_set_aside = true;  // left running until stale recovery
    return std::unexpected(std::move(kind.error()));
  }
  JobPayload::StoredForm form = JobPayload::StoredForm::Tagged;
  auto payload = JobPayload::parse_for_kind(*kind, payload_json, &form);
  if (!payload) {
    JobError reading = std::move(payload.error());
    // The lease began at claim_time, so that value has to be passed as the lease start for the
    // update to match; it also serves as the finish time. If this write fails, its error is
    // returned in place of the parse error.
    auto failed = fail_job_lease(db, id, reading.to_string(), claim_time, claim_time);
    JobError out = failed ? std::move(reading) : std::move(failed.error());
    out.row_set_aside = true;
    return std::unexpected(std::move(out));
  }
  LeasedJob job;
  job.id = id;
  job.kind = *kind;
  job.payload_json = std::move(payload_json);
  job.payload = std::move(*payload);
  job.payload_form = form;
  job.started_at = claim_time;
  // Registered last, so only jobs that are really handed out count as live. The time must equal
  // the started_at written to the row, because recovery and requeue_live_claims match on the pair.
  job.live_claim = hold_live_claim(db.getFilename(), std::move(id), claim_time);
  return job;
}

namespace {

// Requeues (or, past the attempt limit, fails) the running rows of the four kinds whose lease
// started before `cutoff` or is missing, leaving this process's live claims alone.
std::expected<RecoveryResult, JobError> recover_running_rows(SQLite::Database& db, std::int64_t cutoff,
                                                             std::int64_t now, std::string_view requeued_note,
                                                             std::string_view exhausted_note) {
  try {
    const auto live = live_leases_for(db.getFilename());
    std::string exclude;
    for (std::size_t i = 0; i < live.size(); ++i) {
      // Parameters 1 to 3 are taken by the statements, so lease 0 uses ?4 and ?5, lease 1 uses ?6
      // and ?7. IS is needed instead of = because a NULL started_at would make the whole condition
      // NULL and leave that row out of recovery.
      exclude += fmt::format(" AND NOT (id = ?{} AND started_at IS ?{})", 4 + 2 * i, 5 + 2 * i);
    }
    auto bind_common = [&](SQLite::Statement& q) {
      for (std::size_t i = 0; i < live.size(); ++i) {
        q.bind(static_cast<int>(4 + 2 * i), live[i].first);
        q.bind(static_cast<int>(5 + 2 * i), static_cast<int64_t>(live[i].second));
      }
    };
    // The comparison is strict: a lease that started exactly at the cutoff is kept.
    const std::string stale =
        fmt::format("job_type IN {} AND status = 'running' AND (started_at IS NULL OR started_at < ?2)", kWorkerKinds);
    // One transaction covers both updates, so other connections see either none or all of the
    // recovery. The attempts tests split the stale rows into two groups without overlap.
    db::Transaction tx(db, db::TransactionMode::Immediate);
    // attempts is left as it is; if it were reset, a job that keeps crashing its worker would
    // never reach the limit.
    SQLite::Statement requeue(db, fmt::format("UPDATE worker_jobs SET status = 'queued', started_at = NULL, error = ?1 "
                                              "WHERE {} AND attempts < {}{}",
                                              stale, kMaxAttempts, exclude));
    requeue.bind(1, std::string(requeued_note));
    requeue.bind(2, static_cast<int64_t>(cutoff));
    bind_common(requeue);
    const int requeued = requeue.exec();
    SQLite::Statement fail(db, fmt::format("UPDATE worker_jobs SET status = 'failed', finished_at = ?3, error = ?1 "
                                           "WHERE {} AND attempts >= {}{}",
                                           stale, kMaxAttempts, exclude));
    fail.bind(1, std::string(exhausted_note));
    fail.bind(2, static_cast<int64_t>(cutoff));
    // Only this statement uses ?3. The requeue statement skips the number, which SQLite allows, so
    // that the live leases can start at ?4 in both.
    fail.bind(3, static_cast<int64_t>(now));
    bind_common(fail);
    const int failed = fail.exec();
    tx.commit();
    return RecoveryResult{static_cast<std::uint64_t>(requeued), static_cast<std::uint64_t>(failed)};
  } catch (...) { return std::unexpected(current_database_error()); }
}

}  // namespace

std::expected<RecoveryResult, JobError> recover_stale_jobs(SQLite::Database& db, std::int64_t cutoff,
                                                           std::int64_t now) {
  return recover_running_rows(db, cutoff, now, kRequeuedNote, kExhaustedNote);
}

// With the largest possible cutoff, practically any running row counts as stale, whatever its age;
// only live claims of this process are spared. Leases of other processes are unknown here, so call
// it when no other process works on the same file.
std::expected<RecoveryResult, JobError> recover_earlier_run_jobs(SQLite::Database& db, std::int64_t now) {
  return recover_running_rows(db, std::numeric_limits<std::int64_t>::max(), now, kRestartRequeuedNote,
                              kRestartExhaustedNote);
}

// Opens its own connection and so does not depend on the one the jobs were claimed through. The
// leases are found by file name text, so path must be spelled as it was when that database was
// opened; with another spelling the list is empty and the result is 0.
std::expected<std::uint64_t, JobError> requeue_live_claims(const std::filesystem::path& path) {
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE, kRequeueBusyTimeoutMs);
    const auto live = live_leases_for(db.getFilename());
    if (live.empty()) return 0;
    db::Transaction tx(db, db::TransactionMode::Immediate);
    // Matching started_at leaves jobs alone that have finished or been claimed anew since the
    // snapshot. For the rows it does change, a late mark_succeeded by the old holder finds no
    // match and returns false.
    SQLite::Statement requeue(db,
                              "UPDATE worker_jobs SET status = 'queued', started_at = NULL, error = ?1 "
                              "WHERE id = ?2 AND status = 'running' AND started_at = ?3");
    std::uint64_t changed = 0;
    for (const auto& [id, started_at] : live) {
      requeue.bind(1, std::string(kShutdownRequeuedNote));
      requeue.bind(2, id);
      requeue.bind(3, static_cast<int64_t>(started_at));
      changed += static_cast<std::uint64_t>(requeue.exec());
      // Needed before the next round, since SQLite rejects binds on a statement that has run and
      // not been reset.
      requeue.reset();
    }
    tx.commit();
    return changed;
  } catch (...) { return std::unexpected(current_database_error()); }
}

// Returns false, not an error, when the lease is no longer held. If a job leased at 100 was
// requeued and claimed again at 500, a call with 100 matches no row and the newer run continues
// undisturbed.
std::expected<bool, JobError> fail_job_lease(SQLite::Database& db, std::string_view id, std::string_view error,
                                             std::int64_t lease_started_at, std::int64_t finished_at) {
  try {
    SQLite::Statement q(db,
                        "UPDATE worker_jobs SET status = 'failed', finished_at = ?1, error = ?2, result = NULL "
                        "WHERE id = ?3 AND status = 'running' AND started_at = ?4");
    q.bind(1, static_cast<int64_t>(finished_at));
    q.bind(2, std::string(error));
    q.bind(3, std::string(id));
    q.bind(4, static_cast<int64_t>(lease_started_at));
    return q.exec() == 1;
  } catch (...) { return std::unexpected(current_database_error()); }
}

// Follows the same lease rule as fail_job_lease and checks the job type too. It opens no
// transaction, so a caller can commit the job's results together with this update and roll both
// back when it returns false.
DbResult<bool> mark_succeeded(SQLite::Database& db, const LeasedJob& job, std::string_view result_json,
                              std::int64_t finished_at) {
  try {
    SQLite::Statement q(db,
                        "UPDATE worker_jobs SET status = 'succeeded', finished_at = ?1, error = NULL, result = ?2 "
                        "WHERE id = ?3 AND job_type = ?4 AND status = 'running' AND started_at = ?5");
    q.bind(1, static_cast<int64_t>(finished_at));
    q.bind(2, std::string(result_json));
    q.bind(3, job.id);
    q.bind(4, std::string(to_text(job.kind)));
    q.bind(5, static_cast<int64_t>(job.started_at));
    return q.exec() == 1;
  } catch (...) { return std::unexpected(db::detail::current_exception_error()); }
}

// Reads only and reserves nothing. The answer stays true for later writes only if the caller runs
// both in one transaction that keeps other writers out.
DbResult<bool> require_active_lease(SQLite::Database& db, const LeasedJob& job) {
  try {
    SQLite::Statement q(db,
                        "SELECT 1 FROM worker_jobs WHERE id = ?1 AND job_type = ?2 AND status = 'running' "
                        "AND started_at = ?3 LIMIT 1");
    q.bind(1, job.id);
    q.bind(2, std::string(to_text(job.kind)));
    q.bind(3, static_cast<int64_t>(job.started_at));
    return q.executeStep();
  } catch (...) { return std::unexpected(db::detail::current_exception_error()); }
}

// ---- Blocking forms ---------------------------------------------------------------------------

std::expected<EnqueuedJob, JobError> enqueue_scheduled_job(Connection& conn, const JobPayload& payload,
                                                           std::int64_t requested_at) {
  // The type of the lambda's db argument selects the SQLite::Database overload, so this is not a
  // recursive call. flatten merges a failure of call_sync with the error of the job function; the
  // wrappers below work the same way.
  return db::flatten(
      conn.call_sync([&](SQLite::Database& db) { return enqueue_scheduled_job(db, payload, requested_at); }));
}

std::expected<EnqueuedJob, JobError> enqueue_with_dedupe_key(Connection& conn, JobKind kind,
                                                             std::string_view dedupe_key, std::string_view payload_json,
                                                             std::int64_t requested_at) {
  return db::flatten(conn.call_sync(
      [&](SQLite::Database& db) { return enqueue_with_dedupe_key(db, kind, dedupe_key, payload_json, requested_at); }));
}

std::expected<std::optional<LeasedJob>, JobError> claim_next_job(Connection& conn, std::int64_t claim_time) {
  return db::flatten(conn.call_sync([&](SQLite::Database& db) { return claim_next_job(db, claim_time); }));
}

std::expected<RecoveryResult, JobError> recover_stale_jobs(Connection& conn, std::int64_t cutoff, std::int64_t now) {
  return db::flatten(conn.call_sync([&](SQLite::Database& db) { return recover_stale_jobs(db, cutoff, now); }));
}

std::expected<bool, JobError> fail_job_lease(Connection& conn, std::string_view id, std::string_view error,
                                             std::int64_t lease_started_at, std::int64_t finished_at) {
  return db::flatten(conn.call_sync(
      [&](SQLite::Database& db) { return fail_job_lease(db, id, error, lease_started_at, finished_at); }));
}

// Stays silent when nothing was recovered, so a periodic caller does not fill the log. Requeued
// and failed rows are reported together as one warning.
void log_recovery_outcome(const std::expected<RecoveryResult, JobError>& outcome) {
  namespace log = quenvor_base::log;
  if (!outcome) {
    log::error(kTarget, fmt::format("Failed to recover stale worker jobs: {}", outcome.error().to_string()));
    return;
  }
  if (outcome->requeued + outcome->failed == 0) return;
  log::warn(kTarget, fmt::format("Recovered stale worker jobs: {} requeued, {} failed (max attempts)",
                                 outcome->requeued, outcome->failed));
}

std::expected<RecoveryResult, JobError> recover_earlier_run_jobs(Connection& conn, std::int64_t now) {
  return db::flatten(conn.call_sync([&](SQLite::Database& db) { return recover_earlier_run_jobs(db, now); }));
}

// Logs an error instead of returning it: the caller gets zero counts both when nothing was stale
// and when recovery failed. The clock is read once, so the cutoff and the finish time of failed
// rows refer to the same moment.
RecoveryResult recover_stale_worker_jobs(Connection& conn) {
  const std::int64_t now = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  auto outcome = recover_stale_jobs(conn, now - kStaleLeaseSeconds, now);
  log_recovery_outcome(outcome);
  return outcome ? *outcome : RecoveryResult{};
}

}  // namespace quenvor_worker::jobs
