#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <thread>

#include "internal/base/base64.h"
#include "internal/manager/api/api.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/tokens/argon2id.h"
#include "internal/manager/tokens/tokens.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"
#include "store/link/link.h"
#include "store/pgtest_fixture.h"

namespace zv::api {
namespace {

using testclient::Do;
using testclient::Reply;
using testclient::RunningServer;
using testutil::IsOk;
namespace json = boost::json;

// Bearer requests over HTTP against the token service on the test database.
class BearerTest : public store::StoreTest {
 protected:
  struct Stored {
    int64_t id = 0;
    std::string name;
    std::string text;
  };
  // A live token of a known text, hashed with small derivation parameters so that a first
  // use that tries every live token stays quick, also under the thread sanitizer.
  static Stored Insert(int i, const std::vector<std::string>& scopes = {"links:read"}) {
    Stored s{0, fmt::format("bot-{}", i), fmt::format("zv_{:032d}", i)};
    const std::string salt = fmt::format("salt-{:011d}", i);
    auto key = tokens::DeriveArgon2id(ctx(), s.text, salt, {64, 1, 1}, 32);
    EXPECT_THAT(key, IsOk());
    auto t = client()
                 .ApiToken.Create()
                 .SetName(s.name)
                 .SetHash("$argon2id$v=19$m=64,t=1,p=1$" + EncodeBase64Std(salt) + "$" +
                          EncodeBase64Std(key.ok() ? *key : ""))
                 .SetScopes(scopes)
                 .Save(ctx());
    EXPECT_THAT(t, IsOk());
    if (t.ok()) s.id = t->id;
    return s;
  }

  void Serve(service::Tokens::VerifyFunc verify) {
    tokens_ = std::make_shared<service::Tokens>(
        client(), [] { return Now(); }, std::move(verify));
    Deps d;
    d.Links = std::make_shared<service::Links>(service::NewLinks(client(), std::nullopt, 6));
    d.Tokens = tokens_;
    d.Stats = std::make_shared<service::Stats>(service::NewStats(client()));
    d.Nodes = std::make_shared<service::Nodes>(service::NewNodes(client()));
    d.Log = logs_.Logger(log::Format::kJSON, log::Level::kInfo);
    d.RateLimit = &kNoLimit;
    server_ = std::make_unique<RunningServer>(New(std::move(d)));
  }

  Reply Me(const std::string& text) {
    return Do(server_->addr(), "GET", "/api/v1/auth/me", "Authorization: Bearer " + text + "\r\n");
  }
  // The same from another loopback address, which counts as another client.
  Reply MeFrom(const std::string& source, const std::string& text) {
    testclient::Conn c(server_->addr(), source);
    c.SendRaw("GET /api/v1/auth/me HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + text +
              "\r\n\r\n");
    return c.Read();
  }
  static std::string Field(const Reply& r, const char* key) {
    auto v = json::parse(r.body);
    if (!v.is_object() || !v.as_object().contains(key)) return "";
    return std::string(v.as_object().at(key).as_string());
  }

