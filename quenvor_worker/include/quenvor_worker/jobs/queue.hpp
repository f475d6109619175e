// The durable job queue in the node database table `worker_jobs`: enqueue with de-duplication
// keys, claim with a lease, lease-guarded failure and success, and stale-lease recovery with an
// attempt limit. Every statement the worker runs on that table lives here.
//
// Row contract (kept by every writer): a queued row has a unique `id`, a `job_type` among the
// kind texts, `payload` text that JobPayload::parse_for_kind accepts for it, `created_at` and
// `requested_at` in unix seconds, `attempts` 0 and null `started_at`, `finished_at`, `error`,
// `result`. A job is held while its row is "running" with the `started_at` of the claim's
// LeasedJob; closing writes and lease checks compare both and change nothing once it differs.
//
// Three forms, all stateless apart from the process-wide set of live claims (thread-safe):
//  - functions taking `SQLite::Database&` run inside a closure on the connection thread;
//  - functions taking a `Connection&` send one closure there and block until it has run (called
//    on the connection thread itself they run at once);
//  - awaitable forms for the loops are in "quenvor_worker/jobs/queue_async.hpp".
//
// Live claims: a claim made in this process stays live while a copy of its LeasedJob exists.
// Recovery never requeues or fails a live claim's row, so a job that runs longer than the stale
// age is not handed out a second time while it still runs; rows left behind by a crashed process
// or by a job whose LeasedJob is gone are recovered as usual, and at start-up at once
// (recover_earlier_run_jobs).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/db.hpp"
#include "quenvor_worker/jobs/kinds.hpp"

namespace SQLite {
class Database;
}

