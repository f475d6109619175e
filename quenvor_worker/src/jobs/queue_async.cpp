/*
 * Lets coroutines run the synchronous job queue functions against an SQLite connection. The thin
 * wrappers pack their arguments into a closure taking the database, pass it to db::call, and
 * flatten the two layers of failure, the call's own and the job function's, into one expected. The
 * stale job recovery meant for a worker builds on the general one, adding the clock reading and
 * the logging, and gives its caller a plain result instead of an error.
 */
#include "quenvor_worker/jobs/queue_async.hpp"

#include <utility>

#include <SQLiteCpp/Database.h>

#include "quenvor_base/db_async.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_worker::jobs::async {

namespace db = quenvor_base::db;
using boost::asio::awaitable;

namespace {

// Closures with captures are built as named locals before co_await: g++ 12 mishandles
// non-trivial temporaries inside a co_await expression.

}  // namespace

awaitable<std::expected<EnqueuedJob, JobError>> enqueue_scheduled_job(Connection& conn, JobPayload payload,
                                                                      std::int64_t requested_at) {
  // The closure owns the payload, so once fn is moved into db::call the work no longer refers to
  // this coroutine's parameters.
  auto fn = [payload = std::move(payload), requested_at](SQLite::Database& d) {
    return jobs::enqueue_scheduled_job(d, payload, requested_at);
  };
  co_return db::flatten(co_await db::call(conn, std::move(fn)));
}

awaitable<std::expected<EnqueuedJob, JobError>> enqueue_with_dedupe_key(Connection& conn, JobKind kind,
                                                                        std::string dedupe_key,
                                                                        std::string payload_json,
                                                                        std::int64_t requested_at) {
  auto fn = [kind, key = std::move(dedupe_key), text = std::move(payload_json), requested_at](SQLite::Database& d) {
    return jobs::enqueue_with_dedupe_key(d, kind, key, text, requested_at);
  };
  co_return db::flatten(co_await db::call(conn, std::move(fn)));
}

awaitable<std::expected<std::optional<LeasedJob>, JobError>> claim_next_job(Connection& conn, std::int64_t claim_time) {
  // An integer is the sole capture here, so the closure is trivial and can be written inside the
  // co_await expression.
  co_return db::flatten(
      co_await db::call(conn, [claim_time](SQLite::Database& d) { return jobs::claim_next_job(d, claim_time); }));
}

awaitable<std::expected<RecoveryResult, JobError>> recover_stale_jobs(Connection& conn, std::int64_t cutoff,
                                                                      std::int64_t now) {
  co_return db::flatten(
      co_await db::call(conn, [cutoff, now](SQLite::Database& d) { return jobs::recover_stale_jobs(d, cutoff, now); }));
}

awaitable<RecoveryResult> recover_stale_worker_jobs(Connection& conn) {
  const std::int64_t now = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  // One clock reading serves both arguments, so the cutoff lies exactly kStaleLeaseSeconds before
  // the recovery time.
  auto outcome = co_await recover_stale_jobs(conn, now - kStaleLeaseSeconds, now);
  log_recovery_outcome(outcome);
  // The error ends here: callers get a default RecoveryResult, so the outcome has to be logged
  // before it is collapsed.
  co_return outcome ? *outcome : RecoveryResult{};
}

awaitable<std::expected<bool, JobError>> fail_job_lease(Connection& conn, std::string id, std::string error,
                                                        std::int64_t lease_started_at, std::int64_t finished_at) {
  auto fn = [id = std::move(id), error = std::move(error), lease_started_at, finished_at](SQLite::Database& d) {
    return jobs::fail_job_lease(d, id, error, lease_started_at, finished_at);
  };
  co_return db::flatten(co_await db::call(conn, std::move(fn)));
}

}  // namespace quenvor_worker::jobs::async
