/*
 * Checks the forecast envelope from three sides: which fault validation reports first, when a
 * forecast counts as fresh, and how it is written to and read from JSON. The tests start from
 * sample(), a valid envelope, or from kSampleText, the exact text of the same envelope, and edit
 * one of them. The two must stay in step, because the writing test compares them byte for byte and
 * the reading tests cut and replace fragments of the text.
 */
#include "quenvor_types/forecast.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace json = quenvor_base::json;
namespace qtime = quenvor_base::time;
using namespace quenvor_types::forecast;

namespace {

constexpr double kForecastNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kForecastInf = std::numeric_limits<double>::infinity();

// Takes the parsed value without handling an error, so it is meant for well-formed literals like
// those in this file.
UtcTime at(const char* text) { return qtime::parse_rfc3339(text).value(); }

// A valid behaviour-model load envelope of three 15-minute slots.
ForecastEnvelope sample() {
  // These values are repeated in kSampleText, in the positional array and in the sorted text
  // further down; changing one here means changing them all. The timestamps have fractions of
  // none, three and nine digits to cover the different lengths when written. The fallback reason
  // stays unset, as a behaviour model requires.
  ForecastEnvelope e;
  e.kind = ForecastSeriesKind::Load;
  e.values_watts = {1500.0, 0.25, 320.5};
  e.horizon_start = at("2026-03-01T00:00:00Z");
  e.horizon_slots = 3;
  e.slot_duration_seconds = 900;
  e.generated_at = at("2026-02-28T23:00:00.250Z");
  e.fresh_until = at("2026-03-01T05:00:00.000000001Z");
  e.artifact_id = "load-model-7";
  e.artifact_version = "3";
  e.model_id = "weekday-slot-behavior";
  e.model_version = "1";
  e.provenance = ForecastProvenance::BehaviorModel;
  e.quality = ForecastQuality{672, 110.5, 150.25, 180.0, ForecastQualityLevel::Accepted};
  return e;
}

// The keys stand in the order in which the envelope writes them, which is also the order of the
// elements in the array form. An absent fallback reason is written as null and not left out.
constexpr const char* kSampleText =
    R"({"kind":"load","values_watts":[1500.0,0.25,320.5],"horizon_start":"2026-03-01T00:00:00Z",)"
    R"("horizon_slots":3,"slot_duration_seconds":900,"generated_at":"2026-02-28T23:00:00.250Z",)"
    R"("fresh_until":"2026-03-01T05:00:00.000000001Z","artifact_id":"load-model-7","artifact_version":"3",)"
    R"("model_id":"weekday-slot-behavior","model_version":"1","provenance":"behavior_model",)"
    R"("quality":{"sample_count":672,"mae_watts":110.5,"rmse_watts":150.25,"baseline_mae_watts":180.0,"level":"accepted"},)"
    R"("fallback_reason":null})";

// Reduces the result to a string: "ok", or the name of the error with its details.
std::string check(const ForecastEnvelope& e) {
  auto r = e.validate();
  return r ? "ok" : r.error().to_string();
}

TEST(ForecastEnvelope, ValidationFirstFailureInOrder) {
  using Edit = void (*)(ForecastEnvelope&);
  // The name is printed when a case fails. Edits are plain function pointers, so the lambdas in
  // the table cannot capture anything.
  struct Case {
    const char* name;
    Edit edit;
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](ForecastEnvelope&) {}, "ok"},
      {"empty even with zero slots",
       [](ForecastEnvelope& e) {
         // Zero values match zero slots, so the length check would have nothing to report. An
         // empty list is an error in its own right.
         e.values_watts.clear();
         e.horizon_slots = 0;
       },
       "EmptyValues"},
      {"NaN after a negative",
       [](ForecastEnvelope& e) {
         // The whole list is searched for non-finite values before any sign is judged. That is why
         // index 2 is reported although the negative value at index 1 comes earlier.
         e.values_watts = {5, -1, kForecastNaN};
       },
       "NonFiniteValue { index: 2 }"},
      {"infinity",
       [](ForecastEnvelope& e) {
         e.values_watts = {kForecastInf, 1, 1};
       },
       "NonFiniteValue { index: 0 }"},
      {"negative zero load",
       [](ForecastEnvelope& e) {
         // Negative zero is not less than zero, so it passes as a load.
         e.values_watts = {0, -0.0, 1};
       },
       "ok"},
      {"negative load",
       [](ForecastEnvelope& e) {
         // The slot count is raised along with the list, leaving the sign as the only fault.
         // Indexes count from zero, so 7 is the last of eight values.
         e.values_watts.assign(8, 1.0);
         e.values_watts[7] = -0.5;
         e.horizon_slots = 8;
       },
       "NegativeLoadValue { index: 7 }"},
      {"negative pv",
       [](ForecastEnvelope& e) {
         // The same rule applies to PV, but under its own error name, so the series kind selects
         // the error.
         e.kind = ForecastSeriesKind::Pv;
         e.values_watts.assign(8, 1.0);
         e.values_watts[7] = -0.5;
         e.horizon_slots = 8;
       },
       "NegativePvValue { index: 7 }"},
      {"sign before length",
       [](ForecastEnvelope& e) {
         // Three faults together: a negative value, one value for three slots, and a zero slot
         // duration. The sign must be reported.
         e.values_watts = {-1};
         e.slot_duration_seconds = 0;
       },
       "NegativeLoadValue { index: 0 }"},
      {"95 of 96",
       [](ForecastEnvelope& e) {
         e.values_watts.assign(95, 1.0);
         e.horizon_slots = 96;
       },
       "HorizonLengthMismatch { horizon_slots: 96, value_count: 95 }"},
      {"zero slot",
       [](ForecastEnvelope& e) {
         // The freshness times are also made invalid here, which shows that the slot duration is
         // checked before them.
         e.slot_duration_seconds = 0;
         e.fresh_until = e.generated_at;
       },
       "ZeroSlotDuration"},
      {"generated at fresh_until", [](ForecastEnvelope& e) { e.fresh_until = e.generated_at; },
       "InvalidFreshnessOrdering"},
      {"generated after fresh_until",
       [](ForecastEnvelope& e) { e.fresh_until = e.generated_at - std::chrono::hours(1); }, "InvalidFreshnessOrdering"},
      {"one nanosecond earlier",
       [](ForecastEnvelope& e) { e.fresh_until = e.generated_at + std::chrono::nanoseconds(1); }, "ok"},
      {"fallback without reason", [](ForecastEnvelope& e) { e.provenance = ForecastProvenance::ExternalProvider; },
       "MissingFallbackReason"},
      {"fallback with reason",
       [](ForecastEnvelope& e) {
         // A fallback source must say why it was used, while a behaviour model must not give a
         // reason. The cases around this one break each half of that rule.
         e.provenance = ForecastProvenance::ClearSkyFallback;
         e.fallback_reason = ForecastFallbackReason::MissingModel;
       },
       "ok"},
      {"behaviour model with reason",
       [](ForecastEnvelope& e) { e.fallback_reason = ForecastFallbackReason::StaleArtifact; },
       "UnexpectedFallbackReason"},
  };
  for (const auto& c : cases) {
    // Each edit gets its own copy of the sample, so cases stay independent and can be reordered.
    ForecastEnvelope e = sample();
    c.edit(e);
    EXPECT_EQ(check(e), c.want) << c.name;
  }
  // An error built from its kind alone equals one whose remaining members were left at their
  // defaults, so unused details do not disturb comparisons.
  EXPECT_EQ(ForecastValidationError::of(ForecastValidationErrorKind::ZeroSlotDuration),
            ForecastValidationError{ForecastValidationErrorKind::ZeroSlotDuration});
}

