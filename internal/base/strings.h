#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

// The replacement character, also what DecodeRune gives for an invalid byte.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first UTF-8 character of `s`: the code point and its width in bytes. An empty
// text gives {kRuneError, 0}; an invalid byte (bad lead, overlong form, surrogate, beyond
// U+10FFFF, cut short) gives {kRuneError, 1}, so callers can step over it byte by byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (an invalid code point as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Whether `s` is entirely well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not split a UTF-8
// character; an invalid byte counts as a character of its own.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

// `s` without the leading and trailing bytes that are among `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimASCIISpace(std::string_view s);

// `s` without leading and trailing white space in the Unicode sense: the ASCII white space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Invalid UTF-8 is no space.
std::string_view TrimUnicodeSpace(std::string_view s);

// Whether `r` is white space in the sense of TrimUnicodeSpace.
bool IsUnicodeSpace(char32_t r);

// Why ParseDecimal refused a text.
enum class ParseIntError { kNone, kSyntax, kRange };

// Reads all of `s` as a decimal int64 with an optional '+' or '-' sign and nothing around
// it (no blanks, no base prefix, no separators). On kNone `out` holds the value; otherwise
// it is unchanged.
ParseIntError ParseDecimal(std::string_view s, int64_t& out);
// The same, for callers that need not tell a bad text from one out of range.
std::optional<int64_t> ParseDecimal(std::string_view s);

}  // namespace zv
