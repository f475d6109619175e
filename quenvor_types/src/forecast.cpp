/*
 * Checks whether a forecast series is usable and describes the forecast types to the JSON layer.
 * validate() takes an envelope through a fixed sequence of rules and returns either nothing or the
 * first rule broken, as an error built by one of the small factories; to_string() turns that error
 * into text. is_fresh_at() uses the same two timestamps that validate() puts in order. The
 * json_spec overloads hold the wire names of the enums and records and do not call validate(), so
 * reading the shape and checking the meaning are separate steps.
 */
#include "quenvor_types/forecast.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quenvor_base/json_time.hpp"

namespace quenvor_types::forecast {

namespace json = quenvor_base::json;
using Kind = ForecastValidationErrorKind;

// For kinds that carry no numbers. The index and the two counts are not set here, and to_string()
// does not print them for such kinds, so look at kind before reading them.
ForecastValidationError ForecastValidationError::of(ForecastValidationErrorKind kind) {
  ForecastValidationError e;
  e.kind = kind;
  return e;
}

// The index is zero-based: a bad third value is reported as 2.
ForecastValidationError ForecastValidationError::at_index(ForecastValidationErrorKind kind, std::uint64_t index) {
  ForecastValidationError e;
  e.kind = kind;
  e.index = index;
  return e;
}

// Keeps both sides of the comparison for the message: 96 slots with 95 values prints as
// "HorizonLengthMismatch { horizon_slots: 96, value_count: 95 }".
ForecastValidationError ForecastValidationError::horizon_length_mismatch(std::uint32_t horizon_slots,
                                                                         std::uint64_t value_count) {
  ForecastValidationError e;
  e.kind = Kind::HorizonLengthMismatch;
  e.horizon_slots = horizon_slots;
  e.value_count = value_count;
  return e;
}

std::string ForecastValidationError::to_string() const {
  // A doubled brace in a fmt string prints a single one, so index 3 gives "NonFiniteValue { index:
  // 3 }". With no default label, a compiler can warn when a new kind has no text.
  switch (kind) {
    case Kind::EmptyValues: return "EmptyValues";
    case Kind::NonFiniteValue: return fmt::format("NonFiniteValue {{ index: {} }}", index);
    case Kind::NegativePvValue: return fmt::format("NegativePvValue {{ index: {} }}", index);
    case Kind::NegativeLoadValue: return fmt::format("NegativeLoadValue {{ index: {} }}", index);
    case Kind::HorizonLengthMismatch:
      return fmt::format("HorizonLengthMismatch {{ horizon_slots: {}, value_count: {} }}", horizon_slots, value_count);
    case Kind::ZeroSlotDuration: return "ZeroSlotDuration";
    case Kind::InvalidFreshnessOrdering: return "InvalidFreshnessOrdering";
    case Kind::MissingFallbackReason: return "MissingFallbackReason";
    case Kind::UnexpectedFallbackReason: return "UnexpectedFallbackReason";
  }
  return "?";
}

std::expected<void, ForecastValidationError> ForecastEnvelope::validate() const {
  using E = ForecastValidationError;
  // Needed besides the length check below: an empty series with horizon_slots 0 would have
  // matching lengths and pass it.
  if (values_watts.empty()) return std::unexpected(E::of(Kind::EmptyValues));
  // Finiteness of every value is checked before any sign, so a NaN after a negative wins.
  for (std::size_t i = 0; i < values_watts.size(); ++i) {
    if (!std::isfinite(values_watts[i])) return std::unexpected(E::at_index(Kind::NonFiniteValue, i));
  }
  // The values are known to be finite here, which matters because NaN < 0.0 is false and would
  // slip through. For {5, -1, -2} the error names index 1, the first negative.
  for (std::size_t i = 0; i < values_watts.size(); ++i) {
    if (values_watts[i] < 0.0) {  // -0.0 is not below zero
      return std::unexpected(
          E::at_index(kind == ForecastSeriesKind::Pv ? Kind::NegativePvValue : Kind::NegativeLoadValue, i));
    }
  }
  // Runs after the value checks, so a series that is both too short and has a negative value
  // reports the negative value.
  if (values_watts.size() != horizon_slots) {
    return std::unexpected(E::horizon_length_mismatch(horizon_slots, values_watts.size()));
  }
  if (slot_duration_seconds == 0) return std::unexpected(E::of(Kind::ZeroSlotDuration));
  // Equal timestamps fail too: is_fresh_at() uses a half-open interval, which would then be empty
  // and never fresh.
  if (!(generated_at < fresh_until)) return std::unexpected(E::of(Kind::InvalidFreshnessOrdering));
  // A fallback reason must be present exactly when the provenance is not BehaviorModel.
  // RollingAverage without a reason fails, and so does ExternalProvider; BehaviorModel with any
  // reason fails as well.
  const bool behavior = provenance == ForecastProvenance::BehaviorModel;
  if (!behavior && !fallback_reason) return std::unexpected(E::of(Kind::MissingFallbackReason));
  if (behavior && fallback_reason) return std::unexpected(E::of(Kind::UnexpectedFallbackReason));
  return {};
}

// The start counts and the end does not: generated at 12:00 and fresh until 13:00, the forecast is
// fresh at 12:00 but no longer at 13:00.
bool ForecastEnvelope::is_fresh_at(UtcTime t) const { return generated_at <= t && t < fresh_until; }

const json::EnumSpec<ForecastSeriesKind>& json_spec(json::Tag<ForecastSeriesKind>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The unnamed Tag parameter carries no data; its type selects the overload. The other
  // json_spec functions work the same way.
  static const auto spec = json::enumeration<ForecastSeriesKind>({
      {"load", ForecastSeriesKind::Load},
      {"pv", ForecastSeriesKind::Pv},
  });
  return spec;
}

const json::EnumSpec<ForecastProvenance>& json_spec(json::Tag<ForecastProvenance>) {
  static const auto spec = json::enumeration<ForecastProvenance>({
      {"behavior_model", ForecastProvenance::BehaviorModel},
      {"external_provider", ForecastProvenance::ExternalProvider},
      {"rolling_average", ForecastProvenance::RollingAverage},
      {"deterministic_site_fallback", ForecastProvenance::DeterministicSiteFallback},
      {"clear_sky_fallback", ForecastProvenance::ClearSkyFallback},
  });
  return spec;
}

const json::EnumSpec<ForecastQualityLevel>& json_spec(json::Tag<ForecastQualityLevel>) {
  static const auto spec = json::enumeration<ForecastQualityLevel>({
      {"accepted", ForecastQualityLevel::Accepted},
      {"rejected", ForecastQualityLevel::Rejected},
      {"unavailable", ForecastQualityLevel::Unavailable},
  });
  return spec;
}

const json::EnumSpec<ForecastFallbackReason>& json_spec(json::Tag<ForecastFallbackReason>) {
  static const auto spec = json::enumeration<ForecastFallbackReason>({
      {"missing_model", ForecastFallbackReason::MissingModel},
      {"stale_artifact", ForecastFallbackReason::StaleArtifact},
      {"incompatible_artifact", ForecastFallbackReason::IncompatibleArtifact},
      {"failed_inference", ForecastFallbackReason::FailedInference},
      {"missing_input", ForecastFallbackReason::MissingInput},
      {"non_finite_output", ForecastFallbackReason::NonFiniteOutput},
      {"misaligned_output", ForecastFallbackReason::MisalignedOutput},
  });
  return spec;
}

const json::RecordSpec<ForecastQuality>& json_spec(json::Tag<ForecastQuality>) {
  static const auto spec = json::record<ForecastQuality>(
      "ForecastQuality", {
                             json::field<&ForecastQuality::sample_count>("sample_count"),
                             json::field<&ForecastQuality::mae_watts>("mae_watts"),
                             json::field<&ForecastQuality::rmse_watts>("rmse_watts"),
                             json::field<&ForecastQuality::baseline_mae_watts>("baseline_mae_watts"),
                             json::field<&ForecastQuality::level>("level"),
                         });
  return spec;
}

const json::RecordSpec<ForecastEnvelope>& json_spec(json::Tag<ForecastEnvelope>) {
  // The key strings are independent of the C++ names: renaming a member leaves the JSON alone,
  // while editing a string changes the wire format.
  static const auto spec = json::record<ForecastEnvelope>(
      "ForecastEnvelope", {
                              json::field<&ForecastEnvelope::kind>("kind"),
                              json::field<&ForecastEnvelope::values_watts>("values_watts"),
                              json::field<&ForecastEnvelope::horizon_start>("horizon_start"),
                              json::field<&ForecastEnvelope::horizon_slots>("horizon_slots"),
                              json::field<&ForecastEnvelope::slot_duration_seconds>("slot_duration_seconds"),
                              json::field<&ForecastEnvelope::generated_at>("generated_at"),
                              json::field<&ForecastEnvelope::fresh_until>("fresh_until"),
                              json::field<&ForecastEnvelope::artifact_id>("artifact_id"),
                              json::field<&ForecastEnvelope::artifact_version>("artifact_version"),
                              json::field<&ForecastEnvelope::model_id>("model_id"),
                              json::field<&ForecastEnvelope::model_version>("model_version"),
                              json::field<&ForecastEnvelope::provenance>("provenance"),
                              json::field<&ForecastEnvelope::quality>("quality"),
                              json::field<&ForecastEnvelope::fallback_reason>("fallback_reason"),
                          });
  return spec;
}

}  // namespace quenvor_types::forecast