// A forecast is fresh from generated_at, inclusive, up to fresh_until, exclusive. At the shared
// instant of two adjoining windows, only the later one is therefore fresh.
TEST(ForecastEnvelope, FreshnessWindowIsHalfOpen) {
  const ForecastEnvelope e = sample();
  // One nanosecond is the smallest step these timestamps show, so the checks sit directly on both
  // sides of each limit.
  const auto ns = std::chrono::nanoseconds(1);
  EXPECT_FALSE(e.is_fresh_at(e.generated_at - ns));
  EXPECT_TRUE(e.is_fresh_at(e.generated_at));
  EXPECT_TRUE(e.is_fresh_at(e.fresh_until - ns));
  EXPECT_FALSE(e.is_fresh_at(e.fresh_until));
}

TEST(ForecastEnvelopeJson, TextFormAndRoundTrip) {
  const ForecastEnvelope e = sample();
  // An exact comparison fixes key order, number format and spacing, none of which the round trip
  // below would notice.
  EXPECT_EQ(json::to_string(e), kSampleText);
  auto back = json::from_str<ForecastEnvelope>(json::to_string(e));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);

  ForecastEnvelope f = sample();
  f.kind = ForecastSeriesKind::Pv;
  // 0.1 has no exact binary form, and the other two need an exponent. Coming back equal shows that
  // the short text still identifies the same double.
  f.values_watts = {0.1, 1e20, 1e-7};
  // A microsecond is written with six fraction digits, completing the set of three and nine used
  // by the sample.
  f.horizon_start = at("2026-03-01T00:00:00.000001Z");
  f.provenance = ForecastProvenance::DeterministicSiteFallback;
  f.fallback_reason = ForecastFallbackReason::NonFiniteOutput;
  // Zero is a valid figure here and is written as 0.0, not as null or as a bare 0.
  f.quality = ForecastQuality{0, 0, 0, 0, ForecastQualityLevel::Unavailable};
  const std::string text = json::to_string(f);
  EXPECT_NE(text.find(R"("values_watts":[0.1,1e20,1e-7],"horizon_start":"2026-03-01T00:00:00.000001Z")"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("provenance":"deterministic_site_fallback",)"
          R"("quality":{"sample_count":0,"mae_watts":0.0,"rmse_watts":0.0,"baseline_mae_watts":0.0,"level":"unavailable"},)"
          R"("fallback_reason":"non_finite_output"})"),
      std::string::npos)
      << text;
  auto fb = json::from_str<ForecastEnvelope>(text);
  ASSERT_TRUE(fb) << fb.error().to_string();
  EXPECT_EQ(*fb, f);

  // Non-finite floats are written as null (and then cannot be read back).
  ForecastEnvelope g = sample();
  // JSON has no notation for NaN or infinity. The sign of the infinity is lost as well, since both
  // become null.
  g.values_watts = {kForecastNaN, 1, -kForecastInf};
  g.quality.rmse_watts = kForecastInf;
  const std::string gt = json::to_string(g);
  EXPECT_NE(gt.find(R"("values_watts":[null,1.0,null])"), std::string::npos) << gt;
  EXPECT_NE(gt.find(R"("rmse_watts":null)"), std::string::npos) << gt;
  // Reading stops at the null, because the field needs a number. The message member is compared on
  // its own, without the position that to_string() adds.
  EXPECT_EQ(json::from_str<ForecastEnvelope>(gt).error().message, "invalid type: null, expected f64");
}

