/*
 * Table tests for trimming and for decimal parsing. They set the ASCII and Unicode trims side by
 * side on the same input, and run both forms of ParseDecimal on each text so that the two cannot
 * drift apart.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zv {
namespace {

// Where the two columns differ, only the Unicode trim may remove the character. The last row ends
// in the first two bytes of U+3000, which must survive once the ASCII space before them is gone.
TEST(Trim, ASCIIAndUnicodeSpaceAreTrimmedApart) {
  struct Case {
    std::string in;
    std::string ascii;
    std::string unicode;
  };
  const Case kCases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\u00a0x\u3000", "\u00a0x\u3000", "x"},
      {"\u2000\u200a\u2028x\u205f\u0085", "\u2000\u200a\u2028x\u205f\u0085", "x"},
      // U+200B (zero width space) is no white space; invalid bytes are none either.
      {"\u200bx", "\u200bx", "\u200bx"},
      {"\xa0x\xc2", "\xa0x\xc2", "\xa0x\xc2"},
      {" \xe3\x80", "\xe3\x80", "\xe3\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
  // Only the given characters go, and only at the ends, so the inner newline stays.
  EXPECT_EQ(Trim("\t a\nb \t", " \t"), "a\nb");
  EXPECT_EQ(Trim("xxx", "x"), "");
}

// The limits of int64 parse, and one step beyond either gives kRange rather than kSyntax.
TEST(ParseDecimal, TakesASignedDecimalAndNothingElse) {
  struct Case {
    std::string in;
    ParseIntError err;
    int64_t value;
  };
  const Case kCases[] = {
      {"0", ParseIntError::kNone, 0},
      {"42", ParseIntError::kNone, 42},
      {"+42", ParseIntError::kNone, 42},
      {"-42", ParseIntError::kNone, -42},
      {"007", ParseIntError::kNone, 7},
      {"9223372036854775807", ParseIntError::kNone, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", ParseIntError::kNone, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", ParseIntError::kRange, 0},
      {"-9223372036854775809", ParseIntError::kRange, 0},
      {"", ParseIntError::kSyntax, 0},
      {"+", ParseIntError::kSyntax, 0},
      {"-", ParseIntError::kSyntax, 0},
      {"+-1", ParseIntError::kSyntax, 0},
      {"--1", ParseIntError::kSyntax, 0},
      {" 1", ParseIntError::kSyntax, 0},
      {"1 ", ParseIntError::kSyntax, 0},
      {"1e3", ParseIntError::kSyntax, 0},
      {"0x10", ParseIntError::kSyntax, 0},
      {"1_000", ParseIntError::kSyntax, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // No row expects -1, so finding it afterwards proves that a failed parse left `v` alone.
    int64_t v = -1;
    EXPECT_EQ(ParseDecimal(c.in, v), c.err);
    EXPECT_EQ(v, c.err == ParseIntError::kNone ? c.value : -1);
    EXPECT_EQ(ParseDecimal(c.in).has_value(), c.err == ParseIntError::kNone);
  }
}

}  // namespace
}  // namespace zv
