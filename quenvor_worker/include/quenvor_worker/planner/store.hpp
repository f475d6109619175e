// The planner-state store: the `planner_state` singleton row of the node database, holding the
// last advisory plan the worker validated and stored, the planner's health and the lineage of
// the plan's inputs. The node's main service reads the row too.
//
// Loading never trusts the row: every column is checked against the decoded JSON and the
// caller's expectations, and any disagreement yields a typed invalid state instead of a plan.
// Functions taking a `SQLite::Database&` run on the database-connection thread inside the
// caller's transaction and open none of their own. The store holds no state; records are
// plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "quenvor_base/db.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/planning.hpp"
#include "quenvor_worker/planner/planning_service.hpp"

namespace quenvor_worker::planner::store {

using quenvor_base::db::DbResult;
using quenvor_base::time::UtcTime;

// The solve diagnostics kept with a plan. JSON: an object with the six keys in member order
// (all required, others ignored) or an array of the six values.
struct StoredPlannerDiagnostics {
  std::string backend;
  std::string structural_signature;
  std::uint64_t solve_milliseconds = 0;
  double objective = 0.0;
  std::uint64_t topology_build_count = 0;
  bool warm_start = false;

  // The diagnostics of a planner output, and back (with `plan` as the output's plan).
  static StoredPlannerDiagnostics from_output(const PlannerOutput& output);
  PlannerOutput to_output(quenvor_types::planning::AdvisoryPlan plan) const;

  bool operator==(const StoredPlannerDiagnostics&) const = default;
};

// The planner's health as stored. JSON tagged by "status": {"status":"healthy"} or
// {"status":"degraded","reason":...,"failed_revision":N}.
struct PlannerStateHealth {
  enum class Kind : std::uint8_t { Healthy, Degraded };
  Kind kind = Kind::Healthy;
  service::PlannerFailureReason reason;  // Degraded only
  std::uint64_t failed_revision = 0;     // Degraded only: the revision of the failed attempt

  static PlannerStateHealth healthy() { return {}; }
  static PlannerStateHealth degraded(service::PlannerFailureReason reason, std::uint64_t failed_revision) {
    return {Kind::Degraded, std::move(reason), failed_revision};
  }

  bool operator==(const PlannerStateHealth&) const = default;
};

// Where the plan's inputs came from.
struct PlannerStateLineage {
  std::uint8_t forecast_fingerprint_version = 3;  // only 3 is accepted
  UtcTime forecast_selected_at{};
  std::string effective_load_sha256;          // 64 lower-case hexadecimal characters
  std::string effective_pv_sha256;            // 64 lower-case hexadecimal characters
  std::optional<std::string> source_plan_id;  // the forward plan stored from this plan
  std::string source_job_id;                  // the worker job that wrote the row

  bool operator==(const PlannerStateLineage&) const = default;
};

// The row in memory. Its created_at, expires_at and revision are the plan's.
struct PlannerStateRecord {
  std::optional<std::int64_t> profile_id;  // present exactly when profile_version is
  std::optional<std::int64_t> profile_version;
  std::string profile_sha256;
  std::string structural_signature;
  std::string planner_backend;
  PlannerStateHealth health;
  quenvor_types::planning::AdvisoryPlan advisory_plan;
  StoredPlannerDiagnostics diagnostics;
  PlannerStateLineage lineage;
  UtcTime updated_at{};

  service::ProfileIdentity identity() const { return {profile_id, profile_version, profile_sha256}; }

  bool operator==(const PlannerStateRecord&) const = default;
};

// Why a stored row is refused.
struct PlannerStateInvalid {
  enum class Kind : std::uint8_t {
    MalformedJson,
    MalformedColumn,
    InvalidAdvisory,  // carries the plan-validation message
    InconsistentIdentity,
    InconsistentTimestamps,
    InconsistentRevision,
    InconsistentSignature,
    UnsupportedFingerprintVersion,
    MissingLineage,
    FutureCreated,
    Expired,
    ProfileMismatch,
  };
  Kind kind = Kind::MalformedJson;
  std::string message;  // InvalidAdvisory only

  // The variant name; for InvalidAdvisory followed by the quoted message in parentheses.
  std::string to_string() const;

  bool operator==(const PlannerStateInvalid&) const = default;
};

// The result of a load.
struct PlannerStateLoad {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct Invalid {
    PlannerStateInvalid reason;
    bool operator==(const Invalid&) const = default;
  };
  struct Valid {
    PlannerStateRecord record;
    bool operator==(const Valid&) const = default;
  };
  std::variant<Missing, Invalid, Valid> value;

  bool operator==(const PlannerStateLoad&) const = default;
};

// Checks a record as of `now` against the expected profile; returns success or the first
// failed check (identity, profile, plan, timestamps, created/expired, signature, fingerprint
// version, lineage). Pure and thread-safe.
[[nodiscard]] std::expected<void, PlannerStateInvalid> validate_record(const PlannerStateRecord& record, UtcTime now,
                                                                       const service::ProfileIdentity& expected);

// Reads and checks the row. Returns Missing (no row), Invalid with the reason, or Valid with
// the record; fails only with a database error other than a missing row or a column that
// cannot be converted. Changes nothing.
[[nodiscard]] DbResult<PlannerStateLoad> load_planner_state(SQLite::Database& db,
                                                            const service::ProfileIdentity& expected, UtcTime now);

// Checks the record (as of its own updated_at, against its own identity) and inserts or
// replaces the row. Fails with "invalid planner state: {reason}" before touching the
// database, or with the database error.
[[nodiscard]] DbResult<void> persist_planner_state(SQLite::Database& db, const PlannerStateRecord& record);

// JSON declarations (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<StoredPlannerDiagnostics>& json_spec(
    quenvor_base::json::Tag<StoredPlannerDiagnostics>);
const quenvor_base::json::TaggedSpec<PlannerStateHealth>& json_spec(quenvor_base::json::Tag<PlannerStateHealth>);

}  // namespace quenvor_worker::planner::store
