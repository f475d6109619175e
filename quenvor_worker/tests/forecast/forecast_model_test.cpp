/*
 * Checks the forecast behaviour model from raw observations to prediction and stored JSON.
 * Synthetic 15-minute histories go into fit, which holds out the newest complete day, trains on
 * the days before it and judges the model on the held-out day. The fitted model is then passed to
 * predict, or written as an artifact and read back. The tests share no state and start their
 * histories on the same Monday, so table indexes can be worked out by hand.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "forecast_store_test_support.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_worker/forecast.hpp"

namespace {

using namespace forecast_test;
namespace fc = quenvor_worker::forecast;
using fc::Observation;
using quenvor_types::forecast::ForecastQualityLevel;
using quenvor_types::forecast::ForecastSeriesKind;
using K = fc::ForecastModelError::Kind;

// Weekday tables begin with Monday, so a slot's cell is weekday * 96 + slot with Monday as 0.
// Starting here puts observation i of the first week in cell i.
const UtcTime kMonday = utc(2025, 3, 3);  // a Monday

// Yields one observation per 900-second slot without gaps. The load shape f can be replaced where
// a test needs known averages.
std::vector<Observation> history(UtcTime first, int slots, double (*f)(UtcTime) = weekday_load) {
  std::vector<Observation> out;
  for (int i = 0; i < slots; ++i) {
    const UtcTime t = first + seconds(900LL * i);
    out.push_back({t, f(t)});
  }
  return out;
}

TEST(ForecastModel, WeekdayShapedHistoryIsAcceptedWithItsHoldOutFigures) {
  // Fifteen days run from Monday 3 March to Monday 17 March. The last one is held out, which
  // leaves 14 days and two samples for each weekday cell.
  auto obs = history(kMonday, 15 * 96);
  auto fit = fc::fit(ForecastSeriesKind::Load, obs, 900, 0.1);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->accepted);
  EXPECT_EQ(fit->model.quality.level, ForecastQualityLevel::Accepted);
  EXPECT_EQ(fit->training_sample_count, 14u * 96u);
  EXPECT_EQ(fit->model.quality.sample_count, 96u);
  EXPECT_EQ(fit->training_start, kMonday);
  // training_end is the start of the last training slot, not its end: 14 days minus 900 s gives
  // 2025-03-16T23:45.
  EXPECT_EQ(fit->training_end, kMonday + seconds(14 * 86400 - 900));
  // With a minimum relative improvement of 0.1 the model's error must stay below 90 % of the
  // baseline's, which is the global slot average without weekdays.
  EXPECT_LT(fit->model.quality.mae_watts, 0.9 * fit->model.quality.baseline_mae_watts);
  EXPECT_GT(fit->model.quality.baseline_mae_watts, 100.0);
  EXPECT_EQ(fit->model.weekday_slot_watts.size(), 672u);
  EXPECT_EQ(fit->model.global_slot_watts.size(), 96u);

  // The held-out day is the third Monday: its figures recomputed by hand.
  double abs = 0, sq = 0, base = 0;
  for (int i = 14 * 96; i < 15 * 96; ++i) {
    // The cells are optional. Dereferencing is allowed here because two earlier Mondays filled
    // cells 0 to 95.
    const double cell = *fit->model.weekday_slot_watts[i - 14 * 96];
    const double glob = fit->model.global_slot_watts[(i - 14 * 96)];
    abs += std::abs(cell - obs[i].watts);
    sq += (cell - obs[i].watts) * (cell - obs[i].watts);
    base += std::abs(glob - obs[i].watts);
  }
  EXPECT_DOUBLE_EQ(fit->model.quality.mae_watts, abs / 96);
  EXPECT_DOUBLE_EQ(fit->model.quality.rmse_watts, std::sqrt(sq / 96));
  EXPECT_DOUBLE_EQ(fit->model.quality.baseline_mae_watts, base / 96);

  // The artifact: five keys in order, no white space, read back equal.
  const std::string json = fc::to_artifact_json(fit->model);
  EXPECT_EQ(json.rfind("{\"kind\":\"load\",\"slot_duration_seconds\":900,\"weekday_slot_watts\":[", 0), 0u);
  EXPECT_NE(json.find("],\"global_slot_watts\":["), std::string::npos);
  EXPECT_NE(json.find("],\"quality\":{\"sample_count\":96,\"mae_watts\":"), std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);
  auto back = fc::from_artifact_json(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, fit->model);
}

TEST(ForecastModel, NewestIncompleteDayTakesNoPart) {
  auto obs = history(kMonday, 15 * 96);
  // Day 15 is then ignored as a whole, so Sunday 16 March becomes the held-out day and 13 days
  // remain for training, ending at 2025-03-15T23:45.
  obs.pop_back();  // the 15th day misses its last slot
  auto fit = fc::fit(ForecastSeriesKind::Load, obs, 900, 0.1);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->training_sample_count, 13u * 96u);
  EXPECT_EQ(fit->model.quality.sample_count, 96u);
  EXPECT_EQ(fit->training_end, kMonday + seconds(13 * 86400 - 900));
}

TEST(ForecastModel, OrderDoesNotMatterButDuplicatesFail) {
  auto obs = history(kMonday, 8 * 96);
  auto reversed = obs;
  std::reverse(reversed.begin(), reversed.end());
  auto a = fc::fit(ForecastSeriesKind::Load, obs, 900, 0.1);
  auto b = fc::fit(ForecastSeriesKind::Load, reversed, 900, 0.1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->model, b->model);

  // Slot 10 starts 9000 s after midnight, at 02:30, and is already in the history. The error
  // carries the repeated timestamp.
  obs.push_back({kMonday + seconds(900 * 10 + 0), 1.0});
  auto dup = fc::fit(ForecastSeriesKind::Load, obs, 900, 0.1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "DuplicateTimestamp(2025-03-03T02:30:00Z)");
}

TEST(ForecastModel, FitChecksInOrder) {
  auto one_day = history(kMonday, 96);
  auto two_days = history(kMonday, 2 * 96);
  auto with_negative = two_days;
  with_negative[5].watts = -0.5;
  auto with_nan = two_days;
  with_nan[7].watts = std::nan("");
  struct Case {
    const char* name;
    ForecastSeriesKind kind;
    const std::vector<Observation>* obs;
    std::uint32_t slot;
    double mri;
    std::string expected;  // empty: fits
  };
  // A slot length of 7 is refused; it does not divide the 86400 seconds of a day. One complete day
  // is not enough because it would be the hold-out day and leave no training data. A negative
  // value is an error for PV but allowed for load. The lower bound 0.0 of the improvement is
  // passed in the flat-series test below.
  const Case cases[] = {
      {"slot 0", ForecastSeriesKind::Load, &two_days, 0, 0.1, "InvalidSlotDuration"},
      {"slot 7", ForecastSeriesKind::Load, &two_days, 7, 0.1, "InvalidSlotDuration"},
      {"improvement 1.5", ForecastSeriesKind::Load, &two_days, 900, 1.5, "InvalidMinimumRelativeImprovement"},
      {"improvement NaN", ForecastSeriesKind::Load, &two_days, 900, std::nan(""), "InvalidMinimumRelativeImprovement"},
      {"improvement -0.1", ForecastSeriesKind::Load, &two_days, 900, -0.1, "InvalidMinimumRelativeImprovement"},
      {"one complete day only", ForecastSeriesKind::Load, &one_day, 900, 0.1, "NoObservations"},
      {"non-finite", ForecastSeriesKind::Load, &with_nan, 900, 0.1, "NonFiniteObservation(2025-03-03T01:45:00Z)"},
      {"negative pv", ForecastSeriesKind::Pv, &with_negative, 900, 0.1, "NegativeObservation(2025-03-03T01:15:00Z)"},
      {"negative load", ForecastSeriesKind::Load, &with_negative, 900, 0.1, ""},
      {"improvement 0 and 1 allowed", ForecastSeriesKind::Load, &two_days, 900, 1.0, ""},
  };
  for (const auto& c : cases) {
    auto r = fc::fit(c.kind, *c.obs, c.slot, c.mri);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    }
  }
  EXPECT_FALSE(fc::fit(ForecastSeriesKind::Load, {}, 900, 0.1)) << "no observations";
}

TEST(ForecastModel, AcceptanceNeedsAStrictMarginOverAPositiveBaseline) {
  auto obs = history(kMonday, 15 * 96);
  // A required improvement of 1.0 puts the limit at (1 - 1.0) * baseline = 0. The error cannot be
  // below 0, so fit returns a model marked Rejected instead of an error.
  auto never = fc::fit(ForecastSeriesKind::Load, obs, 900, 1.0);
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->accepted);
  EXPECT_EQ(never->model.quality.level, ForecastQualityLevel::Rejected);

  // A flat series: the baseline is exact (MAE 0), so nothing can beat it.
  auto flat = history(kMonday, 3 * 96, [](UtcTime) { return 700.0; });
  auto r = fc::fit(ForecastSeriesKind::Load, flat, 900, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model.quality.baseline_mae_watts, 0.0);
  EXPECT_EQ(r->model.quality.mae_watts, 0.0);
  EXPECT_FALSE(r->accepted);
}

TEST(ForecastModel, EmptyTrainingSlotTakesTheOverallMean) {
  auto obs = history(kMonday, 3 * 96, [](UtcTime t) { return fc::slot_of_day(t, 900) < 48 ? 100.0 : 300.0; });
  // Drop slot 10 from the two training days; the hold-out day stays complete.
  std::erase_if(obs, [](const Observation& o) {
    return fc::slot_of_day(o.timestamp, 900) == 10 && fc::utc_day(o.timestamp) < fc::utc_day(utc(2025, 3, 5));
  });
  auto r = fc::fit(ForecastSeriesKind::Load, obs, 900, 0.1);
  ASSERT_TRUE(r);
  // Each training day keeps 47 slots at 100 W and 48 at 300 W: 19100 / 95 is about 201.05 W. The
  // second day doubles both sums and leaves the mean unchanged.
  const double overall = (47.0 * 100 + 48.0 * 300) / 95.0;
  EXPECT_DOUBLE_EQ(r->model.global_slot_watts[10], overall);
  EXPECT_FALSE(r->model.weekday_slot_watts[0 * 96 + 10].has_value());
  EXPECT_NE(fc::to_artifact_json(r->model).find("null"), std::string::npos);
}

TEST(ForecastModel, PredictsEveryRequestedSlot) {
  auto fit = fc::fit(ForecastSeriesKind::Load, history(kMonday, 15 * 96), 900, 0.1);
  ASSERT_TRUE(fit);
  // The horizon starts at 23:00 on the held-out Monday. The last two times are when the forecast
  // was made and when it stops being fresh; noon on the 17th lies between them.
  fc::PredictionRequest req{"forecast-model-x", "1", utc(2025, 3, 17, 23), 96, utc(2025, 3, 17), utc(2025, 3, 18, 23)};
  auto env = fc::predict(fit->model, req);
  ASSERT_TRUE(env) << env.error().to_string();
  ASSERT_EQ(env->values_watts.size(), 96u);
  // Slot 0 of the horizon is Monday 23:00 UTC, slot 4 Tuesday 00:00 UTC.
  EXPECT_DOUBLE_EQ(env->values_watts[0], *fit->model.weekday_slot_watts[92]);
  // Monday 23:00 is cell 23 * 4 = 92. Four slots later the weekday changes and the index moves on
  // to 1 * 96 + 0 = 96.
  EXPECT_DOUBLE_EQ(env->values_watts[4], *fit->model.weekday_slot_watts[96]);
  EXPECT_EQ(env->model_id, "weekday-slot-behavior");
  EXPECT_EQ(env->model_version, "1");
  EXPECT_EQ(env->artifact_id, "forecast-model-x");
  EXPECT_EQ(env->quality, fit->model.quality);
  EXPECT_FALSE(env->fallback_reason.has_value());
  EXPECT_TRUE(env->is_fresh_at(utc(2025, 3, 17, 12)));
}

TEST(ForecastModel, PredictionFailures) {
  auto pv_fit = fc::fit(ForecastSeriesKind::Pv, history(kMonday, 8 * 96, daytime_pv), 900, 0.1);
  ASSERT_TRUE(pv_fit);
  fc::PredictionRequest night{"a", "1", utc(2025, 3, 11), 4, utc(2025, 3, 10), utc(2025, 3, 12)};
  auto pv = fc::predict(pv_fit->model, night);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->values_watts, (std::vector<double>{0, 0, 0, 0}));

  // Built by hand, without fit. Its weekday cells are empty, so predict takes the global slots,
  // and -5 W then fails the envelope's rule against negative load.
  fc::BehaviorModel negative;
  negative.kind = ForecastSeriesKind::Load;
  negative.slot_duration_seconds = 900;
  negative.global_slot_watts.assign(96, -5.0);
  negative.weekday_slot_watts.assign(672, std::nullopt);
  auto bad_short = negative;
  bad_short.global_slot_watts.pop_back();
  auto bad_slot = negative;
  bad_slot.slot_duration_seconds = 7;

  struct Case {
    const fc::BehaviorModel* model;
    std::uint32_t slots;
    UtcTime start;
    std::string expected;
  };
  // Faults in the tables or slot length are reported as InvalidArtifact, unusable output as
  // InvalidEnvelope. The largest slot count times 900 s is about 122,000 years, which is refused
  // as a horizon.
  const Case cases[] = {
      {&negative, 4, utc(2025, 3, 11), "InvalidEnvelope(NegativeLoadValue { index: 0 })"},
      {&pv_fit->model, 0, utc(2025, 3, 11), "InvalidEnvelope(EmptyValues)"},
      {&bad_short, 4, utc(2025, 3, 11), "InvalidArtifact(DimensionMismatch)"},
      {&bad_slot, 4, utc(2025, 3, 11), "InvalidArtifact(InvalidSlotDuration)"},
      {&pv_fit->model, std::numeric_limits<std::uint32_t>::max(), utc(2025, 3, 11), "HorizonOutOfRange"},
  };
  for (const auto& c : cases) {
    fc::PredictionRequest req{"a", "1", c.start, c.slots, utc(2025, 3, 10), utc(2025, 3, 12)};
    auto r = fc::predict(*c.model, req);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

TEST(ForecastModel, ArtifactReaderRequiresEveryKeyOnce) {
  auto fit = fc::fit(ForecastSeriesKind::Load, history(kMonday, 3 * 96), 900, 0.1);
  ASSERT_TRUE(fit);
  const std::string json = fc::to_artifact_json(fit->model);
  // An unknown key is ignored. The cut takes off the closing brace so that the extra key lands
  // inside the object.
  EXPECT_TRUE(fc::from_artifact_json(json.substr(0, json.size() - 1) + ",\"extra\":1}"));
  // Dropping kind, giving it twice or cutting the text in half makes the reader fail; it fills in
  // no default.
  const std::string no_kind = "{" + json.substr(json.find("\"slot_duration_seconds\""));
  EXPECT_FALSE(fc::from_artifact_json(no_kind));
  EXPECT_FALSE(fc::from_artifact_json("{\"kind\":\"load\"," + json.substr(1)));
  EXPECT_FALSE(fc::from_artifact_json(json.substr(0, json.size() / 2)));
}

}  // namespace
