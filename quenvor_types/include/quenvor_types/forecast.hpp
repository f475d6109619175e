// Forecast envelope: one forecast power series (watts per slot) with its horizon, freshness
// window, producing model and artifact, provenance, quality summary and fallback reason.
//
// All records are plain values (copies are deep) with no internal synchronisation: distinct
// objects may be used from distinct threads, one object may be read from many threads.
//
// JSON text form (json::to_string / json::from_str): one compact object with the keys in
// field order; date-times as RFC 3339 UTC text ending in "Z" with 0, 3, 6 or 9 fraction
// digits; enumerations as plain strings; `fallback_reason` always written (null when none);
// floats as the shortest text that reads back, non-finite ones as null (which cannot be
// read back: validate before storing). Reading accepts any RFC 3339 offset, skips unknown
// keys, accepts the positional array form and does not validate.
// JSON value form: json::to_value on an envelope, a quality record or a fallback reason
// gives the same members with object keys sorted (the form fingerprints are taken over).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_types::forecast {

using quenvor_base::time::UtcTime;

// Which series a forecast is for. JSON: "load", "pv".
enum class ForecastSeriesKind { Load, Pv };

// How the values were produced; every value but BehaviorModel is a fallback.
// JSON: "behavior_model", "external_provider", "rolling_average",
// "deterministic_site_fallback", "clear_sky_fallback".
enum class ForecastProvenance {
  BehaviorModel,
  ExternalProvider,
  RollingAverage,
  DeterministicSiteFallback,
  ClearSkyFallback,
};

// Verdict on the producing model. JSON: "accepted", "rejected", "unavailable".
enum class ForecastQualityLevel { Accepted, Rejected, Unavailable };

// Why the behaviour model's forecast was not used. JSON: "missing_model", "stale_artifact",
// "incompatible_artifact", "failed_inference", "missing_input", "non_finite_output",
// "misaligned_output".
enum class ForecastFallbackReason {
  MissingModel,
  StaleArtifact,
  IncompatibleArtifact,
  FailedInference,
  MissingInput,
  NonFiniteOutput,
  MisalignedOutput,
};

// Accuracy summary of the producing model on held-out observations.
struct ForecastQuality {
  std::uint64_t sample_count = 0;
  double mae_watts = 0.0;
  double rmse_watts = 0.0;
  double baseline_mae_watts = 0.0;
  ForecastQualityLevel level = ForecastQualityLevel::Unavailable;

  bool operator==(const ForecastQuality&) const = default;
};

// Variant of a ForecastValidationError, in declaration order.
enum class ForecastValidationErrorKind {
  EmptyValues,
  NonFiniteValue,
  NegativePvValue,
  NegativeLoadValue,
  HorizonLengthMismatch,
  ZeroSlotDuration,
  InvalidFreshnessOrdering,
  MissingFallbackReason,
  UnexpectedFallbackReason,
};

// A failed envelope validation. `index` is set for NonFiniteValue, NegativePvValue and
// NegativeLoadValue; `horizon_slots` and `value_count` for HorizonLengthMismatch.
struct ForecastValidationError {
  ForecastValidationErrorKind kind = ForecastValidationErrorKind::EmptyValues;
  std::uint64_t index = 0;
  std::uint32_t horizon_slots = 0;
  std::uint64_t value_count = 0;

  static ForecastValidationError of(ForecastValidationErrorKind kind);
  static ForecastValidationError at_index(ForecastValidationErrorKind kind, std::uint64_t index);
  static ForecastValidationError horizon_length_mismatch(std::uint32_t horizon_slots, std::uint64_t value_count);

  // Returns the debug form, the error's only text: "EmptyValues",
  // "NonFiniteValue { index: 3 }", "HorizonLengthMismatch { horizon_slots: 96, value_count: 95 }".
  std::string to_string() const;

  bool operator==(const ForecastValidationError&) const = default;
};

// One forecast series. Fields in declaration order, which is also the JSON key order.
struct ForecastEnvelope {
  ForecastSeriesKind kind = ForecastSeriesKind::Load;
  std::vector<double> values_watts;  // one per slot, in slot order
  UtcTime horizon_start{};           // start of the first slot
  std::uint32_t horizon_slots = 0;
  std::uint32_t slot_duration_seconds = 0;
  UtcTime generated_at{};  // start of the freshness window
  UtcTime fresh_until{};   // end (exclusive) of the freshness window
  std::string artifact_id;
  std::string artifact_version;
  std::string model_id;
  std::string model_version;
  ForecastProvenance provenance = ForecastProvenance::BehaviorModel;
  ForecastQuality quality;
  std::optional<ForecastFallbackReason> fallback_reason;  // none for the behaviour model's own

  // Returns success, or the first failed check in this order: EmptyValues, NonFiniteValue,
  // NegativePvValue/NegativeLoadValue (after all values are known finite),
  // HorizonLengthMismatch, ZeroSlotDuration, InvalidFreshnessOrdering,
  // MissingFallbackReason, UnexpectedFallbackReason.
  [[nodiscard]] std::expected<void, ForecastValidationError> validate() const;

  // Returns true when generated_at <= t < fresh_until.
  bool is_fresh_at(UtcTime t) const;

  bool operator==(const ForecastEnvelope&) const = default;
};

// JSON declarations.
const quenvor_base::json::EnumSpec<ForecastSeriesKind>& json_spec(quenvor_base::json::Tag<ForecastSeriesKind>);
const quenvor_base::json::EnumSpec<ForecastProvenance>& json_spec(quenvor_base::json::Tag<ForecastProvenance>);
const quenvor_base::json::EnumSpec<ForecastQualityLevel>& json_spec(quenvor_base::json::Tag<ForecastQualityLevel>);
const quenvor_base::json::EnumSpec<ForecastFallbackReason>& json_spec(quenvor_base::json::Tag<ForecastFallbackReason>);
const quenvor_base::json::RecordSpec<ForecastQuality>& json_spec(quenvor_base::json::Tag<ForecastQuality>);
const quenvor_base::json::RecordSpec<ForecastEnvelope>& json_spec(quenvor_base::json::Tag<ForecastEnvelope>);

}  // namespace quenvor_types::forecast
