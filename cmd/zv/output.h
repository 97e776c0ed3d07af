#pragma once

// The text and JSON forms in which zv prints the manager's answers. Every printer writes to
// the stream it is given (standard output) and never fails on its own.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/manager/api/rest/records.h"

namespace zv::cli {

// The raw answer re-indented with two blanks per level, keys, numbers and escapes kept as
// they came, then one newline; white space that trailed the body is kept before it. Inside
// strings DEL, the C1 controls and the bidirectional formatting characters are written as
// \u escapes. A body that is not JSON is written unchanged, followed by one newline.
void PrintJSON(std::ostream& out, std::string_view raw);

void PrintMe(std::ostream& out, const api::MeResponse& me);
void PrintLink(std::ostream& out, const api::LinkResponse& l);
void PrintLinks(std::ostream& out, const std::vector<api::LinkResponse>& links, int64_t total,
                int64_t limit, int64_t offset);
void PrintKeyCounts(std::ostream& out, std::string_view title,
                    const std::vector<api::KeyCountJSON>& counts);
void PrintLinkStats(std::ostream& out, const api::LinkStatsResponse& s);
void PrintStats(std::ostream& out, const api::StatsResponse& s);
void PrintTokens(std::ostream& out, const std::vector<api::TokenResponse>& tokens);
void PrintNodes(std::ostream& out, const std::vector<api::NodeResponse>& nodes);

// "2026-03-01 09:30" in the machine's local zone; the zero instant (kZeroTime, never set)
// prints "-".
std::string FmtTime(Time t);
// "-" for an absent instant, else FmtTime.
std::string FmtTimeP(const std::optional<Time>& t);
// `s` when it has at most n bytes, else its first n-1 bytes and "…" (bytes, not characters:
// the cut may fall inside a character). n must be at least 1.
std::string Truncate(std::string_view s, size_t n);

// Aligned columns: tab-separated cells, every column padded to its widest cell (counted in
// characters) plus 2 blanks; the text after a line's last tab is not padded. Columns align
// over runs of consecutive lines that have them. Output appears on Flush.
class Table {
 public:
  explicit Table(std::ostream& out) : out_(out) {}
  Table& operator<<(std::string_view text) {
    buf_ += text;
    return *this;
  }
  void Flush();

 private:
  std::ostream& out_;
  std::string buf_;
};

}  // namespace zv::cli
