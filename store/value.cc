#include "store/value.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>

namespace zv::store {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || name == nullptr) return t.name();
  return name.get();
}

std::string ValueTypeName(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int64"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(Time) const { return "zv::Time"; }
    std::string operator()(const std::vector<std::string>&) const { return "[]string"; }
    std::string operator()(const EnumValue& e) const { return std::string(e.type); }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatAsctime(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  std::chrono::weekday wd(day);
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {:04}", kDays[wd.c_encoding()],
                     kMonths[unsigned(ymd.month()) - 1], unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), int(ymd.year()));
}

std::string FormatValue(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Time t) const { return FormatAsctime(t); }
    std::string operator()(const std::vector<std::string>& l) const {
      return fmt::format("[{}]", fmt::join(l, " "));
    }
    std::string operator()(const EnumValue& e) const { return e.value; }
  };
  return std::visit(Visitor{}, v);
}

std::string EncodeJSONStrings(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const std::string& s : v) a.emplace_back(boost::json::string(s));
  return boost::json::serialize(a);
}

std::string EncodeJSONObject(const std::vector<std::pair<std::string_view, Value>>& members) {
  struct Visitor {
    boost::json::value operator()(std::monostate) const { return nullptr; }
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(int64_t i) const { return i; }
    boost::json::value operator()(double d) const { return d; }
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(Time t) const {
      return boost::json::string(FormatRFC3339Micro(t));
    }
    boost::json::value operator()(const std::vector<std::string>& l) const {
      boost::json::array a;
      for (const std::string& s : l) a.emplace_back(boost::json::string(s));
      return a;
    }
    boost::json::value operator()(const EnumValue& e) const { return boost::json::string(e.value); }
  };
  boost::json::object o;
  for (const auto& [key, v] : members) o[key] = std::visit(Visitor{}, v);
  return boost::json::serialize(o);
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A list of plain strings, the form PostgreSQL writes for most stored lists (`["a", "b"]`),
// read without building a document: true only for a whole, valid text of printable ASCII
// strings with no escapes. Anything else is left to the full parser, which also words the
// errors.
bool ReadPlainStrings(std::string_view t, std::vector<std::string>& out) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < t.size() && IsJSONSpace(t[i])) ++i;
  };
  skip_space();
  if (i >= t.size() || t[i] != '[') return false;
  ++i;
  skip_space();
  if (i < t.size() && t[i] == ']') {
    ++i;
    skip_space();
    return i == t.size();
  }
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    const size_t start = ++i;
    while (i < t.size() && t[i] >= 0x20 && t[i] < 0x7f && t[i] != '"' && t[i] != '\\') ++i;
    if (i >= t.size() || t[i] != '"') return false;
    out.emplace_back(t.substr(start, i - start));
    ++i;
    skip_space();
    if (i >= t.size()) return false;
    if (t[i] == ',') {
      ++i;
      skip_space();
      continue;
    }
    if (t[i] != ']') return false;
    ++i;
    skip_space();
    return i == t.size();
  }
}

}  // namespace

Result<std::vector<std::string>> DecodeJSONStrings(std::string_view text) {
  {
    std::vector<std::string> plain;
    if (ReadPlainStrings(text, plain)) return plain;
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return Error(fmt::format("decode JSON list: {}", ec.message()));
  if (doc.is_null()) return std::vector<std::string>{};
  if (!doc.is_array()) return Error("decode JSON list: not an array");
  std::vector<std::string> out;
  for (const auto& e : doc.as_array()) {
    if (!e.is_string()) return Error("decode JSON list: an element is not a string");
    out.emplace_back(e.as_string());
  }
  return out;
}

}  // namespace zv::store
