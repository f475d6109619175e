// The job vocabulary of the worker: job kinds, typed payloads with their JSON, canonical and
// stored texts, their validation, the de-duplication key, and the error type of every queue
// operation (see "quenvor_worker/jobs/queue.hpp" for the queue itself).
//
// Everything here is a pure value operation: no database access, no shared state. All types are
// plain values; distinct objects may be used from distinct threads, one object may be read from
// many threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/forecast.hpp"

namespace quenvor_worker::jobs {

using quenvor_base::time::UtcTime;
using quenvor_types::forecast::ForecastSeriesKind;

// What a job asks for. The text is the `job_type` column and the payload's "kind" key:
// "forward_plan", "forecast_fit", "forecast_predict", "forecast_tune".
enum class JobKind { ForwardPlan, ForecastFit, ForecastPredict, ForecastTune };

// Returns the kind's text ("forecast_fit").
std::string_view to_text(JobKind kind);
// Returns the kind's debug form ("ForecastFit").
std::string_view debug_name(JobKind kind);

struct JobError;

// Returns the kind named exactly (case-sensitive) by `text`, or `UnknownKind` carrying the text.
[[nodiscard]] std::expected<JobKind, JobError> parse_job_kind(std::string_view text);

// The error of every job operation. Its display text (`to_string`) is fixed per variant.
struct JobError {
  enum class Kind {
    UnknownKind,     // "unknown worker job type {text}"
    KindMismatch,    // "worker job type {asked} does not match payload kind {found}"
    InvalidPayload,  // "invalid worker job payload: {json error}"
    InvalidFields,   // "invalid worker job fields: {text}"
    Database,        // "worker job database error: {db error}"
  };
  Kind kind = Kind::Database;
  // UnknownKind: the text that was not a kind; InvalidFields: the validation message.
  std::string text;
  // KindMismatch: the kind asked for and the payload's kind.
  JobKind asked = JobKind::ForwardPlan;
  JobKind found = JobKind::ForwardPlan;
  // InvalidPayload: the JSON reader's error.
  quenvor_base::json::Error json;
  // Database: the database layer's error.
  quenvor_base::db::DbError db;
  // Set by claim_next_job when the row that caused the error is no longer queued (it was failed,
  // or left running): the next claim moves on to another row. Not part of the display text.
  bool row_set_aside = false;

  static JobError unknown_kind(std::string text);
  static JobError kind_mismatch(JobKind asked, JobKind found);
  static JobError invalid_payload(quenvor_base::json::Error error);
  static JobError invalid_fields(std::string message);
  static JobError database(quenvor_base::db::DbError error);

  // Returns the display text.
  std::string to_string() const;
};

// A job's inputs: one of four variants selected by `kind`; each variant uses some members.
//
//   ForwardPlan:     payload (any JSON value; must be an object)
//   ForecastFit:     site_id, series_kind, profile_sha256, history_end, slot_duration_seconds,
//                    minimum_relative_improvement
//   ForecastPredict: site_id, series_kind, profile_sha256, horizon_start, horizon_slots,
//                    generated_at, fresh_until
//   ForecastTune:    site_id, series_kind, profile_sha256, history_end, candidate_history_days,
//                    minimum_relative_improvement
//
// JSON form: an object with "kind" first and then the variant's fields in the order above
// (reading: "kind" anywhere, every field required, unknown keys ignored, or the array form
// [kind, fields...]). Writing always gives the canonical text: compact, forward-plan objects
// with sorted keys, floats in shortest form with a signed exponent outside 1e-5 .. 1e16.
struct JobPayload {
  JobKind kind = JobKind::ForwardPlan;
  quenvor_base::json::Value payload;
  std::string site_id;
  ForecastSeriesKind series_kind = ForecastSeriesKind::Load;
  std::string profile_sha256;
  UtcTime history_end{};
  std::uint32_t slot_duration_seconds = 0;
  double minimum_relative_improvement = 0.0;
  UtcTime horizon_start{};
  std::uint32_t horizon_slots = 0;
  UtcTime generated_at{};
  UtcTime fresh_until{};
  std::vector<std::uint32_t> candidate_history_days;

