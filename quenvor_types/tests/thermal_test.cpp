/*
 * Checks how thermal models are validated, evaluated and converted to and from JSON. Validation
 * appends findings to a list the caller passes in, and the tests flatten that list to text so that
 * content, order and repeats are compared at once. Evaluation through piecewise_cop returns either
 * a number or a single ThermalValidationError, so it stops at one problem where validate can
 * report several. The JSON tests cover field order, the "kind" tag, array forms and the exact
 * error messages. The small builders at the top keep the case tables short.
 */
#include "quenvor_types/thermal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace json = quenvor_base::json;
using namespace quenvor_types::thermal;

namespace {

// NaN makes every ordering comparison false, so it trips finiteness checks but slips past checks
// such as "value <= 0". Infinity still orders normally and can trip both. The tables below rely on
// this difference.
constexpr float kThermalNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kThermalInf = std::numeric_limits<float>::infinity();

// Findings as "code: message" lines, for exact comparison.
std::vector<std::string> lines(const ThermalFindings& f) {
  // Order and duplicates are kept, so the expected vectors also fix the sequence in which the
  // checks run.
  std::vector<std::string> out;
  for (const auto& e : f) out.push_back(e.code + ": " + e.message);
  return out;
}

// Works for any type with a validate member that takes a findings list. The list starts empty on
// each call, so findings from one case cannot leak into the next.
template <class T>
std::vector<std::string> findings_of(const T& v) {
  ThermalFindings f;
  v.validate(f);
  return lines(f);
}

// The vectors are taken by value and moved on, so rows can pass brace lists. The argument order
// matches the field order, which is also the order of the JSON array form.
ComfortBand band(float heat, float cool, float inertia, std::vector<float> lo, std::vector<float> hi) {
  return ComfortBand{heat, cool, inertia, std::move(lo), std::move(hi)};
}

// Here lo and hi bound the valid outdoor range, not the points, so a row can make the two disagree
// on purpose.
ThermalSource piecewise(std::vector<CopPoint> pts, float lo, float hi) {
  return ThermalSource::make_piecewise_cop(std::move(pts), ClosedRange{lo, hi});
}

TEST(Thermal, RequireFiniteTexts) {
  // One list is shared by the five calls: 1.0f adds nothing and the others append, which leaves
  // four findings in call order.
  ThermalFindings f;
  require_finite("min", f, 1.0f);
  require_finite("min", f, kThermalNaN);
  require_finite("max", f, kThermalInf);
  require_finite("point.cop", f, -kThermalInf);
  // A NaN with its sign flipped must still print as "NaN", because some formatters would show a
  // minus sign.
  require_finite("x", f, -kThermalNaN);
  EXPECT_EQ(lines(f), (std::vector<std::string>{
                          "non_finite_value: min must be finite, got NaN",
                          "non_finite_value: max must be finite, got inf",
                          "non_finite_value: point.cop must be finite, got -inf",
                          "non_finite_value: x must be finite, got NaN",
                      }));
  // Errors compare by code and message. The parentheses around the braced value keep its comma
  // from splitting the macro arguments.
  EXPECT_EQ(ThermalValidationError("a_b", "msg"), (ThermalValidationError{"a_b", "msg"}));
}

TEST(Thermal, ClosedRangeFindings) {
  struct Case {
    ClosedRange r;
    std::vector<std::string> want;
  };
  // Equal bounds are rejected, since min must be strictly smaller. A NaN bound gives just the
  // finiteness finding, because "min >= max" is false for NaN; writing the check as "not min <
  // max" would add a second one. Infinity against 2 does compare as larger, so that row gets both
  // findings.
  const Case cases[] = {
      {{1, 2}, {}},
      {{2, 2}, {"invalid_range: closed range min must be smaller than max"}},
      {{3, 2}, {"invalid_range: closed range min must be smaller than max"}},
      {{kThermalNaN, 2}, {"non_finite_value: min must be finite, got NaN"}},
      {{kThermalNaN, kThermalNaN},
       {"non_finite_value: min must be finite, got NaN", "non_finite_value: max must be finite, got NaN"}},
      {{kThermalInf, 2},
       {"non_finite_value: min must be finite, got inf", "invalid_range: closed range min must be smaller than max"}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings_of(c.r), c.want) << c.r.min << ".." << c.r.max;
}

TEST(Thermal, ComfortBandFindings) {
  const std::string same = "invalid_comfort_band_limits: minimum_celsius and maximum_celsius must be same length";
  const std::string one = "invalid_comfort_band_limits: comfort bounds must contain at least one value";
  const std::string lower = "invalid_comfort_band_limits: minimum_celsius must be lower than maximum_celsius";
  struct Case {
    ComfortBand b;
    std::vector<std::string> want;
  };
  // Finiteness findings for the scalar fields come before the sign findings. In the row with -inf
  // and NaN, -inf is also reported as not above 0, while NaN passes the sign check and appears
  // once. Bounds are compared position by position and must differ: 18 to 22 is fine, but 20 to 20
  // gives the finding. In the last row 25 is below infinity, so only the finiteness finding
  // appears.
  const Case cases[] = {
      {band(1.5f, 0.05f, 6, {20}, {23}), {}},
      // A cooling coefficient of exactly 0 is valid; a heating rate of exactly 0 is not.
      {band(1.5f, 0, 6, {20}, {23}), {}},
      {band(0, 0.05f, 6, {20}, {23}), {"invalid_heating_rate: heating_rate_c_per_hour must be > 0"}},
      {band(1, -0.1f, 0, {20}, {23}),
       {"invalid_cooling_coefficient: cooling_coefficient_per_hour_c must be >= 0",
        "invalid_thermal_inertia: thermal_inertia_hours must be > 0"}},
      {band(-kThermalInf, kThermalNaN, 6, {20}, {23}),
       {"non_finite_value: heating_rate_c_per_hour must be finite, got -inf",
        "non_finite_value: cooling_coefficient_per_hour_c must be finite, got NaN",
        "invalid_heating_rate: heating_rate_c_per_hour must be > 0"}},
      // Lengths 0 and 2: both list findings, no element checked.
      {band(1, 0, 1, {}, {kThermalNaN, 1}), {same, one}},
      {band(1, 0, 1, {18, 20}, {22, 20}), {lower}},
      // Only positions below the shorter length are looked at.
      {band(1, 0, 1, {18, kThermalNaN, 30}, {22, 21}),
       {same, "non_finite_value: minimum_celsius must be finite, got NaN"}},
      {band(1, 0, 1, {25}, {kThermalInf}), {"non_finite_value: maximum_celsius must be finite, got inf"}},
  };
  // The row index, counted from 0, labels a failure because a band is too long to print usefully.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(findings_of(cases[i].b), cases[i].want) << i;
}

TEST(Thermal, ThermalSourceFindings) {
  const std::string points2 = "invalid_piecewise_cop_points: piecewise COP needs at least 2 points";
  const std::string increasing =
      "invalid_piecewise_cop_points: piecewise COP points must be strictly increasing in outdoor temperature";
  const std::string cover = "invalid_piecewise_cop_range: piecewise COP points must cover valid_outdoor_celsius bounds";
  const std::string positive = "invalid_piecewise_cop_value: piecewise COP values must be > 0";
  struct Case {
    ThermalSource s;
    std::vector<std::string> want;
  };
  // With no points the coverage check is skipped, as there is no first or last point to compare;
  // one point at 0 for the range 0 to 5 gets both findings. Value findings come once per bad
  // point, while the ordering finding comes once: points at 0, -1 and 5 with values 0, -2 and 4
  // give positive twice, then increasing. That row still covers 0 to 5, because coverage looks at
  // the first and last points. A NaN temperature triggers neither the ordering nor the coverage
  // finding.
  const Case cases[] = {
      {ThermalSource::make_constant(3.5f), {}},
      {ThermalSource::make_constant(0), {"invalid_thermal_efficiency: constant efficiency must be > 0"}},
      {ThermalSource::make_constant(kThermalNaN), {"non_finite_value: efficiency must be finite, got NaN"}},
      {ThermalSource::make_carnot(0.45f, {30, 55}), {}},
      {ThermalSource::make_carnot(0, {55, 55}),
       {"invalid_carnot_efficiency: carnot efficiency_factor must be > 0",
        "invalid_supply_range: supply minimum_celsius must be less than maximum_celsius"}},
      {ThermalSource::make_carnot(kThermalInf, {kThermalNaN, -kThermalInf}),
       {"non_finite_value: efficiency_factor must be finite, got inf",
        "non_finite_value: supply.minimum_celsius must be finite, got NaN",
        "non_finite_value: supply.maximum_celsius must be finite, got -inf"}},
      {piecewise({{-10, 2}, {10, 4}}, -10, 10), {}},
      // Points beyond the valid range are allowed.
      {piecewise({{-20, 2}, {10, 4}, {30, 5}}, -10, 10), {}},
      {piecewise({}, 5, -5), {"invalid_range: closed range min must be smaller than max", points2}},
      {piecewise({{0, 3}}, 0, 5), {points2, cover}},
      {piecewise({{-10, 2}, {10, 4}}, -15, 10), {cover}},
      {piecewise({{-10, 2}, {10, 4}}, -10, 12), {cover}},
      {piecewise({{0, 2}, {0, 3}, {5, 4}}, 0, 5), {increasing}},
      {piecewise({{0, 0}, {-1, -2}, {5, 4}}, 0, 5), {positive, positive, increasing}},
      {piecewise({{kThermalNaN, 2}, {5, kThermalInf}}, 0, 5),
       {"non_finite_value: point.outdoor_celsius must be finite, got NaN",
        "non_finite_value: point.cop must be finite, got inf"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(findings_of(cases[i].s), cases[i].want) << i;
}

TEST(Thermal, PiecewiseCopEvaluation) {
  // These three sources are named locals because the table below keeps pointers to them, so they
  // must outlive it.
  const auto two = piecewise({{-10, 2}, {10, 4}}, -10, 10);
  const auto three = piecewise({{-10, 2}, {0, 3}, {10, 3.5f}}, -10, 10);
  const auto wide = piecewise({{-20, 1}, {0, 3}, {20, 5}}, -10, 10);
  struct Case {
    const ThermalSource* s;
    float x;
    float want;
  };
  // Values are interpolated linearly between neighbouring points. For two at 5, the position is
  // 15/20 of the way from -10 to 10, giving 2 + 0.75 * 2 = 3.5. For three at 5, it is halfway from
  // 3 to 3.5, giving 3.25. For wide at -10, it is halfway between -20 and 0, giving 2. Both ends
  // of the valid range are accepted, and a query on an inner point returns that point's value.
  const Case ok[] = {
      {&two, -10, 2},
      {&two, 0, 3},
      {&two, 10, 4},
      {&two, 5, 3.5f},
      {&three, 0, 3},
      {&three, 5, 3.25f},
      {&three, -5, 2.5f},
      // Points outside the valid range shape the segments that reach into it.
      {&wide, -10, 2},
      {&wide, 10, 4},
  };
  for (const auto& c : ok) {
    auto r = piecewise_cop(*c.s, c.x);
    // ASSERT leaves the test on failure, so the result is not dereferenced below when it holds an
    // error.
    ASSERT_TRUE(r) << c.x << " " << r.error().message;
    // Exact float comparison works because the expected values, such as 3.25, have exact binary
    // forms. A row with a result like 3.1 would need a tolerance.
    EXPECT_EQ(*r, c.want) << c.x;
  }

  const auto bad_range = piecewise({{-10, 2}, {10, 4}}, -15, 10);
  // Holds the source by value, unlike Case above, because several rows build theirs in place and
  // nothing else would keep them alive.
  struct Err {
    ThermalSource s;
    float x;
    const char* code;
    const char* message;
  };
  // The rows fix which problem wins. A non-finite temperature is reported first, even for a
  // constant source whose efficiency is NaN too. The kind comes next, so a constant of -1 is
  // called not piecewise instead of invalid. A piecewise source that fails validation returns its
  // first finding: the last row has both an empty range and repeated temperatures, and reports the
  // range. The value -12 lies inside the declared range -15 to 10 but left of the first point at
  // -10, so the coverage error applies.
  const Err errs[] = {
      {two, 10.5f, "piecewise_cop_out_of_range", "outdoor temperature outside piecewise COP range"},
      {two, -10.5f, "piecewise_cop_out_of_range", "outdoor temperature outside piecewise COP range"},
      {two, kThermalNaN, "non_finite_value", "outdoor_celsius must be finite"},
      {ThermalSource::make_constant(kThermalNaN), kThermalNaN, "non_finite_value", "outdoor_celsius must be finite"},
      {ThermalSource::make_constant(-1), 0, "not_piecewise_cop",
       "piecewise_cop requires a piecewise_cop thermal source"},
      {ThermalSource::make_carnot(0.4f, {30, 50}), 0, "not_piecewise_cop",
       "piecewise_cop requires a piecewise_cop thermal source"},
      {bad_range, 0, "invalid_piecewise_cop_range", "piecewise COP points must cover valid_outdoor_celsius bounds"},
      {bad_range, -12, "invalid_piecewise_cop_range", "piecewise COP points must cover valid_outdoor_celsius bounds"},
      {piecewise({{0, 2}, {0, 3}}, 0, 0), 0, "invalid_range", "closed range min must be smaller than max"},
  };
  for (const auto& e : errs) {
    auto r = piecewise_cop(e.s, e.x);
    ASSERT_FALSE(r) << e.x;
    // The finiteness message here has no "got NaN" ending, unlike the one from require_finite, so
    // the two texts are not interchangeable.
    EXPECT_EQ(r.error(), ThermalValidationError(e.code, e.message)) << e.x;
  }
}

TEST(ThermalJson, WritesFieldsInOrderWithKindFirst) {
  ComfortBand comfort = band(1.5f, 0.05f, 6, {20}, {23});
  struct Case {
    std::string got;
    const char* want;
  };
  // Floats are written in their short form, 0.45 and not the longer decimal expansion of the
  // nearest float, and whole numbers keep ".0". Writing does not validate: a NaN efficiency
  // becomes null and an empty point list is written as it stands, although validate reports both.
  const Case cases[] = {
      {json::to_string(comfort),
       R"({"heating_rate_c_per_hour":1.5,"cooling_coefficient_per_hour_c":0.05,"thermal_inertia_hours":6.0,"minimum_celsius":[20.0],"maximum_celsius":[23.0]})"},
      {json::to_string(ThermalSource::make_carnot(0.45f, {30, 55})),
       R"({"kind":"carnot","efficiency_factor":0.45,"supply":{"minimum_celsius":30.0,"maximum_celsius":55.0}})"},
      {json::to_string(ThermalSource::make_constant(kThermalNaN)), R"({"kind":"constant","efficiency":null})"},
      {json::to_string(piecewise({{-15, 2.1f}, {15, 4.2f}}, -15, 15)),
       R"({"kind":"piecewise_cop","points":[{"outdoor_celsius":-15.0,"cop":2.1},{"outdoor_celsius":15.0,"cop":4.2}],"valid_outdoor_celsius":{"min":-15.0,"max":15.0}})"},
      {json::to_string(piecewise({}, 0, 1)),
       R"({"kind":"piecewise_cop","points":[],"valid_outdoor_celsius":{"min":0.0,"max":1.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ThermalJson, ReadsSourcesAndReportsErrors) {
  // A row with a source in want must parse to that value, and its message is unused. A row with
  // nullopt must fail with exactly that message.
  struct Case {
    const char* text;
    std::optional<ThermalSource> want;
    const char* message;
  };
  // The kind tag may come last in an object but must come first in an array, and nested ranges and
  // points accept either form, even mixed within one list. Variant names are case-sensitive, so
  // "Carnot" is unknown. Lengths in array errors leave out the tag: in the last row two values
  // follow "constant" where one is expected. An empty array has no tag at all, so it reports the
  // missing kind and not a length.
  const Case cases[] = {
      {R"({"efficiency":3.5,"kind":"constant"})", ThermalSource::make_constant(3.5f), ""},
      // Stray keys of other variants are dropped.
      {R"({"kind":"constant","efficiency":3,"supply":{"minimum_celsius":1},"points":[]})",
       ThermalSource::make_constant(3), ""},
      {R"(["constant",3.5])", ThermalSource::make_constant(3.5f), ""},
      {R"({"kind":"piecewise_cop","valid_outdoor_celsius":[-15,15],"points":[[-15,2.1],{"cop":4.2,"outdoor_celsius":15}]})",
       piecewise({{-15, 2.1f}, {15, 4.2f}}, -15, 15), ""},
      {R"({"kind":"carnot","efficiency_factor":0.45,"supply":{"minimum_celsius":30,"maximum_celsius":55}})",
       ThermalSource::make_carnot(0.45f, {30, 55}), ""},
      {R"({"efficiency":3})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"Carnot"})", std::nullopt,
       "unknown variant `Carnot`, expected one of `constant`, `piecewise_cop`, `carnot`"},
      {R"({"kind":2})", std::nullopt, "invalid type: integer `2`, expected variant identifier"},
      {R"("carnot")", std::nullopt, "invalid type: string \"carnot\", expected internally tagged enum ThermalSource"},
      {R"({"kind":"carnot","efficiency_factor":0.45})", std::nullopt, "missing field `supply`"},
      {R"({"kind":"piecewise_cop","points":[[-15]],"valid_outdoor_celsius":[0,1]})", std::nullopt,
       "invalid length 1, expected struct CopPoint with 2 elements"},
      {R"({"kind":"constant","efficiency":"x"})", std::nullopt, "invalid type: string \"x\", expected f32"},
      {"[]", std::nullopt, "missing field `kind`"},
      // Surplus values inside the source's array forms fail.
      {R"(["carnot",1,[1,2,3]])", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
      {R"(["constant",3.5,1])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<ThermalSource>(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the message is compared, without the position that to_string adds, so these rows do
      // not depend on columns.
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

TEST(ThermalJson, ReadsComfortBand) {
  // The key "heating_rate" is not a field name and is skipped like any stray key. The real field
  // is found missing only once the object ends, so the error points at the closing brace, column
  // 125.
  auto r = json::from_str<ComfortBand>(
      R"({"heating_rate":1,"cooling_coefficient_per_hour_c":0,"thermal_inertia_hours":6,"minimum_celsius":[20],"maximum_celsius":[23]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `heating_rate_c_per_hour` at line 1 column 125");
  // Four other fields are missing as well, but the wrong type is met first, while reading. Column
  // 21 is where the number 20 ends.
  auto n = json::from_str<ComfortBand>(R"({"minimum_celsius":20})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "invalid type: integer `20`, expected a sequence at line 1 column 21");
  // In array form the values are matched by position, in the order the fields are written.
  auto p = json::from_str<ComfortBand>(R"([1.5,0.05,6,[20],[23]])");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p, band(1.5f, 0.05f, 6, {20}, {23}));
  // A short array is reported by its length, 3 of 5, because without keys there is no missing
  // field to name by key.
  auto s = json::from_str<ComfortBand>(R"([1.5,0.05,6])");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid length 3, expected struct ComfortBand with 5 elements");
}

}  // namespace
