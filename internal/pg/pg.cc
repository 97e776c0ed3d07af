/*
 * Converts values between C++ and PostgreSQL's text format, and sorts errors into kinds. On the
 * way out, a Param holds the rendered text, a type and a NULL flag, with arrays built as one
 * literal. On the way back, Rows and Row read cells out of a libpq result: the typed getters take
 * the text through NonNull, which checks range and NULL, and then parse it, so that a failure
 * names its column. Views given out point into that result and must not outlive it. KindOf is the
 * base of the violation tests at the end.
 */
#include "internal/pg/pg.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/pg/conn.h"

namespace zv::pg {

using std::chrono::days;
using std::chrono::microseconds;

// These error values are function-local statics: each is built on first use, whatever the order of
// static initialisation, and every call gives the same object to compare against.
const Error& ErrConnection() {
  static const Error e("pg: connection failed");
  return e;
}

const Error& ErrPoolClosed() {
  static const Error e("pg: pool closed");
  return e;
}

const Error& ErrTxDone() {
  static const Error e("pg: transaction already finished");
  return e;
}

const Error& ErrSkipped() {
  static const Error e("pg: not run: an earlier statement of its pipeline failed");
  return e;
}

namespace {

// Year 0 becomes "0001-..-.. BC" and year -43 becomes "0044-..-.. BC". FormatTimestamptz looks for
// this exact " BC" ending, so the two must change together.
std::string FormatDate(Day d) {
  std::chrono::year_month_day ymd{d};
  int y = static_cast<int>(ymd.year());
  // PostgreSQL has no year 0: 1 BC is the year before 1 AD.
  if (y <= 0) {
    return fmt::format("{:04}-{:02}-{:02} BC", 1 - y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  return FormatDay(d);
}

// Quotes are put around every element given, needed or not: commas, braces, blanks, an empty text
// and the word NULL then all stand for themselves. Inside the quotes only the quote and the
// backslash need escaping, so a"b becomes "a\"b".
std::string QuoteElement(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// `elem` appends one element to the output and does its own quoting; an empty vector gives "{}".
template <typename T, typename F>
std::string JoinArray(const std::vector<T>& v, F elem) {
  std::string out = "{";
  bool first = true;
  for (const auto& x : v) {
    if (!first) out += ',';
    first = false;
    elem(out, x);
  }
  out += '}';
  return out;
}

}  // namespace

// NULL is carried by the flag and not by the empty text, so an empty string remains a value of its
// own.
Param Param::Null(Oid type) { return Param(std::string(), type, true); }
Param Param::Text(std::string v, Oid type) { return Param(std::move(v), type, false); }
// Type 0 leaves the type for the server to infer from the statement, so a string can stand for a
// value of another type; the numeric constructors below name theirs.
Param::Param(std::string v) : Param(std::move(v), 0, false) {}
Param::Param(std::string_view v) : Param(std::string(v), 0, false) {}
// A null pointer becomes SQL NULL; building a std::string from it would be undefined behaviour.
Param::Param(const char* v)
    : Param(v == nullptr ? std::string() : std::string(v), 0, v == nullptr) {}
Param::Param(int64_t v) : Param(std::to_string(v), kInt8, false) {}
Param::Param(int v) : Param(std::to_string(v), kInt4, false) {}
Param::Param(bool v) : Param(v ? "t" : "f", kBool, false) {}
// NaN and the infinities get PostgreSQL's own spelling. For other values fmt writes the shortest
// text that reads back as the same double, so no precision is lost.
Param::Param(double v)
    : Param(std::isnan(v)   ? std::string("NaN")
            : std::isinf(v) ? std::string(v > 0 ? "Infinity" : "-Infinity")
                            : fmt::format("{}", v),
            kFloat8, false) {}
Param::Param(Time t) : Param(FormatTimestamptz(t), kTimestamptz, false) {}
Param::Param(Day d) : Param(FormatDate(d), kDate, false) {}

Param Param::TextArray(const std::vector<std::string>& v) {
  return Param(JoinArray(v, [](std::string& out, const std::string& s) { out += QuoteElement(s); }),
               kTextArray, false);
}

Param Param::TextArray(const std::vector<std::optional<std::string>>& v) {
  return Param(ArrayLiteral(v), kTextArray, false);
}

Param Param::Int64Array(const std::vector<int64_t>& v) {
  return Param(JoinArray(v, [](std::string& out, int64_t x) { out += std::to_string(x); }),
               kInt8Array, false);
}

Param Param::TimeArray(const std::vector<Time>& v) {
  return Param(
      JoinArray(v, [](std::string& out, Time t) { out += QuoteElement(FormatTimestamptz(t)); }),
      kTimestamptzArray, false);
}

Param Param::TimeArray(const std::vector<std::optional<Time>>& v) {
  return Param(JoinArray(v,
                         [](std::string& out, const std::optional<Time>& t) {
                           out += t ? QuoteElement(FormatTimestamptz(*t)) : "NULL";
                         }),
               kTimestamptzArray, false);
}

Param Param::DayArray(const std::vector<Day>& v) {
  return Param(JoinArray(v, [](std::string& out, Day d) { out += QuoteElement(FormatDate(d)); }),
               kDateArray, false);
}

// vector<bool> yields proxy objects instead of references to bool; JoinArray's const reference
// holds the proxy, which turns into a bool as the lambda is called.
Param Param::BoolArray(const std::vector<bool>& v) {
  return Param(JoinArray(v, [](std::string& out, bool b) { out += b ? 't' : 'f'; }), kBoolArray,
               false);
}

// An absent element is written as NULL without quotes; in quotes it would be the four-letter text.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& elems) {
  return JoinArray(elems, [](std::string& out, const std::optional<std::string>& s) {
    out += s ? QuoteElement(*s) : "NULL";
  });
}

// Escapes one field of COPY's text format, where tab and newline end fields and rows. Stretches
// without special characters are appended whole, with `from` marking the first byte not yet
// written. As each backslash is doubled, a value of \N goes out as \\N and is not taken for COPY's
// NULL mark. The caller adds the separators.
void AppendCopyText(std::string& out, std::string_view v) {
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char esc = 0;
    switch (v[i]) {
      case '\\':
        esc = '\\';
        break;
      case '\t':
        esc = 't';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      default:
        continue;
    }
    out.append(v.substr(from, i - from));
    out += '\\';
    out += esc;
    from = i + 1;
  }
  out.append(v.substr(from));
}

// Walks the text once with the cursor `i`, shared with the lambdas, and accepts one dimension
// only. {a,"b,c",NULL} gives a, then b,c, then nullopt. Anything left after the closing brace is
// an error, so a truncated or joined literal does not pass as a shorter array.
Result<std::vector<std::optional<std::string>>> ParseArrayLiteral(std::string_view text) {
  auto bad = [&](std::string_view why) { return Errorf("pg: invalid array literal: {}", why); };
  size_t i = 0;
  // A lower bound other than 1 is written first: "[0:2]={a,b,c}".
  if (!text.empty() && text[0] == '[') {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return bad("dimensions without \"=\"");
    // The bounds are dropped, not checked: the elements of "[0:2]={a,b,c}" land at positions 0 to
    // 2 of the vector, as those of "{a,b,c}" do.
    i = eq + 1;
  }
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return bad("missing \"{\"");
  ++i;
  std::vector<std::optional<std::string>> out;
  skip_space();
  // The empty array needs its own case, because the loop below demands an element before each
  // comma or closing brace.
  if (i < text.size() && text[i] == '}') {
    ++i;
    skip_space();
    if (i != text.size()) return bad("text after \"}\"");
    return out;
  }
  while (true) {
    skip_space();
    if (i >= text.size()) return bad("unterminated");
    std::string elem;
    bool quoted = false;
    if (text[i] == '{') return bad("multidimensional arrays are not supported");
    if (text[i] == '"') {
      quoted = true;
      ++i;
      while (true) {
        if (i >= text.size()) return bad("unterminated quoted element");
        char c = text[i++];
        if (c == '"') break;
        // The character after a backslash is taken as it is, so an escaped quote joins the element
        // instead of ending it.
        if (c == '\\') {
          if (i >= text.size()) return bad("unterminated quoted element");
          c = text[i++];
        }
        elem += c;
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '}') {
        char c = text[i++];
        if (c == '\\') {
          if (i >= text.size()) return bad("unterminated");
          c = text[i++];
        } else if (c == '"' || c == '{') {
          return bad("unexpected quote or brace");
        }
        elem += c;
      }
      // Blanks before the element were skipped above and those after it go here, so "{ a , b }"
      // gives a and b; blanks within an element stay. Quoted elements keep all of theirs.
      while (!elem.empty() && (elem.back() == ' ' || elem.back() == '\t' || elem.back() == '\n')) {
        elem.pop_back();
      }
      if (elem.empty()) return bad("empty unquoted element");
    }
    skip_space();
    // Setting bit 0x20 folds ASCII letters to lower case, so NULL is recognised in any case. Only
    // the unquoted word counts: "NULL" in quotes is text.
    if (!quoted && elem.size() == 4 && (elem[0] | 0x20) == 'n' && (elem[1] | 0x20) == 'u' &&
        (elem[2] | 0x20) == 'l' && (elem[3] | 0x20) == 'l') {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(elem));
    }
    if (i >= text.size()) return bad("unterminated");
    // A comma promises another element: for "{a,}" the next turn meets the brace at once and fails
    // on the empty element.
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == '}') {
      ++i;
      skip_space();
      if (i != text.size()) return bad("text after \"}\"");
      return out;
    }
    return bad("expected \",\" or \"}\"");
  }
}