  static JobPayload forward_plan(quenvor_base::json::Value input);
  static JobPayload forecast_fit(std::string site_id, ForecastSeriesKind series, std::string profile_sha256,
                                 UtcTime history_end, std::uint32_t slot_duration_seconds,
                                 double minimum_relative_improvement);
  static JobPayload forecast_predict(std::string site_id, ForecastSeriesKind series, std::string profile_sha256,
                                     UtcTime horizon_start, std::uint32_t horizon_slots, UtcTime generated_at,
                                     UtcTime fresh_until);
  static JobPayload forecast_tune(std::string site_id, ForecastSeriesKind series, std::string profile_sha256,
                                  UtcTime history_end, std::vector<std::uint32_t> candidate_history_days,
                                  double minimum_relative_improvement);

  // Returns a copy whose tuning windows are sorted ascending; nothing else changes.
  JobPayload canonicalized() const;

  // Returns nothing, or `InvalidFields` with the message of the first rule that fails.
  [[nodiscard]] std::expected<void, JobError> validate() const;

  // Returns the canonical JSON text (the JSON form of the canonical copy).
  [[nodiscard]] std::expected<std::string, JobError> canonical_json() const;

  // Returns the SHA-256 of the canonical JSON text as 64 lower-case hex characters.
  [[nodiscard]] std::expected<std::string, JobError> dedupe_key() const;

  // Returns the text the queue stores: the bare forward-plan object (keys sorted), or the
  // canonical JSON text for the forecast kinds.
  [[nodiscard]] std::expected<std::string, JobError> storage_json() const;

  // How a stored text was read: the tagged form, or the bare JSON value of a forward plan.
  enum class StoredForm { Tagged, Bare };

  // Reads a stored payload text for `kind`: the tagged form for every kind, the bare JSON value
  // for forward plans. Returns the canonical, validated payload (and, when `form` is given,
  // stores there how the text was read), or `InvalidPayload`, `KindMismatch` or `InvalidFields`.
  [[nodiscard]] static std::expected<JobPayload, JobError> parse_for_kind(JobKind kind, std::string_view text,
                                                                          StoredForm* form = nullptr);

  bool operator==(const JobPayload&) const = default;
};

const quenvor_base::json::TaggedSpec<JobPayload>& json_spec(quenvor_base::json::Tag<JobPayload>);

// A job this worker has claimed and holds. (id, started_at) is the lease.
//
// Copyable. While any copy made from a claim exists, the claim counts as live in this process
// and stale-lease recovery leaves the row alone however old its lease is; keep copies only for
// the job's run.
struct LeasedJob {
  std::string id;
  JobKind kind = JobKind::ForwardPlan;
  // The `payload` column exactly as read.
  std::string payload_json;
  // The canonical payload read from it for `kind`.
  JobPayload payload;
  // How the claim read the text: for a bare forward plan, `payload.payload` is the whole text
  // as read, so its job need not read it again. Tagged also for a job not made by a claim.
  JobPayload::StoredForm payload_form = JobPayload::StoredForm::Tagged;
  // Unix seconds written to the row's `started_at` at the claim.
  std::int64_t started_at = 0;
  // Keeps the claim registered as live (empty for a job not made by a claim).
  std::shared_ptr<const void> live_claim;
};

// The answer of an enqueue: the row that now stands for the job and its status text.
struct EnqueuedJob {
  std::string id;
  std::string status;
  bool operator==(const EnqueuedJob&) const = default;
};

// The answer of a stale-lease recovery.
struct RecoveryResult {
  std::uint64_t requeued = 0;
  std::uint64_t failed = 0;
  bool operator==(const RecoveryResult&) const = default;
};

// Returns a new job id: the kind text with "_" replaced by "-", "-", a random v4 UUID.
std::string new_job_id(JobKind kind);

}  // namespace quenvor_worker::jobs
