#pragma once

#include <string>
#include <string_view>

namespace zv {

// `s` as a double-quoted literal with backslash escapes (the %q form of error texts):
// quotes and backslashes escaped, \a \b \f \n \r \t \v, other control bytes as \xHH, every
// byte of invalid UTF-8 as \xHH, non-printable characters (C1 controls, format characters,
// separators such as U+2028, private use) as \uHHHH or \UHHHHHHHH; printable UTF-8 kept.
std::string Quote(std::string_view s);

// `r` as a single-quoted character literal with the same escapes ('a', '\'', '\n',
// '\u00a0'); an invalid code point prints as U+FFFD.
std::string QuoteRune(char32_t r);

// `s` safe to write to a terminal: C0 and C1 control characters, DEL and the bidirectional
// formatting characters become the escapes of Quote (\n, \t, \x1b, \u009b, \u202e), and so
// does every byte of invalid UTF-8 (\xHH); all else, backslashes and quotes included, is kept
// as it is.
std::string EscapeControls(std::string_view s);

// Whether `r` is a C0 or C1 control character or DEL.
bool IsControlRune(char32_t r);
// Whether `s` holds a C0 or C1 control character or DEL.
bool HasControl(std::string_view s);

// Whether `r` is one of the characters that reorder the text around them: the embeddings,
// overrides and their end (U+202A to U+202E) and the isolates and their end (U+2066 to
// U+2069).
bool IsBidiControlRune(char32_t r);
// Whether `s` holds one of them.
bool HasBidiControl(std::string_view s);

// Whether `r` prints as itself inside Quote: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrintRune(char32_t r);

}  // namespace zv
