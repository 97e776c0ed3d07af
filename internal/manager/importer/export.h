#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::importer {

// One logged click of an exported link. Missing keys read as empty texts and no time.
struct ExportClick {
  std::optional<Time> time{};
  std::string referrer{};
  std::string user_agent{};  // read, not used
  std::string ip{};          // read, not used
  std::string country{};
};

// One exported link with its click log.
struct ExportLink {
  std::string keyword{};
  std::string url{};
  std::string title{};
  std::optional<Time> created{};
  int64_t clicks = 0;
  std::vector<ExportClick> log{};
};

// An export of a YOURLS site: the site, when it was made and its links in file order.
struct Export {
  std::string site{};
  std::optional<Time> exported_at{};
  std::vector<ExportLink> links{};
};

// Reads one JSON export from `in`; what follows the JSON value is not read. Every object
// refuses keys it does not know. Errors: "importer: decode: <cause>" (bad JSON, a wrong
// type, an unknown key, a bad time, a NUL byte in a stored text), "importer: link <i>:
// keyword and url are required" (i counted from 0).
Result<Export> Parse(std::istream& in);

// The time of an export: blank gives none; else RFC 3339 (fraction optional, offset
// honoured), "2006-01-02 15:04:05" or "2006-01-02" (both UTC), tried in that order on the
// trimmed text. Error: "importer: unparseable time <quoted trimmed text>".
Result<std::optional<Time>> ParseTime(std::string_view text);

namespace detail {
// `s` without surrounding white space: ASCII blanks and the Unicode space characters.
std::string_view TrimSpace(std::string_view s);
}  // namespace detail

}  // namespace zv::importer
