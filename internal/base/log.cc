#include "internal/base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"

namespace zv::log {

Result<Level> ParseLevel(std::string_view s) {
  if (s == "debug") return Level::kDebug;
  if (s == "info") return Level::kInfo;
  if (s == "warn") return Level::kWarn;
  if (s == "error") return Level::kError;
  return Errorf("unknown log level {}", Quote(s));
}

Result<Format> ParseFormat(std::string_view s) {
  if (s == "json") return Format::kJSON;
  if (s == "text") return Format::kText;
  return Errorf("unknown log format {}", Quote(s));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A JSON string literal. Control characters, DEL, U+2028/U+2029 (which break JavaScript
// readers) are escaped; each invalid UTF-8 byte becomes U+FFFD so the line stays valid.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // Printable ASCII other than the quote and the backslash stands as it is.
    size_t plain = 0;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.data(), plain);
      s.remove_prefix(plain);
      continue;
    }
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r < 0x20 || r == 0x7F || r == 0x2028 || r == 0x2029) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out.append(s.data(), w);
        }
    }
    s.remove_prefix(w);
  }
  out += '"';
}

// Text values stay bare unless they are empty or hold a space, a quote, '=', or anything
// that does not print; then they take the quoted form.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if ((r == kRuneError && w == 1) || r == ' ' || r == '"' || r == '=' || !IsPrintRune(r)) {
      return true;
    }
    s.remove_prefix(w);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// The value's text, and whether it is a text (a JSON string; quoted in text form when it
// needs it) rather than a bare number or flag. JSON has no NaN or infinities, so those are
// texts too.
std::pair<std::string, bool> ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::pair<std::string, bool> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          return {std::string(x), true};
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return {std::to_string(x), false};
        } else if constexpr (std::is_same_v<T, double>) {
          return {FormatDouble(x), !std::isfinite(x)};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {x ? "true" : "false", false};
        } else if constexpr (std::is_same_v<T, Duration>) {
          return {FormatDuration(x), true};
        } else if constexpr (std::is_same_v<T, Time>) {
          return {FormatRFC3339Micro(x), true};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string text = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) text += ' ';
            text += x[i];
          }
          return {text + "]", true};
        } else {
          return {x.message(), true};
        }
      },
      v.get());
}

void AppendJSONValue(std::string& out, const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v.get())) return AppendJSONString(out, *text);
  if (const auto* text = std::get_if<std::string_view>(&v.get())) {
    return AppendJSONString(out, *text);
  }
  // Integers are most of the rest (every access record has three): written in place.
  if (const auto* n = std::get_if<int64_t>(&v.get())) {
    char digits[24];
    out.append(digits,
               static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, *n).ptr - digits));
    return;
  }
  if (const auto* list = std::get_if<std::vector<std::string>>(&v.get())) {
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, (*list)[i]);
    }
    out += ']';
    return;
  }
  auto [text, is_text] = ValueText(v);
  if (is_text) {
    AppendJSONString(out, text);
  } else {
    out += text;
  }
}

void AppendTextValue(std::string& out, const Value& v) {
  auto [text, is_text] = ValueText(v);
  if (is_text) {
    AppendText(out, text);
  } else {
    out += text;
  }
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Appends FormatRFC3339Milli(t). A thread keeps the text of the last second it wrote, as
// records come many to a second.
void AppendRecordTime(std::string& out, Time t) {
  thread_local Time second = Time::min();
  thread_local std::string prefix;  // "2026-12-15T20:06:17"
  const Time s = std::chrono::floor<std::chrono::seconds>(t);
  if (s != second || prefix.empty()) {
    prefix = FormatRFC3339(s);
    prefix.pop_back();  // the "Z"
    second = s;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - s).count();
  out += prefix;
  const char tail[] = {'.', static_cast<char>('0' + ms / 100),
                       static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                       'Z'};
  out.append(tail, sizeof tail);
}

// Standard error takes a record in one write(2) as a rule, and the kernel keeps such a write
// whole against the writes of other threads: a pipe one of up to PIPE_BUF bytes, a file, a
// terminal or a socket one of any size a record has. Records that short are written side by
// side, none waiting for another's write; a longer one, which a pipe may take in pieces, is
// written with no other in progress. One lock for the process, as every logger to standard
// error shares its one descriptor.
std::shared_mutex& StderrLock() {
  static auto* mu = new std::shared_mutex();  // never destroyed: logging may run during exit
  return *mu;
}

void WriteStderrRecord(std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(StderrLock());
    WriteStderr(line);
  } else {
    std::unique_lock lock(StderrLock());
    WriteStderr(line);
  }
}

}  // namespace

