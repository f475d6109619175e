// Stored artifact of the weekday-slot behaviour model: per slot of the day, mean power per
// weekday and over all days for one series, with the figures of its last evaluation.
//
// A plain value (copies are deep) with no internal synchronisation.
//
// JSON form: an object with the five keys in field order (or the positional array of the
// five values); unknown keys skipped. Reading checks only types: whether the lists fit the
// slot duration is for the forecasting code to decide.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_types/forecast.hpp"

namespace quenvor_types::forecast {

// The behaviour model as read back from its JSON artifact.
struct BehaviorModel {
  ForecastSeriesKind kind = ForecastSeriesKind::Load;
  std::uint32_t slot_duration_seconds = 0;
  // Per weekday and slot of the day, mean watts; none (JSON null) marks a slot without data.
  std::vector<std::optional<double>> weekday_slot_watts;
  // Per slot of the day, mean watts over all days (the baseline); null is not accepted.
  std::vector<double> global_slot_watts;
  ForecastQuality quality;

  bool operator==(const BehaviorModel&) const = default;
};

const quenvor_base::json::RecordSpec<BehaviorModel>& json_spec(quenvor_base::json::Tag<BehaviorModel>);

}  // namespace quenvor_types::forecast