std::string FormatTimestamptz(Time t) {
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // microsecond before the epoch is 1969-12-31 23:59:59.999999.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::hh_mm_ss<microseconds> hms(t - day);
  std::string date = FormatDate(day);
  std::string_view era;
  // The era belongs at the very end, after the offset, so it is cut from the date and put back
  // last: "0044-03-15 00:00:00.000000+00 BC".
  if (date.size() > 3 && date.compare(date.size() - 3, 3, " BC") == 0) {
    date.resize(date.size() - 3);
    era = " BC";
  }
  return fmt::format("{} {:02}:{:02}:{:02}.{:06}+00{}", date, hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(), era);
}

namespace {

// Reads exactly `n` decimal digits at `s`, which the caller has checked are there to read;
// false when one is no digit.
bool ReadDigits(const char* s, int n, int& out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    // Characters below '0' wrap round to large unsigned values, so the one comparison refuses both
    // sides of the digit range. `out` is written only on success.
    const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) return false;
    v = v * 10 + static_cast<int>(d);
  }
  out = v;
  return true;
}

// The instant of a timestamptz text, or nullopt. Every cell of a time column comes through
// here, so it reads the text in place. Under DateStyle=ISO the server writes RFC 3339 but for
// the blank before the time and an offset of hours only ("+00"), or with seconds for zones
// that had them long ago; "T" or "t" before the time and a "Z" zone are taken as well, and
// offset seconds only when they are ":00". Fraction digits below the microsecond are
// dropped, as PostgreSQL keeps no more.
std::optional<Time> ReadTimestamptz(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  // "2024-01-02 03:04:05" has 19 characters, so this check keeps all the fixed positions read
  // below in bounds. The fixed layout also means that "infinity", BC dates and years of five
  // digits give nullopt.
  if (n < 19) return std::nullopt;
  int y, mo, d, hh, mi, ss;
  if (!ReadDigits(s, 4, y) || s[4] != '-' || !ReadDigits(s + 5, 2, mo) || s[7] != '-' ||
      !ReadDigits(s + 8, 2, d) || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s + 11, 2, hh) || s[13] != ':' || !ReadDigits(s + 14, 2, mi) || s[16] != ':' ||
      !ReadDigits(s + 17, 2, ss)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // The range checks above let through days that the month lacks, such as 30 February; ok()
  // refuses them.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < n && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000 microseconds and each further one a tenth of that, so ".5"
    // adds 500000. From the seventh digit on the scale is 0, so ".123456789" adds 123456. No
    // digits, or more than nine, is an error.
    int64_t scale = 100000;
    while (pos < n && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  // A zone is required: a time without one names no instant.
  if (pos >= n) return std::nullopt;
  int offset_min = 0;
  const char z = s[pos];
  if (z == 'Z' || z == 'z') {
    if (pos + 1 != n) return std::nullopt;
  } else if (z == '+' || z == '-') {
    const size_t len = n - pos;
    int oh = 0, om = 0;
    // The lengths are those of "+02", "+05:30" and "+05:30:00".
    if (len != 3 && len != 6 && len != 9) return std::nullopt;
    if (!ReadDigits(s + pos + 1, 2, oh)) return std::nullopt;
    if (len >= 6 && (s[pos + 3] != ':' || !ReadDigits(s + pos + 4, 2, om))) return std::nullopt;
    if (len == 9 && (s[pos + 6] != ':' || s[pos + 7] != '0' || s[pos + 8] != '0')) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 12:00:00+05:30 has an offset_min of 330, so 12 hours
  // and -330 minutes give 06:30. Durations may be negative, so this carries over into the day
  // before or after without further care.
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(hh) +
         std::chrono::minutes(mi - offset_min) + std::chrono::seconds(ss) + microseconds(micros);
}

}  // namespace

// Row's getter calls ReadTimestamptz directly instead, so that its error can name the column.
Result<Time> ParseTimestamptz(std::string_view text) {
  std::optional<Time> t = ReadTimestamptz(text);
  if (!t) return Errorf("pg: invalid timestamptz \"{}\"", text);
  return *t;
}

Rows::Rows() = default;
// A default-constructed Rows has no result behind it and reads as empty: no rows, no columns,
// nothing affected.
int Rows::size() const { return impl_ ? PQntuples(impl_->res) : 0; }
int Rows::columns() const { return impl_ ? impl_->nfields : 0; }
std::string_view Rows::ColumnName(int i) const {
  if (!impl_ || i < 0 || i >= columns()) return {};
  return PQfname(impl_->res, i);
}
// The comparison is exact, case included, and the first of several columns with the same name
// wins; -1 means none.
int Rows::ColumnIndex(std::string_view name) const {
  for (int i = 0; i < columns(); ++i) {
    if (ColumnName(i) == name) return i;
  }
  return -1;
}
int64_t Rows::affected() const { return impl_ ? impl_->affected : 0; }
std::string_view Rows::command() const { return impl_ ? std::string_view(impl_->command) : ""; }

int Row::size() const { return impl_ ? impl_->nfields : 0; }

namespace {

// The text of a cell known to be in range and not NULL.
std::string_view CellText(const PGresult* res, int row, int col) {
  // The length comes from libpq, which saves a scan for the terminator; the view points into the
  // result's own memory.
  return std::string_view(PQgetvalue(res, row, col),
                          static_cast<size_t>(PQgetlength(res, row, col)));
}

}  // namespace

// A column out of range counts as NULL, which keeps bad indexes away from libpq. Text therefore
// gives an empty view for a bad index, a NULL and an empty string alike; NonNull tells these
// apart.
bool Row::IsNull(int col) const {
  if (col < 0 || col >= size()) return true;
  return PQgetisnull(impl_->res, row_, col) != 0;
}

std::string_view Row::Text(int col) const {
  if (IsNull(col)) return {};
  return CellText(impl_->res, row_, col);
}

// The getters that return a Result read their cells through here, so a wrong index and a NULL
// become two distinct errors before any parsing starts.
Result<std::string_view> Row::NonNull(int col) const {
  if (col < 0 || col >= size()) {
    return Errorf("pg: column {} out of range ({} columns)", col, size());
  }
  if (PQgetisnull(impl_->res, row_, col) != 0) {
    return Errorf("pg: column {} ({}) is NULL", col, PQfname(impl_->res, col));
  }
  return CellText(impl_->res, row_, col);
}

namespace {

Error BadValue(const Row::Impl* impl, int col, std::string_view type, std::string_view v) {
  return Errorf("pg: column {} ({}): invalid {} \"{}\"", col, PQfname(impl->res, col), type, v);
}

// The whole text must be a number that fits T: "12x", an empty text and an overflowing value all
// fail. from_chars ignores the locale, and for doubles it also reads the "NaN" and "Infinity" that
// Param writes.
template <typename T>
bool ParseNumber(std::string_view v, T& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

Result<std::string> Row::String(int col) const {
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  return std::string(v);
}

Result<std::optional<std::string>> Row::OptString(int col) const {
  // The range is tested first because IsNull is true for a bad index too; without it a wrong
  // column would read as an absent value. Such an index goes on to NonNull, which reports it. The
  // other Opt getters and StringArray do the same.
  if (col >= 0 && col < size() && IsNull(col)) return std::optional<std::string>();
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  return std::optional<std::string>(std::string(v));
}

Result<int64_t> Row::Int64(int col) const {
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  int64_t out = 0;
  if (!ParseNumber(v, out)) return BadValue(impl_, col, "integer", v);
  return out;
}

Result<std::optional<int64_t>> Row::OptInt64(int col) const {
  if (col >= 0 && col < size() && IsNull(col)) return std::optional<int64_t>();
  ZV_ASSIGN_OR_RETURN(int64_t v, Int64(col));
  return std::optional<int64_t>(v);
}

Result<double> Row::Float64(int col) const {
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  double out = 0;
  if (!ParseNumber(v, out)) return BadValue(impl_, col, "number", v);
  return out;
}

Result<bool> Row::Bool(int col) const {
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  // These are the two texts that the server sends for a boolean; other spellings that it accepts
  // as input are refused here.
  if (v == "t") return true;
  if (v == "f") return false;
  return BadValue(impl_, col, "boolean", v);
}

Result<zv::Time> Row::Time(int col) const {
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  std::optional<zv::Time> t = ReadTimestamptz(v);
  if (!t) return BadValue(impl_, col, "timestamptz", v);
  return *t;
}

Result<std::optional<zv::Time>> Row::OptTime(int col) const {
  if (col >= 0 && col < size() && IsNull(col)) return std::optional<zv::Time>();
  ZV_ASSIGN_OR_RETURN(zv::Time t, Time(col));
  return std::optional<zv::Time>(t);
}

Result<zv::Day> Row::Day(int col) const {
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  auto d = ParseDay(v);
  if (!d.ok()) return BadValue(impl_, col, "date", v);
  return *d;
}

Result<std::optional<zv::Day>> Row::OptDay(int col) const {
  if (col >= 0 && col < size() && IsNull(col)) return std::optional<zv::Day>();
  ZV_ASSIGN_OR_RETURN(zv::Day d, Day(col));
  return std::optional<zv::Day>(d);
}

// A NULL array reads as an empty one, while a NULL element is an error, since the element type has
// no way to show it.
Result<std::vector<std::string>> Row::StringArray(int col) const {
  if (col >= 0 && col < size() && IsNull(col)) return std::vector<std::string>();
  ZV_ASSIGN_OR_RETURN(std::string_view v, NonNull(col));
  ZV_ASSIGN_OR_RETURN(auto elems, ParseArrayLiteral(v));
  std::vector<std::string> out;
  out.reserve(elems.size());
  for (auto& e : elems) {
    if (!e) return Errorf("pg: column {} ({}): NULL array element", col, PQfname(impl_->res, col));
    out.push_back(std::move(*e));
  }
  return out;
}

// Built on StringArray, so its treatment of NULL holds here too. One element that is no integer
// fails the whole array.
Result<std::vector<int64_t>> Row::Int64Array(int col) const {
  ZV_ASSIGN_OR_RETURN(auto elems, StringArray(col));
  std::vector<int64_t> out;
  out.reserve(elems.size());
  for (const auto& e : elems) {
    int64_t x = 0;
    if (!ParseNumber(std::string_view(e), x)) return BadValue(impl_, col, "integer", e);
    out.push_back(x);
  }
  return out;
}

// A ServerError decides first, with the kind it carries; only without one is the error matched
// against ErrConnection(). Everything else, such as ErrTxDone(), is kOther.
ErrorKind KindOf(const Error& err) {
  if (const auto* se = As<ServerError>(err)) return se->kind;
  if (Is(err, ErrConnection())) return ErrorKind::kConnection;
  return ErrorKind::kOther;
}

bool IsUniqueViolation(const Error& err) { return KindOf(err) == ErrorKind::kUniqueViolation; }
bool IsForeignKeyViolation(const Error& err) {
  return KindOf(err) == ErrorKind::kForeignKeyViolation;
}
bool IsCheckViolation(const Error& err) { return KindOf(err) == ErrorKind::kCheckViolation; }
bool IsNotNullViolation(const Error& err) { return KindOf(err) == ErrorKind::kNotNullViolation; }
// Kinds not listed fall to the default, so a constraint kind added to ErrorKind counts only once
// it is named here.
bool IsConstraintViolation(const Error& err) {
  switch (KindOf(err)) {
    case ErrorKind::kUniqueViolation:
    case ErrorKind::kForeignKeyViolation:
    case ErrorKind::kCheckViolation:
    case ErrorKind::kNotNullViolation:
      return true;
    default:
      return false;
  }
}

// Goes through the virtual Query, so it behaves as the pool or the transaction it is called on
// does. Rows that the statement returns are discarded.
Result<int64_t> Querier::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  ZV_ASSIGN_OR_RETURN(Rows rows, Query(ctx, sql, params));
  return rows.affected();
}

}  // namespace zv::pg
