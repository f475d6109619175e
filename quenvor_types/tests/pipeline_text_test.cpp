/*
 * Fixes the text that two float formatters produce: one writes the shortest plain digits, the
 * other rounds to a given number of decimals.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quenvor_types/pipeline/text.hpp"

namespace {

using quenvor_types::pipeline::display_f32;
using quenvor_types::pipeline::fixed;

TEST(PipelineTextTest, ShortestPlainFloatText) {
  // The float nearest 1e20 is really 100000002004087734272. The expected text keeps only the
  // digits needed to identify the float and fills up with zeros, never using an exponent.
  const std::pair<float, const char*> cases[] = {{2.0f, "2"},
                                                 {1.2f, "1.2"},
                                                 {0.25f, "0.25"},
                                                 {0.000001f, "0.000001"},
                                                 {-0.0f, "-0"},
                                                 {12500.0f, "12500"},
                                                 {0.3f, "0.3"},
                                                 {1e20f, "100000000000000000000"},
                                                 {-3.456f, "-3.456"},
                                                 {std::numeric_limits<float>::quiet_NaN(), "NaN"},
                                                 {std::numeric_limits<float>::infinity(), "inf"},
                                                 {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (auto [v, text] : cases) EXPECT_EQ(display_f32(v), text) << text;
}

TEST(PipelineTextTest, FixedRoundsTheExactValueTiesToEven) {
  // 87.25 and 0.125 are exact in binary, so they are true ties and go to the even digit.
  EXPECT_EQ(fixed(87.25, 1), "87.2");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  // As a float, 2.675 is about 2.67499995, below the tie, so it rounds down.
  EXPECT_EQ(fixed(static_cast<double>(2.675f), 2), "2.67");
  EXPECT_EQ(fixed(static_cast<double>(-3.456f), 2), "-3.46");
  EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
}

}  // namespace
