/*
 * Chooses the load and PV forecasts a plan runs on and decides later whether that choice still
 * holds. A stored behaviour-model prediction is tried first, and the first test it fails becomes
 * the reason carried into a fallback envelope. Load falls back to a rolling average of recorded
 * rows, PV to external rows, then to clear-sky geometry, then to zeros. The functions ending in
 * _conn read the database and hand the result to steps that need no database. Model, horizon and
 * times end up in one JSON document whose SHA-256 is the fingerprint, so verification repeats the
 * selection with the same inputs and compares hashes.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_core/forward_planner/load_forecast.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_worker/forecast.hpp"
#include "quenvor_worker/forecast_provider.hpp"

namespace quenvor_worker::forecast_provider {

namespace json = quenvor_base::json;
namespace time = quenvor_base::time;
namespace load_forecast = quenvor_core::forward_planner::load_forecast;
using quenvor_types::forecast::ForecastQuality;
using quenvor_types::forecast::ForecastQualityLevel;
using quenvor_types::forecast::ForecastValidationErrorKind;
using Reason = ForecastFallbackReason;

namespace {

// The largest finite float. Watts are held as double here, but a value beyond this would not
// survive a conversion to float.
constexpr double kMaxF32 = 3.4028234663852886e38;
constexpr double kDegToRad = 0.017453292519943295;

// False for NaN and both infinities as well as for finite doubles too large for a float. The sign
// is not judged, so callers that need non-negative watts test that themselves.
bool within_f32(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxF32; }

UtcTime plus_seconds(UtcTime t, std::int64_t seconds) { return t + std::chrono::seconds(seconds); }

}  // namespace

namespace detail {

std::pair<std::int64_t, std::int64_t> horizon_seconds(UtcTime horizon_start, std::uint32_t slots,
                                                      std::uint32_t slot_seconds) {
  const std::int64_t start = time::unix_seconds(horizon_start);
  // One factor is widened before the multiplication because the product of two 32-bit numbers can
  // wrap: 100000 slots of 86400 s are 8640000000 s, more than 32 bits hold.
  return {start, start + static_cast<std::int64_t>(slots) * slot_seconds};
}

}  // namespace detail

// ---- Behaviour-model prediction -------------------------------------------------------------

ForecastFallbackReason map_store_failure(const LifecycleError& error) {
  using K = LifecycleError::Kind;
  // Three groups: nothing active is MissingModel, an artifact that does not fit this site or
  // layout is IncompatibleArtifact, and the rest, database errors included, is FailedInference.
  // The result is stored as the fallback reason and so enters the fingerprint; moving a kind to
  // another group changes the hash of such selections.
  switch (error.kind) {
    case K::MissingActiveModel: return Reason::MissingModel;
    case K::FormatVersion:
    case K::SchemaMismatch:
    case K::SiteMismatch:
    case K::SeriesKindMismatch:
    case K::ProfileMismatch:
    case K::ChecksumMismatch: return Reason::IncompatibleArtifact;
    case K::LostLease:
    case K::WrongJobKind:
    case K::CorruptArtifact:
    case K::Model:
    case K::Database: return Reason::FailedInference;
  }
  return Reason::FailedInference;
}

// Checks run from the outside in: row and model identity, model content, envelope text, envelope
// metadata, values, horizon, the envelope's own validation, and freshness last. The first failure
// decides the reason, so reordering the checks changes what is reported. A prediction that is both
// misaligned and stale, for example, is MisalignedOutput.
std::expected<ForecastSelection, ForecastFallbackReason> select_behavior_candidate(
    const PredictionCandidate& candidate, const ForecastIdentity& identity, ForecastSeriesKind kind,
    UtcTime horizon_start, std::uint32_t slots, std::uint32_t slot_seconds, UtcTime now) {
  const auto& p = candidate.prediction;
  const auto& m = candidate.model;
  const auto incompatible = std::unexpected(Reason::IncompatibleArtifact);

  // The prediction and its model must belong to this site, series and configuration, and the
  // model must be the current, unaltered artifact of the layout this worker writes.
  if (p.site_id != identity.site_id || p.series_kind != kind || m.site_id != identity.site_id ||
      m.series_kind != kind || m.profile_sha256 != identity.profile_sha256 ||
      m.format_version != forecast_store::kFormatVersion || m.model_schema_hash != forecast_store::kModelSchemaHash ||
      m.status != "active" || p.model_id != m.id || sha256_hex(m.model_json) != m.model_sha256) {
    return incompatible;
  }
  // Decoded only after the checksum above has matched, so the text parsed here is the text that
  // was hashed.
  auto model = forecast::from_artifact_json(m.model_json);
  if (!model) return incompatible;
  const std::uint32_t s = model->slot_duration_seconds;
  // The zero test must stay first, since the later terms divide by s. A day has to split into
  // whole slots: s = 900 requires 96 global values and 7 x 96 = 672 weekday values, while s = 7000
  // is refused because it does not divide 86400.
  if (s == 0 || 86400 % s != 0 || model->global_slot_watts.size() != 86400 / s ||
      model->weekday_slot_watts.size() != 7 * static_cast<std::size_t>(86400 / s) || model->kind != kind ||
      s != p.slot_duration_seconds) {
    return incompatible;
  }

  auto envelope = json::from_str<ForecastEnvelope>(p.envelope_json);
  if (!envelope) {
    // The parser reports an overflowing number only through its message, so the two cases are told
    // apart by this wording. If the message text changes, such an envelope is reported as
    // FailedInference instead of NonFiniteOutput.
    const bool overflow = envelope.error().to_string().find("number out of range") != std::string::npos;
    return std::unexpected(overflow ? Reason::NonFiniteOutput : Reason::FailedInference);
  }
  const ForecastEnvelope& e = *envelope;
  // The envelope must repeat what its row says, with the times compared as Unix seconds. One that
  // carries a fallback reason is refused here, because a model prediction has none.
  if (e.kind != kind || e.provenance != ForecastProvenance::BehaviorModel || e.fallback_reason ||
      e.artifact_id != m.id || e.artifact_version != "1" || e.model_id != "weekday-slot-behavior" ||
      e.model_version != "1" || time::unix_seconds(e.generated_at) != p.created_at ||
      time::unix_seconds(e.fresh_until) != p.fresh_until) {
    return incompatible;
  }
  // An empty list passes this test and is left to the length check and the validation that follow.
  if (!std::all_of(e.values_watts.begin(), e.values_watts.end(), within_f32)) {
    return std::unexpected(Reason::NonFiniteOutput);
  }
  // Three descriptions of the horizon must agree: the one asked for, the envelope's and the row's.
  // The model's slot length s must match too, so a prediction in 900 s slots is not used for a
  // plan in 3600 s slots.
  if (e.horizon_start != horizon_start || e.horizon_slots != slots || e.slot_duration_seconds != slot_seconds ||
      slot_seconds != s || p.horizon_start != time::unix_seconds(e.horizon_start) || p.horizon_slots != slots ||
      e.values_watts.size() != slots) {
    return std::unexpected(Reason::MisalignedOutput);
  }
  // Value errors and shape errors map to the same reasons as the explicit checks above. What
  // remains concerns freshness order or the fallback reason and counts as FailedInference.
  if (auto valid = e.validate(); !valid) {
    switch (valid.error().kind) {
      case ForecastValidationErrorKind::NonFiniteValue:
      case ForecastValidationErrorKind::NegativePvValue:
      case ForecastValidationErrorKind::NegativeLoadValue: return std::unexpected(Reason::NonFiniteOutput);
      case ForecastValidationErrorKind::EmptyValues:
      case ForecastValidationErrorKind::HorizonLengthMismatch:
      case ForecastValidationErrorKind::ZeroSlotDuration: return std::unexpected(Reason::MisalignedOutput);
      case ForecastValidationErrorKind::InvalidFreshnessOrdering:
      case ForecastValidationErrorKind::MissingFallbackReason:
      case ForecastValidationErrorKind::UnexpectedFallbackReason: return std::unexpected(Reason::FailedInference);
    }
  }
  // Judged at the caller's `now`, so the same stored prediction can be accepted at selection and
  // refused at a later verification.
  if (!e.is_fresh_at(now)) return std::unexpected(Reason::StaleArtifact);

  ForecastSelection out;
  // The move comes after the last read through `e`, which refers to this same envelope. The source
  // ids are set only on this path, which lets the fingerprint distinguish a model forecast from a
  // fallback.
  out.envelope = std::move(*envelope);
  out.source_prediction_id = p.id;
  out.source_model_id = p.model_id;
  out.source_model_sha256 = m.model_sha256;
  return out;
}

namespace detail {

std::expected<ForecastSelection, ForecastFallbackReason> judge_fetch(
    const std::expected<std::optional<PredictionCandidate>, LifecycleError>& fetched, const ForecastIdentity& identity,
    ForecastSeriesKind kind, UtcTime horizon_start, std::uint32_t slots, std::uint32_t slot_seconds, UtcTime now) {
  // Two layers are unpacked: the outer one holds a store error, the inner one is empty when the
  // query found no prediction. Both must be tested before the double dereference below.
  if (!fetched) return std::unexpected(map_store_failure(fetched.error()));
  if (!*fetched) return std::unexpected(Reason::MissingModel);
  return select_behavior_candidate(**fetched, identity, kind, horizon_start, slots, slot_seconds, now);
}

}  // namespace detail

std::expected<ForecastSelection, ForecastFallbackReason> select_behavior_conn(
    SQLite::Database& db, const ForecastIdentity& identity, ForecastSeriesKind kind, UtcTime horizon_start,
    std::uint32_t slots, std::uint32_t slot_seconds, UtcTime now) {
  auto fetched = forecast_store::load_latest_prediction_candidate_conn(
      db, identity.site_id, kind, time::unix_seconds(horizon_start), slots, slot_seconds);
  return detail::judge_fetch(fetched, identity, kind, horizon_start, slots, slot_seconds, now);
}

// ---- Fallbacks ------------------------------------------------------------------------------

std::vector<double> exact_load_values(std::span<const float> values, std::uint32_t slots) {
  // The list is taken whole or not at all. A wrong length, one negative value or one NaN replaces
  // every slot with the default: 96 values for a 48-slot horizon give 48 defaults, not a cut list.
  const bool usable = values.size() == slots &&
                      std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v) && v >= 0.0f; });
  if (!usable) return std::vector<double>(slots, static_cast<double>(load_forecast::kDefaultLoadWatts));
  return std::vector<double>(values.begin(), values.end());
}

std::expected<std::vector<double>, ForecastFallbackReason> exact_external_values(
    std::span<const std::pair<std::int64_t, double>> rows, UtcTime horizon_start, std::uint32_t slots,
    std::uint32_t slot_seconds) {
  // The count is compared first, so a short or empty read is MissingInput, whereas rows in the
  // right number but at the wrong times are MisalignedOutput below.
  if (rows.size() != slots) return std::unexpected(Reason::MissingInput);
  const std::int64_t start = time::unix_seconds(horizon_start);
  std::vector<double> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [ts, watts] = rows[i];
    // Row i must lie exactly on its slot start. With start 1000 and 900 s slots, the row at index
    // 2 must carry 2800. This also rejects gaps, duplicates and unsorted rows without separate
    // tests.
    if (ts != start + static_cast<std::int64_t>(i) * slot_seconds) return std::unexpected(Reason::MisalignedOutput);
    if (!within_f32(watts) || watts < 0.0) return std::unexpected(Reason::NonFiniteOutput);
    out.push_back(watts);
  }
  return out;
}

// Builds the envelope shared by all fallbacks. `values` is stored without a length check, so
// callers pass exactly `slots` entries. `reason` is written both as the envelope's fallback reason
// and as the primary failure; site_pv_fallback replaces the latter when the two differ.
ForecastSelection fallback_selection(ForecastSeriesKind kind, std::vector<double> values, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                     ForecastProvenance provenance, ForecastFallbackReason reason) {
  const char* model_id = nullptr;
  switch (provenance) {
    case ForecastProvenance::RollingAverage: model_id = "rolling-average"; break;
    case ForecastProvenance::ExternalProvider: model_id = "external-provider"; break;
    case ForecastProvenance::ClearSkyFallback: model_id = "clear-sky-site-geometry"; break;
    case ForecastProvenance::DeterministicSiteFallback: model_id = "zero-safe-site-fallback"; break;
    // A model prediction reaches a selection only through select_behavior_candidate. Coming here
    // with that provenance is a programming error and ends the process.
    case ForecastProvenance::BehaviorModel:
      std::fputs("fallback_selection: behavior_model is not a fallback provenance\n", stderr);
      std::abort();
  }
  // Both lengths are at least one second, so fresh_until lies after selected_at even for zero
  // slots or a zero slot length.
  const std::int64_t horizon_length = std::max<std::int64_t>(1, static_cast<std::int64_t>(slots) * slot_seconds);
  const std::int64_t min_life = std::max<std::int64_t>(1, slot_seconds);
  ForecastSelection out;
  ForecastEnvelope& e = out.envelope;
  e.kind = kind;
  e.values_watts = std::move(values);
  e.horizon_start = horizon_start;
  e.horizon_slots = slots;
  e.slot_duration_seconds = slot_seconds;
  e.generated_at = selected_at;
  // The later of the horizon's end and one slot after the selection. With 900 s slots, a horizon
  // ending at 12:00 and a selection at 11:55, the envelope is fresh until 12:10.
  e.fresh_until = std::max(plus_seconds(horizon_start, horizon_length), plus_seconds(selected_at, min_life));
  e.artifact_id = fmt::format("{}-v1", model_id);
  e.artifact_version = "1";
  e.model_id = model_id;
  e.model_version = "1";
  e.provenance = provenance;
  e.quality = ForecastQuality{0, 0.0, 0.0, 0.0, ForecastQualityLevel::Unavailable};
  e.fallback_reason = reason;
  out.primary_failure = reason;
  return out;
}

// Gives the PV power under a cloudless sky at the start of each slot, not the slot's mean: the
// cosine of the sun's zenith angle times the peak power. Latitude and longitude are in degrees,
// north and east positive. It does not check its arguments; site_pv_fallback does that beforehand.
std::vector<double> clear_sky_values(double latitude, double longitude, double pv_kwp, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds) {
  using namespace std::chrono;
  std::vector<double> out;
  out.reserve(slots);
  const double phi = latitude * kDegToRad;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const auto t = floor<seconds>(horizon_start) + seconds(static_cast<std::int64_t>(i) * slot_seconds);
    const auto day_start = floor<days>(t);
    const hh_mm_ss<seconds> tod(t - day_start);
    // Mean solar time in hours: UTC plus one hour per 15 degrees of longitude. 11:00 UTC at 15
    // degrees east gives 12.0. At 120 degrees west, 03:00 UTC gives 3 - 8 = -5; fmod keeps the
    // sign, so the next line turns it into 19.
    double solar = std::fmod(static_cast<double>(tod.hours().count()) + tod.minutes().count() / 60.0 +
                                 tod.seconds().count() / 3600.0 + longitude / 15.0,
                             24.0);
    if (solar < 0.0) solar += 24.0;
    const year_month_day date(day_start);
    // Day of the year counted from 1, taken from the UTC date of the slot rather than the local
    // one.
    const double n = static_cast<double>((sys_days(date) - sys_days(date.year() / January / 1)).count() + 1);
    // The sun's declination, between -23.44 and +23.44 degrees before the conversion to radians.
    // Day 172, in late June, gives nearly +23.44.
    const double declination = 23.44 * std::sin(2.0 * M_PI * (n + 284.0) / 365.0) * kDegToRad;
    // Zero at solar noon and 15 degrees per hour from there, so 18.0 gives 90 degrees.
    const double hour_angle = (solar - 12.0) * 15.0 * kDegToRad;
    const double cos_zenith =
        std::sin(phi) * std::sin(declination) + std::cos(phi) * std::cos(declination) * std::cos(hour_angle);
    // A negative cosine means the sun is below the horizon and yields 0 W. NaN is tested
    // separately because std::max(NaN, 0.0) returns its first argument. The factor 1000 turns kW
    // into W: a cosine of 0.5 with 10 kWp gives 5000 W.
    out.push_back(std::isnan(cos_zenith) ? 0.0 : std::max(cos_zenith, 0.0) * pv_kwp * 1000.0);
  }
  return out;
}

// Last resort for PV, which cannot fail. `primary` says why the behaviour model was not used,
// `reason` why the external rows were not used either.
ForecastSelection site_pv_fallback(const ForecastIdentity& identity, UtcTime horizon_start, std::uint32_t slots,
                                   std::uint32_t slot_seconds, UtcTime selected_at, ForecastFallbackReason primary,
                                   ForecastFallbackReason reason) {
  const auto& lat = identity.latitude;
  const auto& lon = identity.longitude;
  const auto& kwp = identity.pv_kwp;
  // Presence is tested on the optionals, so a latitude or longitude of 0 is a valid position. A
  // missing, non-finite or non-positive peak power selects the zero forecast instead.
  const bool geometry = lat && std::isfinite(*lat) && std::fabs(*lat) <= 90.0 && lon && std::isfinite(*lon) &&
                        std::fabs(*lon) <= 180.0 && kwp && std::isfinite(*kwp) && *kwp > 0.0;
  auto out = geometry
                 ? fallback_selection(
                       ForecastSeriesKind::Pv, clear_sky_values(*lat, *lon, *kwp, horizon_start, slots, slot_seconds),
                       horizon_start, slots, slot_seconds, selected_at, ForecastProvenance::ClearSkyFallback, reason)
                 : fallback_selection(ForecastSeriesKind::Pv, std::vector<double>(slots, 0.0), horizon_start, slots,
                                      slot_seconds, selected_at, ForecastProvenance::DeterministicSiteFallback, reason);
  // Must follow fallback_selection, which has set this field to `reason`.
  out.primary_failure = primary;
  return out;
}

DbResult<std::vector<float>> compute_load_forecast_before_conn(SQLite::Database& db,
                                                               std::chrono::year_month_day plan_date,
                                                               UtcTime selected_at) try {
  // The plant's rolling average, cut at the selection instant: rows the node records while a
  // plan is being computed and stored must not change the plan's forecast (and so its
  // fingerprint), or a node that records every few minutes could never store a fallback plan.
  const std::string day = quenvor_core::forward_planner::plan_store::format_date(plan_date);
  const std::int64_t before = time::unix_seconds(selected_at);
  auto week = load_forecast::query_load_rows_conn(db, std::nullopt, day, 7, before);
  if (!week) return std::unexpected(std::move(week.error()));
  // Seven days suffice when they hold rows from at least three distinct dates. Otherwise the query
  // is repeated over fourteen days and that result is used however few dates it has. The
  // surrounding function try block turns exceptions into a DbResult error.
  if (week->distinct_dates >= 3) return load_forecast::compute_load_forecast_from_rows(week->rows);
  auto fortnight = load_forecast::query_load_rows_conn(db, std::nullopt, day, 14, before);
  if (!fortnight) return std::unexpected(std::move(fortnight.error()));
  return load_forecast::compute_load_forecast_from_rows(fortnight->rows);
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

namespace detail {

ForecastSelection load_fallback_from(const DbResult<std::vector<float>>& history, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                     ForecastFallbackReason reason) {
  // A history of the wrong length ends as default watts in exact_load_values. The provenance stays
  // RollingAverage in that case too.
  const std::vector<float> values = history ? *history : load_forecast::compute_load_fallback();
  return fallback_selection(ForecastSeriesKind::Load, exact_load_values(values, slots), horizon_start, slots,
                            slot_seconds, selected_at, ForecastProvenance::RollingAverage, reason);
}

}  // namespace detail

ForecastSelection load_fallback_conn(SQLite::Database& db, std::chrono::year_month_day plan_date, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                     ForecastFallbackReason reason) {
  return detail::load_fallback_from(compute_load_forecast_before_conn(db, plan_date, selected_at), horizon_start, slots,
                                    slot_seconds, selected_at, reason);
}

ForecastSelection pv_fallback_conn(SQLite::Database& db, const ForecastIdentity& identity, UtcTime horizon_start,
                                   std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                   ForecastFallbackReason reason) {
  // The range covers the horizon with its end excluded, so a complete series has one row per slot,
  // which is what exact_external_values requires.
  const auto [start, end] = detail::horizon_seconds(horizon_start, slots, slot_seconds);
  auto rows = forecast_store::load_external_pv_rows_conn(db, start, end);
  return detail::pv_fallback_from(rows, identity, horizon_start, slots, slot_seconds, selected_at, reason);
}

// ---- Fingerprint and currency ---------------------------------------------------------------

namespace {

// A non-finite number is written like an absent one, since JSON cannot express NaN or infinity.
json::Value optional_float(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json::Value(*v) : json::Value();
}
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// Everything placed here enters the fingerprint. A new, renamed or dropped key changes all hashes,
// and fingerprints computed earlier no longer match.
json::Value selection_document(const ForecastIdentity& identity, const ForecastSelection& selection) {
  json::Object id;
  id.emplace("latitude", optional_float(identity.latitude));
  id.emplace("longitude", optional_float(identity.longitude));
  id.emplace("profile_sha256", identity.profile_sha256);
  id.emplace("pv_kwp", optional_float(identity.pv_kwp));
  id.emplace("site_id", identity.site_id);
  json::Object doc;
  doc.emplace("envelope", json::to_value(selection.envelope));
  doc.emplace("identity", json::Value(std::move(id)));
  doc.emplace("primary_failure",
              selection.primary_failure ? json::to_value(*selection.primary_failure) : json::Value());
  doc.emplace("source_model_id", optional_text(selection.source_model_id));
  doc.emplace("source_model_sha256", optional_text(selection.source_model_sha256));
  doc.emplace("source_prediction_id", optional_text(selection.source_prediction_id));
  return json::Value(std::move(doc));
}

std::string selection_sha256(const ForecastIdentity& identity, const ForecastSelection& selection) {
  // The canonical form makes equal documents give equal text, without which equal selections could
  // hash differently.
  return sha256_hex(json::to_canonical_string(selection_document(identity, selection)));
}

EffectiveForecastFingerprint effective_forecast_fingerprint(const ForecastIdentity& identity,
                                                            const EffectiveForecasts& forecasts) {
  return {selection_sha256(identity, forecasts.load), selection_sha256(identity, forecasts.pv)};
}

// False means that the forecasts are out of date; an error is returned only when the identity
// cannot be read. No transaction is opened here, so the several reads form one consistent view
// only inside the caller's.
std::expected<bool, ForecastIdentityError> verify_effective_forecasts_current_tx(SQLite::Database& db,
                                                                                 std::chrono::year_month_day plan_date,
                                                                                 const ForecastIdentity& identity,
                                                                                 const EffectiveForecasts& forecasts,
                                                                                 UtcTime selected_at, UtcTime now) {
  if (!forecasts.load.envelope.is_fresh_at(now) || !forecasts.pv.envelope.is_fresh_at(now)) return false;
  auto current = load_forecast_identity_conn(db);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != identity) return false;

  const auto& horizon = forecasts.load.envelope;
  const UtcTime start = horizon.horizon_start;
  const std::uint32_t slots = horizon.horizon_slots;
  const std::uint32_t slot_seconds = horizon.slot_duration_seconds;
  // Both series use the horizon of the load envelope. A PV envelope made for another horizon
  // therefore cannot match its new counterpart.
  auto load = select_behavior_conn(db, *current, ForecastSeriesKind::Load, start, slots, slot_seconds, now);
  auto pv = select_behavior_conn(db, *current, ForecastSeriesKind::Pv, start, slots, slot_seconds, now);
  // Fallbacks are rebuilt with the original `selected_at`, not `now`: it is their generated_at and
  // the cut-off of the load history, so a later instant would change the hash by itself. Each
  // fallback is computed only when its model selection failed, which is also the only case where
  // error() may be called.
  EffectiveForecasts again{
      load ? std::move(*load)
           : load_fallback_conn(db, plan_date, start, slots, slot_seconds, selected_at, load.error()),
      pv ? std::move(*pv) : pv_fallback_conn(db, *current, start, slots, slot_seconds, selected_at, pv.error())};
  return effective_forecast_fingerprint(*current, again) == effective_forecast_fingerprint(identity, forecasts);
}

}  // namespace quenvor_worker::forecast_provider
