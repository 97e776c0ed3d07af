/*
 * Holds CheckYAML to both sides of its strictness: malformed texts from a shared table must fail
 * with the exact message listed there, and well-formed ones must pass.
 */
#include "internal/base/yaml.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/testutil/malformed_yaml.h"

namespace zv {
namespace {

TEST(CheckYAML, RefusesWhatAStrictReaderRefuses) {
  for (const auto& c : testutil::MalformedYAMLCases()) {
    SCOPED_TRACE(c.name);
    auto r = CheckYAML(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CheckYAML, TakesWellFormedDocuments) {
  // The deepest nesting let through: the top mapping and 63 sequences.
  const std::string deepest = "a: " + std::string(63, '[') + std::string(63, ']') + "\n";
  // Equal keys clash only within one mapping, so "k" may recur in separate list items. The scalars
  // inside "[k, k]" belong to a collection used as a key and are not keys themselves.
  for (const std::string& ok :
       {std::string(), std::string("# only a comment\n"), std::string("---\ntoken: x\n"),
        std::string("token: x\n...\n"), std::string("a: {b: 1, c: [1, {b: 2}]}\nb: {b: 1}\n"),
        std::string("a:\n  - k: 1\n  - k: 1\n"),
        std::string("a: 'it''s'\nb: \"tab\\there\"\nc: |\n  x\n  x\n"),
        std::string("a: 1\t# tab\n"), std::string("? [k, k]\n: v\nk: 1\n"),
        std::string("a: &x 1\nb: *x\n"), deepest}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(CheckYAML(ok).ok()) << CheckYAML(ok).error().message();
  }
}

}  // namespace
}  // namespace zv
