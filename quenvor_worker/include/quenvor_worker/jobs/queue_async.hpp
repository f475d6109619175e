// Awaitable forms of the job-queue operations for the worker's Asio coroutines.
//
// Each sends one closure to the connection thread (behind every closure submitted before it)
// and resumes the caller on its own executor; results and errors as in
// "quenvor_worker/jobs/queue.hpp". Includes Asio: include it only where the loops run.
// `conn` must outlive the call; the arguments are copied into the closure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_worker/jobs/queue.hpp"

namespace quenvor_worker::jobs::async {

[[nodiscard]] boost::asio::awaitable<std::expected<EnqueuedJob, JobError>> enqueue_scheduled_job(
    Connection& conn, JobPayload payload, std::int64_t requested_at);

[[nodiscard]] boost::asio::awaitable<std::expected<EnqueuedJob, JobError>> enqueue_with_dedupe_key(
    Connection& conn, JobKind kind, std::string dedupe_key, std::string payload_json, std::int64_t requested_at);

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<LeasedJob>, JobError>> claim_next_job(
    Connection& conn, std::int64_t claim_time);

[[nodiscard]] boost::asio::awaitable<std::expected<RecoveryResult, JobError>> recover_stale_jobs(Connection& conn,
                                                                                                 std::int64_t cutoff,
                                                                                                 std::int64_t now);

// One recovery pass (cut-off kStaleLeaseSeconds before now) that logs its outcome; never fails.
[[nodiscard]] boost::asio::awaitable<RecoveryResult> recover_stale_worker_jobs(Connection& conn);

[[nodiscard]] boost::asio::awaitable<std::expected<bool, JobError>> fail_job_lease(Connection& conn, std::string id,
                                                                                   std::string error,
                                                                                   std::int64_t lease_started_at,
                                                                                   std::int64_t finished_at);

}  // namespace quenvor_worker::jobs::async
