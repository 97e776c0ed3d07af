/*
 * Renders text for messages and terminals by walking it one UTF-8 character at a time. Quote and
 * QuoteRune escape whatever IsPrintRune rejects; EscapeControls escapes only control and
 * bidirectional characters and copies the rest. They share AppendEscapedRune for the escapes,
 * while invalid bytes are written as \xHH by the loops themselves, since they have no code point
 * to pass on.
 */
#include "internal/base/quote.h"

#include "internal/base/strings.h"

namespace zv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0x1b with 2 digits gives
// '1' at shift 4, then 'b' at shift 0.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Characters that are not graphic: format characters, spaces other than U+0020, line and
// paragraph separators, private use and noncharacters. Unassigned code points are not
// listed (that needs the full Unicode tables) and print as themselves.
constexpr Range kNonPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r > 0x10FFFF) return false;
  // Clearing the lowest bit makes both noncharacters of a plane compare equal, so 0x1FFFF and
  // 0x1FFFE are caught by one test.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF in every plane
  for (const Range& g : kNonPrint) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

namespace {

// One character in the escaped form of a Go literal delimited by `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Only the delimiter in use is escaped, so a double quote stays bare inside a character literal.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // The width tells an invalid byte from a real U+FFFD, which decodes to the same value but is 3
    // bytes wide and prints as itself.
    if (r == kRuneError && w == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    s.remove_prefix(w);
  }
  out += '"';
  return out;
}

bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

bool IsBidiControlRune(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

namespace {

template <typename Pred>
bool HasRune(std::string_view s, Pred pred) {
  // An invalid byte reaches `pred` as U+FFFD, which none of the predicates used here accept;
  // EscapeControls therefore asks ValidUTF8 separately.
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (pred(r)) return true;
    s.remove_prefix(w);
  }
  return false;
}

// What EscapeControls writes as an escape.
bool Unsafe(char32_t r) { return IsControlRune(r) || IsBidiControlRune(r); }

}  // namespace

bool HasControl(std::string_view s) { return HasRune(s, IsControlRune); }

bool HasBidiControl(std::string_view s) { return HasRune(s, IsBidiControlRune); }

std::string EscapeControls(std::string_view s) {
  if (!HasRune(s, Unsafe) && ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (Unsafe(r)) {
      // Relies on IsPrintRune rejecting everything Unsafe accepts; a character added to Unsafe
      // alone would be written out unescaped. The quote argument has no effect here, as Unsafe
      // matches neither quotes nor backslashes.
      AppendEscapedRune(out, r, '"');
    } else {
      out.append(s.substr(0, w));
    }
    s.remove_prefix(w);
  }
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace zv
