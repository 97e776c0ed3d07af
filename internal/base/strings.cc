/*
 * Holds the UTF-8, trimming and integer parsing helpers. DecodeRune is the base of the UTF-8 part:
 * validation, truncation and Unicode trimming all step through text by the width it returns. The
 * trimming and truncating functions return views into their argument and copy nothing, so the
 * caller's text must outlive the result.
 */
#include "internal/base/strings.h"

#include <charconv>

namespace zv {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Width 0 would make a stepping loop spin forever, so callers test for an empty text first.
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh:
    // "\xc3A" yields one invalid byte and then 'A'.
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below min 0x800; ED A0 80 to
  // the surrogate 0xD800; F4 90 80 80 to 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t w = DecodeRune(s.substr(end)).second;
    // Always reached, since `s` is longer than the limit; `end` then lies on a character boundary.
    if (end + w > max_bytes) break;
    end += w;
  }
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  // A byte outside `chars` exists at `b`, so the last one is found at `b` or later and the length
  // is at least 1.
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string_view TrimASCIISpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

bool IsUnicodeSpace(char32_t r) {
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

namespace {

// The width of the space character that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  // No white space character takes more than 3 bytes. For a final U+3000 (E3 80 80), widths 1 and
  // 2 start on a continuation byte and fail; width 3 decodes exactly to the end.
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    auto [r, n] = DecodeRune(s.substr(s.size() - w));
    if (n == w && r != kRuneError) return IsUnicodeSpace(r) ? w : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is no space, so trimming stops there.
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

ParseIntError ParseDecimal(std::string_view s, int64_t& out) {
  // from_chars takes a '-' but no '+'; a '+' must not let a second sign through.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return ParseIntError::kSyntax;
  }
  // Refuses a lone "+" as well, whose sign was just removed.
  if (s.empty()) return ParseIntError::kSyntax;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the end position, so an overlong number counts as kRange whatever follows its
  // digits.
  if (ec == std::errc::result_out_of_range) return ParseIntError::kRange;
  if (ec != std::errc() || end != s.data() + s.size()) return ParseIntError::kSyntax;
  // The only write to `out`, which keeps it unchanged on failure.
  out = v;
  return ParseIntError::kNone;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  if (ParseDecimal(s, v) != ParseIntError::kNone) return std::nullopt;
  return v;
}

}  // namespace zv
