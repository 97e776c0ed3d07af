#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zv {

// A UTC instant at microsecond precision, the precision PostgreSQL keeps.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
// A UTC calendar day.
using Day = std::chrono::sys_days;
// A signed span of time in nanoseconds, as configuration files write it ("90s", "1h30m").
using Duration = std::chrono::nanoseconds;

// The current instant, truncated to microseconds.
Time Now();

// The zero instant, 0001-01-01T00:00:00Z: what a time that was never set holds. It is not
// the Unix epoch, which is a real instant.
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800)};

// RFC 3339 in UTC: "2026-12-15T20:06:17Z" (whole seconds) and with the fraction, trailing
// zeros removed ("2026-12-15T20:06:17.1234Z"; no fraction when it is zero).
std::string FormatRFC3339(Time t);
std::string FormatRFC3339Micro(Time t);
// RFC 3339 in UTC with exactly three fraction digits, the form of log records:
// "2026-12-15T20:06:17.120Z".
std::string FormatRFC3339Milli(Time t);
// Parses RFC 3339 with an optional fraction (up to 9 digits, kept to the microsecond) and a
// "Z" or "+hh:mm"/"-hh:mm" offset.
// Errors: "parse time \"...\": <what is wrong>".
Result<Time> ParseRFC3339(std::string_view s);

// An instant and the offset from UTC of the zone it is written in.
struct ZonedTime {
  Time instant{};
  std::chrono::seconds offset{0};
};
// ParseRFC3339 keeping the offset of the text ("Z" is 0).
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);
// The instant as RFC 3339 at the given offset, with the fraction as FormatRFC3339Micro
// writes it: "2030-01-02T03:04:05+02:00"; offset 0 is written "Z", seconds of an offset are
// dropped.
std::string FormatRFC3339MicroAt(Time t, std::chrono::seconds offset);
// Appends "YYYY-MM-DD<sep>hh:mm:ss" of t (its fraction of a second left out): the part that
// RFC 3339 (sep 'T') and PostgreSQL's timestamp text (sep ' ') share. Years outside 0-9999
// are written with their sign and as many digits as they take.
void AppendDateTime(std::string& out, Time t, char sep);
// FormatRFC3339Micro and FormatRFC3339MicroAt, appended to `out`.
void AppendRFC3339Micro(std::string& out, Time t);
void AppendRFC3339MicroAt(std::string& out, Time t, std::chrono::seconds offset);

// "2026-12-15"; ParseDay takes exactly that form and refuses impossible dates.
std::string FormatDay(Day d);
Result<Day> ParseDay(std::string_view s);
Day DayOf(Time t);

// Durations in the form "1h30m0s", "250ms", "1.5h", "-2m", "0s"; units ns, us (µs), ms, s, m,
// h. Parsing refuses an empty text, a missing unit (except "0"), unknown units and overflow
// ("time: invalid duration \"x\"", "time: missing unit in duration \"1\"", "time: unknown
// unit \"d\" in duration \"1d\"", "time: invalid duration \"...\": out of range").
Result<Duration> ParseDuration(std::string_view s);
// The canonical text: "1h30m0s", "1m0s", "1.5s", "250ms", "1µs" (micro sign), "0s".
std::string FormatDuration(Duration d);

}  // namespace zv
