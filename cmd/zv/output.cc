#include "cmd/zv/output.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <functional>
#include <ostream>

#include "cmd/zv/link_fields.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zv::cli {
namespace {

// Server text as it may reach the terminal: its control characters escaped.
std::string V(std::string_view s) { return EscapeControls(s); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `s` is one JSON value, optionally surrounded by white space.
bool ValidJSON(std::string_view s) {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // the bytes are passed on as they are, not interpreted
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  p.write(s.data(), s.size(), ec);
  if (!ec) p.finish(ec);
  return !ec;
}

void Newline(std::string& dst, int depth) {
  dst += '\n';
  dst.append(static_cast<size_t>(depth) * 2, ' ');
}

// The length of the character at the start of `s` (inside a JSON string) that a terminal
// would act on or reorder by: DEL, a C1 control (U+0080 to U+009F) or a bidirectional
// formatting character (U+202A to U+202E, U+2066 to U+2069); 0 for any other. Its code point
// goes to `r`. C0 controls cannot stand raw in valid JSON.
size_t UnsafeAt(std::string_view s, char32_t& r) {
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == 0x7F) {
    r = 0x7F;
    return 1;
  }
  if (b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) {
    r = b(1);
    return 2;
  }
  if (b(0) == 0xE2 && ((b(1) == 0x80 && b(2) >= 0xAA && b(2) <= 0xAE) ||
                       (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9))) {
    r = 0x2000 + ((b(1) & 0x3F) << 6) + (b(2) & 0x3F);
    return 3;
  }
  return 0;
}

// Re-indents one valid JSON value token by token, copying every token's bytes as they are,
// except that the characters of UnsafeAt inside strings are written as \u escapes (the same
// value, and nothing that the terminal acts on).
std::string Indent(std::string_view src) {
  std::string dst;
  dst.reserve(src.size() * 2);
  bool need_indent = false, in_string = false, escaped = false;
  int depth = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (in_string) {
      char32_t r = 0;
      if (size_t n = escaped ? 0 : UnsafeAt(src.substr(i), r); n > 0) {
        dst += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        i += n - 1;
        continue;
      }
      dst += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      Newline(dst, depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        dst += c;
        break;
      case ',':
        dst += c;
        Newline(dst, depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty object or array stays "{}" or "[]"
        } else {
          --depth;
          Newline(dst, depth);
        }
        dst += c;
        break;
      case '"':
        in_string = true;
        dst += c;
        break;
      default:
        dst += c;
    }
  }
  return dst;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

}  // namespace

void PrintJSON(std::ostream& out, std::string_view raw) {
  if (!ValidJSON(raw)) {
    out << raw << '\n';
    return;
  }
  size_t begin = 0, end = raw.size();
  while (begin < end && IsSpace(raw[begin])) ++begin;
  while (end > begin && IsSpace(raw[end - 1])) --end;
  out << Indent(raw.substr(begin, end - begin)) << raw.substr(end) << '\n';
}

std::string FmtTime(Time t) {
  using namespace std::chrono;
  // The zero instant is what an absent time decodes to; the epoch is a time like any other.
  if (t == kZeroTime) return "-";
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return "-";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string FmtTimeP(const std::optional<Time>& t) { return t ? FmtTime(*t) : "-"; }

std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n - 1)) + "\u2026";
}

void Table::Flush() {
  // Split into lines of cells; a cell is the text before a tab, the line's last cell the
  // text after its last tab.
  std::vector<std::vector<std::string_view>> lines;
  std::string_view rest = buf_;
  bool final_newline = !rest.empty() && rest.back() == '\n';
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> cells;
    while (true) {
      size_t tab = line.find('\t');
      cells.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(cells));
  }

  std::vector<size_t> widths;
  std::string text;
  auto write_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& cells = lines[i];
      for (size_t j = 0; j < cells.size(); ++j) {
        text += cells[j];
        if (j < widths.size() && j + 1 < cells.size()) {
          text.append(widths[j] - RuneCount(cells[j]), ' ');
        }
      }
      if (i + 1 < lines.size() || final_newline) text += '\n';
    }
  };
  // Column `widths.size()` over lines [from, to): each run of consecutive lines that have a
  // cell in this column (a tab after it) is one block with one width.
  std::function<void(size_t, size_t)> format = [&](size_t from, size_t to) {
    size_t column = widths.size();
    size_t start = from;
    for (size_t i = from; i < to; ++i) {
      if (column + 1 >= lines[i].size()) continue;
      write_lines(start, i);
      size_t width = 0, end = i;
      for (; end < to && column + 1 < lines[end].size(); ++end) {
        width = std::max(width, RuneCount(lines[end][column]) + 2);
      }
      widths.push_back(width);
      format(i, end);
      widths.pop_back();
      start = end;
      i = end - 1;
    }
    write_lines(start, to);
  };
  format(0, lines.size());
  out_ << text;
  buf_.clear();
}

