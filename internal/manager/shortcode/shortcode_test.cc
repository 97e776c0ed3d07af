/*
 * Exercises code drawing, the check of custom codes and the reserved word list. Lambdas set as
 * Exists stand in for the lookup of taken codes and count or inspect the calls New makes. Draws
 * use the real random source, so those tests assert properties of the codes instead of fixed
 * values.
 */
#include "internal/manager/shortcode/shortcode.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::shortcode {
namespace {

TEST(Generator, DrawsCodesOfTheConfiguredLength) {
  // Both 0 and -3 must fall back to six characters.
  for (int length : {0, -3, 6, 8}) {
    SCOPED_TRACE(length);
    Generator g;
    g.Length = length;
    auto code = g.New(Context::Background());
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->size(), length == 8 ? 8u : 6u);
    EXPECT_EQ(code->find_first_not_of(kAlphabet), std::string::npos);
  }
  std::set<std::string> seen;
  Generator g;
  // With 62^6 possible codes, about 57 billion, a repeat among 50 draws has a chance of roughly 2
  // in 100 million.
  for (int i = 0; i < 50; ++i) seen.insert(*g.New(Context::Background()));
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Generator, GivesUpAfterOneHundredTakenCodes) {
  int calls = 0;
  Generator g;
  g.Exists = [&](const Context&, std::string_view) -> Result<bool> {
    ++calls;
    return true;
  };
  auto r = g.New(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "shortcode: exhausted attempts at length 6");
  EXPECT_EQ(calls, 100);
}

TEST(Generator, PassesTheCheckErrorThroughAfterOneDraw) {
  static const Error kDown("db down");
  int calls = 0;
  Generator g;
  g.Exists = [&](const Context&, std::string_view) -> Result<bool> {
    ++calls;
    return kDown;
  };
  auto r = g.New(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(kDown));
  // One call shows that a failed check is not mistaken for a taken code, which would draw again.
  EXPECT_EQ(calls, 1);
}

TEST(Generator, SkipsReservedAndTakenCodes) {
  // One-character codes: the first 31 characters are reserved, the next 16 taken.
  Generator g;
  g.Length = 1;
  for (char c : kAlphabet.substr(0, 31)) g.Reserved.insert(std::string(1, c));
  // Covers indexes 31 to 46, leaving the 15 characters from index 47 ("l" to "z") free.
  const std::string_view taken = kAlphabet.substr(31, 16);
  g.Exists = [&](const Context&, std::string_view code) -> Result<bool> {
    EXPECT_EQ(g.Reserved.count(std::string(code)), 0u) << "checked a reserved code";
    return taken.find(code) != std::string_view::npos;
  };
  // Each draw is refused with chance 47/62, so 100 refusals in a row, which would fail the test,
  // come about once in 10^12 calls.
  for (int i = 0; i < 20; ++i) {
    auto code = g.New(Context::Background());
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(kAlphabet.find(*code) >= 47, true) << *code;
  }
}

TEST(Valid, AcceptsAndRefusesCustomCodes) {
  struct Case {
    std::string code, error;
  };
  const Case kCases[] = {
      {"a", ""},
      {"Ab-9_x", ""},
      {std::string(64, 'z'), ""},
      {"login", ""},
      {"", "shortcode: length must be 1..64"},
      {std::string(65, 'z'), "shortcode: length must be 1..64"},
      {[] {
         std::string s;
         // Makes 33 characters but 66 bytes: the limit counts bytes, and the length error comes
         // before the one for an invalid character.
         for (int i = 0; i < 33; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "shortcode: length must be 1..64"},
      {"a.b", "shortcode: invalid char '.'"},
      {"caf\xc3\xa9", "shortcode: invalid char '\xc3\xa9'"},
      {"a b", "shortcode: invalid char ' '"},
      {"a\tb", "shortcode: invalid char '\\t'"},
      {"it's", "shortcode: invalid char '\\''"},
      {"a\\b", "shortcode: invalid char '\\\\'"},
      {"a\x01", "shortcode: invalid char '\\x01'"},
      {"a\xff", "shortcode: invalid char '\xef\xbf\xbd'"},
      {"a\xe2\x80\xa8", "shortcode: invalid char '\\u2028'"},
      {"a/b", "shortcode: invalid char '/'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    auto r = Valid(c.code);
    // An empty error marks a code that must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ReservedWords, AreComparedWithoutCase) {
  // Adding or removing a reserved word means updating this count.
  EXPECT_EQ(ReservedWords().size(), 17u);
  EXPECT_TRUE(IsReservedWord("Login"));
  EXPECT_TRUE(IsReservedWord("HEALTHZ"));
  EXPECT_FALSE(IsReservedWord("logins"));
}

}  // namespace
}  // namespace zv::shortcode
