/*
 * Checks that answers survive a round trip and that the two ways of writing them agree. The first
 * test writes a list with ToJSON, adds unknown keys to the text and reads it back with
 * DecodeAnswer, while DecodeRecord has to refuse the same text. The second compares JSONText with
 * EncodeJSON(ToJSON(v)) for full and empty answers built from texts, numbers and instants that are
 * hard to write.
 */
#include "internal/manager/api/rest/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zv::api {
namespace {

TEST(DecodeAnswer, ReadsWhatTheServerWritesAndIgnoresUnknownKeys) {
  LinkResponse l{.code = "abc",
                 .shortURL = "https://s/abc",
                 .targetURL = "https://t/",
                 .title = "T",
                 .expiresAt = ParseRFC3339("2026-03-01T09:30:00Z").value(),
                 .expired = true,
                 .fallbackURL = "https://f/",
                 .tracking = "full",
                 .domain = "s",
                 .createdBy = "me",
                 .ref = "r",
                 .source = "src",
                 .createTime = ParseRFC3339("2026-02-01T00:00:00.5Z").value(),
                 .updateTime = ParseRFC3339("2026-02-02T00:00:00Z").value()};
  ListLinksResponse list{{l}, 7, 50, 10};
  std::string body = EncodeJSON(ToJSON(list));
  // A newer server's keys, at the top and inside an item.
  body.insert(1, "\"next\":{\"x\":[1]},");
  // find gives the first "code" key, which belongs to the link in the list, so this unknown key
  // lands inside the item.
  body.insert(body.find("\"code\""), "\"clicks\":3,");

  ListLinksResponse got;
  // The second DecodeAnswer runs only when the check fails, to supply the message.
  ASSERT_TRUE(DecodeAnswer(body, got).ok()) << DecodeAnswer(body, got).error().message();
  EXPECT_EQ(EncodeJSON(ToJSON(got)), EncodeJSON(ToJSON(list)));
  // The text is the one just accepted, so the refusal is due to the unknown keys.
  EXPECT_FALSE(DecodeRecord(body, got).ok());

  // Types are still checked.
  TokenResponse t;
  auto bad = DecodeAnswer(R"({"id":"7"})", t);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "field \"id\": expected integer, got string");
}

// Texts that the encoders must escape alike: quotes, backslashes, every control byte, the
// bytes kept from HTML, DEL, non-ASCII and invalid UTF-8 (passed through as it stands).
std::string Tricky() {
  // The space after \x7f ends the hex escape, which would otherwise take in further hex digits.
  // 0xFF never occurs in UTF-8, and 0xC3 opens a sequence that the space leaves unfinished.
  std::string s = "q\"b\\s/<a>&amp; \x7f é € 😀 \xff\xc3 ";
  // Appended one by one because the first is NUL, which would end a string literal read as a C
  // string.
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s;
}

// JSONText writes answers without building a JSON value first; every answer must come out as
// the value would, for values full and empty.
TEST(JSONText, WritesWhatEncodeJSONOfToJSONWrites) {
  const std::string tricky = Tricky();
  const Time whole = ParseRFC3339("2026-03-01T09:30:00Z").value();
  // The fraction has leading zeros and a trailing one, so both writers have to treat them alike.
  const Time frac = ParseRFC3339("2026-02-01T00:00:00.000120Z").value();
  // The ends of the int64_t range check that neither path loses digits or the sign.
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  LinkResponse full{.code = tricky,
                    .shortURL = tricky,
                    .targetURL = tricky,
                    .title = tricky,
                    .expiresAt = frac,
                    .expired = true,
                    .fallbackURL = tricky,
                    .tracking = tricky,
                    .domain = tricky,
                    .createdBy = tricky,
                    .ref = tricky,
                    .source = tricky,
                    .createTime = whole,
                    .updateTime = frac};
  LinkResponse empty{};
  LinkResponse some{.code = "c", .targetURL = "https://t/?a=1&b=<2>", .createTime = frac};
  DayCountJSON day{"2026-03-01", big};
  KeyCountJSON key{tricky, small};
  TokenResponse token{big, tricky, {tricky, ""}, whole, frac, kZeroTime, tricky};
  NodeResponse node{tricky, tricky, true, frac, tricky, whole, frac};
  BulkItemResult item{tricky, tricky, true, tricky, tricky};

  // A generic lambda, so that JSONText and ToJSON are chosen for each body type; the trace names
  // the value that differs.
  auto same = [](const auto& v, std::string_view what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(JSONText(v), EncodeJSON(ToJSON(v)));
  };
  same(full, "full link");
  same(empty, "empty link");
  same(some, "link with optional keys left out");
  same(ListLinksResponse{{full, empty, some}, big, 50, small}, "list of links");
  same(ListLinksResponse{}, "empty list");
  same(MeResponse{"token", tricky, tricky, tricky, true, {tricky, "links:read"}, "ldap"}, "me");
  same(MeResponse{}, "empty me");
  same(item, "bulk item");
  same(BulkItemResult{}, "empty bulk item");
  // Mixes a full item, a default one and an empty list, so that nested items with keys left out
  // are compared too.
  same(BulkResponse{{item, {}}, {item}, {}, 1, -1}, "bulk");
  same(LinkStatsResponse{tricky, big, 30, {day, day}, {key}, {}, frac}, "link stats");
  same(LinkStatsResponse{}, "empty link stats");
  same(StatsResponse{1, small, 0, {day}, {key, key}}, "stats");
  same(token, "token");
  same(TokenResponse{}, "empty token");
  same(ListTokensResponse{{token, {}}}, "tokens");
  same(node, "node");
  same(NodeResponse{}, "empty node");
  same(ListNodesResponse{{node, {}}}, "nodes");
  same(SyncResponse{true, big, small, 0}, "sync");
}

}  // namespace
}  // namespace zv::api