// The destination of a logger and its copies: standard error, or a sink which one line at a
// time may be given to.
struct Logger::Output {
  // To standard error.
  Output() : to_stderr(true) {}
  explicit Output(Sink s) : sink(std::move(s)) {}
  const bool to_stderr = false;
  StdMutex mu;
  Sink sink ZV_GUARDED_BY(mu);
};

Logger::Logger(Options opts) : opts_(std::move(opts)), out_(std::make_shared<Output>()) {}

Logger::Logger(Options opts, std::ostream* out)
    : Logger(std::move(opts), Sink([out](std::string_view line) {
               out->write(line.data(), static_cast<std::streamsize>(line.size()));
               out->flush();
             })) {}

Logger::Logger(Options opts, Sink sink)
    : opts_(std::move(opts)), out_(std::make_shared<Output>(std::move(sink))) {}

std::string Logger::Render(Time t, Level level, std::string_view msg,
                           std::span<const Attr> attrs) const {
  std::string line;
  // Room for a typical access record, so that it is built without growing.
  line.reserve(256);
  RenderTo(line, t, level, msg, attrs);
  return line;
}

void Logger::RenderTo(std::string& line, Time t, Level level, std::string_view msg,
                      std::span<const Attr> attrs) const {
  const size_t start = line.size();
  const bool json = opts_.format == Format::kJSON;
  auto append_key = json ? AppendJSONString : AppendText;
  auto append_value = json ? AppendJSONValue : AppendTextValue;
  if (json) line += '{';
  auto separate = [&] {
    if (line.size() > start + (json ? 1u : 0u)) line += json ? ',' : ' ';
  };
  // The three fields that every record has are texts: written as such, without a Value.
  auto text_field = [&](std::string_view key, std::string_view value) {
    separate();
    append_key(line, key);
    line += json ? ':' : '=';
    append_key(line, value);
  };
  auto field = [&](std::string_view key, const Value& value) {
    separate();
    append_key(line, key);
    line += json ? ':' : '=';
    append_value(line, value);
  };
  // The time holds nothing that either form would escape or quote: it is written in place.
  append_key(line, "time");
  line += json ? ":\"" : "=";
  AppendRecordTime(line, t);
  if (json) line += '"';
  text_field("level", LevelName(level));
  text_field("msg", msg);
  for (const Attr& a : with_) field(a.key, a.value);
  for (const Attr& a : attrs) field(a.key, a.value);
  if (json) line += '}';
}

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  Time t = opts_.clock ? opts_.clock() : Now();
  // A thread renders its records into a buffer of its own, kept from one record to the next,
  // so that a record costs no allocation. A record logged while the thread's buffer is in
  // use (by a sink that logs) takes one of its own.
  thread_local std::string buffer;
  thread_local bool in_use = false;
  std::string own;
  std::string& line = in_use ? own : buffer;
  struct Release {
    bool& in_use;
    bool was;
    std::string& line;
    ~Release() {
      in_use = was;
      // A rare long record does not keep its room for good.
      if (line.capacity() > size_t{64} * 1024) std::string().swap(line);
    }
  } release{in_use, in_use, line};
  in_use = true;
  line.clear();
  RenderTo(line, t, level, msg, attrs);
  line += '\n';
  if (out_->to_stderr) {
    WriteStderrRecord(line);
    return;
  }
  MutexLock lock(out_->mu);
  out_->sink(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  for (const Attr& a : attrs) {
    // The child outlives the call: a borrowed text is copied.
    if (const auto* text = std::get_if<std::string_view>(&a.value.get())) {
      child.with_.emplace_back(a.key, std::string(*text));
    } else {
      child.with_.push_back(a);
    }
  }
  return child;
}

namespace {

struct DefaultSlot {
  StdMutex mu;
  Logger logger ZV_GUARDED_BY(mu);
};

DefaultSlot& TheDefault() {
  static auto* slot = new DefaultSlot();  // never destroyed: logging may run during exit
  return *slot;
}

}  // namespace

Logger Default() {
  DefaultSlot& slot = TheDefault();
  MutexLock lock(slot.mu);
  return slot.logger;
}

void SetDefault(Logger logger) {
  DefaultSlot& slot = TheDefault();
  MutexLock lock(slot.mu);
  slot.logger = std::move(logger);
}

}  // namespace zv::log
