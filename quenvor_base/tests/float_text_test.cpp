/*
 * Checks the text written for floats and doubles in three styles that share the same shortest
 * digits but differ in layout. They switch to exponent form at different sizes and write the
 * exponent differently, so each table row puts one value through the styles side by side.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quenvor_base/float_text.hpp"

namespace ft = quenvor_base::float_text;

namespace {

TEST(FloatText, EachLayoutOfTheShortestDigits) {
  struct Case {
    float f;
    const char* json;
    const char* canonical;
    const char* debug;
  };
  // For 1e13 the debug style stays positional while the others use an exponent; for 1e-5 it is the
  // reverse. 0.000244140625 loses its last digit because 0.00024414062 already reads back as the
  // same float.
  const Case cases[] = {
      {21.5f, "21.5", "21.5", "21.5"},
      {1e13f, "1e13", "1e+13", "10000000000000.0"},
      {1e-5f, "0.00001", "0.00001", "1e-5"},
      {0.0f, "0.0", "0.0", "0.0"},
      {-2.0f, "-2.0", "-2.0", "-2.0"},
      {1.5e20f, "1.5e20", "1.5e+20", "1.5e20"},
      {0.000244140625f, "0.00024414062", "0.00024414062", "0.00024414062"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ft::json_f32(c.f), c.json) << c.json;
    EXPECT_EQ(ft::canonical_f32(c.f), c.canonical) << c.json;
    EXPECT_EQ(ft::debug_f32(c.f), c.debug) << c.json;
  }
  std::string f64;
  ft::append_canonical_f64(f64, 1e16);
  // The += adds the separator and returns the same string, so this also shows that the function
  // appends without clearing. Positional form still holds at 1e15 and has given way to an exponent
  // by 1e16.
  ft::append_canonical_f64(f64 += ' ', 1.5e-7);
  ft::append_canonical_f64(f64 += ' ', 1e15);
  EXPECT_EQ(f64, "1e+16 1.5e-7 1000000000000000.0");
  EXPECT_EQ(ft::debug_f32(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(ft::debug_f32(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(ft::debug_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(FloatText, DebugTextOfDoubles) {
  struct Case {
    double d;
    const char* debug;
  };
  // Whole numbers keep a trailing ".0" and negative zero keeps its sign, so the text still shows a
  // floating-point value.
  const Case cases[] = {{0.1, "0.1"},
                        {12.0, "12.0"},
                        {1e-5, "1e-5"},
                        {1e16, "1e16"},
                        {123456789.125, "123456789.125"},
                        {-0.0, "-0.0"},
                        {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(ft::debug_f64(c.d), c.debug) << c.debug;
}

}  // namespace
