#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format { kJSON, kText };

// Exactly "debug", "info", "warn" or "error"; anything else fails with
// "unknown log level %q".
Result<Level> ParseLevel(std::string_view s);
// Exactly "json" or "text"; anything else fails with "unknown log format %q".
Result<Format> ParseFormat(std::string_view s);
// "DEBUG", "INFO", "WARN", "ERROR", as written in records.
std::string_view LevelName(Level level);

// The value of one attribute: a text, an integer, a number, a flag, a duration (written as
// duration text, "1m0s"), an instant (RFC 3339 with fraction), an error (its text) or a list
// of texts (a JSON array; "[a b]" in the text form). A text given as std::string_view is
// borrowed, not copied: it must outlive the call that logs it (With keeps a copy of its own).
class Value {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Time,
                               zv::Error, std::vector<std::string>, std::string_view>;

  Value(std::string v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : v_(v) {}          // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}                      // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                    // NOLINT(google-explicit-constructor)
  Value(zv::Error v) : v_(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  Value(std::vector<std::string> v)             // NOLINT(google-explicit-constructor)
      : v_(std::move(v)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  Value(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <typename D>
  Value(std::chrono::sys_time<D> t)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::floor<std::chrono::microseconds>(t)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// One key-value attribute; keys are short lower-case words ("err", "addr", "dur_ms").
struct Attr {
  Attr(std::string_view k, Value v)
      : key(k), value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  std::string key;
  Value value;
};

// Receives each finished record, one line ending in '\n'; called under the logger's lock.
// A logger to standard error takes no such lock (see Logger).
using Sink = std::function<void(std::string_view line)>;

struct Options {
  Level level = Level::kInfo;
  Format format = Format::kJSON;
  // Source of record times; Now() when empty. Tests set a fixed clock.
  std::function<Time()> clock;
};

// A structured logger writing one record per line:
//   JSON: {"time":"2026-12-15T20:06:17.123Z","level":"INFO","msg":"serving","addr":":8080"}
//   text: time=2026-12-15T20:06:17.123Z level=INFO msg=serving addr=:8080
// Records below the minimum level are dropped. Copies share the destination and its lock;
// every record is rendered first and then written in one call, so records from many
// threads never interleave. To standard error that call is one write(2), which threads make
// side by side: the kernel keeps each whole (records longer than PIPE_BUF are written one at
// a time). JSON output is valid JSON whatever the texts hold.
class Logger {
 public:
  // To standard error.
  Logger() : Logger(Options{}) {}
  explicit Logger(Options opts);
  // To `out`, which must outlive the logger and its copies.
  Logger(Options opts, std::ostream* out);
  Logger(Options opts, Sink sink);

  bool Enabled(Level level) const { return level >= opts_.level; }
  Level level() const { return opts_.level; }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger to the same destination whose records carry `attrs` before their own.
  Logger With(std::initializer_list<Attr> attrs) const;

  // The text of one record without its newline, as this logger would write it.
  std::string Render(Time t, Level level, std::string_view msg, std::span<const Attr> attrs) const;

 private:
  struct Output;
  // Appends the record to `line`.
  void RenderTo(std::string& line, Time t, Level level, std::string_view msg,
                std::span<const Attr> attrs) const;

  Options opts_;
  std::shared_ptr<Output> out_;
  std::vector<Attr> with_;
};

// The process-wide logger (info, JSON, standard error until SetDefault). Both calls are
// thread-safe; Default() gives a copy that shares the destination.
Logger Default();
void SetDefault(Logger logger);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Debug(msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Info(msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Warn(msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Error(msg, attrs);
}

}  // namespace zv::log
