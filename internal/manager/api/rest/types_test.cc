// The console's types (web/src/api/types.ts) must say what the bodies' tables say.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/api/rest/records.h"

namespace zv::api {
namespace {

using ::testing::HasSubstr;

std::string ReadTypes() {
  std::ifstream in(ZV_TYPES_TS);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines the check compares: comments, blank lines and the type aliases that no table
// describes are left out.
std::vector<std::string> Significant(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(start);
    if (rest.starts_with("//") || rest.starts_with("export type ")) continue;
    out.push_back(line);
  }
  return out;
}

// Empty when `ts` holds what the tables give; otherwise the first difference.
std::string Difference(std::string_view ts) {
  std::vector<std::string> want = Significant(TypeScriptBodies());
  std::vector<std::string> got = Significant(ts);
  for (size_t i = 0; i < want.size() || i < got.size(); ++i) {
    std::string_view w = i < want.size() ? std::string_view(want[i]) : "(nothing)";
    std::string_view g = i < got.size() ? std::string_view(got[i]) : "(nothing)";
    if (w != g) return fmt::format("types.ts has `{}` where the tables give `{}`", g, w);
  }
  return "";
}

TEST(TypeScriptBodies, TheConsoleTypesFollowTheTables) {
  std::string ts = ReadTypes();
  ASSERT_FALSE(ts.empty()) << ZV_TYPES_TS;
  EXPECT_EQ(Difference(ts), "") << "below its type aliases, web/src/api/types.ts must hold:\n"
                                << TypeScriptBodies();
}

TEST(TypeScriptBodies, APlantedDifferenceIsFound) {
  const std::string ts = ReadTypes();
  struct Case {
    const char* what;
    std::string from, to, found;
  };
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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t at = ts.find(c.from);
    ASSERT_NE(at, std::string::npos);
    std::string planted = ts;
    planted.replace(at, c.from.size(), c.to);
    EXPECT_THAT(Difference(planted), HasSubstr(c.found));
  }
}

}  // namespace
}  // namespace zv::api
