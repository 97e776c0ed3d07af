#pragma once

// The values of our PostgreSQL layer that do not change with the pool: bound parameters,
// rows and result sets, errors classified by SQLSTATE, and the text forms of arrays and
// timestamps. Code that only reads rows or builds parameters includes this header; the pool,
// transactions and pipelines are in internal/pg/pg.h.

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::pg {

// PostgreSQL type oids of the types we bind or read.
using Oid = unsigned int;
inline constexpr Oid kBool = 16;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kBoolArray = 1000;
inline constexpr Oid kInt4Array = 1007;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kDate = 1082;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kDateArray = 1182;
inline constexpr Oid kTimestamptzArray = 1185;
inline constexpr Oid kNumeric = 1700;
inline constexpr Oid kUuid = 2950;
inline constexpr Oid kJsonb = 3802;

// One bound parameter: NULL, or a value sent in text form with an optional type oid
// (0 = let the server infer). Arrays are sent as ONE parameter, a text array literal with
// every element quoted and escaped, whatever their length. A NUL byte in a text value is
// refused when the statement is sent ("pg: text parameter contains a NUL byte").
class Param {
 public:
  Param() = default;  // NULL
  static Param Null(Oid type = 0);
  static Param Text(std::string v, Oid type = 0);
  Param(std::string v);       // NOLINT(google-explicit-constructor): text
  Param(std::string_view v);  // NOLINT(google-explicit-constructor)
  Param(const char* v);       // NOLINT(google-explicit-constructor)
  Param(int64_t v);           // NOLINT(google-explicit-constructor): int8
  Param(int v);               // NOLINT(google-explicit-constructor): int4
  Param(bool v);              // NOLINT(google-explicit-constructor): bool
  Param(double v);  // NOLINT(google-explicit-constructor): float8 (NaN and the infinities in
                    // PostgreSQL's words)
  // Other integer types (long long, size_t, ...) as int8; values beyond int8 fail on the
  // server.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Param(T v)  // NOLINT(google-explicit-constructor)
      : Param(std::to_string(v), kInt8, false) {}
  Param(Time t);  // NOLINT(google-explicit-constructor): timestamptz in UTC at microseconds
  Param(Day d);   // NOLINT(google-explicit-constructor): date "2026-12-15"
  // NULL (typed as T would be) when empty.
  template <class T>
  Param(const std::optional<T>& v)  // NOLINT(google-explicit-constructor)
      : Param(v ? Param(*v) : Param::Null(Param(T{}).type())) {}

  static Param TextArray(const std::vector<std::string>& v);
  static Param TextArray(const std::vector<std::optional<std::string>>& v);
  static Param Int64Array(const std::vector<int64_t>& v);
  static Param TimeArray(const std::vector<Time>& v);
  static Param TimeArray(const std::vector<std::optional<Time>>& v);
  static Param DayArray(const std::vector<Day>& v);
  static Param BoolArray(const std::vector<bool>& v);

  bool is_null() const { return null_; }
  Oid type() const { return type_; }
  const std::string& text() const { return text_; }

 private:
  Param(std::string v, Oid type, bool null) : text_(std::move(v)), type_(type), null_(null) {}
  std::string text_;
  Oid type_ = 0;
  bool null_ = true;
};
using Params = std::vector<Param>;

// The text array literal of `elems` ("{"a","b\"c",NULL}"): every element double-quoted with
// '"' and '\' escaped; std::nullopt becomes NULL. The form Param's array factories send.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& elems);
// Parses a one-dimensional array in PostgreSQL's text output form; NULL elements are nullopt.
Result<std::vector<std::optional<std::string>>> ParseArrayLiteral(std::string_view text);

// timestamptz in the form PostgreSQL writes under DateStyle=ISO, TimeZone=UTC
// ("2026-12-15 20:06:17.123456+00"; also accepts "+05:30", "+05:30:00" and no fraction).
Result<Time> ParseTimestamptz(std::string_view text);
// "2026-12-15 20:06:17.123456+00" (always six fraction digits).
std::string FormatTimestamptz(Time t);

// One row of a result; valid while the Rows it came from lives. Columns by index.
class Row {
 public:
  int size() const;
  bool IsNull(int col) const;
  std::string_view Text(int col) const;       // "" for NULL
  Result<std::string> String(int col) const;  // error on NULL
  Result<std::optional<std::string>> OptString(int col) const;
  Result<int64_t> Int64(int col) const;  // int2/int4/int8 text
  Result<std::optional<int64_t>> OptInt64(int col) const;
  Result<double> Float64(int col) const;
  Result<bool> Bool(int col) const;
  Result<zv::Time> Time(int col) const;  // timestamptz
  Result<std::optional<zv::Time>> OptTime(int col) const;
  Result<zv::Day> Day(int col) const;  // date
  Result<std::optional<zv::Day>> OptDay(int col) const;
  // One-dimensional arrays; a NULL array reads as empty, a NULL element is an error.
  Result<std::vector<std::string>> StringArray(int col) const;
  Result<std::vector<int64_t>> Int64Array(int col) const;

  struct Impl;

 private:
  friend class Rows;
  Row(const Impl* impl, int row) : impl_(impl), row_(row) {}
  Result<std::string_view> NonNull(int col) const;
  const Impl* impl_;
  int row_;
};

// A whole result set; copies share it. Statements that return no rows give size() == 0 and
// the count of changed rows in affected().
class Rows {
 public:
  Rows();
  int size() const;
  int columns() const;
  std::string_view ColumnName(int i) const;
  // The index of the column called `name`, or -1.
  int ColumnIndex(std::string_view name) const;
  Row operator[](int i) const { return Row(impl_.get(), i); }
  int64_t affected() const;          // rows changed by INSERT/UPDATE/DELETE
  std::string_view command() const;  // the command tag ("INSERT 0 1", "COMMIT", "ROLLBACK")

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator() = default;
    Row operator*() const { return Row(impl_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    iterator(const Row::Impl* impl, int i) : impl_(impl), i_(i) {}
    const Row::Impl* impl_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(impl_.get(), 0); }
  iterator end() const { return iterator(impl_.get(), size()); }

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<const Row::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Row::Impl> impl_;
};

// The SQLSTATE class of a server error; kConnection also for errors that ended the session
// (class 08, a terminated backend) and for failures to reach the server at all.
enum class ErrorKind {
  kUniqueViolation,
  kForeignKeyViolation,
  kCheckViolation,
  kNotNullViolation,
  kOther,
  kConnection,
};

// Typed detail of every server-side error (reach it with zv::As<pg::ServerError>(err)).
// The error's text is "pg: <primary message> (SQLSTATE xxxxx)"; `detail` (the DETAIL line,
// which may hold the offending values) is not part of the text.
struct ServerError {
  std::string sqlstate;
  std::string message;
  std::string detail;
  std::string constraint;
  std::string table;
  std::string column;
  ErrorKind kind = ErrorKind::kOther;
};

// The sentinel of every failure to reach the server or of a connection lost mid-statement
// (Is(err, ErrConnection())).
const Error& ErrConnection();  // "pg: connection failed"
// Calls on a pool after Close().
const Error& ErrPoolClosed();  // "pg: pool closed"
// Calls on a transaction after Commit or Rollback.
const Error& ErrTxDone();  // "pg: transaction already finished"
// The result of a statement that a pipeline did not run because an earlier one failed.
const Error& ErrSkipped();  // "pg: not run: an earlier statement of its pipeline failed"

ErrorKind KindOf(const Error& err);  // kOther when neither a ServerError nor ErrConnection
bool IsUniqueViolation(const Error& err);
bool IsForeignKeyViolation(const Error& err);
bool IsCheckViolation(const Error& err);
bool IsNotNullViolation(const Error& err);
bool IsConstraintViolation(const Error& err);  // unique, foreign key, check, not-null

// Passes one piece of a COPY's data on to the server; fails when the piece cannot go (the
// server has refused the data, the connection failed, a context ended).
using CopySend = std::function<Result<void>(std::string_view piece)>;
// Writes the data of a COPY ... FROM STDIN, in the form its statement names, through `send`,
// a piece at a time (any split of the data will do), and returns once it is all sent. Its
// error, or send's that it passes on, ends the COPY without its rows.
using CopySource = std::function<Result<void>(const CopySend& send)>;

// Appends `v` to `out` as one column of COPY's text form: backslash, tab, line feed and
// carriage return escaped. The caller separates columns with a tab and ends rows with a
// line feed.
void AppendCopyText(std::string& out, std::string_view v);

}  // namespace zv::pg
