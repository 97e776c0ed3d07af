#include "internal/manager/importer/export.h"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zv::importer {
namespace json = boost::json;

namespace detail {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The width of the space character that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    auto [r, n] = DecodeRune(s.substr(s.size() - w));
    if (n == w && r != kRuneError) return IsSpaceRune(r) ? w : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace detail

namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "2006-01-02 15:04:05" as UTC.
std::optional<Time> ParseDateTime(std::string_view s) {
  if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto day = ParseDay(s.substr(0, 10));
  std::string_view hh = s.substr(11, 2), mm = s.substr(14, 2), ss = s.substr(17, 2);
  if (!day.ok() || !Digits(hh) || !Digits(mm) || !Digits(ss)) return std::nullopt;
  if (Num(hh) > 23 || Num(mm) > 59 || Num(ss) > 59) return std::nullopt;
  return Time(*day) + std::chrono::hours(Num(hh)) + std::chrono::minutes(Num(mm)) +
         std::chrono::seconds(Num(ss));
}

// The decoding of a JSON value into a record, with the path of the value ("links[2].log[0]
// .time") for the error texts.
class Decoder {
 public:
  Result<Export> DecodeExport(const json::value& v) {
    Export e;
    ZV_TRY(
        Object(v, "export",
               {
                   {"site", [&](const json::value& f) { return String(f, "site", e.site); }},
                   {"exported_at",
                    [&](const json::value& f) { return TimeOf(f, "exported_at", e.exported_at); }},
                   {"links", [&](const json::value& f) { return Links(f, e.links); }},
               },
               false));
    return e;
  }

 private:
  using Fields = std::map<std::string_view, std::function<Result<void>(const json::value&)>>;

  static std::string_view Kind(const json::value& v) {
    switch (v.kind()) {
      case json::kind::string:
        return "string";
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_:
        return "number";
      case json::kind::bool_:
        return "bool";
      case json::kind::array:
        return "array";
      case json::kind::object:
        return "object";
      case json::kind::null:
        return "null";
    }
    return "value";
  }

  static Error TypeError(const json::value& v, std::string_view path, std::string_view type) {
    if (v.is_number()) {
      return Errorf("json: cannot unmarshal number {} into {} of type {}", json::serialize(v), path,
                    type);
    }
    return Errorf("json: cannot unmarshal {} into {} of type {}", Kind(v), path, type);
  }

  // Every key of the object must be one of `fields`; null is the empty record where allowed.
  static Result<void> Object(const json::value& v, std::string_view path, const Fields& fields,
                             bool null_ok) {
    if (v.is_null() && null_ok) return Ok();
    if (!v.is_object()) return TypeError(v, path, "object");
    for (const auto& kv : v.get_object()) {
      auto it = fields.find(std::string_view(kv.key()));
      if (it == fields.end()) {
        return Errorf("json: unknown field {} in {}", Quote(kv.key()), path);
      }
      ZV_TRY(it->second(kv.value()));
    }
    return Ok();
  }

  static Result<void> String(const json::value& v, std::string_view path, std::string& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return TypeError(v, path, "string");
    out.assign(v.get_string().data(), v.get_string().size());
    return Ok();
  }

  // A text that is stored as it is read; PostgreSQL takes no NUL byte in a text.
  static Result<void> StoredString(const json::value& v, std::string_view path, std::string& out) {
    ZV_TRY(String(v, path, out));
    if (out.find('\0') != std::string::npos) {
      return Errorf("{}: text contains a NUL byte", path);
    }
    return Ok();
  }

  static Result<void> Int(const json::value& v, std::string_view path, int64_t& out) {
    if (v.is_null()) return Ok();
    if (!v.is_int64()) return TypeError(v, path, "int64");
    out = v.get_int64();
    return Ok();
  }

