/*
 * Checks how UTC instants become text and integers and come back: RFC 3339 output and input, Unix
 * seconds and milliseconds, and strftime patterns. Expected instants are mostly built from
 * calendar fields through std::chrono alone, so the formatter and the parser are each tested
 * against a value that neither produced. The round-trip test then joins the two. Tests share no
 * state and can run in any order.
 */
#include "quenvor_base/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qtime = quenvor_base::time;
using namespace std::chrono;
using qtime::Fraction;
using qtime::Offset;
using qtime::UtcTime;

namespace {

// Adding nanoseconds gives the sum nanosecond resolution, so no digit is lost. A clock field past
// its range, such as 60 seconds, would carry into the next unit instead of failing.
UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + nanoseconds{ns};
}

}  // namespace

// Without a Fraction argument the output uses the shortest of 0, 3, 6 or 9 digits that loses
// nothing: 123'400'000 ns needs four digits, so it prints .123400.
TEST(TimeTest, FormatRfc3339ChoosesFractionDigits) {
  struct Case {
    std::int64_t ns;
    const char* z;
  };
  const Case cases[] = {
      {0, "2026-03-01T12:00:05Z"},
      {100'000'000, "2026-03-01T12:00:05.100Z"},
      {123'000'000, "2026-03-01T12:00:05.123Z"},
      {123'400'000, "2026-03-01T12:00:05.123400Z"},
      {1'000, "2026-03-01T12:00:05.000001Z"},
      {123'456'789, "2026-03-01T12:00:05.123456789Z"},
      {1, "2026-03-01T12:00:05.000000001Z"},
  };
  for (const auto& c : cases) {
    const UtcTime t = at(2026, 3, 1, 12, 0, 5, c.ns);
    EXPECT_EQ(qtime::format_rfc3339(t, Offset::Z), c.z);
    // Z is the last character, so swapping it for +00:00 lets one table cover both offset styles.
    std::string plus = c.z;
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(qtime::format_rfc3339(t, Offset::PlusZero), plus);
  }
}

// Digits are cut, not rounded: rounding .987654321 would give .988 for Millis and second 06 for
// None.
TEST(TimeTest, FormatRfc3339FixedFractionsTruncate) {
  const UtcTime t = at(2026, 3, 1, 12, 0, 5, 987'654'321);
  EXPECT_EQ(qtime::format_rfc3339(t, Offset::Z, Fraction::None), "2026-03-01T12:00:05Z");
  EXPECT_EQ(qtime::format_rfc3339(t, Offset::Z, Fraction::Millis), "2026-03-01T12:00:05.987Z");
  EXPECT_EQ(qtime::format_rfc3339(t, Offset::Z, Fraction::Micros), "2026-03-01T12:00:05.987654Z");
  EXPECT_EQ(qtime::format_rfc3339(at(2026, 3, 1, 12, 0, 5), Offset::PlusZero, Fraction::Nanos),
            "2026-03-01T12:00:05.000000000+00:00");
}

// Half a second before the epoch shows the rounding direction: seconds must floor to -1, where
// truncation toward zero would give 0, and the fraction counts forward from 23:59:59.
TEST(TimeTest, FormatHandlesTimesBefore1970) {
  const UtcTime t = at(1969, 12, 31, 23, 59, 59, 500'000'000);
  EXPECT_EQ(qtime::format_rfc3339(t, Offset::Z), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(qtime::unix_seconds(t), -1);
  EXPECT_EQ(qtime::unix_millis(t), -500);
}

TEST(TimeTest, FormatDbUtcMillisAlwaysHasThreeDigits) {
  EXPECT_EQ(qtime::format_db_utc_millis(at(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(qtime::format_db_utc_millis(at(2026, 1, 2, 3, 4, 5, 999'999'999)), "2026-01-02T03:04:05.999Z");
}

TEST(TimeTest, ParseRfc3339AcceptsItsVariants) {
  struct Case {
    const char* text;
    UtcTime want;
  };
  // The offset is subtracted to reach UTC, so 00:30 at +01:00 on 1 March is 23:30 on 28 February.
  // Fraction digits past the ninth are dropped, and second 60 rolls into the next minute.
  const Case cases[] = {
      {"2026-03-01T12:00:05Z", at(2026, 3, 1, 12, 0, 5)},
      {"2026-03-01t12:00:05z", at(2026, 3, 1, 12, 0, 5)},
      {"2026-03-01 12:00:05+00:00", at(2026, 3, 1, 12, 0, 5)},
      {"2026-03-01T12:00:05-00:00", at(2026, 3, 1, 12, 0, 5)},
      {"2026-03-01T13:30:05+01:30", at(2026, 3, 1, 12, 0, 5)},
      {"2026-03-01T02:00:05-10:00", at(2026, 3, 1, 12, 0, 5)},
      {"2026-03-01T00:30:00+01:00", at(2026, 2, 28, 23, 30, 0)},
      {"2026-03-01T12:00:05.1Z", at(2026, 3, 1, 12, 0, 5, 100'000'000)},
      {"2026-03-01T12:00:05.123456789Z", at(2026, 3, 1, 12, 0, 5, 123'456'789)},
      {"2026-03-01T12:00:05.1234567891234Z", at(2026, 3, 1, 12, 0, 5, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", UtcTime{}},
  };
  for (const auto& c : cases) {
    const auto r = qtime::parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(TimeTest, ParseRfc3339Errors) {
  const std::string invalid = "input contains invalid characters";
  const std::string short_ = "premature end of input";
  const std::string trailing = "trailing input";
  const std::string range = "input is out of range";
  struct Case {
    const char* text;
    const std::string& error;
  };
  // A text that merely stops is premature, while a wrong character at a position is invalid: in
  // 12:00Z the Z stands where a colon belongs. The years 2263 and 1600 are real dates but do not
  // fit a signed 64-bit nanosecond count.
  const Case cases[] = {
      {"", short_},
      {"2026-03-01", short_},
      {"2026-03-01T12:00:05", short_},
      {"2026-03-01T12:00:05.", short_},
      {"2026-03-01T12:00:05+01", short_},
      {"2026-03-01T12:00:05+01:0", short_},
      {"2026-03-01T12:00Z", invalid},
      {"2026/03/01T12:00:05Z", invalid},
      {"2026-03-01X12:00:05Z", invalid},
      {"2026-03-01T12:00:05.Z", invalid},
      {"2026-03-01T12:00:05 Z", invalid},
      {"2026-03-01T12:00:05+0100", invalid},
      {"2026-3-01T12:00:05Z", invalid},
      {"abcd", invalid},
      {"2026-03-01T12:00:05Zjunk", trailing},
      {"2026-03-01T12:00:05+01:00 ", trailing},
      {"2026-13-01T12:00:05Z", range},
      {"2026-00-01T12:00:05Z", range},
      {"2026-02-29T12:00:05Z", range},
      {"2026-04-31T12:00:05Z", range},
      {"2026-03-01T24:00:00Z", range},
      {"2026-03-01T12:60:00Z", range},
      {"2026-03-01T12:00:61Z", range},
      {"2026-03-01T12:00:05+24:00", range},
      {"2026-03-01T12:00:05+01:60", range},
      {"2263-01-01T00:00:00Z", range},
      {"1600-01-01T00:00:00Z", range},
  };
  for (const auto& c : cases) {
    const auto r = qtime::parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(TimeTest, FormatAndParseRoundTrip) {
  const UtcTime samples[] = {at(2026, 10, 25, 1, 2, 3, 456'789'000), at(1999, 12, 31, 23, 59, 59),
                             at(2262, 4, 11, 0, 0, 0), at(1677, 9, 22, 0, 0, 0, 1)};
  for (const UtcTime t : samples) {
    for (const Offset o : {Offset::Z, Offset::PlusZero}) {
      EXPECT_EQ(qtime::parse_rfc3339(qtime::format_rfc3339(t, o)).value(), t);
    }
    // The floor matters for the 1677 sample: one nanosecond past midnight drops to .000, while
    // truncation toward zero would move a time before 1970 up to .001.
    EXPECT_EQ(qtime::parse_rfc3339(qtime::format_db_utc_millis(t)).value(), floor<milliseconds>(t));
  }
}

TEST(TimeTest, UnixSecondsConversions) {
  EXPECT_EQ(qtime::unix_seconds(at(2026, 3, 1, 0, 0, 0, 999'999'999)), 1772323200);
  EXPECT_EQ(qtime::from_unix_seconds(1772323200), at(2026, 3, 1, 0, 0, 0));
  EXPECT_EQ(qtime::from_unix_seconds(-86400), at(1969, 12, 31, 0, 0, 0));
  // Seconds too large to scale to nanoseconds saturate at the ends of UtcTime instead of
  // overflowing.
  EXPECT_EQ(qtime::from_unix_seconds(std::numeric_limits<std::int64_t>::max()), UtcTime::max());
  EXPECT_EQ(qtime::from_unix_seconds(std::numeric_limits<std::int64_t>::min()), UtcTime::min());
  EXPECT_EQ(qtime::unix_millis(at(1970, 1, 1, 0, 0, 1, 2'500'000)), 1002);
}

TEST(TimeTest, NowIsCloseToTheSystemClock) {
  const auto before = system_clock::now();
  const UtcTime now = qtime::now_utc();
  EXPECT_GE(now, before);
  EXPECT_LE(now, system_clock::now());
}

TEST(TimeTest, FormatUtcWithStrftimeConversions) {
  const UtcTime t = at(2026, 3, 1, 7, 8, 9, 123'456'789);
  // %S gives whole seconds only, although t carries a fraction.
  EXPECT_EQ(qtime::format_utc(t, "%Y-%m-%d %H:%M:%S"), "2026-03-01 07:08:09");
  EXPECT_EQ(qtime::format_utc(t, "%F %T %z %Z"), "2026-03-01 07:08:09 +0000 UTC");
  EXPECT_EQ(qtime::format_utc(t, "%Y%m%d"), "20260301");
}
