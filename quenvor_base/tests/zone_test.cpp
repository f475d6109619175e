/*
 * Checks conversion between UTC instants and local time, above all where clocks change. Expected
 * instants are mostly RFC 3339 texts, read or printed through the time helpers. Prague covers
 * changes in the small hours, while Sao Paulo covers changes at midnight, where the start of a day
 * is itself skipped or the hour before it repeats.
 */
#include "quenvor_base/zone.hpp"

#include <gtest/gtest.h>

namespace zone = quenvor_base::zone;
namespace qtime = quenvor_base::time;
using namespace std::chrono;
using zone::LocalKind;
using zone::UtcTime;

namespace {

UtcTime utc(const char* text) { return qtime::parse_rfc3339(text).value(); }

std::string z(UtcTime t) { return qtime::format_rfc3339(t, qtime::Offset::Z); }

zone::Zone load(const char* name) { return zone::Zone::load(name).value(); }

}  // namespace

TEST(ZoneTest, PragueMidnightsAcrossBothChanges) {
  const zone::Zone prague = zone::default_zone();
  EXPECT_EQ(prague.name(), "Europe/Prague");
  struct Case {
    year_month_day date;
    const char* midnight;
    // Elapsed time from this date's midnight to the next, which is not always 24 hours: 29 March
    // runs from 23:00Z to 22:00Z, which is 23 hours.
    hours day_length;
  };
  // 2026: clocks go forward on 29 March and back on 25 October.
  const Case cases[] = {
      {2026y / 1 / 15, "2026-01-14T23:00:00Z", hours(24)},  {2026y / 3 / 29, "2026-03-28T23:00:00Z", hours(23)},
      {2026y / 3 / 30, "2026-03-29T22:00:00Z", hours(24)},  {2026y / 10 / 25, "2026-10-24T22:00:00Z", hours(25)},
      {2026y / 10 / 26, "2026-10-25T23:00:00Z", hours(24)},
  };
  for (const auto& c : cases) {
    const UtcTime start = prague.local_midnight_earliest(c.date);
    EXPECT_EQ(z(start), c.midnight);
    EXPECT_EQ(prague.local_midnight_latest(c.date), start);
    // Steps by calendar date and looks the midnight up again; adding 24 hours to start would miss
    // by an hour on change days.
    const UtcTime next = prague.local_midnight_earliest(year_month_day(sys_days(c.date) + days(1)));
    EXPECT_EQ(next - start, c.day_length) << z(start);
    EXPECT_EQ(prague.local_date(start), c.date);
    // Midnight is the first nanosecond of its date, so one nanosecond less must fall on the day
    // before.
    EXPECT_EQ(prague.local_date(start - nanoseconds(1)), year_month_day(sys_days(c.date) - days(1)));
  }
}

TEST(ZoneTest, OffsetsAndLocalReadings) {
  const zone::Zone prague = load("Europe/Prague");
  EXPECT_EQ(prague.utc_offset_seconds(utc("2026-01-15T12:00:00Z")), 3600);
  EXPECT_EQ(prague.utc_offset_seconds(utc("2026-07-15T12:00:00Z")), 7200);
  // The switch happens at 01:00 UTC on both dates.
  EXPECT_EQ(prague.utc_offset_seconds(utc("2026-03-29T00:59:59Z")), 3600);
  // The switch instant itself already has the new offset.
  EXPECT_EQ(prague.utc_offset_seconds(utc("2026-03-29T01:00:00Z")), 7200);
  EXPECT_EQ(prague.utc_offset_seconds(utc("2026-10-25T00:59:59Z")), 7200);
  EXPECT_EQ(prague.utc_offset_seconds(utc("2026-10-25T01:00:00Z")), 3600);
  const zone::LocalTime local = prague.to_local(utc("2026-07-15T22:30:00.25Z"));
  EXPECT_EQ(local, local_days(2026y / 7 / 16) + hours(0) + minutes(30) + milliseconds(250));
  EXPECT_EQ(prague.local_date(utc("2026-07-15T22:30:00Z")), 2026y / 7 / 16);
}