// Works on its own copy and changes only the first occurrence. A fragment that is not found fails
// the test, so a case cannot quietly run on unchanged text after kSampleText is edited. The guard
// is needed because std::string::replace throws when the position is past the end.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

TEST(ForecastEnvelopeJson, Reading) {
  const std::string base = kSampleText;
  // The fallback reason is the last key, so the comma before it has to go too.
  const std::string no_reason = replace(base, R"(,"fallback_reason":null)", "");
  struct Case {
    std::string text;
    const char* want;
  };  // want: "ok" or the message (position dropped)
  // Unknown keys are skipped even when nested, and a missing fallback reason reads as absent,
  // whereas a missing quality is an error. With several fields missing, the first in writing order
  // is named. 1e400 is beyond the range of a double, about 1.8e308. Whitespace after the object is
  // accepted, but other text is not.
  const Case cases[] = {
      {no_reason, "ok"},
      {replace(base, R"("kind":"load",)", R"("kind":"load","extra":{"a":[1,2]},)"), "ok"},
      {replace(
           base,
           R"(,"quality":{"sample_count":672,"mae_watts":110.5,"rmse_watts":150.25,"baseline_mae_watts":180.0,"level":"accepted"})",
           ""),
       "missing field `quality`"},
      {replace(base, R"("kind":"load",)", ""), "missing field `kind`"},
      {replace(base, R"("kind":"load","values_watts":[1500.0,0.25,320.5],)", ""), "missing field `kind`"},
      {replace(base, R"("model_id")", R"("model_id":"x","model_id")"), "duplicate field `model_id`"},
      {replace(base, R"("kind":"load")", R"("kind":"PV")"), "unknown variant `PV`, expected `load` or `pv`"},
      {replace(base, R"("kind":"load")", R"("kind":{"load":null,"pv":null})"), "expected value"},
      {replace(base, R"("level":"accepted")", R"("level":"good")"),
       "unknown variant `good`, expected one of `accepted`, `rejected`, `unavailable`"},
      {replace(base, R"("fallback_reason":null)", R"("fallback_reason":"late")"),
       "unknown variant `late`, expected one of `missing_model`, `stale_artifact`, `incompatible_artifact`, "
       "`failed_inference`, `missing_input`, `non_finite_output`, `misaligned_output`"},
      {replace(base, "320.5", "1e400"), "number out of range"},
      {replace(base, "320.5", "null"), "invalid type: null, expected f64"},
      {replace(base, R"("horizon_slots":3)", R"("horizon_slots":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace(base, R"("horizon_slots":3)", R"("horizon_slots":-1)"), "invalid value: integer `-1`, expected u32"},
      {replace(base, R"("sample_count":672)", R"("sample_count":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {replace(base, R"("2026-03-01T00:00:00Z")", R"("2026-03-01")"), "premature end of input"},
      {replace(base, R"("2026-03-01T00:00:00Z")", "0"),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {replace(base, R"("quality":{)", R"("quality":{"sample_count":1,)"), "duplicate field `sample_count`"},
      {R"("x")", "invalid type: string \"x\", expected struct ForecastEnvelope"},
      {R"(["load",[1.0]])", "invalid length 2, expected struct ForecastEnvelope with 14 elements"},
      {base + " x", "trailing characters"},
      {base + " \n ", "ok"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<ForecastEnvelope>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.text;
  }
  EXPECT_EQ(json::from_str<ForecastEnvelope>(no_reason)->fallback_reason, std::nullopt);
  // Column 301 is the closing quote of the second "model_id": the text before the first one takes
  // 276 characters, "model_id":"x", takes 15, and the repeated key takes 10. The duplicate is thus
  // noticed at the key, before its value is read.
  EXPECT_EQ(json::from_str<ForecastEnvelope>(replace(base, R"("model_id")", R"("model_id":"x","model_id")"))
                .error()
                .to_string(),
            "duplicate field `model_id` at line 1 column 301");
}

TEST(ForecastEnvelopeJson, ReadingConvertsOffsetsAndPositionalForm) {
  // 00:30 at an offset of +01:30 is 23:00 UTC on the previous day, and .25 equals .250, so this is
  // the sample's own instant. The offset itself is not kept, which is why the envelopes compare
  // equal.
  const std::string shifted = replace(kSampleText, R"("generated_at":"2026-02-28T23:00:00.250Z")",
                                      R"("generated_at":"2026-03-01T00:30:00.25+01:30")");
  auto r = json::from_str<ForecastEnvelope>(shifted);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, sample());

  // Without keys, position alone decides the field, so the elements must follow the writing order.
  // The case also mixes in an enum given as an object with a null, whole numbers where doubles are
  // expected, and a nested array for the quality.
  const std::string positional =
      R"(["load",[1500,0.25,320.5],"2026-03-01T00:00:00Z",3,900,"2026-02-28T23:00:00.250Z",)"
      R"("2026-03-01T05:00:00.000000001Z","load-model-7","3","weekday-slot-behavior","1",{"behavior_model":null},)"
      R"([672,110.5,150.25,180,"accepted"],null])";
  auto p = json::from_str<ForecastEnvelope>(positional);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p, sample());

  // A single key with null is accepted as an enum value; the reading table refuses the same form
  // with two keys.
  auto pv = json::from_str<ForecastSeriesKind>(R"({"pv":null})");
  ASSERT_TRUE(pv);
  EXPECT_EQ(*pv, ForecastSeriesKind::Pv);
  // A short array is refused and not padded with defaults, so three of the five quality figures
  // are not enough.
  auto q = json::from_str<ForecastQuality>("[1,2,3]");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "invalid length 3, expected struct ForecastQuality with 5 elements");
  EXPECT_EQ(json::from_str<ForecastQuality>("true").error().message,
            "invalid type: boolean `true`, expected struct ForecastQuality");
}

TEST(ForecastEnvelopeJson, ValueFormHasSortedKeys) {
  ForecastEnvelope e = sample();
  // Going through a generic value must turn NaN into null just as direct writing does.
  e.values_watts[1] = kForecastNaN;
  // Keys come out in alphabetical order at both levels, so the text no longer depends on the order
  // in which the fields are written.
  const std::string text = json::to_canonical_string(json::to_value(e));
  EXPECT_EQ(
      text.rfind(
          R"({"artifact_id":"load-model-7","artifact_version":"3","fallback_reason":null,)"
          R"("fresh_until":"2026-03-01T05:00:00.000000001Z","generated_at":"2026-02-28T23:00:00.250Z",)"
          R"("horizon_slots":3,"horizon_start":"2026-03-01T00:00:00Z","kind":"load",)"
          R"("model_id":"weekday-slot-behavior","model_version":"1","provenance":"behavior_model",)"
          R"("quality":{"baseline_mae_watts":180.0,"level":"accepted","mae_watts":110.5,"rmse_watts":150.25,"sample_count":672},)"
          R"("slot_duration_seconds":900,"values_watts":[1500.0,null,320.5]})",
          0),
      0u)
      << text;
  // Enums become the same plain strings in value form as in direct text.
  EXPECT_EQ(json::to_canonical_string(json::to_value(ForecastFallbackReason::IncompatibleArtifact)),
            R"("incompatible_artifact")");
  EXPECT_EQ(
      json::to_canonical_string(json::to_value(e.quality)),
      R"({"baseline_mae_watts":180.0,"level":"accepted","mae_watts":110.5,"rmse_watts":150.25,"sample_count":672})");
}

}  // namespace
