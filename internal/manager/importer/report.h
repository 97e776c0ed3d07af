#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zv::importer {

// The outcome of an import: links in the export, created (or that would be), skipped
// (present already), invalid (keyword or target refused), history rows written (or that
// would be), one warning per refused link in file order, and of the created links those
// whose title the import changed (FoldTitle).
struct Report {
  int64_t links = 0;
  int64_t created = 0;
  int64_t skipped = 0;
  int64_t invalid = 0;
  int64_t counterRows = 0;
  int64_t eventRows = 0;
  bool dryRun = false;
  std::vector<std::string> warnings{};
  int64_t titlesChanged = 0;

  bool operator==(const Report&) const = default;
};

// The summary line ("IMPORTED <site>: ..." or "DRY RUN <site>: ...", with ", titles changed
// <n>" after the invalid count unless it is 0) and one indented line per warning.
std::string ReportText(const Report& r, std::string_view site);
// One JSON object indented by two blanks, then a line feed; "titlesChanged" (after
// "invalid") is left out when 0 and "warnings" when empty, and "<", ">" and "&" are written
// as escapes.
std::string ReportJSON(const Report& r);

// ReportText or ReportJSON written to `out`; a failed write is "write report: <cause>".
Result<void> WriteReport(std::ostream& out, const Report& r, std::string_view site, bool as_json);

}  // namespace zv::importer
