// Telemetry aggregation (5-minute and daily rows) and retention of heartbeats, readings and
// 5-minute aggregates.
//
// A pass after the first adds its new readings to the stored 5-minute rows of their buckets
// (each row records the newest reading it holds, so a reading is added once even when several
// gateways share the database) and recomputes from the raw readings only the buckets that may
// have lost readings to the prune or have no row to merge into; the daily rows of the days it
// touched are recomputed from their 5-minute rows. So its cost follows the new rows, not the
// table, and the aggregate values are those of a full recomputation over the same rows (up to
// float rounding). Functions run on the database thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::alerts {

struct RetentionDays {
  std::int64_t heartbeat = 30;
  std::int64_t telemetry = 90;
  std::int64_t aggregates = 365;
};

// What one pass hands to the next: the newest reading already aggregated and the telemetry
// cutoff of the last pass. Held by the retention task only (not thread-safe); empty before
// the first pass, which then recomputes everything. A step's advance must be kept only when its
// work was committed: readings behind the progress are never looked at again.
struct RetentionProgress {
  std::optional<std::int64_t> last_reading_id;     // readings above it are new
  std::optional<std::int64_t> last_5m_id;          // 5-minute rows above it were (re)written
  std::optional<std::string> telemetry_straddle;   // last raw-telemetry cutoff that deleted rows
  std::optional<std::string> aggregates_straddle;  // last 5-minute cutoff that deleted rows
};

inline constexpr std::int64_t kRetentionBatch = 10000;

// One pass: aggregation, daily aggregation, the three prunes, a passive checkpoint. Each step
// stands alone (no enclosing transaction). Returns success, or the first step's database error
// (logged by the step); `progress` advances only over the steps that succeeded.
[[nodiscard]] store::GwResult<void> refresh_db_retention(store::Sql& sql, const RetentionDays& days,
                                                         RetentionProgress& progress);

// The full recomputation of both aggregate tables from their whole source tables.
[[nodiscard]] store::GwResult<void> materialize_all_aggregates(store::Sql& sql);

// The pass in its six steps (0: 5-minute, 1: daily, 2-4: the prunes, 5: checkpoint), each
// able to run in a closure of its own so that a failing step undoes only its own work. The
// checkpoint runs outside any transaction (inside one that has read, SQLite refuses it); a
// checkpoint that cannot run now is left to the next pass and is no failure.
inline constexpr int kRetentionSteps = 6;
inline constexpr int kCheckpointStep = 5;
[[nodiscard]] store::GwResult<void> run_retention_step(store::Sql& sql, int step, const RetentionDays& days,
                                                       RetentionProgress& progress);

}  // namespace quenvor_crm_gateway::alerts
