// The weekday-slot behaviour model of the load and PV series: the mean power of every
// (weekday, slot of day) cell and of every slot of day, tested on the latest complete day of
// its history against the per-slot baseline, and predicted for any horizon of whole slots.
//
// The calendar is UTC: an instant's date and weekday (Monday = 0) are its UTC ones and slot 0
// starts at 00:00:00 UTC. The stored form of a model is its artifact JSON (`to_artifact_json`),
// whose exact bytes are checksummed by the model store.
//
// Everything here is pure computation on values: no database, no clock, no shared state; any
// function may be called from any thread. The model record itself is
// `quenvor_types::forecast::BehaviorModel`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/forecast.hpp"
#include "quenvor_types/load_model_artifact.hpp"

namespace quenvor_worker::forecast {

using quenvor_base::time::UtcTime;
using quenvor_types::forecast::BehaviorModel;
using quenvor_types::forecast::ForecastEnvelope;
using quenvor_types::forecast::ForecastSeriesKind;
using quenvor_types::forecast::ForecastValidationError;

// One measured value of a series.
struct Observation {
  UtcTime timestamp{};
  double watts = 0.0;
  bool operator==(const Observation&) const = default;
};

// What a prediction needs besides the model.
struct PredictionRequest {
  std::string artifact_id;
  std::string artifact_version;
  UtcTime horizon_start{};
  std::uint32_t horizon_slots = 0;
  UtcTime generated_at{};
  UtcTime fresh_until{};
};

// The result of a successful fit.
struct BehaviorModelFit {
  BehaviorModel model;
  std::uint64_t training_sample_count = 0;
  UtcTime training_start{};  // earliest training observation
  UtcTime training_end{};    // latest training observation
  bool accepted = false;     // the model's quality level is accepted
};

// Why a model is ill-formed. Debug form: the variant name.
enum class BehaviorModelArtifactError { InvalidSlotDuration, EmptyGlobalSlots, DimensionMismatch };

std::string_view debug_name(BehaviorModelArtifactError e);

// The model's one error type. It has no display text: `to_string` gives the debug form, the
// variant name with the carried value in parentheses, e.g. "DuplicateTimestamp(2025-03-01T10:15:00Z)",
// "InvalidArtifact(DimensionMismatch)", "InvalidEnvelope(NegativeLoadValue { index: 3 })".
struct ForecastModelError {
  enum class Kind {
    InvalidSlotDuration,
    InvalidMinimumRelativeImprovement,
    NoObservations,
    DuplicateTimestamp,
    NonFiniteObservation,
    NegativeObservation,
    InvalidArtifact,
    InvalidEnvelope,
    // The horizon's last slot lies beyond the representable instants.
    HorizonOutOfRange,
  };
  Kind kind = Kind::NoObservations;
  UtcTime timestamp{};  // the three observation variants
  BehaviorModelArtifactError artifact = BehaviorModelArtifactError::InvalidSlotDuration;  // InvalidArtifact
  ForecastValidationError envelope;                                                       // InvalidEnvelope

  static ForecastModelError of(Kind kind);
  static ForecastModelError at(Kind kind, UtcTime timestamp);

  std::string to_string() const;
};

// Fits a model of `kind` from `observations` (any order; not changed) with slots of
// `slot_duration_seconds` and the required relative improvement over the baseline (0 to 1).
// Returns the fit, or the first failed check: InvalidSlotDuration,
// InvalidMinimumRelativeImprovement, NoObservations, NonFiniteObservation, NegativeObservation
// (pv only), DuplicateTimestamp, NoObservations (no complete day, or nothing before it).
[[nodiscard]] std::expected<BehaviorModelFit, ForecastModelError> fit(ForecastSeriesKind kind,
                                                                      std::span<const Observation> observations,
                                                                      std::uint32_t slot_duration_seconds,
                                                                      double minimum_relative_improvement);

// Predicts `request.horizon_slots` slots from `request.horizon_start` (not aligned). Returns a
// validated behaviour-model envelope, or InvalidArtifact, HorizonOutOfRange or InvalidEnvelope.
[[nodiscard]] std::expected<ForecastEnvelope, ForecastModelError> predict(const BehaviorModel& model,
                                                                          PredictionRequest request);

// Returns nothing when the model is well-formed, else the first failed check (slot duration,
// empty global slots, lengths).
[[nodiscard]] std::expected<void, BehaviorModelArtifactError> validate(const BehaviorModel& model);

// Returns the model's value at `t`: its weekday cell when present, else its slot's global mean.
// The model must be well-formed.
double estimate(UtcTime t, std::uint32_t slot_duration_seconds,
                std::span<const std::optional<double>> weekday_slot_watts, std::span<const double> global_slot_watts);

// Returns the slot of day of `t` (seconds of the UTC day / slot length; slot length non-zero).
std::uint32_t slot_of_day(UtcTime t, std::uint32_t slot_duration_seconds);
// Returns weekday × slots_per_day + slot of `t` (slot length non-zero).
std::size_t weekday_slot_index(UtcTime t, std::uint32_t slot_duration_seconds, std::uint32_t slots_per_day);
// Returns the UTC date of `t` as days since 1970-01-01.
std::int64_t utc_day(UtcTime t);
// Returns the UTC weekday of `t`, Monday = 0 … Sunday = 6.
unsigned utc_weekday(UtcTime t);

// Returns the per-slot means of `training` (a slot without observations holds the overall mean).
std::vector<double> slot_means(std::span<const Observation> training, std::uint32_t slot_duration_seconds,
                               std::uint32_t slots_per_day);
// Returns the per-cell means of `training` (none for a cell without observations).
std::vector<std::optional<double>> weekday_slot_means(std::span<const Observation> training,
                                                      std::uint32_t slot_duration_seconds, std::uint32_t slots_per_day);
// Returns the latest UTC date (days since the epoch) of which every slot holds an observation,
// or nothing. `sorted` must be in time order.
std::optional<std::int64_t> latest_complete_day(std::span<const Observation> sorted,
                                                std::uint32_t slot_duration_seconds, std::uint32_t slots_per_day);

// Returns the artifact JSON of `model`: one compact object with the keys kind,
// slot_duration_seconds, weekday_slot_watts, global_slot_watts, quality in this order.
std::string to_artifact_json(const BehaviorModel& model);
// Reads artifact JSON. Returns the model (not validated), or the reader's error for malformed
// text, a missing or repeated key or a value of the wrong type. Other keys are ignored.
[[nodiscard]] std::expected<BehaviorModel, quenvor_base::json::Error> from_artifact_json(std::string_view text);

}  // namespace quenvor_worker::forecast
