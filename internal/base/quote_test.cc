/*
 * Pins the exact output of the quoting functions and, further down, the UTF-8 helpers they stand
 * on. The expected texts are mostly raw string literals, so the backslashes seen there are the
 * ones in the output. Inputs with broken UTF-8 run through both groups, because decoding and
 * escaping must agree on which bytes are invalid.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"

namespace zv {
namespace {

using namespace std::string_literals;

TEST(Quote, Cases) {
  struct Case {
    // A std::string, so that a row can hold a NUL byte; the s suffix keeps the text after it,
    // where a plain literal would end.
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"code", R"("code")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
      {"nul\0byte"s, R"("nul\x00byte")"},
      {"héllo 世界 🙂", "\"héllo 世界 🙂\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD prints
      {"\u0085", R"("\u0085")"},                      // C1 control
      {"\u00a0", R"("\u00a0")"},                      // no-break space
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},  // private use
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, RuneCases) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  // The counterpart of the row above: a double quote needs no escape between single quotes.
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x00A0), R"('\u00a0')");
  EXPECT_EQ(QuoteRune(U'\u4e16'), "'\u4e16'");
  // A surrogate is no valid code point, so the replacement character is printed, unescaped.
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'");
}

TEST(Quote, EscapeControlsKeepsAllButControlsAndReordering) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"plain \"text\" \\ é世 \u00a0", "plain \"text\" \\ é世 \u00a0"},
      {"\x1b]0;owned\x07\x1b[2J", R"(\x1b]0;owned\a\x1b[2J)"},
      {"a\tb\nc\rd\x7f", R"(a\tb\nc\rd\x7f)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"c1 \u009b31m \u0085", R"(c1 \u009b31m \u0085)"},
      {"raw \x9b and \xff", R"(raw \x9b and \xff)"},
      // Characters that reorder what a terminal shows; the right-to-left mark does not.
      {"RTL \u202eevil\u202c \u2066x\u2069 \u200f", R"(RTL \u202eevil\u202c \u2066x\u2069 )"
                                                    "\u200f"},
      {"\u202a\u202b\u202d \u2067\u2068", R"(\u202a\u202b\u202d \u2067\u2068)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

TEST(UTF8, Validity) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain ascii"));
  EXPECT_TRUE(ValidUTF8("é世🙂\U0010FFFF"));
  // In order: a continuation byte without a lead, a cut-short pair, overlong forms of two and
  // three bytes, a surrogate, a lead byte past the last valid one, and a four-byte character
  // missing its end.
  for (const char* bad : {"\x80", "a\xc3", "\xc1\x81", "\xe0\x80\x80", "\xed\xbf\xbf",
                          "\xf5\x80\x80\x80", "\xf0\x9f\x99"}) {
    // Quoted, since the raw bytes would put invalid UTF-8 into the test output.
    SCOPED_TRACE(Quote(bad));
    EXPECT_FALSE(ValidUTF8(bad));
  }
}

// The limit counts bytes, and a character that does not fit is dropped whole: "世界" is 6 bytes, so
// a limit of 5 keeps only the first 3.
TEST(UTF8, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case kCases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"aé", 2, "a"},  // é is two bytes
      {"aé", 3, "aé"},
      {"世界", 5, "世"},
      {"🙂x", 3, ""},
      {"🙂x", 4, "🙂"},
      {"a\xff\xfe", 2, "a\xff"},  // invalid bytes stand alone
      {"\xe4\xb8", 1, "\xe4"},    // a cut-short sequence is invalid bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.in) + " " + std::to_string(c.max));
    EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want);
  }
}

TEST(UTF8, DecodeAndAppendRoundTrip) {
  // Covers each encoded width from one to four bytes, with NUL and the highest code point as the
  // extremes.
  for (char32_t r : {U'\0', U'A', U'\u00e9', U'\u4e16', U'\U0001F642', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    auto [got, width] = DecodeRune(s);
    EXPECT_EQ(got, r);
    EXPECT_EQ(width, s.size());
  }
  std::string s;
  // Does not round-trip: AppendRune replaces the surrogate with the three bytes of U+FFFD.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace zv
