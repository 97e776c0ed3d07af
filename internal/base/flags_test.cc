/*
 * Checks the flag set from the outside: accepted argument forms, exact error texts, the help
 * result, direct setting and lookup, and the printed usage. The table tests build a new Parsed for
 * each case, because parsing changes the values and set marks held in the set. Messages and help
 * are compared as whole strings, so a change of wording or spacing in flags.cc shows up here.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zv::flags {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  // Must stay the first member: the initializers below call it, and members are initialized in the
  // order they are declared. The pointers refer to values that this set owns.
  FlagSet fs{"manager"};
  std::string* config = fs.String("config", "config.yaml", "path of the `FILE` to read");
  bool* dry = fs.Bool("dry-run", false, "report only, write nothing");
  int64_t* n = fs.Int64("n", 0, "how many");
  zv::Duration* timeout = fs.Duration("timeout", 10s, "deadline of one call");
};

// Each row lists every value after parsing, not only the one its arguments touch, so a flag that
// writes to the wrong target is caught too.
TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool dry;
    int64_t n;
    zv::Duration timeout;
    std::vector<std::string> rest;
  };
  // The rows pair forms that are easy to confuse: "-config=" stores an empty text instead of the
  // default, "-dry-run false" stays true and leaves "false" over, and "--" is dropped while "-" is
  // kept in the rest.
  const Case kCases[] = {
      {{}, "config.yaml", false, 0, 10s, {}},
      {{"-config", "a.yaml"}, "a.yaml", false, 0, 10s, {}},
      {{"-config=b.yaml", "-n", "7"}, "b.yaml", false, 7, 10s, {}},
      {{"--config", "c.yaml", "--n=-3"}, "c.yaml", false, -3, 10s, {}},
      {{"-n", "-5", "x"}, "config.yaml", false, -5, 10s, {"x"}},
      {{"-config="}, "", false, 0, 10s, {}},
      {{"-config", "a=b"}, "a=b", false, 0, 10s, {}},
      {{"-dry-run"}, "config.yaml", true, 0, 10s, {}},
      {{"--dry-run", "-dry-run=false"}, "config.yaml", false, 0, 10s, {}},
      {{"-dry-run=T", "-n=0x1f"}, "config.yaml", true, 31, 10s, {}},
      {{"-dry-run", "false"}, "config.yaml", true, 0, 10s, {"false"}},
      {{"-timeout", "1m30s"}, "config.yaml", false, 0, 90s, {}},
      {{"-n", "1_000", "-n", "2"}, "config.yaml", false, 2, 10s, {}},
      {{"serve", "-n", "3"}, "config.yaml", false, 0, 10s, {"serve", "-n", "3"}},
      {{"-n", "3", "--", "-dry-run"}, "config.yaml", false, 3, 10s, {"-dry-run"}},
      {{"-", "-n", "3"}, "config.yaml", false, 0, 10s, {"-", "-n", "3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each row, or values from the row before would pass for defaults.
    Parsed p;
    auto r = p.fs.Parse(c.args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*p.config, c.config);
    EXPECT_EQ(*p.dry, c.dry);
    EXPECT_EQ(*p.n, c.n);
    EXPECT_EQ(p.timeout->count(), c.timeout.count());
    EXPECT_EQ(p.fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsUseGoTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The rows follow the points where parsing can fail. "--x=1" is reported as -x because dashes
  // and value are cut off before the lookup, and 9223372036854775808 is one above the int64_t
  // maximum, so it is a range error and not a syntax error.
  const Case kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n=1_"}, R"(invalid value "1_" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-timeout", "soon"}, R"(invalid value "soon" for flag -timeout: parse error)"},
      {{"-timeout", "5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-dry-run=maybe"}, R"(invalid boolean value "maybe" for -dry-run: parse error)"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=3"}, "bad flag syntax: -=3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p;
    auto r = p.fs.Parse(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // Ordinary faults must not look like a help request, which callers treat differently.
    EXPECT_FALSE(Is(r.error(), ErrHelp()));
  }
}

TEST(Flags, HelpIsDistinctUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    Parsed p;
    // The help argument stands between two valid flags, so it has to end the parse from the middle
    // of the list.
    auto r = p.fs.Parse(std::vector<std::string>{"-n", "1", arg, "-n", "2"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrHelp()));
    EXPECT_EQ(r.error().message(), "flag: help requested");
  }
  // Defining "help" turns --help into a plain bool, but "h" is a separate name and still gives the
  // help result.
  FlagSet fs("zv");
  bool* help = fs.Bool("help", false, "show help");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--help"}).ok());
  EXPECT_TRUE(*help);
  EXPECT_TRUE(Is(fs.Parse(std::vector<std::string>{"-h"}).error(), ErrHelp()));
}

TEST(Flags, IsSetLookupAndSet) {
  Parsed p;
  // The value given equals the default 0, which shows that IsSet records that a flag was given,
  // not that its value changed.
  ASSERT_TRUE(p.fs.Parse(std::vector<std::string>{"-n", "0"}).ok());
  EXPECT_TRUE(p.fs.IsSet("n"));
  EXPECT_FALSE(p.fs.IsSet("config"));
  ASSERT_NE(p.fs.Lookup("dry-run"), nullptr);
  EXPECT_EQ(p.fs.Lookup("dry-run")->kind, Kind::kBool);
  EXPECT_EQ(p.fs.Lookup("nope"), nullptr);
  // Set converts like the command line: "250ms" is read as a duration, and the "x" below gives the
  // same error text as Parse.
  ASSERT_TRUE(p.fs.Set("timeout", "250ms").ok());
  EXPECT_EQ(*p.timeout, 250ms);
  EXPECT_EQ(p.fs.Set("n", "x").error().message(), R"(invalid value "x" for flag -n: parse error)");
  EXPECT_THROW(p.fs.Int64("n", 1, "again"), std::logic_error);
}

TEST(Flags, ParseFromArgvSkipsProgramName) {
  Parsed p;
  // The first element must be skipped: read as an argument, "manager" would end the flags at once
  // and leave n at 0.
  const char* argv[] = {"manager", "-n", "4", "rest"};
  ASSERT_TRUE(p.fs.Parse(4, argv).ok());
  EXPECT_EQ(*p.n, 4);
  EXPECT_EQ(p.fs.Args(), std::vector<std::string>{"rest"});
}

// The flags are defined out of order but expected sorted by name. Zero defaults (false, "", 0, 0s)
// print no default, while 90min appears as 1h30m0s.
TEST(Flags, PrintDefaultsInGoLayout) {
  FlagSet fs("manager");
  fs.Bool("version", false, "print version and exit");
  fs.String("import-tracking", "full", "with -import-yourls: tracking level");
  fs.String("bootstrap-token", "", "mint a token with this `NAME`");
  fs.Int64("days", 30, "window in days");
  fs.Duration("timeout", 0s, "deadline");
  // The line break checks that the second line of a usage gets the same indent as the first.
  fs.Duration("every", 90min, "period\nof the loop");
  fs.Bool("v", true, "verbose");
  fs.Int64("n", 0, "count");
  std::ostringstream out;
  fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of manager:\n"
            "  -bootstrap-token NAME\n"
            "    \tmint a token with this NAME\n"
            "  -days int\n"
            "    \twindow in days (default 30)\n"
            "  -every duration\n"
            "    \tperiod\n"
            "    \tof the loop (default 1h30m0s)\n"
            "  -import-tracking string\n"
            "    \twith -import-yourls: tracking level (default \"full\")\n"
            "  -n int\n"
            "    \tcount\n"
            "  -timeout duration\n"
            "    \tdeadline\n"
            "  -v\tverbose (default true)\n"
            "  -version\n"
            "    \tprint version and exit\n");
  std::ostringstream custom;
  // The custom function replaces the whole text, so neither the heading nor the flag list may
  // appear.
  fs.SetUsage([](std::ostream& o) { o << "usage: manager [flags]\n"; });
  fs.PrintUsage(custom);
  EXPECT_EQ(custom.str(), "usage: manager [flags]\n");
}

}  // namespace
}  // namespace zv::flags
