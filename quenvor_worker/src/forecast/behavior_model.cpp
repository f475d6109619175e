/*
 * Fits and applies a weekly power profile: a mean in watts per UTC weekday and time slot, backed
 * by a mean per slot over all days. fit checks and sorts the observations, holds out the newest
 * fully covered UTC day, averages the days before it and scores the result on the held-out day.
 * predict validates a model's dimensions and then reads one value per horizon slot through
 * estimate, the same lookup that fit scored. Both paths share the slot indexing helpers, which
 * need a slot duration that divides the day evenly. Unusable input comes back as an error value in
 * std::expected.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quenvor_worker/forecast.hpp"

namespace quenvor_worker::forecast {

namespace time = quenvor_base::time;
using quenvor_types::forecast::ForecastProvenance;
using quenvor_types::forecast::ForecastQuality;
using quenvor_types::forecast::ForecastQualityLevel;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds towards negative infinity, where plain integer division truncates towards zero. For -1
// and 86400 the quotient is 0 with a remainder and differing signs, so the result becomes -1: the
// second before the epoch belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Zero is tested first because the modulo would otherwise divide by it. An even division keeps
// slots equal in length and stops them crossing midnight: 900 gives 96 slots, while 7000 is
// refused because 2400 seconds would be left over.
bool valid_slot_duration(std::uint32_t s) { return s != 0 && kSecondsPerDay % s == 0; }

}  // namespace

std::string_view debug_name(BehaviorModelArtifactError e) {
  switch (e) {
    case BehaviorModelArtifactError::InvalidSlotDuration: return "InvalidSlotDuration";
    case BehaviorModelArtifactError::EmptyGlobalSlots: return "EmptyGlobalSlots";
    case BehaviorModelArtifactError::DimensionMismatch: return "DimensionMismatch";
  }
  // Reached just when the value matches none of the cases above; it gives the function a result on
  // that path too.
  return "InvalidSlotDuration";
}

ForecastModelError ForecastModelError::of(Kind kind) {
  ForecastModelError e;
  e.kind = kind;
  return e;
}

ForecastModelError ForecastModelError::at(Kind kind, UtcTime timestamp) {
  ForecastModelError e;
  e.kind = kind;
  e.timestamp = timestamp;
  return e;
}

std::string ForecastModelError::to_string() const {
  // Deferred in a lambda so that the timestamp is formatted only for the kinds that print it; of()
  // leaves that field at its default.
  auto ts = [&] { return time::format_rfc3339(timestamp, time::Offset::Z, time::Fraction::Auto); };
  switch (kind) {
    case Kind::InvalidSlotDuration: return "InvalidSlotDuration";
    case Kind::InvalidMinimumRelativeImprovement: return "InvalidMinimumRelativeImprovement";
    case Kind::NoObservations: return "NoObservations";
    case Kind::DuplicateTimestamp: return fmt::format("DuplicateTimestamp({})", ts());
    case Kind::NonFiniteObservation: return fmt::format("NonFiniteObservation({})", ts());
    case Kind::NegativeObservation: return fmt::format("NegativeObservation({})", ts());
    case Kind::InvalidArtifact: return fmt::format("InvalidArtifact({})", debug_name(artifact));
    case Kind::InvalidEnvelope: return fmt::format("InvalidEnvelope({})", envelope.to_string());
    case Kind::HorizonOutOfRange: return "HorizonOutOfRange";
  }
  return "NoObservations";
}

// Counts days from 1970-01-01 and goes negative before it. The flooring division is what keeps the
// seconds left over in slot_of_day from being negative.
std::int64_t utc_day(UtcTime t) { return floor_div(time::unix_seconds(t), kSecondsPerDay); }

unsigned utc_weekday(UtcTime t) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  std::int64_t w = (utc_day(t) + 3) % 7;
  // The remainder keeps the sign of its dividend. Day -4 gives -1 here, which is lifted to 6, a
  // Sunday.
  if (w < 0) w += 7;
  return static_cast<unsigned>(w);
}

std::uint32_t slot_of_day(UtcTime t, std::uint32_t slot_duration_seconds) {
  // Seconds since UTC midnight, from 0 to 86399. At 13:37:30 this is 49050, which with 900-second
  // slots falls into slot 54.
  std::int64_t sod = time::unix_seconds(t) - utc_day(t) * kSecondsPerDay;
  return static_cast<std::uint32_t>(sod / slot_duration_seconds);
}

// Lays the week out as seven consecutive runs of slots_per_day, Monday first. With 96 slots,
// Tuesday's slot 54 is cell 1 * 96 + 54 = 150. Models are written and read with this order, so
// changing it would shift the values of artifacts already stored.
std::size_t weekday_slot_index(UtcTime t, std::uint32_t slot_duration_seconds, std::uint32_t slots_per_day) {
  return static_cast<std::size_t>(utc_weekday(t)) * slots_per_day + slot_of_day(t, slot_duration_seconds);
}

// Averages by time of day across all weekdays and fills each slot, which makes the result usable
// as the last resort in estimate. The training span must not be empty, since the overall mean
// divides by its size; fit ensures that before calling.
std::vector<double> slot_means(std::span<const Observation> training, std::uint32_t slot_duration_seconds,
                               std::uint32_t slots_per_day) {
  std::vector<double> sums(slots_per_day, 0.0);
  std::vector<std::uint64_t> counts(slots_per_day, 0);
  double total = 0.0;
  for (const auto& o : training) {
    std::uint32_t s = slot_of_day(o.timestamp, slot_duration_seconds);
    sums[s] += o.watts;
    ++counts[s];
    total += o.watts;
  }
  const double overall = total / static_cast<double>(training.size());
  std::vector<double> out(slots_per_day);
  for (std::uint32_t s = 0; s < slots_per_day; ++s) {
    // A slot without samples takes the mean of all training samples, so that it does not read as
    // zero watts.
    out[s] = counts[s] > 0 ? sums[s] / static_cast<double>(counts[s]) : overall;
  }
  return out;
}

// Leaves a cell without samples empty instead of filling it, so that estimate can tell a missing
// cell from a true mean of zero and fall back to the global slot.
std::vector<std::optional<double>> weekday_slot_means(std::span<const Observation> training,
                                                      std::uint32_t slot_duration_seconds,
                                                      std::uint32_t slots_per_day) {
  const std::size_t cells = static_cast<std::size_t>(7) * slots_per_day;
  std::vector<double> sums(cells, 0.0);
  std::vector<std::uint64_t> counts(cells, 0);
  for (const auto& o : training) {
    std::size_t c = weekday_slot_index(o.timestamp, slot_duration_seconds, slots_per_day);
    sums[c] += o.watts;
    ++counts[c];
  }
  std::vector<std::optional<double>> out(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    if (counts[c] > 0) out[c] = sums[c] / static_cast<double>(counts[c]);
  }
  return out;
}

// A day is complete when each of its slots holds at least one sample. The result does not depend
// on the input order, because the map sorts by day number.
std::optional<std::int64_t> latest_complete_day(std::span<const Observation> sorted,
                                                std::uint32_t slot_duration_seconds, std::uint32_t slots_per_day) {
  struct DayFlags {
    std::vector<bool> seen;
    std::uint32_t count = 0;
  };
  std::map<std::int64_t, DayFlags> days;
  for (const auto& o : sorted) {
    auto& d = days[utc_day(o.timestamp)];
    if (d.seen.empty()) d.seen.assign(slots_per_day, false);
    std::uint32_t s = slot_of_day(o.timestamp, slot_duration_seconds);
    // Counts a slot once however many samples it has. Readings at 10:00 and 10:05 share one
    // 900-second slot; counting both would let a day with a gap still reach slots_per_day.
    if (!d.seen[s]) {
      d.seen[s] = true;
      ++d.count;
    }
  }
  // Walks from the newest day backwards, so a partly covered current day is passed over in favour
  // of the last full one.
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    if (it->second.count == slots_per_day) return it->first;
  }
  return std::nullopt;
}

// Prefers the weekday cell and falls back to the slot mean over all days. Slots per day are taken
// from the length of global_slot_watts and the indexing is unchecked, so the spans must match the
// slot duration; fit builds them that way and predict calls validate first.
double estimate(UtcTime t, std::uint32_t slot_duration_seconds,
                std::span<const std::optional<double>> weekday_slot_watts, std::span<const double> global_slot_watts) {
  const auto slots_per_day = static_cast<std::uint32_t>(global_slot_watts.size());
  const std::size_t cell = weekday_slot_index(t, slot_duration_seconds, slots_per_day);
  if (const auto& v = weekday_slot_watts[cell]) return *v;
  return global_slot_watts[slot_of_day(t, slot_duration_seconds)];
}

// Trains only on days before the held-out one and does not refit with that day afterwards. A model
// that misses the required improvement is still returned, with accepted false and a Rejected
// level; errors are kept for input that cannot be fitted or scored.
std::expected<BehaviorModelFit, ForecastModelError> fit(ForecastSeriesKind kind,
                                                        std::span<const Observation> observations,
                                                        std::uint32_t slot_duration_seconds,
                                                        double minimum_relative_improvement) {
  using K = ForecastModelError::Kind;
  if (!valid_slot_duration(slot_duration_seconds))
    return std::unexpected(ForecastModelError::of(K::InvalidSlotDuration));
  // The finiteness test is needed beside the range: NaN compares false with both limits and would
  // slip through them.
  if (!std::isfinite(minimum_relative_improvement) || minimum_relative_improvement < 0.0 ||
      minimum_relative_improvement > 1.0) {
    return std::unexpected(ForecastModelError::of(K::InvalidMinimumRelativeImprovement));
  }
  if (observations.empty()) return std::unexpected(ForecastModelError::of(K::NoObservations));
  for (const auto& o : observations) {
    if (!std::isfinite(o.watts)) return std::unexpected(ForecastModelError::at(K::NonFiniteObservation, o.timestamp));
  }
  // Only the Pv series bars negative watts; other kinds may carry them.
  if (kind == ForecastSeriesKind::Pv) {
    for (const auto& o : observations) {
      if (o.watts < 0.0) return std::unexpected(ForecastModelError::at(K::NegativeObservation, o.timestamp));
    }
  }

  std::vector<Observation> sorted(observations.begin(), observations.end());
  // Sorting brings equal timestamps together, so comparing neighbours is enough to find
  // duplicates, and it allows the binary searches further down.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Observation& a, const Observation& b) { return a.timestamp < b.timestamp; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].timestamp == sorted[i].timestamp) {
      return std::unexpected(ForecastModelError::at(K::DuplicateTimestamp, sorted[i - 1].timestamp));
    }
  }

  const std::uint32_t slots_per_day = static_cast<std::uint32_t>(kSecondsPerDay / slot_duration_seconds);
  const auto holdout_day = latest_complete_day(sorted, slot_duration_seconds, slots_per_day);
  // Samples exist at this point, but no day covers all its slots. This case shares its error kind
  // with empty input.
  if (!holdout_day) return std::unexpected(ForecastModelError::of(K::NoObservations));

  // Sorted by time, so training is a prefix and the held-out day the range after it.
  auto day_of = [](const Observation& o) { return utc_day(o.timestamp); };
  auto train_end = std::partition_point(sorted.begin(), sorted.end(),
                                        [&](const Observation& o) { return day_of(o) < *holdout_day; });
  auto holdout_end =
      std::partition_point(train_end, sorted.end(), [&](const Observation& o) { return day_of(o) == *holdout_day; });
  // The complete day is the earliest one, so nothing is left to train on. Returning here also
  // protects the division in slot_means and the front() and back() calls below.
  if (train_end == sorted.begin()) return std::unexpected(ForecastModelError::of(K::NoObservations));
  std::span<const Observation> training(sorted.data(), static_cast<std::size_t>(train_end - sorted.begin()));
  // Dereferencing train_end is valid because the held-out day has at least one sample per slot.
  // Samples from later, incomplete days fall in neither span.
  std::span<const Observation> holdout(&*train_end, static_cast<std::size_t>(holdout_end - train_end));

  BehaviorModel model;
  model.kind = kind;
  model.slot_duration_seconds = slot_duration_seconds;
  model.global_slot_watts = slot_means(training, slot_duration_seconds, slots_per_day);
  model.weekday_slot_watts = weekday_slot_means(training, slot_duration_seconds, slots_per_day);

  double abs_sum = 0.0, sq_sum = 0.0, base_abs_sum = 0.0;
  for (const auto& o : holdout) {
    const double err =
        estimate(o.timestamp, slot_duration_seconds, model.weekday_slot_watts, model.global_slot_watts) - o.watts;
    // The baseline ignores the weekday, so comparing both errors shows what the weekday split
    // adds.
    const double base_err = model.global_slot_watts[slot_of_day(o.timestamp, slot_duration_seconds)] - o.watts;
    abs_sum += std::abs(err);
    sq_sum += err * err;
    base_abs_sum += std::abs(base_err);
  }
  const double n = static_cast<double>(holdout.size());
  ForecastQuality q;
  q.sample_count = holdout.size();
  q.mae_watts = abs_sum / n;
  q.rmse_watts = std::sqrt(sq_sum / n);
  q.baseline_mae_watts = base_abs_sum / n;
  // With a minimum improvement of 0.05 and a baseline MAE of 200, the model must score below 190;
  // exactly 190 is rejected. A baseline of 0 leaves nothing to improve and is rejected too.
  const bool accepted =
      q.mae_watts < (1.0 - minimum_relative_improvement) * q.baseline_mae_watts && q.baseline_mae_watts > 0.0;
  q.level = accepted ? ForecastQualityLevel::Accepted : ForecastQualityLevel::Rejected;
  model.quality = q;

  BehaviorModelFit out;
  out.training_sample_count = training.size();
  out.training_start = training.front().timestamp;
  out.training_end = training.back().timestamp;
  out.accepted = accepted;
  out.model = std::move(model);
  return out;
}

// The duration is checked first because the expected slot count is derived by dividing by it. For
// 900 seconds the lengths must be 96 and 7 * 96 = 672.
std::expected<void, BehaviorModelArtifactError> validate(const BehaviorModel& model) {
  if (!valid_slot_duration(model.slot_duration_seconds)) {
    return std::unexpected(BehaviorModelArtifactError::InvalidSlotDuration);
  }
  if (model.global_slot_watts.empty()) return std::unexpected(BehaviorModelArtifactError::EmptyGlobalSlots);
  const std::size_t spd = static_cast<std::size_t>(kSecondsPerDay / model.slot_duration_seconds);
  if (model.global_slot_watts.size() != spd || model.weekday_slot_watts.size() != 7 * model.global_slot_watts.size()) {
    return std::unexpected(BehaviorModelArtifactError::DimensionMismatch);
  }
  return {};
}

std::expected<ForecastEnvelope, ForecastModelError> predict(const BehaviorModel& model, PredictionRequest request) {
  using K = ForecastModelError::Kind;
  if (auto v = validate(model); !v) {
    ForecastModelError e = ForecastModelError::of(K::InvalidArtifact);
    e.artifact = v.error();
    return std::unexpected(e);
  }
  // The last slot's instant must be representable.
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
  const std::int64_t start_ns = request.horizon_start.time_since_epoch().count();
  // Computed in floating point because the product can exceed 64 bits: 4294967295 slots of 86400
  // seconds are about 3.7e23 ns, against a limit near 9.2e18. The check has to precede the loop,
  // whose time addition would overflow.
  const long double span_ns = static_cast<long double>(request.horizon_slots) * model.slot_duration_seconds * 1e9L;
  if (span_ns > static_cast<long double>(max_ns) - static_cast<long double>(start_ns)) {
    return std::unexpected(ForecastModelError::of(K::HorizonOutOfRange));
  }

  std::vector<double> values;
  values.reserve(request.horizon_slots);
  for (std::uint32_t k = 0; k < request.horizon_slots; ++k) {
    // Widened before multiplying, since 50000 slots of 86400 seconds make 4.32e9, which no longer
    // fits 32 bits.
    const UtcTime t = request.horizon_start + seconds(static_cast<std::int64_t>(k) * model.slot_duration_seconds);
    double v = estimate(t, model.slot_duration_seconds, model.weekday_slot_watts, model.global_slot_watts);
    // Written as a negated comparison so that NaN becomes 0 along with negative values.
    if (model.kind == ForecastSeriesKind::Pv && !(v > 0.0)) v = 0.0;
    values.push_back(v);
  }

  ForecastEnvelope env;
  env.kind = model.kind;
  env.values_watts = std::move(values);
  env.horizon_start = request.horizon_start;
  env.horizon_slots = request.horizon_slots;
  env.slot_duration_seconds = model.slot_duration_seconds;
  env.generated_at = request.generated_at;
  env.fresh_until = request.fresh_until;
  env.artifact_id = std::move(request.artifact_id);
  env.artifact_version = std::move(request.artifact_version);
  env.model_id = "weekday-slot-behavior";
  env.model_version = "1";
  env.provenance = ForecastProvenance::BehaviorModel;
  env.quality = model.quality;
  env.fallback_reason = std::nullopt;
  // Checked once all fields are set, so the caller receives either an envelope that passed its own
  // validation or the reason it failed.
  if (auto v = env.validate(); !v) {
    ForecastModelError e = ForecastModelError::of(K::InvalidEnvelope);
    e.envelope = v.error();
    return std::unexpected(e);
  }
  return env;
}

std::string to_artifact_json(const BehaviorModel& model) { return quenvor_base::json::to_string(model); }

// Does not call validate itself; predict does so before it indexes into the arrays.
std::expected<BehaviorModel, quenvor_base::json::Error> from_artifact_json(std::string_view text) {
  return quenvor_base::json::from_str<BehaviorModel>(text);
}

}  // namespace quenvor_worker::forecast
