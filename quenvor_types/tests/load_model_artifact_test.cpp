/*
 * Reads one model text, compares the result with a hand-built value, then compares its written
 * form with a second literal. A table of altered texts follows, most of them made from the same
 * base by one substitution, and fixes which inputs still read and which message the others give.
 * The base text and the built value describe the same model, so a change to one needs the same
 * change to the other.
 */
#include "quenvor_types/load_model_artifact.hpp"

#include <gtest/gtest.h>

namespace json = quenvor_base::json;
using namespace quenvor_types::forecast;

namespace {

// Changes the first match only. A missing pattern fails the test but returns the text unchanged,
// so the rest of the table is still built.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

constexpr const char* kModelText =
    R"({"kind":"pv","slot_duration_seconds":43200,"weekday_slot_watts":[1.5,null,0,2,3,4,5,6,7,8,9,10,11,12],)"
    R"("global_slot_watts":[100,200.5],"quality":{"sample_count":2,"mae_watts":1,"rmse_watts":2,"baseline_mae_watts":3,"level":"rejected"}})";

// A slot of 43200 seconds gives two slots a day, hence 14 weekday entries and 2 global ones.
BehaviorModel sample_model() {
  BehaviorModel m;
  m.kind = ForecastSeriesKind::Pv;
  m.slot_duration_seconds = 43200;
  m.weekday_slot_watts = {1.5, std::nullopt, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.global_slot_watts = {100, 200.5};
  m.quality = ForecastQuality{2, 1, 2, 3, ForecastQualityLevel::Rejected};
  return m;
}

TEST(BehaviorModelJson, Reading) {
  const std::string base = kModelText;
  auto r = json::from_str<BehaviorModel>(base);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, sample_model());
  // Whole numbers such as 100 come back as 100.0, so the input text cannot serve as the expected
  // output.
  EXPECT_EQ(
      json::to_string(*r),
      R"({"kind":"pv","slot_duration_seconds":43200,"weekday_slot_watts":[1.5,null,0.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0],)"
      R"("global_slot_watts":[100.0,200.5],"quality":{"sample_count":2,"mae_watts":1.0,"rmse_watts":2.0,"baseline_mae_watts":3.0,"level":"rejected"}})");

  struct Case {
    std::string text;
    const char* want;
  };
  // The second `mae_watts` lands inside the quality object, which shows that nested records refuse
  // duplicates too.
  const Case cases[] = {
      {replace(base, R"("kind":"pv",)", R"("kind":"pv","fitted_at":"x",)"), "ok"},
      // Lists that do not fit the slot duration still read.
      {replace(base, R"("slot_duration_seconds":43200)", R"("slot_duration_seconds":7)"), "ok"},
      {replace(base, R"("global_slot_watts":[100,200.5],)", ""), "missing field `global_slot_watts`"},
      {replace(base, "[100,200.5]", "[100,null]"), "invalid type: null, expected f64"},
      {replace(base, R"("kind":"pv",)", R"("kind":"pv","kind":"load",)"), "duplicate field `kind`"},
      {replace(base, R"("slot_duration_seconds":43200)", R"("slot_duration_seconds":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace(base, R"("level":"rejected")", R"("level":"rejected","mae_watts":1)"), "duplicate field `mae_watts`"},
      {replace(base, R"("weekday_slot_watts":[1.5)", R"("weekday_slot_watts":["x")"),
       "invalid type: string \"x\", expected f64"},
      {R"(["pv",900,[null],[1]])", "invalid length 4, expected struct BehaviorModel with 5 elements"},
      {R"(["pv",43200,[1.5,null,0,2,3,4,5,6,7,8,9,10,11,12],[100,200.5],[2,1,2,3,"rejected"]])", "ok"},
      {"[]", "invalid length 0, expected struct BehaviorModel with 5 elements"},
      {"7", "invalid type: integer `7`, expected struct BehaviorModel"},
      {base + "}", "trailing characters"},
  };
  // Only the message is compared, without line and column, so rows may change length freely.
  for (const auto& c : cases) {
    auto m = json::from_str<BehaviorModel>(c.text);
    EXPECT_EQ(m ? std::string("ok") : m.error().message, c.want) << c.text;
  }
}

}  // namespace
