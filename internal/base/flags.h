#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::flags {

// Parse's result for -h, -help or --help when the program defines no such flag; the caller
// prints the usage and ends with exit code 0. Text "flag: help requested".
const Error& ErrHelp();

// The kind of value a flag holds; a bool flag takes no separate argument.
enum class Kind { kString, kBool, kInt64, kDuration };

// What a flag set knows of one flag.
struct Flag {
  std::string name;
  std::string usage;
  Kind kind;
  std::string default_text;  // the default as text: "x", "true", "10", "1m0s"
};

// A command-line flag set in the style of Go's flag package, shared by both programs:
// "-name value", "-name=value", "--name", "--name=value"; a bool flag takes no separate
// value ("-v", "-v=false"). Parsing stops at the first argument that is not a flag ("-" is
// not one) or after "--"; the rest is kept in Args(). Error texts are Go's:
// "flag provided but not defined: -x", "flag needs an argument: -n",
// "invalid value \"abc\" for flag -n: parse error",
// "invalid boolean value \"x\" for -v: parse error", "bad flag syntax: ---x".
// Defining a name twice is a programming error and throws std::logic_error.
// Not thread-safe; pointers returned by the definers stay valid as long as the set.
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Define a flag whose value lives in the set. A back-quoted word in `usage` names the
  // value in the usage text ("read `FILE`" prints "-config FILE").
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  zv::Duration* Duration(std::string name, zv::Duration def, std::string usage);

  // Define a flag bound to the caller's variable, which is set to `def` now.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void DurationVar(zv::Duration* p, std::string name, zv::Duration def, std::string usage);

  // Parses the arguments after the program's name. On failure the error is Go's text (or
  // ErrHelp()); printing it and the usage is the caller's choice.
  Result<void> Parse(std::span<const std::string> args);
  Result<void> Parse(int argc, const char* const* argv);

  // Sets a defined flag from text as the command line would; errors as Parse gives them.
  Result<void> Set(std::string_view name, std::string_view value);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;
  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  const std::string& name() const { return name_; }

  // Every flag in name order, in Go's layout:
  //   "  -name string\n    \tusage (default \"x\")\n"; a one-letter flag without a value
  // name keeps its usage on the same line ("  -v\tverbose\n").
  void PrintDefaults(std::ostream& out) const;
  // The usage function if set, else "Usage of NAME:\n" and PrintDefaults.
  void PrintUsage(std::ostream& out) const;
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

 private:
  struct Entry {
    Flag flag;
    void* target;
    bool set = false;
  };
  Entry& Define(void* target, std::string name, Kind kind, std::string default_text,
                std::string usage);
  Result<void> SetValue(Entry& e, std::string_view value);
  // One flag at the front of `rest`: true when one was consumed, false at the end of flags.
  Result<bool> ParseOne(std::span<const std::string>& rest);

  std::string name_;
  std::map<std::string, Entry, std::less<>> flags_;
  std::vector<std::shared_ptr<void>> owned_;  // values of String(), Bool(), ...
  std::vector<std::string> args_;
  std::function<void(std::ostream&)> usage_;
};

}  // namespace zv::flags
