/*
 * Checks the JSON layer of the HTTP API in both directions: request text into records, link bodies
 * into columns, rows and errors into answer text. The later tests cover two neighbours of that
 * layer, the per-address rate limiter and the matching of proxy addresses. Most tests call the
 * functions directly on hand-made Request and ResponseWriter objects, while DecodeJSON runs behind
 * a real server so that its headers and body sizes travel over HTTP. The limiter tests pass in
 * their own clock, so time moves only when a test moves it.
 */
#include "internal/base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

#include "internal/manager/api/errors.h"
#include "internal/manager/api/http/ip_limiter.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/link_fields.h"
#include "internal/manager/api/rest/records.h"
#include "internal/manager/service/errors.h"
#include "internal/testutil/http_client.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// One member for each kind of value under test. The optionals let a test tell a key that was
// absent or null from one that carried an empty value.
struct Sample {
  std::string targetURL;
  std::optional<Time> expiresAt;
  bool enabled = false;
  int64_t count = 0;
  std::vector<std::string> scopes;
  std::optional<std::string> title;
};

// DecodeRecord reaches the members of a Sample through this overload. The spelling given here is
// the one that error messages quote, whatever case the body used.
void ReadFields(ObjectReader& r, Sample& s) {
  r.Field("targetURL", &s.targetURL);
  r.Field("expiresAt", &s.expiresAt);
  r.Field("enabled", &s.enabled);
  r.Field("count", &s.count);
  r.Field("scopes", &s.scopes);
  r.Field("title", &s.title);
}

TEST(DecodeRecord, FillsKnownKeysWithoutRegardToCase) {
  Sample s;
  // The space before the object and the newline after it are part of the test: whitespace around
  // the record is no trailing data.
  ASSERT_TRUE(DecodeRecord(R"( {"TARGETURL":"https://x/","expiresAt":"2026-03-01T09:30:00+01:00",
      "Enabled":true,"count":-5,"scopes":["a","b"],"title":""} )"
                           "\n",
                           s)
                  .ok());
  EXPECT_EQ(s.targetURL, "https://x/");
  ASSERT_TRUE(s.expiresAt);
  // 09:30 at an offset of +01:00 is 08:30 in UTC, the zone that the formatter writes.
  EXPECT_EQ(FormatRFC3339(*s.expiresAt), "2026-03-01T08:30:00Z");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.count, -5);
  EXPECT_EQ(s.scopes, (std::vector<std::string>{"a", "b"}));
  // An empty string is a value: this comparison would fail if title had stayed unset.
  EXPECT_EQ(s.title, "");
  // null: left as it was; a whole-body null fills nothing and succeeds.
  Sample n;
  ASSERT_TRUE(DecodeRecord(R"({"expiresAt":null,"title":null,"targetURL":null})", n).ok());
  EXPECT_FALSE(n.expiresAt);
  EXPECT_FALSE(n.title);
  EXPECT_TRUE(DecodeRecord("null", n).ok());
}

