/*
 * Turns the counts and warnings of an import into a text summary or a JSON object and writes it to
 * a stream. WriteReport picks the form, renders it whole in memory and hands it to the stream in
 * one write. The site appears in the text form only, as ReportJSON is not given it. The JSON is
 * put together by hand, and warnings go through AppendJSONString because they can quote keywords
 * and URLs of the export.
 */
#include "internal/manager/importer/report.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace zv::importer {
namespace {

// A JSON string literal that is safe inside HTML as well: "<", ">", "&", U+2028 and U+2029
// are escaped, control characters too, and invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // n is the count of bytes the rune took up in s, so the loop moves on by whole runes and ends
    // once s is empty.
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      AppendRune(out, r);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string ReportText(const Report& r, std::string_view site) {
  std::string out = fmt::format(
      "{} {}: {} links \u2192 created {}, skipped {} (already present), invalid {}{}; "
      "history rows: {} counter, {} event\n",
      r.dryRun ? "DRY RUN" : "IMPORTED", site, r.links, r.created, r.skipped, r.invalid,
      r.titlesChanged == 0 ? "" : fmt::format(", titles changed {}", r.titlesChanged),
      r.counterRows, r.eventRows);
  for (const std::string& w : r.warnings) {
    out += "  warning: ";
    out += w;
    out += '\n';
  }
  return out;
}

std::string ReportJSON(const Report& r) {
  std::string out = fmt::format(
      "{{\n  \"links\": {},\n  \"created\": {},\n  \"skipped\": {},\n  \"invalid\": {},\n"
      "{}  \"counterRows\": {},\n  \"eventRows\": {},\n  \"dryRun\": {}",
      r.links, r.created, r.skipped, r.invalid,
      r.titlesChanged == 0 ? "" : fmt::format("  \"titlesChanged\": {},\n", r.titlesChanged),
      r.counterRows, r.eventRows, r.dryRun);
  // The head ends at dryRun without a comma, so the optional list brings its own.
  if (!r.warnings.empty()) {
    out += ",\n  \"warnings\": [";
    for (size_t i = 0; i < r.warnings.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      AppendJSONString(out, r.warnings[i]);
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

Result<void> WriteReport(std::ostream& out, const Report& r, std::string_view site, bool as_json) {
  const std::string text = as_json ? ReportJSON(r) : ReportText(r, site);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the check, so that a failure of buffered output shows in the stream state too.
  out.flush();
  if (!out) return Error("write report: output stream failed");
  return Ok();
}

}  // namespace zv::importer
