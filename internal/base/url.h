#pragma once

// The URL and host-name checks shared by the manager and zv: one grammar, each caller
// keeping its own texts.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zv {

// The parts of a URL that the target checks need: the scheme, lower-cased, and the host
// part of the authority with its port ("" when the URL has none).
struct ParsedURL {
  std::string scheme;
  std::string host;
};

// Splits an absolute or relative URL far enough to judge it. Refuses control characters,
// invalid UTF-8, bad percent escapes, bad ports and bad host characters, with texts such as
// "invalid control character in URL", "missing protocol scheme", "invalid port \":x\" after
// host", "invalid character \" \" in host name", "invalid URL escape \"%zz\"".
Result<ParsedURL> ParseURL(std::string_view raw);

// Whether `s` is an absolute http or https URL (the scheme in any case) with a host.
bool IsAbsoluteHTTPURL(std::string_view s);

// Whether `s` is a host name with an optional ":port": dot-separated labels of 1 to 63
// bytes made of ASCII letters, digits and '-' (not at either end of a label) or of printable
// non-ASCII characters (internationalised names); the port 1 to 65535 in decimal. At most
// 253 bytes before the port.
bool ValidHostName(std::string_view s);

}  // namespace zv