TEST(ZoneTest, ResolveLocalKinds) {
  const zone::Zone prague = load("Europe/Prague");
  struct Case {
    year_month_day date;
    // A wall-clock reading, not time elapsed since midnight: 03:00 on 25 October comes four hours
    // after midnight.
    nanoseconds time;
    LocalKind kind;
    const char* earliest;
    const char* latest;
  };
  // A skipped reading resolves to the end of the gap, so 02:30 gives the same instant as 03:00 and
  // not 03:30. A repeated one gives both instants, an hour apart.
  const Case cases[] = {
      {2026y / 6 / 1, hours(12), LocalKind::Unique, "2026-06-01T10:00:00Z", "2026-06-01T10:00:00Z"},
      // 02:00-02:59 is skipped; the gap ends at 01:00 UTC (03:00 CEST).
      {2026y / 3 / 29, hours(2) + minutes(30), LocalKind::Nonexistent, "2026-03-29T01:00:00Z", "2026-03-29T01:00:00Z"},
      {2026y / 3 / 29, hours(3), LocalKind::Unique, "2026-03-29T01:00:00Z", "2026-03-29T01:00:00Z"},
      // 02:00-02:59 happens twice: first in CEST, then in CET.
      {2026y / 10 / 25, hours(2) + minutes(30) + milliseconds(5), LocalKind::Ambiguous, "2026-10-25T00:30:00.005Z",
       "2026-10-25T01:30:00.005Z"},
      {2026y / 10 / 25, hours(3), LocalKind::Unique, "2026-10-25T02:00:00Z", "2026-10-25T02:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto r = prague.resolve_local(c.date, c.time);
    EXPECT_EQ(r.kind, c.kind) << c.earliest;
    EXPECT_EQ(z(r.earliest), c.earliest);
    EXPECT_EQ(z(r.latest), c.latest);
    // The overload taking one local time point must agree with the date and time pair.
    EXPECT_EQ(prague.resolve_local(local_days(c.date) + c.time).earliest, r.earliest);
  }
}

TEST(ZoneTest, SaoPauloMidnightSkippedIn2018) {
  // Clocks jumped from 00:00 to 01:00 on 4 November 2018, so that day began at 01:00 (-02:00).
  const zone::Zone sp = load("America/Sao_Paulo");
  const auto r = sp.resolve_local(2018y / 11 / 4, nanoseconds(0));
  EXPECT_EQ(r.kind, LocalKind::Nonexistent);
  EXPECT_EQ(z(r.earliest), "2018-11-04T03:00:00Z");
  EXPECT_EQ(r.latest, r.earliest);
  EXPECT_EQ(sp.local_midnight_earliest(2018y / 11 / 4), utc("2018-11-04T03:00:00Z"));
  EXPECT_EQ(sp.local_date(utc("2018-11-04T03:00:00Z")), 2018y / 11 / 4);
  // At -03:00 this is 23:59:59 on the 3rd; one second later the local clock reads 01:00 on the
  // 4th.
  EXPECT_EQ(sp.local_date(utc("2018-11-04T02:59:59Z")), 2018y / 11 / 3);
  EXPECT_EQ(sp.utc_offset_seconds(utc("2018-11-04T03:00:00Z")), -7200);
  // The day before was a normal 24 hours long.
  EXPECT_EQ(z(sp.local_midnight_earliest(2018y / 11 / 3)), "2018-11-03T03:00:00Z");
}

TEST(ZoneTest, SaoPauloAmbiguousHourAtTheEndOfSummerTime) {
  // On 17 February 2019 clocks went back from 00:00 to 23:00 on the 16th, repeating 23:xx.
  const zone::Zone sp = load("America/Sao_Paulo");
  const auto r = sp.resolve_local(2019y / 2 / 16, hours(23) + minutes(15));
  EXPECT_EQ(r.kind, LocalKind::Ambiguous);
  // The first 23:15 is at -02:00, so 01:15Z; the second is at -03:00, so 02:15Z.
  EXPECT_EQ(z(r.earliest), "2019-02-17T01:15:00Z");
  EXPECT_EQ(z(r.latest), "2019-02-17T02:15:00Z");
  // At 02:00Z the clock would reach 00:00 but returns to 23:00, so the 17th starts an hour later,
  // at 03:00Z.
  EXPECT_EQ(z(sp.local_midnight_earliest(2019y / 2 / 17)), "2019-02-17T03:00:00Z");
}

TEST(ZoneTest, LoadReportsUnknownNamesAndCopiesAreCheap) {
  const auto bad = zone::Zone::load("Mars/Olympus_Mons");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "unknown time zone \"Mars/Olympus_Mons\"");
  // Empty text and a relative path are reported as errors, like an unknown name.
  EXPECT_FALSE(zone::Zone::load("").has_value());
  EXPECT_FALSE(zone::Zone::load("../../etc/passwd").has_value());

  const zone::Zone utc_zone = load("UTC");
  EXPECT_EQ(utc_zone.utc_offset_seconds(utc("2026-07-01T00:00:00Z")), 0);
  const zone::Zone copy = utc_zone;
  EXPECT_EQ(copy.name(), "UTC");
  EXPECT_EQ(copy.local_midnight_earliest(2026y / 7 / 1), utc("2026-07-01T00:00:00Z"));
}
