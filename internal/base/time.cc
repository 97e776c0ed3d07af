/*
 * Turns instants, calendar days and durations into text and parses them back, without locale or
 * shared mutable state. The instant writers all go through AppendDateTime for the date and clock
 * part, then add their own fraction and zone. The parsers check shape before ranges and report the
 * whole input, quoted, in the error. ParseDate serves both days and instants and looks only at the
 * first ten bytes, so each caller checks what follows. Durations are handled as unsigned
 * nanosecond magnitudes with the sign kept apart.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "internal/base/quote.h"

namespace zv {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads exactly `n` decimal digits at `pos`; false when any is missing.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any byte is read, so callers may pass a position near or past the end. On
  // failure `out` is left untouched.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Parses "YYYY-MM-DD" at the start of `s`; `err` names what is wrong.
bool ParseDate(std::string_view s, std::chrono::year_month_day& ymd, std::string& err) {
  int y, m, d;
  // The order matters: the length test comes before s[4] and s[7] are read. Text after the tenth
  // byte is accepted here.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    err = "want YYYY-MM-DD";
    return false;
  }
  if (m < 1 || m > 12) {
    err = "month out of range";
    return false;
  }
  ymd = std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} /
        std::chrono::day{static_cast<unsigned>(d)};
  // Catches days the month does not have, such as 2023-02-29, as well as day 0.
  if (!ymd.ok()) {
    err = "day out of range";
    return false;
  }
  return true;
}

// "YYYY-MM-DD<sep>hh:mm:ss" of the day and the time of day, by fmt. The general form: it also
// writes years before 0 and after 9999.
std::string FormatSecondsSlow(const std::chrono::year_month_day& ymd,
                              const std::chrono::hh_mm_ss<microseconds>& hms, char sep) {
  // The width of 4 counts the sign, so year -5 becomes "-005", while 12345 keeps its five digits.
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Needs v below 100, since a larger value would give a first character that is not a digit; 7
// becomes "07".
void Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes "YYYY-MM-DD" (10 bytes) at `p`; the year must be in [0, 9999].
void PutDate(char* p, const std::chrono::year_month_day& ymd) {
  const auto y = static_cast<unsigned>(static_cast<int>(ymd.year()));
  // The year goes out as two pairs: 2026 gives 20 and 26.
  Put2(p, y / 100);
  Put2(p + 2, y % 100);
  p[4] = '-';
  Put2(p + 5, static_cast<unsigned>(ymd.month()));
  p[7] = '-';
  Put2(p + 8, static_cast<unsigned>(ymd.day()));
}

bool FourDigitYear(const std::chrono::year_month_day& ymd) {
  const int y = static_cast<int>(ymd.year());
  return y >= 0 && y <= 9999;
}

}  // namespace

// Times are written on every answer, log record and statement parameter, so the common
// four-digit years are put together by hand; fmt writes the rest, as it always did.
void AppendDateTime(std::string& out, Time t, char sep) {
  // floor rounds down before 1970 too, so the time of day is never negative: one second before the
  // epoch is 1969-12-31 at 23:59:59.
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<microseconds> hms{t - day};
  if (!FourDigitYear(ymd)) {
    out += FormatSecondsSlow(ymd, hms, sep);
    return;
  }
  // Ten bytes of date, the separator and eight of clock. There is no terminating zero, hence the
  // append by size.
  char text[19];
  PutDate(text, ymd);
  text[10] = sep;
  Put2(text + 11, static_cast<unsigned>(hms.hours().count()));
  text[13] = ':';
  Put2(text + 14, static_cast<unsigned>(hms.minutes().count()));
  text[16] = ':';
  Put2(text + 17, static_cast<unsigned>(hms.seconds().count()));
  out.append(text, sizeof text);
}

namespace {

void AppendSeconds(std::string& out, Time t) { AppendDateTime(out, t, 'T'); }

// Room for the longest of the texts below, so that each is built without growing.
constexpr size_t kTimeTextBytes = 32;

// In [0, 999999] even before 1970, because floor rounds down: one microsecond before the epoch
// gives 999999.
int64_t MicrosOfSecond(Time t) { return (t - floor<seconds>(t)).count(); }

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

Error InvalidDuration(std::string_view orig) {
  return Errorf("time: invalid duration {}", Quote(orig));
}

Error DurationOverflow(std::string_view orig) {
  return Errorf("time: invalid duration {}: out of range", Quote(orig));
}

// Returns 0 for an unknown unit, which the caller must test before dividing by the result.
// Microseconds have three spellings, as the micro sign and the Greek mu are different characters.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60 * uint64_t{1000'000'000};
  if (u == "h") return 3600 * uint64_t{1000'000'000};
  return 0;
}

// Writes v / 10^prec's fraction into the front of `out` (digits without trailing zeros,
// preceded by '.'; nothing when the fraction is zero) and returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come from the right, so nothing is kept until the first non-zero one; that drops the
    // trailing zeros. With out "ms", v 1500000 and prec 6, out becomes ".5ms" and 1 is returned.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) {
  std::string out;
  out.reserve(kTimeTextBytes);
  AppendSeconds(out, floor<seconds>(t));
  out += 'Z';
  return out;
}

std::string FormatRFC3339Micro(Time t) { return FormatRFC3339MicroAt(t, seconds(0)); }

void AppendRFC3339Micro(std::string& out, Time t) { AppendRFC3339MicroAt(out, t, seconds(0)); }

std::string FormatRFC3339MicroAt(Time t, seconds offset) {
  std::string out;
  out.reserve(kTimeTextBytes);
  AppendRFC3339MicroAt(out, t, offset);
  return out;
}

void AppendRFC3339MicroAt(std::string& out, Time t, seconds offset) {
  // The cast truncates toward zero: 90 seconds count as 1 minute, -90 as -1.
  const auto minutes_east = duration_cast<minutes>(offset).count();
  // Shifting by whole minutes moves the clock but not the fraction, which can therefore be taken
  // from t itself.
  AppendSeconds(out, t + minutes(minutes_east));
  int64_t us = MicrosOfSecond(t);
  if (us != 0) {
    char frac[7] = {'.'};
    // Fills from the last place to the first, keeping leading zeros: 1200 gives ".001200", trimmed
    // below to ".0012".
    for (int i = 6; i > 0; --i, us /= 10) frac[i] = static_cast<char>('0' + us % 10);
    // The trimming needs no lower bound: us was not zero, so some digit stops it.
    size_t len = 7;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  if (minutes_east == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so division and remainder work on the magnitude: -330 gives
    // "-05:30".
    const auto m = minutes_east < 0 ? -minutes_east : minutes_east;
    out += fmt::format("{}{:02}:{:02}", minutes_east < 0 ? '-' : '+', m / 60, m % 60);
  }
}

std::string FormatRFC3339Milli(Time t) {
  // Truncates rather than rounds, so 999999 microseconds give 999 and never a four-digit 1000.
  const auto ms = static_cast<unsigned>(MicrosOfSecond(t) / 1000);
  std::string out;
  out.reserve(kTimeTextBytes);
  AppendSeconds(out, t);
  const char tail[] = {'.', static_cast<char>('0' + ms / 100),
                       static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                       'Z'};
  out.append(tail, sizeof tail);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  ZV_ASSIGN_OR_RETURN(ZonedTime z, ParseRFC3339Zoned(s));
  return z.instant;
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  auto fail = [&](std::string_view why) { return Errorf("parse time {}: {}", Quote(s), why); };
  std::chrono::year_month_day ymd;
  std::string why;
  if (!ParseDate(s, ymd, why)) return fail(why);
  int hh, mm, ss;
  // The length test guards the direct reads of s[10], s[13] and s[16].
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hh) || s[13] != ':' ||
      !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss)) {
    return fail("want YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm)");
  }
  if (hh > 23) return fail("hour out of range");
  if (mm > 59) return fail("minute out of range");
  // A leap second written as 60 is refused.
  if (ss > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Worth of the next digit in microseconds: ".25" adds 2 * 100000 and 5 * 10000, giving 250000.
    // After six digits it reaches 0, so further ones add nothing and cannot overflow, though they
    // still count toward the limit of 9.
    int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits below the microsecond are dropped: PostgreSQL keeps no more.
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("missing digits after '.'");
    if (pos - start > 9) return fail("more than 9 fraction digits");
  }
  if (pos >= s.size()) return fail("missing zone (Z or +hh:mm)");
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return fail("bad zone offset, want +hh:mm");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("bad zone, want Z or +hh:mm");
  }
  if (pos != s.size()) return fail("extra text after the zone");
  // The text holds local time, so the offset is subtracted: 03:04:05+02:00 is 01:04:05Z. The
  // minutes may go negative on the way (4 - 120 = -116); duration arithmetic carries them into the
  // hours and the day.
  Time t = Time(std::chrono::sys_days(ymd)) + std::chrono::hours(hh) +
           std::chrono::minutes(mm - offset_min) + seconds(ss) + microseconds(micros);
  return ZonedTime{t, std::chrono::minutes(offset_min)};
}

std::string FormatDay(Day d) {
  std::chrono::year_month_day ymd{d};
  if (FourDigitYear(ymd)) {
    // Sized up front because PutDate writes into existing bytes.
    std::string out(10, '-');
    PutDate(out.data(), ymd);
    return out;
  }
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Result<Day> ParseDay(std::string_view s) {
  std::chrono::year_month_day ymd;
  std::string why;
  if (!ParseDate(s, ymd, why)) return Errorf("parse day {}: {}", Quote(s), why);
  // ParseDate ignores what follows the date, so longer text is refused here.
  if (s.size() != 10) return Errorf("parse day {}: want YYYY-MM-DD", Quote(s));
  return Day(ymd);
}

Day DayOf(Time t) { return floor<days>(t); }

// The grammar and the arithmetic follow the duration texts of Go configuration files:
// [-+]?([0-9]*(\.[0-9]*)?unit)+, or a bare "0"; the magnitude is summed unsigned so that
// the most negative value still parses, and every step checks for overflow.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  // One sign is taken, at the front, and applies to the whole sum.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too, while a lone sign falls
  // through to the empty check.
  if (s == "0") return Duration::zero();
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit still fits in 64 unsigned bits; the
      // test after it then catches values just over the limit.
      if (v > kMaxMagnitude / 10) return DurationOverflow(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return DurationOverflow(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction is kept as an integer and a power of ten: in "1.5h", v is 1, f is 5 and scale
    // is 10. The fraction is then worth 5 * (unit / 10), which is 30 minutes in nanoseconds.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool frac_overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // The loop goes on without adding digits, so that they are still consumed and the unit is
        // found after them.
        if (frac_overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          frac_overflow = true;  // further digits are below any unit's precision
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "1.h" and ".5h" pass, ".h" does not.
    if (!pre && !post) return InvalidDuration(orig);
    // A unit runs up to the next digit or point, so "1h30m" splits before the 3; a space or an
    // inner sign becomes part of the unit and makes it unknown.
    for (i = 0; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    if (i == 0) return Errorf("time: missing unit in duration {}", Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(orig));
    }
    // Dividing the limit tests the product without computing it, as v * unit could wrap.
    if (v > kMaxMagnitude / unit) return DurationOverflow(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return DurationOverflow(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return DurationOverflow(orig);
  }
  // Unsigned negation wraps, so a total of 2^63 becomes INT64_MIN without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // The positive range ends one lower, at 2^63 - 1.
  if (total > kMaxMagnitude - 1) return DurationOverflow(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Two's complement negation in unsigned space also covers INT64_MIN.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, chosen by size: 999 gives "999ns" and 1500 gives 1.5
  // microseconds. The text is built from right to left, unit first.
  if (u < 1000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // 5400 seconds leave "0s", then 90 minutes give "30m" and 1 hour, hence "1h30m0s". Smaller
    // units stay even when zero, and hours grow without limit since there is no day unit.
    u = PrependFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace zv
