#include "internal/manager/api/rest/records.h"

#include <gtest/gtest.h>

namespace zv::api {
namespace {

TEST(DecodeAnswer, ReadsWhatTheServerWritesAndIgnoresUnknownKeys) {
  LinkResponse l{"abc",
                 "https://s/abc",
                 "https://t/",
                 "T",
                 ParseRFC3339("2026-03-01T09:30:00Z").value(),
                 true,
                 "https://f/",
                 "full",
                 "s",
                 "me",
                 "r",
                 "src",
                 ParseRFC3339("2026-02-01T00:00:00.5Z").value(),
                 ParseRFC3339("2026-02-02T00:00:00Z").value()};
  ListLinksResponse list{{l}, 7, 50, 10};
  std::string body = EncodeJSON(ToJSON(list));
  // A newer server's keys, at the top and inside an item.
  body.insert(1, "\"next\":{\"x\":[1]},");
  body.insert(body.find("\"code\""), "\"clicks\":3,");

  ListLinksResponse got;
  ASSERT_TRUE(DecodeAnswer(body, got).ok()) << DecodeAnswer(body, got).error().message();
  EXPECT_EQ(EncodeJSON(ToJSON(got)), EncodeJSON(ToJSON(list)));
  EXPECT_FALSE(DecodeRecord(body, got).ok());

  // Types are still checked.
  TokenResponse t;
  auto bad = DecodeAnswer(R"({"id":"7"})", t);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "field \"id\": expected integer, got string");
}

}  // namespace
}  // namespace zv::api
