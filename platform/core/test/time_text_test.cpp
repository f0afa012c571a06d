/*
 * Pins the text forms of a wall time: what the UTC and local formatters write, what the parser
 * accepts or refuses, and the conversion to and from epoch milliseconds. Expected instants are
 * built from calendar fields by one helper, so they do not depend on the parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "quillmarsh/core/time_text.h"

namespace quillmarsh {
namespace {

using namespace std::chrono;

WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// The fraction has three digits when the microseconds are whole milliseconds, else six: 123000
// gives .123, and 1 gives .000001. The 1969 case is one microsecond before the epoch, a negative
// count that must round down to stay in 1969.
TEST(TimeText, UtcFormatShowsMicrosOnlyWhenNotZero) {
  struct Case {
    WallTime time;
    const char* text;
  } cases[] = {
      {utc(2026, 12, 15, 6, 31, 35), "2026-12-15T06:31:35.000Z"},
      {utc(2026, 12, 15, 6, 31, 35, 123000), "2026-12-15T06:31:35.123Z"},
      {utc(2026, 12, 15, 6, 31, 35, 123456), "2026-12-15T06:31:35.123456Z"},
      {utc(2026, 12, 15, 6, 31, 35, 1), "2026-12-15T06:31:35.000001Z"},
      {utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000Z"},
      {utc(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999999Z"},
      // Every field zero-padded, in the usual years and outside them.
      {utc(987, 3, 4, 5, 6, 7, 8000), "0987-03-04T05:06:07.008Z"},
      {utc(10000, 1, 1, 0, 0, 0, 10), "10000-01-01T00:00:00.000010Z"},
      {utc(-1, 1, 1, 0, 0, 0), "-001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUtcTime(c.time), c.text);
}

TEST(TimeText, ParsesZonesOffsetsAndFractions) {
  // An offset is subtracted to get UTC: 01:01:35 at -0530 is 06:31:35. Digits past the microsecond
  // are cut, not rounded, so .123456789 gives 123456.
  struct Case {
    const char* text;
    WallTime time;
  } cases[] = {
      {"2026-12-15T06:31:35.123456Z", utc(2026, 12, 15, 6, 31, 35, 123456)},
      {"2026-12-15T06:31:35Z", utc(2026, 12, 15, 6, 31, 35)},
      {"2026-12-15T06:31Z", utc(2026, 12, 15, 6, 31, 0)},
      {"2026-12-15T08:31:35.5+02:00", utc(2026, 12, 15, 6, 31, 35, 500000)},
      {"2026-12-15T01:01:35-0530", utc(2026, 12, 15, 6, 31, 35)},
      {"2026-12-15 06:31:35.123456789Z", utc(2026, 12, 15, 6, 31, 35, 123456)},
  };
  for (const auto& c : cases) {
    const auto parsed = parseTime(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(TimeText, RefusesMalformedAndOutOfRangeText) {
  for (const char* text : {"", "2026", "2026-13-01", "2026-02-30", "2026-12-15T24:00:00Z",
                           "2026-12-15T06:31:35.Z", "2026-12-15T06:31:35Zjunk", "2026-12-15X",
                           "20261215T063135Z", "2026-12-15T06:31:35+25:00"}) {
    EXPECT_FALSE(parseTime(text)) << text;
  }
}

TEST(TimeText, LocalFormRoundTripsThroughParse) {
  // Berlin is two hours ahead of UTC in July, so 12:00 must print as 14:00.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const WallTime time = utc(2026, 7, 1, 12, 0, 0, 250000);
  EXPECT_EQ(formatLocalTime(time), "2026-07-01T14:00:00.250");
  // The local text names no zone, so formatting and parsing must run under the same TZ.
  EXPECT_EQ(parseTime(formatLocalTime(time)), time);
  unsetenv("TZ");
  tzset();
}

TEST(TimeText, EpochMillisRoundTrip) {
  const WallTime time = utc(2026, 12, 15, 6, 31, 35, 123000);
  EXPECT_EQ(toEpochMillis(time), 1797316295123);
  EXPECT_EQ(fromEpochMillis(1797316295123), time);
}

}  // namespace
}  // namespace quillmarsh