// Each body breaks one rule, and the message must name that rule and, for a bad value, the field
// that holds it.
TEST(DecodeRecord, RefusesWithTheReadersDescription) {
  struct Case {
    const char* body;
    const char* want;
  };
  // 18446744073709551615 is 2^64 - 1, a whole number too large for int64_t, so it is reported as
  // out of range, while 1.5 is refused as no integer. A wrong element in scopes is reported
  // against the array as a whole.
  const Case kCases[] = {
      {"", "empty request body"},
      {" \n\t ", "empty request body"},
      {R"({"targetURL":"x","colour":"red"})", "unknown field \"colour\""},
      {R"({"targetURL":1})", "field \"targetURL\": expected string, got number"},
      {R"({"enabled":"yes"})", "field \"enabled\": expected boolean, got string"},
      {R"({"count":1.5})", "field \"count\": expected integer, got number"},
      {R"({"count":18446744073709551615})", "field \"count\": number out of range"},
      {R"({"scopes":["a",1]})", "field \"scopes\": expected array of strings, got array"},
      {R"({"expiresAt":"tomorrow"})", "field \"expiresAt\": parse time"},
      {R"({"targetURL":"x")", "unexpected end of JSON input"},
      {R"({"targetURL" "x"})", "at offset"},
      {"[1,2]", "expected object, got array"},
      {"{}\n{}", "unexpected data after JSON object"},
      {"{}}", "unexpected data after JSON object"},
      {"{} x", "unexpected data after JSON object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // A fresh record for each case, so that nothing filled before an earlier refusal carries over.
    Sample s;
    Result<void> r = DecodeRecord(c.body, s);
    ASSERT_FALSE(r.ok());
    // The wanted text may stand anywhere in the message, which lets "at offset" match without
    // fixing the offset or the words before it.
    EXPECT_TRUE(r.error().message().starts_with(c.want) ||
                r.error().message().find(c.want) != std::string::npos)
        << r.error().message();
  }
}

// The link bodies carry each of their keys to the column it names and back, in their order.
TEST(LinkFields, TheLinkBodiesCarryTheirColumns) {
  CreateLinkRequest create;
  ASSERT_TRUE(DecodeRecord(R"({"targetURL":"https://t/","code":"c","title":"T","fallbackURL":)"
                           R"("https://f/","tracking":"none","domain":"d","source":"s",)"
                           R"("expiresAt":"2026-03-01T00:00:00Z","ref":"r"})",
                           create)
                  .ok());
  store::LinkFields f = LinkFieldsOf(create);
  // Every value differs from the others, so two columns exchanged in the mapping show up as a
  // mismatch.
  EXPECT_EQ(
      std::vector<std::string>(
          {f.Code, f.TargetURL, f.Title, f.FallbackURL, f.Tracking, f.Domain, f.Ref, f.Source}),
      std::vector<std::string>({"c", "https://t/", "T", "https://f/", "none", "d", "r", "s"}));
  EXPECT_EQ(f.ExpiresAt, ParseRFC3339("2026-03-01T00:00:00Z").value());
  // The body has no say in who created the link or when: the mapping leaves both unset, and the
  // create handler fills in CreatedBy afterwards.
  EXPECT_EQ(f.CreatedBy, "");
  EXPECT_FALSE(f.CreateTime.has_value());

  UpdateLinkRequest update;
  ASSERT_TRUE(DecodeRecord(R"({"title":"","clearExpiresAt":true,"tracking":"full"})", update).ok());
  store::LinkChanges c = LinkChangesOf(update);
  // Keys missing from the body yield no change, whereas the empty title below is a change to the
  // empty string.
  EXPECT_FALSE(c.TargetURL || c.ExpiresAt || c.FallbackURL);
  EXPECT_EQ(c.Title, "");
  EXPECT_TRUE(c.ClearExpiresAt);
  EXPECT_EQ(c.Tracking, "full");

  store::Link row;
  row.code = "c";
  row.target_url = "https://t/";
  row.title = "T";
  row.fallback_url = "https://f/";
  row.tracking = store::link::TrackingCounter;
  row.domain = "d";
  row.owner_tenant = "o";
  row.created_by = "alice";
  row.ref = "r";
  row.source = "s";
  row.create_time = ParseRFC3339("2026-02-01T00:00:00Z").value();
  row.update_time = ParseRFC3339("2026-02-02T00:00:00Z").value();
  LinkResponse answer;
  SetLinkColumns(answer, row);
  // The short URL is no column, so SetLinkColumns leaves it to the caller, as it does the expired
  // flag, which keeps its default of false here.
  answer.shortURL = "https://d/c";
  // Compared as text, so the order of the keys counts too. The owner tenant set on the row must
  // not appear, and an expiry that the row lacks leaves its key out instead of writing null.
  EXPECT_EQ(JSONText(answer),
            R"({"code":"c","shortURL":"https://d/c","targetURL":"https://t/","title":"T",)"
            R"("expired":false,"fallbackURL":"https://f/","tracking":"counter","domain":"d",)"
            R"("createdBy":"alice","ref":"r","source":"s","createTime":"2026-02-01T00:00:00Z",)"
            R"("updateTime":"2026-02-02T00:00:00Z"})"
            "\n");
}

TEST(EncodeJSON, CompactEscapedAndEndedByANewline) {
  json::object o;
  o["b"] = "<a href=\"x\">&</a>";
  o["a"] = json::array();
  EXPECT_EQ(EncodeJSON(o),
            "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":[]}\n");
  // 1500 ms after the epoch is 1.5 s: the fraction is written without trailing zeros.
  EXPECT_EQ(TimeJSON(Time{} + 1500ms).as_string(), "1970-01-01T00:00:01.5Z");
}

// The writer and EncodeJSON must escape every byte alike, alone and amid other text, and write
// numbers, flags and nesting alike.
TEST(JSONWriter, WritesAsEncodeJSON) {
  // Runs through all byte values, those from 0x80 up included, which are not valid UTF-8 by
  // themselves. Each byte stands once before other text and once at the very end, where a
  // multi-byte sequence would be cut short.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::string text = std::string("a") + static_cast<char>(c) + "b" + static_cast<char>(c);
    JSONWriter w;
    w.BeginObject();
    w.Key(text);
    w.String(text);
    w.EndObject();
    json::object o;
    o[text] = text;
    // Finish is called on an rvalue, so the writer is used up; each round builds its own.
    EXPECT_EQ(std::move(w).Finish(), EncodeJSON(o));
  }
  JSONWriter w;
  w.BeginArray();
  // The two ends of int64_t catch a writer that negates the smallest value, which has no positive
  // counterpart.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(0);
  w.Int(std::numeric_limits<int64_t>::max());
  w.Bool(true);
  w.BeginObject();
  // An empty key, an empty array and a second key after it check that commas are placed by
  // position and not by content.
  w.Key("");
  w.BeginArray();
  w.EndArray();
  w.Key("x");
  w.Bool(false);
  w.EndObject();
  w.String("");
  const Time early = ParseRFC3339("0001-01-01T00:00:00.25Z").value();
  // One second past 9999-12-31T23:59:59.000001 is in the year 10000, which the parser's four-digit
  // form can't name, so the value is reached by addition. Both encoders must agree even there.
  const Time late = ParseRFC3339("9999-12-31T23:59:59.000001Z").value() + 1s;
  w.Instant(early);
  w.Instant(late);
  w.EndArray();
  json::array a{std::numeric_limits<int64_t>::min(),
                0,
                std::numeric_limits<int64_t>::max(),
                true,
                json::object{{"", json::array()}, {"x", false}},
                "",
                TimeJSON(early),
                TimeJSON(late)};
  EXPECT_EQ(std::move(w).Finish(), EncodeJSON(a));
}