  static Result<void> TimeOf(const json::value& v, std::string_view path,
                             std::optional<Time>& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return TypeError(v, path, "importer.Time");
    ZV_ASSIGN_OR_RETURN(out, ParseTime(std::string_view(v.get_string())));
    return Ok();
  }

  static Result<void> Links(const json::value& v, std::vector<ExportLink>& out) {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return TypeError(v, "links", "array");
    const auto& arr = v.get_array();
    out.resize(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      const std::string p = fmt::format("links[{}]", i);
      ExportLink& l = out[i];
      ZV_TRY(Object(
          arr[i], p,
          {
              {"keyword",
               [&](const json::value& f) { return String(f, p + ".keyword", l.keyword); }},
              {"url", [&](const json::value& f) { return String(f, p + ".url", l.url); }},
              {"title",
               [&](const json::value& f) { return StoredString(f, p + ".title", l.title); }},
              {"created",
               [&](const json::value& f) { return TimeOf(f, p + ".created", l.created); }},
              {"clicks", [&](const json::value& f) { return Int(f, p + ".clicks", l.clicks); }},
              {"log", [&](const json::value& f) { return Log(f, p + ".log", l.log); }},
          },
          true));
    }
    return Ok();
  }

  static Result<void> Log(const json::value& v, const std::string& path,
                          std::vector<ExportClick>& out) {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return TypeError(v, path, "array");
    const auto& arr = v.get_array();
    out.resize(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      const std::string p = fmt::format("{}[{}]", path, i);
      ExportClick& c = out[i];
      ZV_TRY(Object(
          arr[i], p,
          {
              {"time", [&](const json::value& f) { return TimeOf(f, p + ".time", c.time); }},
              {"referrer",
               [&](const json::value& f) { return StoredString(f, p + ".referrer", c.referrer); }},
              {"user_agent",
               [&](const json::value& f) { return String(f, p + ".user_agent", c.user_agent); }},
              {"ip", [&](const json::value& f) { return String(f, p + ".ip", c.ip); }},
              {"country",
               [&](const json::value& f) { return StoredString(f, p + ".country", c.country); }},
          },
          true));
    }
    return Ok();
  }
};

// Reads one JSON value from `in`, and nothing after it.
Result<json::value> ReadValue(std::istream& in) {
  json::stream_parser p;
  std::array<char, 64 * 1024> buf;
  boost::system::error_code ec;
  size_t read = 0;  // bytes handed to the parser before this chunk
  while (!p.done()) {
    in.read(buf.data(), buf.size());
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) {
      if (in.bad()) return Error("read error");
      break;
    }
    size_t off = 0;
    while (off < got && !p.done()) {
      off += p.write_some(buf.data() + off, got - off, ec);
      if (ec) return Errorf("{} at byte {}", ec.message(), read + off);
    }
    read += got;
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec) return Errorf("{} at end of input", ec.message());
  }
  return p.release();
}

}  // namespace

Result<std::optional<Time>> ParseTime(std::string_view text) {
  const std::string_view s = detail::TrimSpace(text);
  if (s.empty()) return std::optional<Time>();
  if (auto t = ParseRFC3339(s); t.ok()) return std::optional<Time>(*t);
  if (auto t = ParseDateTime(s)) return t;
  if (auto d = ParseDay(s); d.ok()) return std::optional<Time>(Time(*d));
  return Errorf("importer: unparseable time {}", Quote(s));
}

Result<Export> Parse(std::istream& in) {
  auto v = ReadValue(in);
  if (!v.ok()) return Wrap(v.error(), "importer: decode");
  auto e = Decoder().DecodeExport(*v);
  if (!e.ok()) return Wrap(e.error(), "importer: decode");
  for (size_t i = 0; i < e->links.size(); ++i) {
    if (e->links[i].keyword.empty() || e->links[i].url.empty()) {
      return Errorf("importer: link {}: keyword and url are required", i);
    }
  }
  return e;
}

}  // namespace zv::importer
