// The load and PV forecasts a forward plan uses, where they came from, and their fingerprint.
//
// For each series the newest stored behaviour-model prediction for the plan's horizon is used
// when it and its model pass every check; otherwise a fallback is built: load from the plant's
// load history (`rolling_average`), PV from the external solar forecast rows
// (`external_provider`), else a clear-sky estimate from the site geometry
// (`clear_sky_fallback`), else zeros (`deterministic_site_fallback`). A plan's forecasts are
// chosen for one selection instant, which becomes every fallback's `generated_at`; the load
// history a fallback averages is limited to rows before that instant, so history recorded
// while a plan is computed and stored does not change what was chosen.
//
// Records are plain values. Functions taking a `SQLite::Database&` run on the database
// connection thread, on the caller's connection or inside its transaction; the awaitable
// forms are in "quenvor_worker/forecast_provider_async.hpp"; the rest are pure. Nothing here
// logs, caches or locks; everything is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json_value.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_types/forecast.hpp"
#include "quenvor_worker/forecast_store.hpp"

namespace quenvor_worker {

// Returns the selection instant of a plan's forecasts: `now` floored to a whole multiple of
// 900 s since the Unix epoch (also before the epoch), nanoseconds zero.
quenvor_base::time::UtcTime forecast_selection_context(quenvor_base::time::UtcTime now);

}  // namespace quenvor_worker

namespace quenvor_worker::forecast_provider {

using quenvor_base::db::DbResult;
using quenvor_base::digest::sha256_hex;
using quenvor_base::time::UtcTime;
using quenvor_types::forecast::ForecastEnvelope;
using quenvor_types::forecast::ForecastFallbackReason;
using quenvor_types::forecast::ForecastProvenance;
using quenvor_types::forecast::ForecastSeriesKind;
using quenvor_worker::forecast_store::LifecycleError;
using quenvor_worker::forecast_store::PredictionCandidate;

// A plan's horizon: 96 slots of 900 s from the plan date's local midnight (also on 23- and
// 25-hour days).
inline constexpr std::uint32_t kPlanHorizonSlots = 96;
inline constexpr std::uint32_t kPlanSlotSeconds = 900;

// The installation that forecasts are chosen for and fingerprinted with. Fields in the order
// equality is tested.
struct ForecastIdentity {
  std::string site_id;              // "local-site" when the configuration names none
  std::string profile_sha256;       // SHA-256 hex of the raw `config_json` text
  std::optional<double> latitude;   // degrees, unchecked
  std::optional<double> longitude;  // degrees, unchecked
  std::optional<double> pv_kwp;     // total PV peak power, only when finite and > 0

  bool operator==(const ForecastIdentity&) const = default;
};

// Why the identity could not be read.
struct ForecastIdentityError {
  enum class Kind {
    Missing,   // "installation identity is missing"
    Corrupt,   // "installation identity is corrupt: {detail}"
    Database,  // "installation identity database failed: {detail}"
  };
  Kind kind = Kind::Missing;
  std::string detail;

  static ForecastIdentityError missing();
  static ForecastIdentityError corrupt(std::string detail);
  static ForecastIdentityError database(std::string detail);
  std::string to_string() const;
  bool operator==(const ForecastIdentityError&) const = default;
};

// Why a plan's forecasts could not be chosen: the identity, or a plan date without a local
// midnight in the zone (the day-bounds message).
struct ForecastResolveError {
  enum class Kind { Identity, Horizon };
  Kind kind = Kind::Identity;
  ForecastIdentityError identity;  // Identity
  std::string horizon;             // Horizon
  // The identity error's text, or the day-bounds message.
  std::string to_string() const;
};

// One chosen series.
struct ForecastSelection {
  ForecastEnvelope envelope;
  std::optional<std::string> source_prediction_id;        // the prediction row used; none for fallbacks
  std::optional<std::string> source_model_id;             // its model_id; none for fallbacks
  std::optional<std::string> source_model_sha256;         // that model's model_sha256; none for fallbacks
  std::optional<ForecastFallbackReason> primary_failure;  // why the prediction was not used

  bool operator==(const ForecastSelection&) const = default;
};

// The two series of a plan.
struct EffectiveForecasts {
  ForecastSelection load;
  ForecastSelection pv;

  bool operator==(const EffectiveForecasts&) const = default;
};

// The identity with the forecasts chosen for it; the fingerprint covers both.
struct ResolvedForecasts {
  ForecastIdentity identity;
  EffectiveForecasts forecasts;
};

// SHA-256 hex of each series' canonical selection document.
struct EffectiveForecastFingerprint {
  std::string load_sha256;
  std::string pv_sha256;