// Fixes the error body that clients parse: its keys, their order and the headers sent with it.
TEST(ErrorBody, ShapeHeadersAndRequestId) {
  Request req;
  ResponseWriter w;
  detail::Unauthorized(w, req, "missing bearer token or session");
  EXPECT_EQ(w.status(), 401u);
  EXPECT_EQ(w.header()["Content-Type"], "application/json");
  EXPECT_EQ(w.header()["Cache-Control"], "no-store");
  EXPECT_EQ(w.header()["WWW-Authenticate"], "Bearer realm=\"zelvani\"");
  ASSERT_TRUE(w.body().ends_with("}\n"));
  json::object b = json::parse(w.body()).as_object();
  std::vector<std::string> keys;
  // A boost::json object is walked in the order its keys were read, so this list shows the order
  // in the text.
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // No request id: the key is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "code", "timestamp"}));
  EXPECT_EQ(b.at("code").as_string(), "unauthorized");
  // Whole seconds in UTC: a fraction or a numeric offset would not match.
  EXPECT_TRUE(std::regex_match(std::string(b.at("timestamp").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // With an id, in order; a second answer on the same writer is dropped.
  Handler h = RequestID()([](ResponseWriter& w2, Request& r2) {
    detail::Conflict(w2, r2, "code already exists");
    detail::NotFound(w2, r2, "link not found");
  });
  ResponseWriter w3;
  Request with_id;
  with_id.header.set("X-Request-Id", "abc");
  h(w3, with_id);
  EXPECT_EQ(w3.status(), 409u);
  // Parsing also shows that one answer was written: a second object behind the first would make
  // the parse throw.
  json::object b3 = json::parse(w3.body()).as_object();
  keys.clear();
  for (const auto& kv : b3) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "code", "request_id", "timestamp"}));
  EXPECT_EQ(b3.at("request_id").as_string(), "abc");
  EXPECT_EQ(b3.at("error").as_string(), "code already exists");
}

