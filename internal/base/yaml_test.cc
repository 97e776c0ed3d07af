#include "internal/base/yaml.h"

#include <gtest/gtest.h>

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
  for (const char* ok : {"", "# only a comment\n", "---\ntoken: x\n", "token: x\n...\n",
                         "a: {b: 1, c: [1, {b: 2}]}\nb: {b: 1}\n", "a:\n  - k: 1\n  - k: 1\n",
                         "a: 'it''s'\nb: \"tab\\there\"\nc: |\n  x\n  x\n", "a: 1\t# tab\n",
                         "? [k, k]\n: v\nk: 1\n", "a: &x 1\nb: *x\n"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(CheckYAML(ok).ok()) << CheckYAML(ok).error().message();
  }
}

}  // namespace
}  // namespace zv