namespace quenvor_worker::jobs {

using quenvor_base::db::Connection;
using quenvor_base::db::DbResult;

// A stale lease: `started_at` more than this many seconds before now.
inline constexpr std::int64_t kStaleLeaseSeconds = 1800;
// Claims through lease expiry before a stale job is failed instead of requeued.
inline constexpr std::int64_t kMaxAttempts = 5;
inline constexpr std::string_view kRequeuedNote = "worker lease expired before completion; requeued";
inline constexpr std::string_view kExhaustedNote = "worker lease expired before completion; max attempts exhausted";
// Notes of rows an earlier run of the worker left running, and of claims a shutdown abandoned.
inline constexpr std::string_view kRestartRequeuedNote = "worker restarted before completion; requeued";
inline constexpr std::string_view kRestartExhaustedNote = "worker restarted before completion; max attempts exhausted";
inline constexpr std::string_view kShutdownRequeuedNote = "worker shut down before completion; requeued";
// How long requeue_live_claims waits for another writer's lock.
inline constexpr int kRequeueBusyTimeoutMs = 5000;

// ---- On the connection thread -------------------------------------------------------------

// Enqueue unless any row (any status) holds the payload's kind and key. Validates first.
// Returns the new row ("queued") or the existing one (queued, then running, then succeeded,
// then failed preferred; latest `requested_at` first), or InvalidFields / Database.
[[nodiscard]] std::expected<EnqueuedJob, JobError> enqueue_scheduled_job(SQLite::Database& db,
                                                                         const JobPayload& payload,
                                                                         std::int64_t requested_at);

// Enqueue `payload_json` (stored unchanged) unless a queued, running or succeeded row holds the
// kind and key; failed rows do not block. Returns the row that stands for the job, or the
// reading error of the text, or Database (also "query returned no rows" when no such row exists
// after the insert).
[[nodiscard]] std::expected<EnqueuedJob, JobError> enqueue_with_dedupe_key(SQLite::Database& db, JobKind kind,
                                                                           std::string_view dedupe_key,
                                                                           std::string_view payload_json,
                                                                           std::int64_t requested_at);

// Claims the oldest queued job of the four kinds (by `requested_at`, then insertion order) under
// a lease with `started_at` = `claim_time`. Returns the job, nullopt when none is claimable, or
// an error. A row whose payload does not read for its kind is failed at once and its reading
// error returned; a row whose id or payload is not stored as text is failed with a note and a
// Database error returned. Both set `row_set_aside`, so the next claim takes the next row.
[[nodiscard]] std::expected<std::optional<LeasedJob>, JobError> claim_next_job(SQLite::Database& db,
                                                                               std::int64_t claim_time);

// Requeues running rows of the four kinds whose lease is older than `cutoff` (or missing) with
// fewer than kMaxAttempts attempts, and fails those with more, in one transaction. Rows of live
// claims are left alone. Returns the counts, or Database.
[[nodiscard]] std::expected<RecoveryResult, JobError> recover_stale_jobs(SQLite::Database& db, std::int64_t cutoff,
                                                                         std::int64_t now);

// Start-up recovery for the only worker of a database: every running row of the four kinds
// that is not a live claim of this process was left by an earlier run (killed, or stopped
// mid-job), so it is requeued whatever the age of its lease, or failed with more than
// kMaxAttempts attempts, in one transaction. Returns the counts, or Database.
[[nodiscard]] std::expected<RecoveryResult, JobError> recover_earlier_run_jobs(SQLite::Database& db, std::int64_t now);

// Returns this process's live claims on the database at `path` to the queue (status queued,
// no lease, error kShutdownRequeuedNote; the attempt stays counted), through a connection of
// its own so that it works while the worker's connection thread is busy. For a shutdown that
// abandons running jobs. Returns the number of rows requeued, or Database.
[[nodiscard]] std::expected<std::uint64_t, JobError> requeue_live_claims(const std::filesystem::path& path);

// Fails the job held under (`id`, `lease_started_at`) with `error`. Returns true when the row
// changed, false when the lease no longer matched, or Database.
[[nodiscard]] std::expected<bool, JobError> fail_job_lease(SQLite::Database& db, std::string_view id,
                                                           std::string_view error, std::int64_t lease_started_at,
                                                           std::int64_t finished_at);

// Marks the job succeeded with `result_json`; run it inside the transaction that stores the
// job's output, after require_active_lease. Returns true when the row changed, false when the
// lease no longer matched, or the database error.
[[nodiscard]] DbResult<bool> mark_succeeded(SQLite::Database& db, const LeasedJob& job, std::string_view result_json,
                                            std::int64_t finished_at);

// Returns whether the job's row is still running under its lease, or the database error.
[[nodiscard]] DbResult<bool> require_active_lease(SQLite::Database& db, const LeasedJob& job);

// ---- Blocking forms (one closure on the connection thread) --------------------------------

[[nodiscard]] std::expected<EnqueuedJob, JobError> enqueue_scheduled_job(Connection& conn, const JobPayload& payload,
                                                                         std::int64_t requested_at);
[[nodiscard]] std::expected<EnqueuedJob, JobError> enqueue_with_dedupe_key(Connection& conn, JobKind kind,
                                                                           std::string_view dedupe_key,
                                                                           std::string_view payload_json,
                                                                           std::int64_t requested_at);
[[nodiscard]] std::expected<std::optional<LeasedJob>, JobError> claim_next_job(Connection& conn,
                                                                               std::int64_t claim_time);
[[nodiscard]] std::expected<RecoveryResult, JobError> recover_stale_jobs(Connection& conn, std::int64_t cutoff,
                                                                         std::int64_t now);
[[nodiscard]] std::expected<bool, JobError> fail_job_lease(Connection& conn, std::string_view id,
                                                           std::string_view error, std::int64_t lease_started_at,
                                                           std::int64_t finished_at);

// One recovery pass with the cut-off kStaleLeaseSeconds before now. Logs WARN "Recovered stale
// worker jobs: {} requeued, {} failed (max attempts)" when it changed rows, ERROR "Failed to
// recover stale worker jobs: {}" when it failed; never fails. Returns the counts it logged
// (zero on failure).
RecoveryResult recover_stale_worker_jobs(Connection& conn);

[[nodiscard]] std::expected<RecoveryResult, JobError> recover_earlier_run_jobs(Connection& conn, std::int64_t now);

// Logs the outcome of a recovery pass as recover_stale_worker_jobs does.
void log_recovery_outcome(const std::expected<RecoveryResult, JobError>& outcome);

}  // namespace quenvor_worker::jobs