TEST(ServiceError, MapsThroughWrappingAndLogsOnlyOtherFailures) {
  // `logged` tells whether the failure must leave a line in the log. An empty `retry_after` means
  // that no Retry-After value is expected.
  struct Case {
    Error err;
    unsigned status;
    const char* code;
    const char* message;
    bool logged;
    const char* retry_after = "";
  };
  // Known service errors keep their own text, with the wrapping "create: " kept for a conflict but
  // dropped for a validation error. The database failure shows the other rule: the client reads
  // only "internal error", and the full text goes to the log.
  const Case kCases[] = {
      {Wrap(service::ValidationError::Make("code", "too long"), "create"), 400, "validation_error",
       "validation: code: too long", false},
      {service::detail::WrapSentinel(service::ErrNotFound(), "abc"), 404, "not_found",
       "link not found: abc", false},
      {service::ErrCodeExists(), 409, "conflict", "code already exists", false},
      {Wrap(service::ErrRefExists(), "create"), 409, "conflict", "create: ref already exists",
       false},
      {service::ErrNodeExists(), 409, "conflict", "node already exists", false},
      {service::ErrInvalidToken(), 401, "unauthorized", "invalid or revoked token", false},
      {Error("pq: password authentication failed for user \"x\""), 500, "internal_error",
       "internal error", true},
      // A request whose time ran out is one to try again, at another manager behind a balancer.
      {Wrap(ErrDeadlineExceeded(), "list links"), 503, "unavailable", "service unavailable", true,
       "1"},
      {ErrCanceled(), 503, "unavailable", "service unavailable", true, "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err.message());
    std::vector<std::string> lines;
    // The second argument receives each finished log line, so the test can count and parse them.
    log::Logger logger(log::Options{}, [&lines](std::string_view l) { lines.emplace_back(l); });
    Request req;
    req.path = "/api/v1/links";
    ResponseWriter w;
    detail::Fail(logger, w, req, c.err);
    EXPECT_EQ(w.status(), c.status);
    json::object b = json::parse(w.body()).as_object();
    EXPECT_EQ(b.at("code").as_string(), c.code);
    EXPECT_EQ(b.at("error").as_string(), c.message);
    EXPECT_EQ(w.header().count("WWW-Authenticate"), c.status == 401 ? 1u : 0u);
    EXPECT_EQ(w.header()["Retry-After"], c.retry_after);
    // An ASSERT, since the block below reads lines[0].
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      json::object rec = json::parse(lines[0]).as_object();
      EXPECT_EQ(rec.at("msg").as_string(), "handler error");
      EXPECT_EQ(rec.at("level").as_string(), "ERROR");
      // The log holds the error as it was, including the wrapping and any detail that the answer
      // left out.
      EXPECT_EQ(rec.at("err").as_string(), c.err.message());
      EXPECT_EQ(rec.at("path").as_string(), "/api/v1/links");
    }
  }
}

