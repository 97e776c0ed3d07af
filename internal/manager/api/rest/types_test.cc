// The console's types (web/src/api/types.ts, and the link bodies' written from the column
// list) must say what the bodies' tables say.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/api/rest/records.h"

namespace zv::api {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty text and no error here; the callers have to check
// for that.
std::string Read(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The console's types: those written from the column list, then those of types.ts.
std::string ReadTypes() {
  std::string generated = Read(ZV_LINK_TS);
  std::string types = Read(ZV_TYPES_TS);
  // One empty file empties the whole result, so a wrong path shows up as such and not as a long
  // list of interfaces that seem to be missing.
  return generated.empty() || types.empty() ? std::string() : generated + types;
}

// The interfaces by name and the constants of a text; comments, blank lines, imports,
// re-exports and the type aliases that no table describes are left out.
struct Declarations {
  // The opening lines in the order of the text. The map sorts its keys, so without this list the
  // first difference reported would not be the first in the text.
  std::vector<std::string> order;
  // The key is the whole opening line, such as "export interface Token {", and the value holds the
  // lines after it, the closing brace included.
  std::map<std::string, std::vector<std::string>> interfaces;
  std::vector<std::string> constants;
};

Declarations Parse(std::string_view text) {
  Declarations out;
  // Points to the interface being read, or is null between interfaces. It stays valid while others
  // are added, because a std::map does not move its elements.
  std::vector<std::string>* open = nullptr;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    // Only the kind of line is judged without its indent; the line is stored whole, so a
    // difference in indentation counts.
    std::string_view rest = std::string_view(line).substr(start);
    if (rest.starts_with("//") || rest.starts_with("export type ") || rest.starts_with("import ") ||
        rest.starts_with("export * ")) {
      continue;
    }
    // Outside an interface, a line that starts neither a constant nor an interface is dropped,
    // such as the later lines of a type alias that spans several.
    if (open == nullptr && rest.starts_with("export const ")) {
      out.constants.push_back(line);
    } else if (open == nullptr && rest.starts_with("export interface ")) {
      out.order.push_back(line);
      open = &out.interfaces[line];
    } else if (open != nullptr) {
      open->push_back(line);
      // Only a brace with no indent closes the interface.
      if (line == "}") open = nullptr;
    }
  }
  return out;
}

// Empty when `ts` holds what the tables give; otherwise the first difference.
std::string Difference(std::string_view ts) {
  Declarations want = Parse(TypeScriptBodies());
  Declarations got = Parse(ts);
  for (const std::string& name : want.order) {
    auto found = got.interfaces.find(name);
    if (found == got.interfaces.end()) return fmt::format("no `{}`", name);
    const std::vector<std::string>& w = want.interfaces[name];
    const std::vector<std::string>& g = found->second;
    // Runs to the end of the longer list, so lines that one side has in excess are compared with
    // "(nothing)" and reported.
    for (size_t i = 0; i < w.size() || i < g.size(); ++i) {
      std::string_view wl = i < w.size() ? std::string_view(w[i]) : "(nothing)";
      std::string_view gl = i < g.size() ? std::string_view(g[i]) : "(nothing)";
      if (wl != gl) {
        return fmt::format("{} has `{}` where the tables give `{}`", name, gl, wl);
      }
    }
  }
  // The loop above finds what the text lacks; this one finds interfaces that only the text has.
  for (const std::string& name : got.order) {
    if (!want.interfaces.contains(name)) return fmt::format("`{}` of no table", name);
  }
  auto among = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // The text's constants are checked first, so a changed limit is reported by the line found, such
  // as REF_MAX = 255, and not as a missing REF_MAX = 200.
  for (const std::string& c : got.constants) {
    if (!among(want.constants, c)) return fmt::format("`{}` where the tables give another", c);
  }
  for (const std::string& c : want.constants) {
    if (!among(got.constants, c)) return fmt::format("no `{}`", c);
  }
  return "";
}

TEST(TypeScriptBodies, TheConsoleTypesFollowTheTables) {
  std::string ts = ReadTypes();
  ASSERT_FALSE(ts.empty()) << ZV_LINK_TS << ", " << ZV_TYPES_TS;
  EXPECT_EQ(Difference(ts), "") << "below its type aliases, the console's types (" << ZV_LINK_TS
                                << ", written from "
                                << "the column list, and web/src/api/types.ts) must hold:\n"
                                << TypeScriptBodies();
}

TEST(TypeScriptBodies, APlantedDifferenceIsFound) {
  const std::string ts = ReadTypes();
  struct Case {
    const char* what;
    std::string from, to, found;
  };
  // Each case edits one place and names a part of the message expected. With pulledRows left out,
  // the closing brace stands where the tables give that key, and the message quotes both. With
  // Link renamed, the first loop of Difference stops at the missing Link before the unknown Links
  // is looked for.
  const Case kCases[] = {
      {"a key the server never sends", "  expired: boolean;\n",
       "  expired: boolean;\n  isExpired?: boolean;\n", "`  isExpired?: boolean;`"},
      {"a required key made optional", "  shortURL: string;\n", "  shortURL?: string;\n",
       "`  shortURL?: string;`"},
      {"an optional key made required", "  title?: string;\n", "  title: string;\n",
       "`  title: string;`"},
      {"another type", "  total: number;\n", "  total: string;\n", "`  total: string;`"},
      {"a key left out", "  pulledRows: number;\n", "", "`  pulledRows: number;`"},
      {"another limit", "REF_MAX = 200", "REF_MAX = 255", "`export const REF_MAX = 255;`"},
      {"a limit left out", "export const SOURCE_MAX = 64;\n", "",
       "`export const SOURCE_MAX = 64;`"},
      {"an interface of no table", "export interface Link {", "export interface Links {",
       "`export interface Link {`"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t at = ts.find(c.from);
    // If the types no longer hold this text there is nothing to change, and the case would prove
    // nothing.
    ASSERT_NE(at, std::string::npos);
    std::string planted = ts;
    planted.replace(at, c.from.size(), c.to);
    EXPECT_THAT(Difference(planted), HasSubstr(c.found));
  }
}

}  // namespace
}  // namespace zv::api