  static inline const RateLimit kNoLimit{1e6, 1000000};
  testutil::LogCapture logs_;
  std::shared_ptr<service::Tokens> tokens_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(BearerTest, TwentyLiveTokensEachGetInAndARevokedOneIsRefused) {
  std::vector<Stored> live;
  live.reserve(20);
  for (int i = 0; i < 20; ++i) live.push_back(Insert(i));
  auto derivations = std::make_shared<std::atomic<int>>(0);
  Serve([derivations](const Context& c, std::string_view text, std::string_view hash) {
    ++*derivations;
    return tokens::Verify(c, text, hash);
  });

  for (const Stored& s : live) {
    SCOPED_TRACE(s.name);
    Reply r = Me(s.text);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(Field(r, "username"), s.name);
  }
  const int after_first_uses = *derivations;

  // Every token on a thread of its own, beside one junk text sent from two threads.
  const std::string junk = "zv_" + std::string(32, 'j');
  std::atomic<int> good = 0, refused = 0;
  {
    std::vector<std::jthread> clients;
    clients.reserve(live.size());
    for (const Stored& s : live) {
      clients.emplace_back([&, s] {
        for (int n = 0; n < 3; ++n) {
          Reply r = Me(s.text);
          good += r.status == 200 && Field(r, "username") == s.name;
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      clients.emplace_back([&] {
        for (int n = 0; n < 3; ++n) {
          Reply r = Me(junk);
          refused += r.status == 401 && Field(r, "error") == "invalid or revoked token";
        }
      });
    }
  }
  EXPECT_EQ(good, 60);
  EXPECT_EQ(refused, 6);
  // Known texts cost no derivation any more; the junk text cost one round.
  EXPECT_EQ(*derivations, after_first_uses + 20);

  ASSERT_THAT(tokens_->Revoke(ctx(), live[7].id), IsOk());
  Reply r = Me(live[7].text);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(Field(r, "error"), "invalid or revoked token");
  EXPECT_EQ(Me(live[8].text).status, 200u);
}

// A token revoked or narrowed by another writer just after a use: the next request, whatever
// it does, is refused before anything of it reaches the database, as if it had been checked
// first.
TEST_F(BearerTest, ATokenChangedBehindTheServersBackIsRefusedBeforeItsRequestActs) {
  Serve(nullptr);
  const std::vector<std::string> kBoth = {"links:read", "links:write"};
  const std::string json = "Content-Type: application/json\r\n";
  auto as = [](const Stored& t) { return "Authorization: Bearer " + t.text + "\r\n"; };
  const Stored maker = Insert(100, kBoth);
  ASSERT_EQ(Do(server_->addr(), "POST", "/api/v1/links", as(maker) + json,
               R"({"targetURL":"https://www.example.com/kept","code":"kept"})")
                .status,
            201u);
  auto links = [&] { return *client().Link.Query().Count(ctx()); };
  auto revoke = [](const Stored& t) {
    return client().ApiToken.UpdateOneID(t.id).SetRevokedAt(Now()).Save(ctx()).ok();
  };
  auto narrow = [](const Stored& t) {
    return client().ApiToken.UpdateOneID(t.id).SetScopes({"links:read"}).Save(ctx()).ok();
  };
  struct Case {
    const char* name;
    bool (*change)(const Stored&);
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"revoked, read", revoke, "GET", "/api/v1/links/kept", ""},
      {"revoked, create", revoke, "POST", "/api/v1/links",
       R"({"targetURL":"https://www.example.com/new","code":"new"})"},
      {"revoked, delete", revoke, "DELETE", "/api/v1/links/kept", ""},
      {"revoked, list", revoke, "GET", "/api/v1/links?limit=5", ""},
      {"revoked, who am I", revoke, "GET", "/api/v1/auth/me", ""},
      {"narrowed, create", narrow, "POST", "/api/v1/links",
       R"({"targetURL":"https://www.example.com/new","code":"new"})"},
  };
  int i = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored t = Insert(++i, kBoth);
    ASSERT_EQ(Me(t.text).status, 200u);  // verified, read and stamped: now kept in memory
    ASSERT_TRUE(c.change(t));
    Reply r = Do(server_->addr(), c.method, c.path, as(t) + json, c.body);
    EXPECT_EQ(r.status, 401u) << r.body;
    EXPECT_EQ(Field(r, "error"), "invalid or revoked token");
    EXPECT_FALSE(r.header["WWW-Authenticate"].empty());
    EXPECT_FALSE(r.header["X-Request-ID"].empty());
    EXPECT_EQ(r.body.find("example.com"), std::string::npos) << r.body;
    // The access record is of the refusal, not of the answer it replaced.
    auto access = logs_.Records("request");
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(access.back().at("status").as_int64(), 401);
    EXPECT_EQ(access.back().at("bytes").as_int64(), static_cast<int64_t>(r.body.size()));
    EXPECT_EQ(links(), 1);
    EXPECT_TRUE(client().Link.Query().Where(store::link::Code("kept")).Exist(ctx()).value());
  }
  // A token still as it was read keeps getting in.
  EXPECT_EQ(Do(server_->addr(), "GET", "/api/v1/links/kept", as(maker)).status, 200u);
}

// The requests answered from memory share the check made with their token's row, each with an
// outcome of its own: one whose check held says nothing of a request after a change, and once
// the row is read again with new values (by a search after a refusal, or by a request that is
// checked the whole way), it is those values that are checked.
TEST_F(BearerTest, ARowReadAgainIsCheckedWithItsNewValues) {
  Serve(nullptr);
  const Stored t = Insert(300);
  const std::string auth = "Authorization: Bearer " + t.text + "\r\n";
  auto scopes = [](const Reply& r) {
    auto v = json::parse(r.body);
    return v.is_object() && v.as_object().contains("scopes") ? json::serialize(v.at("scopes"))
                                                             : std::string();
  };
  ASSERT_EQ(Me(t.text).status, 200u);  // searched, read and stamped: now kept in memory
  ASSERT_EQ(Me(t.text).status, 200u);  // answered from memory: its check held
  struct Case {
    const char* name;
    std::vector<std::string> scopes;
    bool read_on_worker;  // read again by a request on the workers, else by a search
  };
  const Case cases[] = {
      {"bot-renamed", {"links:read"}, false},
      {"bot-renamed", {"links:read", "links:write"}, false},
      {"bot-again", {"links:read", "links:write"}, true},
      {"bot-again", {"links:read"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.name, c.scopes.size(), c.read_on_worker));
    ASSERT_TRUE(
        client().ApiToken.UpdateOneID(t.id).SetName(c.name).SetScopes(c.scopes).Save(ctx()).ok());
    if (c.read_on_worker) {
      Reply w = Do(server_->addr(), "GET", "/api/v1/nodes", auth);
      EXPECT_EQ(w.status, 403u) << w.body;
    } else {
      Reply refused = Me(t.text);
      EXPECT_EQ(refused.status, 401u) << refused.body;
      EXPECT_EQ(Field(refused, "error"), "invalid or revoked token");
      ASSERT_EQ(Me(t.text).status, 200u);
    }
    Reply r = Me(t.text);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(Field(r, "username"), c.name);
    EXPECT_EQ(scopes(r), json::serialize(json::value_from(c.scopes)));
  }
}

TEST_F(BearerTest, ADerivationThatCannotRunIsNoVerdict) {
  struct Case {
    const Error* cause;
    unsigned status;
    const char* code;
    const char* error;
    const char* retry_after;
  };
  const Case kCases[] = {
      {&tokens::ErrResourceExhausted(), 500, "internal_error", "internal error", ""},
      // No slot came free in time: a busy service, which the client may try again soon.
      {&tokens::ErrBusy(), 503, "auth_unavailable", "authentication backend unavailable", "1"},
  };
  const Stored s = Insert(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cause->message());
    Serve([&c](const Context&, std::string_view, std::string_view) -> Result<bool> {
      return WrapErrorf(*c.cause, "tokens: argon2id: could not derive");
    });
    Reply r = Me(s.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Field(r, "code"), c.code);
    EXPECT_EQ(Field(r, "error"), c.error);
    EXPECT_EQ(r.header["Retry-After"], c.retry_after);
  }
}

// Many requests from one address bring the same new token at once: one of them searches and
// the others wait for its outcome without taking a search slot, so all of them get in.
TEST_F(BearerTest, ParallelFirstUsesOfOneNewTokenAllGetIn) {
  std::vector<Stored> live;
  live.reserve(8);
  for (int i = 0; i < 8; ++i) live.push_back(Insert(i));
  auto derivations = std::make_shared<std::atomic<int>>(0);
  // Slow enough that every request arrives while the one search runs.
  Serve([derivations](const Context& c, std::string_view text,
                      std::string_view hash) -> Result<bool> {
    ++*derivations;
    ZV_TRY(c.Sleep(std::chrono::milliseconds(100)));
    return tokens::Verify(c, text, hash);
  });

  constexpr int kUses = 16;
  std::vector<Reply> replies(kUses);
  {
    std::vector<std::jthread> uses;
    uses.reserve(kUses);
    for (int i = 0; i < kUses; ++i) {
      uses.emplace_back([&, i] { replies[i] = Me(live[7].text); });
    }
  }
  for (int i = 0; i < kUses; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 200u) << replies[i].body;
    EXPECT_EQ(Field(replies[i], "username"), live[7].name);
  }
  EXPECT_LE(*derivations, 8) << "the text was searched for once";
}

// Tokens that name their rows: fifty first uses of a new one at once from one address all get
// in for one derivation, and a flood of junk texts of the right form costs none and is refused
// outright, also while a derivation runs.
TEST_F(BearerTest, TextsThatNameTheirRowsCostOneDerivationAtMost) {
  auto derivations = std::make_shared<std::atomic<int>>(0);
  // Slow enough that every request arrives while the one derivation runs.
  Serve([derivations](const Context& c, std::string_view text,
                      std::string_view hash) -> Result<bool> {
    ++*derivations;
    ZV_TRY(c.Sleep(std::chrono::milliseconds(300)));
    return tokens::Verify(c, text, hash);
  });
  std::vector<service::Tokens::Created> made;
  for (int i = 0; i < 3; ++i) {
    auto t = tokens_->Create(ctx(), fmt::format("named-{}", i), {"links:read"});
    ASSERT_THAT(t, IsOk());
    made.push_back(std::move(t).value());
  }

  // The junk from a second address: each address may hold 64 connections.
  constexpr int kUses = 50, kJunk = 48;
  std::vector<Reply> uses(kUses), junk(kJunk);
  {
    std::vector<std::jthread> clients;
    clients.reserve(kUses + kJunk);
    for (int i = 0; i < kUses; ++i) clients.emplace_back([&, i] { uses[i] = Me(made[1].text); });
    for (int i = 0; i < kJunk; ++i) {
      clients.emplace_back(
          [&, i] { junk[i] = MeFrom("127.0.0.2", fmt::format("zv_junk{:028d}", i)); });
    }
  }
  for (int i = 0; i < kUses; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uses[i].status, 200u) << uses[i].body;
    EXPECT_EQ(Field(uses[i], "username"), "named-1");
  }
  for (int i = 0; i < kJunk; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(junk[i].status, 401u) << junk[i].body;
    EXPECT_EQ(Field(junk[i], "error"), "invalid or revoked token");
  }
  EXPECT_EQ(*derivations, 1);
}

// One address sends many junk texts of the right form at once while tokens minted before
// texts named their rows are live, each text costing a derivation per such token: only a few of
// them may search, the rest are told at once to come back, and a known token is still answered
// without waiting for a worker.
TEST_F(BearerTest, AJunkFloodLeavesKnownTokensServed) {
  std::vector<Stored> live;
  live.reserve(21);
  for (int i = 0; i < 21; ++i) live.push_back(Insert(i));
  // Derivations as slow as real ones under load.
  Serve([](const Context& c, std::string_view text, std::string_view hash) -> Result<bool> {
    ZV_TRY(c.Sleep(std::chrono::milliseconds(150)));
    return tokens::Verify(c, text, hash);
  });
  ASSERT_EQ(Me(live[0].text).status, 200u);

  constexpr int kFlood = 64;
  std::vector<unsigned> statuses(kFlood);
  std::vector<std::string> retry(kFlood);
  std::atomic<int> sent = 0;
  std::atomic<int> searched = 0;
  {
    std::vector<std::jthread> flood;
    flood.reserve(kFlood);
    for (int i = 0; i < kFlood; ++i) {
      flood.emplace_back([&, i] {
        ++sent;
        Reply r = Me(fmt::format("zv_junk{:028d}", i));
        statuses[i] = r.status;
        retry[i] = std::string(r.header["Retry-After"]);
        searched += r.status == 401;
      });
    }
    while (sent < kFlood) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Reply known = Me(live[0].text);
    EXPECT_EQ(known.status, 200u) << known.body;
    // A search through all the live tokens takes seconds: the known token was answered while
    // every one of them still ran, not after one gave way.
    EXPECT_EQ(searched, 0);
  }
  int refused = 0, busy = 0;
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(statuses[i], ::testing::AnyOf(401u, 503u));
    refused += statuses[i] == 401;
    if (statuses[i] == 503) {
      ++busy;
      EXPECT_EQ(retry[i], "1");
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(busy, kFlood / 2);
}

}  // namespace
}  // namespace zv::api
