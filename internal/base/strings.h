#pragma once

#include <cstddef>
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

}  // namespace zv
