// The identity of a forward-plan job's inputs: plan date, trigger, active goal profile, the
// day's market prices and the effective forecasts chosen for it. It gives the job's
// de-duplication key and its payload object, and says whether a stored payload still matches
// the database.
//
// ForwardPlanJobFingerprint is a plain value. The functions taking a `SQLite::Database&` run on
// the database-connection thread (on the caller's connection or inside its transaction); the
// others are pure. Everything here is stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/json_value.hpp"
#include "quenvor_base/zone.hpp"

namespace quenvor_core::forward_planner::job_fingerprint {

using quenvor_base::db::DbError;
using quenvor_base::db::DbResult;

// The forecast fingerprint layout computed today; only payloads carrying it are compared.
inline constexpr std::int64_t kForecastFingerprintVersion = 3;

struct ForwardPlanJobFingerprint {
  std::string date;                             // "%Y-%m-%d"
  std::string trigger;                          // "midnight", "ote_update", ... (any text is carried)
  std::string requested_by;                     // "worker_scheduler", "soc_deviation_monitor", ...
  std::optional<std::int64_t> profile_id;       // active profile's id
  std::optional<std::int64_t> profile_version;  // its created_at
  std::optional<std::int64_t> forecast_update;  // never computed; kept for old payloads
  std::optional<std::int64_t> price_update;     // price fingerprint of the local day
  std::optional<std::int64_t> load_update;      // never computed; kept for old payloads
  std::optional<std::int64_t> forecast_fingerprint_version;
  std::optional<std::int64_t> forecast_selected_at;  // unix seconds, set by the enqueue
  std::optional<std::string> effective_load_sha256;  // set by the enqueue
  std::optional<std::string> effective_pv_sha256;    // set by the enqueue

  // Returns "forward_plan:{date}:trigger={}:profile={}:profile_version={}:price={}:
  // forecast_version={}:forecast_selected_at={}:effective_load={}:effective_pv={}" (one line),
  // absent values as "none". requested_by, forecast_update and load_update are not part of it.
  std::string dedupe_key() const;

  // Returns the payload object with all twelve keys (absent values as null).
  quenvor_base::json::Value to_payload() const;

  // Returns the fingerprint held by a payload, or the first failing field's message:
  // "forward-plan job payload missing date" / "... missing trigger", "forward-plan job payload
  // field {} must be an integer" / "... must be a string". A missing or non-text requested_by
  // reads as "unknown"; unknown keys are ignored.
  [[nodiscard]] static quenvor_base::Result<ForwardPlanJobFingerprint> from_payload(
      const quenvor_base::json::Value& payload);

  bool operator==(const ForwardPlanJobFingerprint&) const = default;
};

// Returns the fingerprint of the current database contents for `date` in `zone`, with
// forecast_fingerprint_version 3 and the forecast fields absent. Fails with the day-bounds
// error of `date`, or with the database error (also for a non-integer profile cell or a
// non-numeric price cell).
[[nodiscard]] DbResult<ForwardPlanJobFingerprint> forward_plan_job_fingerprint(SQLite::Database& db,
                                                                               std::chrono::year_month_day date,
                                                                               std::string_view trigger,
                                                                               std::string_view requested_by,
                                                                               const quenvor_base::zone::Zone& zone);

// Returns whether a stored fingerprint's key equals the key computed now for its date, trigger
// and requested_by (its forecast fields carried over). Fails with the date error under
// "invalid forward-plan job date \"...\"", or the error of forward_plan_job_fingerprint.
[[nodiscard]] DbResult<bool> forward_plan_fingerprint_matches_current(SQLite::Database& db,
                                                                      const ForwardPlanJobFingerprint& stored,
                                                                      const quenvor_base::zone::Zone& zone);

// forward_plan_fingerprint_matches_current for a stored payload text. Fails also with the JSON
// error under "invalid forward-plan job payload JSON" or the payload error.
[[nodiscard]] DbResult<bool> forward_plan_payload_matches_current_fingerprint(SQLite::Database& db,
                                                                              std::string_view payload,
                                                                              const quenvor_base::zone::Zone& zone);

// Returns the key text of an optional integer: its signed decimal, or "none".
std::string option_key(std::optional<std::int64_t> value);

// Returns the optional text field `key` of a payload object: absent for missing or null, or
// "forward-plan job payload field {key} must be a string" for any other non-text value.
[[nodiscard]] quenvor_base::Result<std::optional<std::string>> optional_string(const quenvor_base::json::Value& payload,
                                                                               std::string_view key);

// Returns true when `table` has a column named exactly `column`, false also when the table
// does not exist; fails with the database error.
[[nodiscard]] DbResult<bool> column_exists(SQLite::Database& db, std::string_view table, std::string_view column);

// Returns the calendar date of exact "%Y-%m-%d" text, or the reason it is not one.
[[nodiscard]] quenvor_base::Result<std::chrono::year_month_day> parse_plan_date(std::string_view text);

}  // namespace quenvor_core::forward_planner::job_fingerprint