  bool operator==(const EffectiveForecastFingerprint&) const = default;
};

// ---- Identity ------------------------------------------------------------------------------

// Returns the identity of an installation configuration text, or Corrupt with the JSON
// reader's message, "site_id must be a non-empty string", or the configuration reader's message.
[[nodiscard]] std::expected<ForecastIdentity, ForecastIdentityError> parse_forecast_identity(
    std::string_view config_json);

// Reads `installation_config.config_json` of the singleton row and parses it. Returns the
// identity, Missing (no row, NULL text), Database with SQLite's message, or Corrupt.
[[nodiscard]] std::expected<ForecastIdentity, ForecastIdentityError> load_forecast_identity_conn(SQLite::Database& db);

// ---- Behaviour-model prediction -------------------------------------------------------------

// Returns the fallback reason of a store failure: missing_model for MissingActiveModel,
// incompatible_artifact for the artifact mismatches, failed_inference for the others.
ForecastFallbackReason map_store_failure(const LifecycleError& error);

// Judges a stored prediction and its model for the identity, kind and horizon at `now`.
// Returns the selection of its envelope, or the reason of the first failed check.
[[nodiscard]] std::expected<ForecastSelection, ForecastFallbackReason> select_behavior_candidate(
    const PredictionCandidate& candidate, const ForecastIdentity& identity, ForecastSeriesKind kind,
    UtcTime horizon_start, std::uint32_t slots, std::uint32_t slot_seconds, UtcTime now);

// Fetches the newest prediction for the exact horizon and judges it. Returns the selection, or
// missing_model (none stored), the store failure's reason, or the failed check's reason.
[[nodiscard]] std::expected<ForecastSelection, ForecastFallbackReason> select_behavior_conn(
    SQLite::Database& db, const ForecastIdentity& identity, ForecastSeriesKind kind, UtcTime horizon_start,
    std::uint32_t slots, std::uint32_t slot_seconds, UtcTime now);

// ---- Fallbacks ------------------------------------------------------------------------------

// Returns the history's values widened to 64 bits when there are exactly `slots` of them, all
// finite and not negative; otherwise `slots` values of 500 W.
std::vector<double> exact_load_values(std::span<const float> values, std::uint32_t slots);

// Returns the external rows' values when there are exactly `slots` rows, row i stamped
// start + i × slot length and holding a finite, non-negative value within the 32-bit float
// range; otherwise missing_input, misaligned_output or non_finite_output (first failing row).
[[nodiscard]] std::expected<std::vector<double>, ForecastFallbackReason> exact_external_values(
    std::span<const std::pair<std::int64_t, double>> rows, UtcTime horizon_start, std::uint32_t slots,
    std::uint32_t slot_seconds);

// Returns a fallback selection of `values` built at `selected_at`, its fallback_reason and
// primary_failure both `reason`. `provenance` must not be behavior_model (aborts: a
// programming error).
ForecastSelection fallback_selection(ForecastSeriesKind kind, std::vector<double> values, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                     ForecastProvenance provenance, ForecastFallbackReason reason);

// Returns the clear-sky watts of each slot for the site (sun below the horizon gives 0).
std::vector<double> clear_sky_values(double latitude, double longitude, double pv_kwp, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds);

// Returns the PV fallback from site geometry: clear sky when the identity has a valid
// latitude, longitude and kWp, else zeros; fallback_reason `reason`, primary_failure `primary`.
ForecastSelection site_pv_fallback(const ForecastIdentity& identity, UtcTime horizon_start, std::uint32_t slots,
                                   std::uint32_t slot_seconds, UtcTime selected_at, ForecastFallbackReason primary,
                                   ForecastFallbackReason reason);

// Returns the plan date's load forecast from history as the plant's rolling average does
// (7 days ending with the date when they hold 3 dates, else 14), using only rows stamped
// before `selected_at`. Fails with the database error.
[[nodiscard]] DbResult<std::vector<float>> compute_load_forecast_before_conn(SQLite::Database& db,
                                                                             std::chrono::year_month_day plan_date,
                                                                             UtcTime selected_at);

// The load fallback chain: history before `selected_at` (500 W everywhere when it cannot be
// read or is unusable), as a rolling_average selection with `reason`.
ForecastSelection load_fallback_conn(SQLite::Database& db, std::chrono::year_month_day plan_date, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                     ForecastFallbackReason reason);

// The PV fallback chain: the external rows of the horizon, else site geometry with
// missing_input (rows unreadable) or the rows' reason.
ForecastSelection pv_fallback_conn(SQLite::Database& db, const ForecastIdentity& identity, UtcTime horizon_start,
                                   std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                   ForecastFallbackReason reason);

// ---- Fingerprint and currency ---------------------------------------------------------------

// Returns the canonical document of one selection: {envelope, identity, primary_failure,
// source_model_id, source_model_sha256, source_prediction_id}, absent values as null.
quenvor_base::json::Value selection_document(const ForecastIdentity& identity, const ForecastSelection& selection);

// Returns the SHA-256 hex of the document's canonical text (keys sorted at every level).
std::string selection_sha256(const ForecastIdentity& identity, const ForecastSelection& selection);

// Returns both series' selection_sha256.
EffectiveForecastFingerprint effective_forecast_fingerprint(const ForecastIdentity& identity,
                                                            const EffectiveForecasts& forecasts);

// Inside the caller's open transaction: returns true when both envelopes are fresh at `now`,
// the identity read equals `identity`, and choosing both series again (horizon of the load
// envelope, fallbacks at `selected_at`, stored predictions fresh at `now`) gives the same
// fingerprints; false otherwise (nothing is read when an envelope is not fresh). Fails only
// with the identity read's error.
[[nodiscard]] std::expected<bool, ForecastIdentityError> verify_effective_forecasts_current_tx(
    SQLite::Database& db, std::chrono::year_month_day plan_date, const ForecastIdentity& identity,
    const EffectiveForecasts& forecasts, UtcTime selected_at, UtcTime now);

}  // namespace quenvor_worker::forecast_provider