// decodeJSON's answers, over HTTP.
TEST(DecodeJSON, AnswersOverHTTP) {
  // Echoes a decoded field, so that a 200 proves the record was filled. When DecodeJSON returns
  // false it has already written the answer, and the handler must add nothing.
  testclient::RunningServer s([](ResponseWriter& w, Request& req) {
    Sample sample;
    if (!detail::DecodeJSON(w, req, sample)) return;
    detail::WriteJSON(w, 200, json::object{{"targetURL", sample.targetURL}});
  });
  struct Case {
    const char* content_type;  // nullptr: none
    std::string body;
    unsigned status;
    const char* message;  // "" for success
  };
  // Valid JSON that is too long: the wrapping adds 16 bytes to the kMaxBodyBytes of x, so only its
  // size can be the reason for refusal.
  const std::string big = "{\"targetURL\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}";
  // A missing or empty Content-Type passes, and parameters after the media type do too, but the
  // type itself is compared with regard to case. The body of spaces shows that the size check
  // comes first: by content alone it would be "empty request body".
  const Case kCases[] = {
      {"application/json", R"({"targetURL":"a"})", 200, ""},
      {"application/json; charset=utf-8", R"({"targetURL":"a"})", 200, ""},
      {nullptr, R"({"targetURL":"a"})", 200, ""},
      {"", R"({"targetURL":"a"})", 200, ""},
      {"text/plain", R"({"targetURL":"a"})", 415, "Content-Type must be application/json"},
      {"Application/JSON", R"({"targetURL":"a"})", 415, "Content-Type must be application/json"},
      {"application/json", "", 400, "empty request body"},
      {"application/json",
       R"({"targetURL":"a"})"
       "\n",
       200, ""},
      {"application/json", R"({"targetURL":"a"}{})", 400, "unexpected data after JSON object"},
      {"application/json", R"({"targetURL":"a"}})", 400, "unexpected data after JSON object"},
      {"application/json", R"({"colour":"red"})", 400, "invalid JSON: unknown field \"colour\""},
      {"application/json", R"({"targetURL":)", 400, "invalid JSON: unexpected end of JSON input"},
      {"application/json", std::string(kMaxBodyBytes + 1, ' '), 413, "request body exceeds 1 MiB"},
      {"application/json", big, 413, "request body exceeds 1 MiB"},
  };
  for (const Case& c : kCases) {
    // Cut to 40 characters, as two of the bodies are over a mebibyte.
    SCOPED_TRACE(c.body.substr(0, 40));
    std::string headers;
    if (c.content_type) headers = std::string("Content-Type: ") + c.content_type + "\r\n";
    std::string body = c.body;
    testclient::Reply r;
    if (body.empty()) {
      // States the length outright, so that the server sees a POST with an empty body and not one
      // of unknown length.
      headers += "Content-Length: 0\r\n";
      r = testclient::Do(s.addr(), "POST", "/x", headers);
    } else {
      r = testclient::Do(s.addr(), "POST", "/x", headers, body);
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    json::object b = json::parse(r.body).as_object();
    if (c.status == 200) {
      EXPECT_EQ(b.at("targetURL").as_string(), "a");
    } else {
      EXPECT_EQ(b.at("error").as_string(), c.message);
      // The 415 answers share the code "bad_request" with the 400s; only the oversized body has
      // its own.
      EXPECT_EQ(b.at("code").as_string(), c.status == 413 ? "payload_too_large" : "bad_request");
    }
  }
}

// Follows one limiter along a single timeline, so every step depends on the clock and the buckets
// that the earlier steps left.
TEST(IPLimiter, BurstRefillAndSweep) {
  IPLimiter::Clock::time_point now{};
  std::mutex mu;  // the clock is read under the limiter's calls only
  // 20 tokens a second with a burst of 60: a new address may send 60 requests at once, then one
  // every 50 ms.
  IPLimiter lim(20, 60, [&] {
    std::lock_guard lock(mu);
    return now;
  });
  auto advance = [&](auto d) {
    std::lock_guard lock(mu);
    now += d;
  };
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(lim.Allow("192.0.2.1")) << i;
  EXPECT_FALSE(lim.Allow("192.0.2.1"));
  EXPECT_TRUE(lim.Allow("192.0.2.2"));  // another address has its own bucket
  // 50 ms at 20 tokens a second refills exactly one token, hence one request allowed and the next
  // refused.
  advance(50ms);
  EXPECT_TRUE(lim.Allow("192.0.2.1"));
  EXPECT_FALSE(lim.Allow("192.0.2.1"));
  EXPECT_EQ(lim.Clients(), 2u);

  // Refused requests still count as seen: .1 stays, .2 idles out at the next sweep.
  advance(5min);
  EXPECT_TRUE(lim.Allow("192.0.2.1"));
  // The clock now stands 10 min 1.05 s after .2 was last seen but only 5 min 1 s after .1 was. The
  // request from .3 triggers the sweep, which leaves .1 and .3.
  advance(5min + 1s);
  EXPECT_TRUE(lim.Allow("192.0.2.3"));
  EXPECT_EQ(lim.Clients(), 2u);  // .2 idle 10 min 1 s: swept
  // Ten minutes later every earlier address has idled out.
  advance(10min + 1s);
  EXPECT_TRUE(lim.Allow("192.0.2.4"));
  EXPECT_EQ(lim.Clients(), 1u);
}

TEST(IPLimiter, ManyThreadsShareEachAddressesBurstExactly) {
  // A stopped clock: no bucket refills, so an address lets exactly its burst through however
  // many threads ask for it at once.
  std::atomic<int64_t> now_ns{0};
  // All threads read this clock while they call Allow, hence the atomic.
  IPLimiter lim(20, 50, [&] {
    return IPLimiter::Clock::time_point(std::chrono::nanoseconds(now_ns.load()));
  });
  // Each address is asked for 8 x 20 = 160 times against a burst of 50, so every bucket is certain
  // to run dry.
  constexpr int kThreads = 8, kAddresses = 100, kRounds = 20;
  std::vector<std::atomic<int>> allowed(kAddresses);
  {
    // The jthreads join at the end of this block, before the counts are read below.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (int a = 0; a < kAddresses; ++a) {
            // Each thread starts 13 addresses after the one before, thread 2 at address 26, which
            // mixes different addresses and shared ones at any moment. The modulo still takes
            // every thread to each address once a round.
            const int addr = (a + t * 13) % kAddresses;
            if (lim.Allow(fmt::format("198.51.100.{}", addr))) ++allowed[addr];
          }
        }
      });
    }
  }
  for (int a = 0; a < kAddresses; ++a) EXPECT_EQ(allowed[a].load(), 50) << a;
  EXPECT_EQ(lim.Clients(), static_cast<size_t>(kAddresses));
  // A request after the idle time sweeps every address, wherever it is kept.
  now_ns += std::chrono::nanoseconds(10min + 1s).count();
  EXPECT_TRUE(lim.Allow("203.0.113.9"));
  EXPECT_EQ(lim.Clients(), 1u);
}

