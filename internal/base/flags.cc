/*
 * Turns command-line arguments into typed values and prints the help for them. A definer stores
 * the default in its target, then hands Define a type-erased pointer, a Kind and the default as
 * text. Parse calls ParseOne until it reports the end; ParseOne finds the entry and SetValue
 * converts the text and writes through the pointer. Set goes through the same SetValue, so both
 * ways mark a flag as set. Flags have to be defined before parsing, since flags_ is where names
 * are looked up.
 */
#include "internal/base/flags.h"

#include <fmt/format.h>

#include <limits>
#include <ostream>
#include <stdexcept>

#include "internal/base/quote.h"

namespace zv::flags {

const Error& ErrHelp() {
  static const Error e("flag: help requested");
  return e;
}

namespace {

// Go's strconv.ParseBool.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64): a sign, then a base prefix (0x, 0o, 0b, or a leading 0
// for octal) and digits, with single underscores allowed between digits and after a prefix.
// Gives "parse error" or "value out of range".
const char* ParseInt64(std::string_view s, int64_t& out) {
  constexpr const char* kSyntax = "parse error";
  constexpr const char* kRange = "value out of range";
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntax;
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. With more characters a leading zero means octal, so "010" gives 8
  // and "08" fails at the digit test.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    prefixed = true;
    if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return kSyntax;
  uint64_t v = 0;
  bool overflow = false;
  char prev = prefixed ? '0' : '^';  // a prefix counts as a digit ("0x_1f")
  for (char c : s) {
    if (c == '_') {
      // An underscore must follow a digit or a prefix: "_1" and "1__0" fail here, "1_" after the
      // loop.
      if (prev == '_' || prev == '^') return kSyntax;
      prev = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return kSyntax;
    }
    if (d >= base) return kSyntax;
    prev = c;
    // Tested before multiplying, since unsigned arithmetic would wrap silently. Scanning goes on
    // after an overflow so that a bad character further on still gives the syntax error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    v = v * base + d;
  }
  if (prev == '_') return kSyntax;
  // Negative numbers reach one further: -9223372036854775808 is accepted, 9223372036854775808 is
  // out of range. Negating as unsigned keeps that lowest value free of signed overflow.
  uint64_t limit = uint64_t{1} << 63;
  if (overflow || v > (neg ? limit : limit - 1)) return kRange;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return nullptr;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "";
    case Kind::kInt64:
      return "int";
    case Kind::kDuration:
      return "duration";
  }
  return "value";
}

// Compares texts, so these literals must match what the definers store; "0s" is the form
// FormatDuration gives for zero. A true result drops "(default ...)" from the help.
bool IsZeroDefault(const Flag& f) {
  switch (f.kind) {
    case Kind::kString:
      return f.default_text.empty();
    case Kind::kBool:
      return f.default_text == "false";
    case Kind::kInt64:
      return f.default_text == "0";
    case Kind::kDuration:
      return f.default_text == "0s";
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The kind must match the type that target points to, because SetValue casts by kind alone. The
// returned reference survives later definitions, as a std::map does not move its nodes.
FlagSet::Entry& FlagSet::Define(void* target, std::string name, Kind kind, std::string default_text,
                                std::string usage) {
  if (flags_.count(name) != 0) {
    throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  }
  // The name is copied here because the next line moves it into the key.
  Entry e{Flag{name, std::move(usage), kind, std::move(default_text)}, target};
  return flags_.emplace(std::move(name), std::move(e)).first->second;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Define(p, std::move(name), Kind::kString, std::move(def), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(p, std::move(name), Kind::kBool, def ? "true" : "false", std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Define(p, std::move(name), Kind::kInt64, std::to_string(def), std::move(usage));
}

void FlagSet::DurationVar(zv::Duration* p, std::string name, zv::Duration def, std::string usage) {
  *p = def;
  Define(p, std::move(name), Kind::kDuration, FormatDuration(def), std::move(usage));
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_shared<std::string>();
  // The value lives on the heap, so the returned pointer holds even when the set is moved.
  // shared_ptr<void> remembers how to destroy the real type, which lets one vector own values of
  // different types.
  owned_.push_back(v);
  StringVar(v.get(), std::move(name), std::move(def), std::move(usage));
  return v.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_shared<bool>();
  owned_.push_back(v);
  BoolVar(v.get(), std::move(name), def, std::move(usage));
  return v.get();
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  auto v = std::make_shared<int64_t>();
  owned_.push_back(v);
  Int64Var(v.get(), std::move(name), def, std::move(usage));
  return v.get();
}

zv::Duration* FlagSet::Duration(std::string name, zv::Duration def, std::string usage) {
  auto v = std::make_shared<zv::Duration>();
  owned_.push_back(v);
  DurationVar(v.get(), std::move(name), def, std::move(usage));
  return v.get();
}

// Converts before writing, so a refused text leaves the earlier value and the set mark as they
// were. A repeated flag overwrites: "-n 1_000 -n 2" ends as 2.
Result<void> FlagSet::SetValue(Entry& e, std::string_view value) {
  const std::string& name = e.flag.name;
  switch (e.flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(e.target) = std::string(value);
      break;
    case Kind::kBool: {
      bool b;
      if (!ParseBool(value, b)) {
        return Errorf("invalid boolean value {} for -{}: parse error", Quote(value), name);
      }
      *static_cast<bool*>(e.target) = b;
      break;
    }
    case Kind::kInt64: {
      int64_t n = 0;
      if (const char* why = ParseInt64(value, n)) {
        return Errorf("invalid value {} for flag -{}: {}", Quote(value), name, why);
      }
      *static_cast<int64_t*>(e.target) = n;
      break;
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d.ok()) return Errorf("invalid value {} for flag -{}: parse error", Quote(value), name);
      *static_cast<zv::Duration*>(e.target) = *d;
      break;
    }
  }
  e.set = true;
  return Ok();
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Errorf("no such flag -{}", name);
  return SetValue(it->second, value);
}

Result<bool> FlagSet::ParseOne(std::span<const std::string>& rest) {
  if (rest.empty()) return false;
  const std::string& s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Errorf("bad flag syntax: {}", s);
  }
  rest = rest.subspan(1);
  bool has_value = false;
  std::string_view value;
  // Splits at the first '=' only, so "-config=a=b" gives "a=b". has_value tells "-config=", an
  // empty value, from "-config", whose value is the next argument.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the lookup failed, so a program's own help or h flag works as an ordinary
    // flag.
    if (name == "help" || name == "h") return ErrHelp();
    return Errorf("flag provided but not defined: -{}", name);
  }
  Entry& e = it->second;
  // A bool leaves the next argument alone: "-dry-run false" sets true, and "false" then ends the
  // flags.
  if (e.flag.kind == Kind::kBool) {
    ZV_TRY(SetValue(e, has_value ? value : "true"));
    return true;
  }
  if (!has_value) {
    if (rest.empty()) return Errorf("flag needs an argument: -{}", name);
    // Taken whatever it looks like, so "-n -5" gives -5.
    value = rest.front();
    rest = rest.subspan(1);
  }
  ZV_TRY(SetValue(e, value));
  return true;
}

// Flags are applied as they are read, so those before a failing one keep their new values, while
// args_ is replaced only after a complete parse.
Result<void> FlagSet::Parse(std::span<const std::string> args) {
  std::span<const std::string> rest = args;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool more, ParseOne(rest));
    if (!more) break;
  }
  args_.assign(rest.begin(), rest.end());
  return Ok();
}

Result<void> FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second.flag;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, e] : flags_) {
    const Flag& f = e.flag;
    std::string line = "  -" + f.name;
    // A back-quoted word in the usage names the value; otherwise the kind does.
    std::string usage = f.usage;
    std::string value_name(KindName(f.kind));
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        // The closing quote goes first, since erasing the opening one would shift its position. In
        // "read `FILE`" the quotes are at 5 and 10, which gives the name FILE and the text "read
        // FILE".
        usage.erase(close, 1);
        usage.erase(open, 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // "  -v" is exactly 4 characters long; "  -n int" has 8 and puts its usage on a new line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!IsZeroDefault(f)) {
      line += " (default ";
      line += f.kind == Kind::kString ? Quote(f.default_text) : f.default_text;
      line += ")";
    }
    line += '\n';
    out << line;
  }
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (usage_) {
    usage_(out);
    return;
  }
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(out);
}

}  // namespace zv::flags
