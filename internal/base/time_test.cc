/*
 * Pins the text forms of durations, instants and days to exact strings and exact counts, in both
 * directions. Most tests walk a table, with SCOPED_TRACE naming the row that failed, and the error
 * tables compare whole messages, so the wording is part of what callers may rely on. Expected
 * instants come from At, which builds them by calendar arithmetic and so does not lean on the
 * parser under test.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zv {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// The time of day is added to the day's midnight in UTC, so before the epoch it still moves
// forward: 1969-12-31 23:59:59 with 500000 µs is -86400 s + 86399.5 s, half a second before zero.
Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t us = 0) {
  return Time(sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d})) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) +
         std::chrono::microseconds(us);
}

// The lower end is one nanosecond further from zero than the upper, so it has no positive
// counterpart in int64. Code that reads or writes the digits as a positive int64 and then applies
// the sign cannot handle it.
constexpr auto kMin = Duration(std::numeric_limits<int64_t>::min());
constexpr auto kMax = Duration(std::numeric_limits<int64_t>::max());

TEST(Duration, ParseCases) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Zero is the one number taken without a unit. Digits may be missing on one side of the point,
  // as in ".5s" and "1.s", but not on both. Microseconds are read with "u", the micro sign or the
  // Greek letter, which are different code points. The last row adds up to the limit exactly:
  // 2562047 h is 9223369200 s, 47 m is 2820 s, and 16.854775807 s completes 9223372036.854775807
  // s.
  const Case kCases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"-0", 0ns},
      {"+5s", 5s},
      {"90s", 90s},
      {"5m", 5min},
      {"1h", 1h},
      {"1h30m", 90min},
      {"1h30m0s", 90min},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"-2m", -2min},
      {"-1.5s", -1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1us", 1us},
      {"1µs", 1us},
      {"1μs", 1us},  // Greek mu
      {"12ns", 12ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"0.1234567891s", 123456789ns},  // below a nanosecond is dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // ASSERT rather than EXPECT, because the next line reads the value, which a failed result does
    // not hold.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Three kinds of fault have their own texts: no number where one must start, a number with
  // nothing after it, and a unit that is not known. The unknown unit is quoted as found, so "1 s"
  // names " s" with its space. Range is checked on the sum as well as on the parts: in
  // "2562047h47m17s" each part fits, but the total of 9223372037 s is past the limit of about
  // 9223372036.85 s.
  const Case kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"soon", R"(time: invalid duration "soon")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns": out of range)"},
      {"-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns": out of range)"},
      {"2562048h", R"(time: invalid duration "2562048h": out of range)"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s": out of range)"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s": out of range)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << got->count();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Duration, FormatCasesRoundTrip) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Below a minute one unit is used, with a decimal fraction if needed. From a minute up the
  // smaller units are written even when zero, so 60s gives "1m0s" and 12h gives "12h0m0s".
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1us, "1µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {-2min, "-2m0s"},
      {12h, "12h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // The written text must parse back to the same count, the two int64 ends included, so no digit
    // may be lost in either direction.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->count(), c.in.count());
  }
}

TEST(RFC3339, FormatCases) {
  // The 123400 µs show the three forms apart: the plain one drops the fraction, the micro one
  // trims trailing zeros to ".1234", and the milli one has three digits whatever their value.
  Time t = At(2026, 12, 15, 20, 6, 17, 123400);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T20:06:17Z");
  EXPECT_EQ(FormatRFC3339Micro(t), "2026-12-15T20:06:17.1234Z");
  EXPECT_EQ(FormatRFC3339Milli(t), "2026-12-15T20:06:17.123Z");
  EXPECT_EQ(FormatRFC3339Micro(At(2026, 12, 15, 20, 6, 17)), "2026-12-15T20:06:17Z");
  // Only trailing zeros are trimmed; the leading ones give the digit its place, so 1 µs is
  // ".000001".
  EXPECT_EQ(FormatRFC3339Micro(At(2026, 1, 2, 3, 4, 5, 1)), "2026-01-02T03:04:05.000001Z");
  EXPECT_EQ(FormatRFC3339Milli(At(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05.000Z");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(FormatRFC3339Micro(At(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59.5Z");
}

// Four-digit years are written by a path of their own; the years around it keep the form
// of the general one (a sign, more digits).
TEST(RFC3339, FormatAtTheEdgesOfFourDigitYears) {
  struct Case {
    Time t;
    const char* rfc3339;
    const char* micro;
    const char* milli;
    const char* day;
  };
  // The milli form cuts and does not round: 999999 µs gives ".999", where rounding would carry
  // into the next second and here into the next year. A negative year counts its sign in the
  // four-character width, hence "-001".
  const Case kCases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
       "0001-01-01"},
      {At(0, 3, 1, 0, 0, 0, 10), "0000-03-01T00:00:00Z", "0000-03-01T00:00:00.00001Z",
       "0000-03-01T00:00:00.000Z", "0000-03-01"},
      {At(-1, 12, 31, 23, 59, 59, 999999), "-001-12-31T23:59:59Z", "-001-12-31T23:59:59.999999Z",
       "-001-12-31T23:59:59.999Z", "-001-12-31"},
      {At(9999, 12, 31, 23, 59, 59, 120000), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.12Z",
       "9999-12-31T23:59:59.120Z", "9999-12-31"},
      {At(10000, 1, 1, 9, 8, 7, 654321), "10000-01-01T09:08:07Z", "10000-01-01T09:08:07.654321Z",
       "10000-01-01T09:08:07.654Z", "10000-01-01"},
      {At(2024, 2, 29, 12, 0, 0, 100), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00.0001Z",
       "2024-02-29T12:00:00.000Z", "2024-02-29"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.micro);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Micro(c.t), c.micro);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.milli);
    EXPECT_EQ(FormatDay(DayOf(c.t)), c.day);
  }
  // The offset carries the local time from 9999 into 10000, so the form of the year has to follow
  // the shifted time and not the UTC one.
  EXPECT_EQ(FormatRFC3339MicroAt(At(9999, 12, 31, 23, 30, 0, 5), std::chrono::hours(1)),
            "10000-01-01T00:30:00.000005+01:00");
  // The sign stands for the whole offset: minus 90 minutes is "-01:30", and 03:04:05 becomes
  // 01:34:05.
  EXPECT_EQ(FormatRFC3339MicroAt(At(2030, 1, 2, 3, 4, 5, 600), std::chrono::minutes(-90)),
            "2030-01-02T01:34:05.0006-01:30");
}

TEST(RFC3339, ZonedKeepsTheOffsetOfTheText) {
  struct Case {
    const char* in;
    const char* utc;
    const char* back;  // written again at the parsed offset
  };
  // The instant is the local time minus the offset: 03:04:05 at -09:30 is 12:34:05Z, and 00:10 at
  // +05:30 falls on the day before. An offset of "-00:00" is plain zero and comes back as "Z".
  const Case kCases[] = {
      {"2030-01-02T03:04:05+02:00", "2030-01-02T01:04:05Z", "2030-01-02T03:04:05+02:00"},
      {"2030-01-02T03:04:05.250-09:30", "2030-01-02T12:34:05.25Z", "2030-01-02T03:04:05.25-09:30"},
      {"2030-01-02T00:10:00+05:30", "2030-01-01T18:40:00Z", "2030-01-02T00:10:00+05:30"},
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05-00:00", "2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto z = ParseRFC3339Zoned(c.in);
    ASSERT_TRUE(z.ok()) << z.error().message();
    EXPECT_EQ(FormatRFC3339Micro(z->instant), c.utc);
    EXPECT_EQ(FormatRFC3339MicroAt(z->instant, z->offset), c.back);
  }
  // A time without an offset names no instant, so it is refused rather than read as UTC.
  EXPECT_FALSE(ParseRFC3339Zoned("2030-01-02T03:04:05").ok());
}

TEST(RFC3339, ParseCases) {
  struct Case {
    const char* in;
    Time want;
  };
  // Digits past the microsecond are cut, not rounded: ".123456789" gives 123456 µs and not 123457.
  const Case kCases[] = {
      {"2026-12-15T20:06:17Z", At(2026, 12, 15, 20, 6, 17)},
      {"2026-12-15t20:06:17z", At(2026, 12, 15, 20, 6, 17)},
      {"2026-12-15T20:06:17.5Z", At(2026, 12, 15, 20, 6, 17, 500000)},
      {"2026-12-15T20:06:17.123456Z", At(2026, 12, 15, 20, 6, 17, 123456)},
      {"2026-12-15T20:06:17.123456789Z", At(2026, 12, 15, 20, 6, 17, 123456)},
      {"2026-12-16T01:36:17+05:30", At(2026, 12, 15, 20, 6, 17)},
      {"2026-12-15T18:06:17.25-02:00", At(2026, 12, 15, 20, 6, 17, 250000)},
      {"2024-02-29T00:00:00+00:00", At(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.5Z", At(1969, 12, 31, 23, 59, 59, 500000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Both sides are compared as text, so a failure shows two readable times.
    EXPECT_EQ(FormatRFC3339Micro(*got), FormatRFC3339Micro(c.want));
  }
}

TEST(RFC3339, ParseErrors) {
  // The rows include an hour of 24, a leap second, a point with no digits, ten fraction digits
  // where nine are accepted, and an offset without its colon. 2025-02-29 has a valid shape but no
  // such day exists.
  const char* kBad[] = {
      "",
      "2026-12-15",
      "2026-12-15 20:06:17Z",
      "2026-12-15T20:06:17",
      "2026-12-15T20:06Z",
      "2026-13-15T20:06:17Z",
      "2025-02-29T20:06:17Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T20:60:00Z",
      "2026-12-15T20:06:60Z",
      "2026-12-15T20:06:17.Z",
      "2026-12-15T20:06:17.1234567891Z",
      "2026-12-15T20:06:17+0530",
      "2026-12-15T20:06:17+24:00",
      "2026-12-15T20:06:17Zjunk",
      "26-12-15T20:06:17Z",
  };
  for (const char* in : kBad) {
    SCOPED_TRACE(in);
    auto got = ParseRFC3339(in);
    ASSERT_FALSE(got.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the reason after the quoted input is left open here.
    EXPECT_EQ(got.error().message().rfind("parse time \"", 0), 0u) << got.error().message();
  }
  EXPECT_EQ(ParseRFC3339("2026-13-15T20:06:17Z").error().message(),
            R"(parse time "2026-13-15T20:06:17Z": month out of range)");
}

TEST(RFC3339, MicrosecondsRoundTrip) {
  Time now = Now();
  auto back = ParseRFC3339(FormatRFC3339Micro(now));
  ASSERT_TRUE(back.ok());
  // Equality holds only while Now carries nothing finer than the six digits that are written.
  EXPECT_EQ(*back, now);
}

TEST(Day, FormatParseAndDayOf) {
  Day d = sys_days(std::chrono::year{2026} / 12 / 15);
  EXPECT_EQ(FormatDay(d), "2026-12-15");
  EXPECT_EQ(FormatDay(sys_days(std::chrono::year{7} / 1 / 2)), "0007-01-02");
  auto p = ParseDay("2026-12-15");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, d);
  EXPECT_EQ(DayOf(At(2026, 12, 15, 23, 59, 59, 999999)), d);
  // Noon on that day is half a day before the epoch. Division that rounds toward zero would give
  // 1970-01-01, so DayOf has to round down.
  EXPECT_EQ(DayOf(At(1969, 12, 31, 12, 0, 0)), sys_days(std::chrono::year{1969} / 12 / 31));
  // Both the shape and the calendar are checked: a one-digit day, text after the date, other
  // separators, month 0 and 30 February are refused.
  for (const char* bad :
       {"", "2026-12-1", "2026-12-15T00:00:00Z", "2026-02-30", "2026/12/15", "2026-00-10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDay(bad).ok());
  }
  EXPECT_EQ(ParseDay("2026-02-30").error().message(),
            R"(parse day "2026-02-30": day out of range)");
}

}  // namespace
}  // namespace zv