TEST(TrustedProxies, AddressesAndNetworks) {
  // A bare address stands for that one host, a prefix for its whole network, and both families may
  // be mixed in one list.
  auto p = TrustedProxies::Parse({"10.0.0.0/8", "192.0.2.7", "fd00::/8", "::1"});
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* ip;
    bool in;
  };
  for (Case c : {Case{"10.1.2.3", true}, Case{"11.0.0.1", false}, Case{"192.0.2.7", true},
                 Case{"192.0.2.8", false}, Case{"fd12::5", true}, Case{"fe80::1", false},
                 Case{"::1", true}, Case{"::ffff:10.9.9.9", true}, Case{"bogus", false}}) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(p->Contains(c.ip), c.in);
  }
  // Prefix lengths end at 32 bits for IPv4 and 128 for IPv6. An empty or non-numeric length and a
  // host name are refused as well.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "host", "10.0.0.0/x"}) {
    EXPECT_FALSE(TrustedProxies::Parse({bad}).ok()) << bad;
  }
  EXPECT_EQ(HostOf("[::1]:80"), "::1");
  EXPECT_EQ(HostOf("127.0.0.1:80"), "127.0.0.1");
  // An IPv6 address without brackets comes back whole: its last group must not be taken for a
  // port.
  EXPECT_EQ(HostOf("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(HostOf("203.0.113.7"), "203.0.113.7");
}

}  // namespace
}  // namespace zv::api