void PrintMe(std::ostream& out, const api::MeResponse& me) {
  std::string scopes;
  for (const auto& s : me.scopes) scopes += (scopes.empty() ? "" : " ") + V(s);
  out << fmt::format("{} ({}) scopes: {}; auth mode: {}\n", V(me.username), V(me.kind), scopes,
                     V(me.authMode));
}

void PrintLink(std::ostream& out, const api::LinkResponse& l) {
  Table t(out);
  for (const auto& [label, text] : LinkLines(l)) t << label << "\t" << V(text) << "\n";
  t.Flush();
}

void PrintLinks(std::ostream& out, const std::vector<api::LinkResponse>& links, int64_t total,
                int64_t /*limit*/, int64_t offset) {
  Table t(out);
  t << "CODE\tSHORT\tTARGET\tSTATUS\tCREATED\n";
  for (const auto& l : links) {
    std::string status = l.expired     ? "expired"
                         : l.expiresAt ? "until " + FmtTime(*l.expiresAt)
                                       : "active";
    t << fmt::format("{}\t{}\t{}\t{}\t{}\n", V(l.code), V(l.shortURL), V(Truncate(l.targetURL, 60)),
                     status, FmtTime(l.createTime));
  }
  t.Flush();
  out << fmt::format("{} of {} (offset {})\n", links.size(), total, offset);
}

void PrintKeyCounts(std::ostream& out, std::string_view title,
                    const std::vector<api::KeyCountJSON>& counts) {
  if (counts.empty()) return;
  out << title << ":\n";
  for (const auto& c : counts) out << fmt::format("  {:8d}  {}\n", c.count, V(c.key));
}

void PrintLinkStats(std::ostream& out, const api::LinkStatsResponse& s) {
  out << fmt::format("{}: {} clicks in {} days\n", V(s.code), s.clicks, s.days);
  if (s.updatedAt) out << "last aggregated: " << FmtTime(*s.updatedAt) << "\n";
  if (!s.byDay.empty()) {
    out << "by day (last 14 shown):\n";
    size_t from = s.byDay.size() > 14 ? s.byDay.size() - 14 : 0;
    for (size_t i = from; i < s.byDay.size(); ++i) {
      out << fmt::format("  {}  {}\n", V(s.byDay[i].day), s.byDay[i].count);
    }
  }
  PrintKeyCounts(out, "referrers", s.byReferrer);
  PrintKeyCounts(out, "countries", s.byCountry);
}

void PrintStats(std::ostream& out, const api::StatsResponse& s) {
  out << fmt::format("{} links, {} clicks in {} days\n", s.links, s.clicks, s.days);
  PrintKeyCounts(out, "top links", s.topLinks);
}

void PrintTokens(std::ostream& out, const std::vector<api::TokenResponse>& tokens) {
  Table t(out);
  t << "ID\tNAME\tSCOPES\tCREATED\tLAST USED\tSTATUS\n";
  for (const auto& tok : tokens) {
    std::string scopes;
    for (const auto& s : tok.scopes) scopes += (scopes.empty() ? "" : ",") + V(s);
    t << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", tok.id, V(tok.name), scopes,
                     FmtTime(tok.createTime), FmtTimeP(tok.lastUsed),
                     tok.revokedAt ? "revoked" : "active");
  }
  t.Flush();
}

void PrintNodes(std::ostream& out, const std::vector<api::NodeResponse>& nodes) {
  Table t(out);
  t << "NAME\tENABLED\tHEALTH\tLAST SEEN\n";
  for (const auto& n : nodes) {
    t << fmt::format("{}\t{}\t{}\t{}\n", V(n.name), n.enabled, V(Truncate(n.health, 50)),
                     FmtTimeP(n.lastSeen));
  }
  t.Flush();
}

}  // namespace zv::cli
