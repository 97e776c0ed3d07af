/*
 * Exercises the token service end to end against a PostgreSQL database and measures what an answer
 * costs as well as what it says. Two counters carry this: a wrapped verify function counts key
 * derivations, and a counting store client counts statements. Much of what is checked depends on
 * the service's memory of verified and refused texts, so the order of calls within a test matters,
 * and a test that must start from an empty memory builds a service of its own. Rows inserted
 * around the service have no lookup key, so they are found by the search of keyless tokens.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/service_fixture_test.h"
#include "internal/manager/service/token_cache.h"
#include "internal/manager/service/tokens.h"
#include "internal/manager/tokens/tokens.h"

namespace zv::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Inside the tests of this fixture the member As hides the namespace's As template, which is why
// the validation test has to write zv::As.
class TokensTest : public ServiceTest {
 protected:
  static Context As(std::string actor) { return WithActor(ctx(), std::move(actor)); }

  // A token whose text the test knows, stored without going through the service.
  static store::ApiToken Insert(const std::string& text) {
    // No lookup key is set, so the row counts as keyless and is tried for a text that names no
    // row. Going around the service also leaves remembered refusals in place and writes no audit
    // event.
    auto t = client()
                 .ApiToken.Create()
                 .SetName("direct")
                 .SetHash(*tokens::Hash(text))
                 .SetScopes({"links:read"})
                 .Save(ctx());
    // The check is the non-fatal kind because a function that returns a value cannot use ASSERT; a
    // failed insert yields an empty token.
    EXPECT_THAT(t, IsOk());
    return t.ok() ? *t : store::ApiToken{};
  }

  // A service whose clock the test sets and whose key derivations are counted.
  std::shared_ptr<Time> clock_ = std::make_shared<Time>(Now());
  // Both this and the clock are declared before tokens_, since members are initialized in that
  // order and the service's lambdas copy the two pointers. The count is atomic because some tests
  // authenticate from several threads.
  std::shared_ptr<std::atomic<int>> derivations_ = std::make_shared<std::atomic<int>>(0);
  // The clock stands still until a test moves it, so a stamped row is not stamped again by
  // accident. It does not govern refusals, which expire by the steady clock.
  Tokens tokens_{
      client(), [c = clock_] { return *c; },
      [n = derivations_](const Context& c, std::string_view text, std::string_view hash) {
        // Counted before the derivation runs, so one that fails or finds no match counts too.
        ++*n;
        return tokens::Verify(c, text, hash);
      }};
};

// The cache's key is the digest of the text, on every thread (each keeps a digest context of
// its own) and at the lengths around the digest's blocks.
TEST(TokenCacheKey, IsTheDigestOfTheText) {
  // SHA-256 pads a text with at least 9 bytes and works in blocks of 64: 55 bytes still fit one
  // block (55 + 9 = 64), 56 spill into a second, and 64 fill a block before any padding. The last
  // text spans several blocks with bytes above 0x7f.
  std::vector<std::string> texts = {"",
                                    "zv_abc",
                                    std::string(55, 'a'),
                                    std::string(56, 'b'),
                                    std::string(64, 'c'),
                                    std::string(200, '\xff')};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    EXPECT_EQ(detail::TokenCache::KeyOf(t).str(), tokens::Digest(t));
    EXPECT_EQ(detail::TokenCache::KeyOf(t).str(), tokens::Digest(t));  // the context again
  }
  // A new thread makes its first digest here, so its context is set up from scratch. The lambda
  // refers to texts, hence the join before the test ends.
  std::thread other(
      [&] { EXPECT_EQ(detail::TokenCache::KeyOf(texts[1]).str(), tokens::Digest(texts[1])); });
  other.join();
}

TEST_F(TokensTest, CreateStoresOnlyTheHashOfTheTrimmedName) {
  // The second links:write is dropped and the first keeps its place, so three scopes become write,
  // read. The blanks and the tab around the name go before it is stored or audited.
  ZV_ASSERT_OK_AND_ASSIGN(auto made, tokens_.Create(As("admin"), "  ci bot \t",
                                                    {"links:write", "links:read", "links:write"}));
  EXPECT_THAT(made.text, StartsWith("zv_"));
  // The prefix takes 3 bytes and the rest of the text 32.
  EXPECT_EQ(made.text.size(), 35u);
  EXPECT_EQ(made.token.name, "ci bot");
  EXPECT_EQ(made.token.scopes, (std::vector<std::string>{"links:write", "links:read"}));
  EXPECT_FALSE(made.token.revoked_at.has_value());
  EXPECT_FALSE(made.token.last_used.has_value());
  EXPECT_EQ(made.token.hash.find(made.text), std::string::npos);
  EXPECT_THAT(made.token.hash, StartsWith("$argon2id$"));
  EXPECT_EQ(*tokens::Verify(made.text, made.token.hash), true);
  // Compares the whole audit log, so it has to come before the second token is created below.
  EXPECT_EQ(Events(), (std::vector<Event>{{"admin", "token.create", "ci bot"}}));

  // 128 bytes is the longest name accepted; the next test refuses 129.
  ZV_ASSERT_OK_AND_ASSIGN(auto all,
                          tokens_.Create(ctx(), std::string(128, 'n'), tokens::AllScopes()));
  EXPECT_EQ(all.token.scopes, tokens::AllScopes());
}

TEST_F(TokensTest, CreateRefusesBadInputAndStoresNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> scopes;
    std::string text;
  };
  // The name is checked before the scopes, so a case with both wrong reports the name. The padded
  // name is 131 bytes as given and 129 once trimmed, still one too many. Scopes are compared
  // exactly, without trimming or folding case, and an unknown one is quoted with its special
  // characters escaped.
  const Case kCases[] = {
      {"   ", {"links:read"}, "validation: name: required"},
      {"", {}, "validation: name: required"},
      {std::string(129, 'n'), {"links:read"}, "validation: name: longer than 128 bytes"},
      {" " + std::string(129, 'n') + " ", {}, "validation: name: longer than 128 bytes"},
      {"bot", {}, "validation: scopes: at least one scope required"},
      {"bot", {"links:read", "links:admin"}, "validation: scopes: unknown scope \"links:admin\""},
      {"bot", {"LINKS:READ"}, "validation: scopes: unknown scope \"LINKS:READ\""},
      {"bot", {" links:read"}, "validation: scopes: unknown scope \" links:read\""},
      {"bot", {"a\"b\\\n"}, "validation: scopes: unknown scope \"a\\\"b\\\\\\n\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = tokens_.Create(ctx(), c.name, c.scopes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_NE(zv::As<ValidationError>(r.error()), nullptr);
  }
  // Validation comes before minting and before the transaction, so a refused call leaves neither a
  // row nor an event.
  EXPECT_EQ(*client().ApiToken.Query().Count(ctx()), 0);
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(TokensTest, OnlyTheExactLiveTextAuthenticates) {
  ZV_ASSERT_OK_AND_ASSIGN(auto other, tokens_.Create(ctx(), "other", {"links:read"}));
  ZV_ASSERT_OK_AND_ASSIGN(auto made, tokens_.Create(ctx(), "bot", {"links:read"}));
  // This success puts the text among the verified ones, which matters for the revocation further
  // down.
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken got, tokens_.Authenticate(ctx(), made.text));
  EXPECT_EQ(got.id, made.token.id);
  EXPECT_EQ(got.name, "bot");

  std::string changed = made.text;
  // Swapping in A, or B when the text already ends in A, guarantees a different text of the same
  // length.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_THAT(tokens_.Authenticate(ctx(), changed), ErrorIs(ErrInvalidToken()));
  EXPECT_THAT(tokens_.Authenticate(ctx(), made.text + "x"), ErrorIs(ErrInvalidToken()));

  ASSERT_THAT(tokens_.Revoke(ctx(), made.token.id), IsOk());
  // The text is still remembered as verified, but its row is read again by id and found revoked.
  // The entry is dropped, and the search that follows leaves out revoked rows, so it ends in a
  // refusal.
  auto revoked = tokens_.Authenticate(ctx(), made.text);
  EXPECT_THAT(revoked, ErrorIs(ErrInvalidToken()));
  EXPECT_EQ(revoked.ok() ? "" : revoked.error().message(), "invalid or revoked token");
  EXPECT_THAT(tokens_.Authenticate(ctx(), other.text), IsOk());
}

TEST_F(TokensTest, AVerifiedTextIsCheckedAgainstItsRowWithoutDerivation) {
  std::vector<Tokens::Created> made;
  for (const char* name : {"a", "b", "c"}) {
    ZV_ASSERT_OK_AND_ASSIGN(auto t, tokens_.Create(ctx(), name, {"links:read"}));
    made.push_back(std::move(t));
  }
  // The direct update tells the service nothing, so its case passes because the row is read again
  // on each use, not because Revoke cleaned up the memory.
  struct Case {
    const char* how;
    std::function<void(int64_t id)> revoke;
  };
  const Case kCases[] = {
      {"through the service", [&](int64_t id) { ASSERT_THAT(tokens_.Revoke(ctx(), id), IsOk()); }},
      {"by a direct update",
       [&](int64_t id) {
         // An ASSERT in this lambda leaves the lambda, not the test; the loop below would go on to
         // its next check.
         ASSERT_THAT(store_pool().Exec(ctx(), fmt::format("UPDATE api_tokens SET revoked_at = "
                                                          "now() WHERE id = {}",
                                                          id)),
                     IsOk());
       }},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].how);
    const Tokens::Created& t = made[i];
    const int before = *derivations_;
    ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken first, tokens_.Authenticate(ctx(), t.text));
    EXPECT_EQ(first.id, t.token.id);
    EXPECT_GE(*derivations_, before + 1);
    const int after_first = *derivations_;
    // These calls find the remembered id and hash and compare them with the row, which takes no
    // derivation. The clock has not moved since the first call's stamp, so none of them writes
    // last_used either.
    for (int n = 0; n < 3; ++n) {
      ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken again, tokens_.Authenticate(ctx(), t.text));
      EXPECT_EQ(again.id, t.token.id);
      EXPECT_EQ(again.scopes, t.token.scopes);
    }
    EXPECT_EQ(*derivations_, after_first);

    kCases[i].revoke(t.token.id);
    EXPECT_THAT(tokens_.Authenticate(ctx(), t.text), ErrorIs(ErrInvalidToken()));
  }
  // The remaining token still gets in.
  EXPECT_THAT(tokens_.Authenticate(ctx(), made[2].text), IsOk());
}

// A text of the right form costs one read of the row its key names and of the keyless live
// tokens, and a derivation only when its key names a live row.
TEST_F(TokensTest, ATextCostsOneReadAndAtMostOneDerivation) {
  std::vector<Tokens::Created> made;
  for (const char* name : {"a", "b", "c"}) {
    ZV_ASSERT_OK_AND_ASSIGN(auto t, tokens_.Create(ctx(), name, {"links:read"}));
    // The stored key has to equal the one computed from the presented text, or the text would not
    // find its row.
    EXPECT_EQ(t.token.lookup_key, tokens::LookupKey(t.text));
    made.push_back(std::move(t));
  }
  ASSERT_THAT(tokens_.Revoke(ctx(), made[2].token.id), IsOk());
  int statements = 0;
  // A separate service starts with an empty memory, so each case below takes the full path. It
  // adds to the fixture's derivation count, hence the differences taken instead of totals.
  Tokens counted(
      store::CountingClient(pool_, &statements), [] { return Now(); },
      [n = derivations_](const Context& c, std::string_view text, std::string_view hash) {
        ++*n;
        return tokens::Verify(c, text, hash);
      });
  std::string wrong_secret = made[1].text;
  wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string text;
    int derivations;
  };
  const Case kCases[] = {
      {"junk of the right form", "zv_" + std::string(32, 'j'), 0},
      {"junk of another length", "zv_" + std::string(40, 'j'), 0},
      {"a revoked token", made[2].text, 0},
      {"a live row's key with a wrong secret", wrong_secret, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The counter runs on across calls, so it is cleared for each case.
    statements = 0;
    const int before = *derivations_;
    EXPECT_THAT(counted.Authenticate(ctx(), c.text), ErrorIs(ErrInvalidToken()));
    // The one statement is the read of candidates. A refusal stamps nothing, so no write follows
    // it, not even after the derivation for the wrong secret.
    EXPECT_EQ(statements, 1);
    EXPECT_EQ(*derivations_ - before, c.derivations);
  }
  const int before = *derivations_;
  // The refusal of wrong_secret was stored under that text's own digest, so it does not stand in
  // the way of the right text.
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken got, counted.Authenticate(ctx(), made[1].text));
  EXPECT_EQ(got.id, made[1].token.id);
  EXPECT_EQ(*derivations_ - before, 1);
}

// Tokens minted before texts named their rows keep working through a search of the live
// tokens without a key, which no longer runs once the last of them is revoked.
TEST_F(TokensTest, KeylessTokensAreSearchedOnlyWhileOneIsLive) {
  const std::string old_texts[] = {"zv_" + std::string(32, 'o'), "zv_" + std::string(32, 'p')};
  std::vector<store::ApiToken> old;
  for (const std::string& t : old_texts) old.push_back(Insert(t));
  ZV_ASSERT_OK_AND_ASSIGN(auto made, tokens_.Create(ctx(), "new", {"links:read"}));
  std::string wrong_secret = made.text;
  wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';

  // Returns the derivations that one call took, and checks on the way whether it was let in.
  auto cost = [&](const std::string& text, bool ok) {
    const int before = *derivations_;
    auto r = tokens_.Authenticate(ctx(), text);
    EXPECT_EQ(r.ok(), ok) << (r.ok() ? "" : r.error().message());
    return *derivations_ - before;
  };
  // The text names no row, so both keyless tokens are tried; the token made by the service has a
  // key and is left out.
  EXPECT_EQ(cost("zv_" + std::string(32, 'j'), false), 2);
  // The candidates are read without a set order, so the match may come first or second, at a cost
  // of 1 or 2.
  EXPECT_LE(cost(old_texts[1], true), 2);
  // A text that names a live row is tried against that row alone, so the two keyless tokens add
  // nothing to the cost.
  EXPECT_EQ(cost(wrong_secret, false), 1);
  EXPECT_EQ(cost(made.text, true), 1);

  for (const store::ApiToken& t : old) ASSERT_THAT(tokens_.Revoke(ctx(), t.id), IsOk());
  // A text not used before is needed here: the j text may still be remembered as refused and would
  // cost nothing whether or not keyless tokens were left.
  EXPECT_EQ(cost("zv_" + std::string(32, 'k'), false), 0);
  EXPECT_EQ(cost(old_texts[0], false), 0);
  // Verified a few lines up, so it now takes a read of its row and no derivation.
  EXPECT_EQ(cost(made.text, true), 0);
}

// The search of keyless tokens remembers what it refused.
TEST_F(TokensTest, ARefusedTextCostsOneRoundUntilATokenIsCreated) {
  // Three keyless tokens make a full round for an unknown text cost 3 derivations.
  for (char c : {'a', 'b', 'c'}) Insert("zv_" + std::string(32, c));
  const std::string junk = "zv_" + std::string(32, 'j');
  EXPECT_THAT(tokens_.Authenticate(ctx(), junk), ErrorIs(ErrInvalidToken()));
  EXPECT_EQ(*derivations_, 3);
  EXPECT_THAT(tokens_.Authenticate(ctx(), junk), ErrorIs(ErrInvalidToken()));
  EXPECT_EQ(*derivations_, 3);

  // Requests with the same text at once share one round as well.
  const std::string other = "zv_" + std::string(32, 'k');
  std::vector<std::jthread> threads;
  std::atomic<int> refused = 0;
  threads.reserve(6);
  // The first thread to hold the text's lock runs the round; the others wait for it or find the
  // refusal already stored. The total goes from 3 to 6, where separate rounds would have made it
  // 21.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (Is(tokens_.Authenticate(ctx(), other).error(), ErrInvalidToken())) ++refused;
    });
  }
  // Destroying the threads joins them, so both counts are final when read.
  threads.clear();
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(*derivations_, 6);

  // A row written behind the service's back is seen once the refusal is forgotten, which
  // creating a token does at once.
  const store::ApiToken direct = Insert(junk);
  // The row now matches, yet the refusal stored at the start of the test still answers. That holds
  // for 10 seconds of real time, whatever the test's clock says.
  EXPECT_THAT(tokens_.Authenticate(ctx(), junk), ErrorIs(ErrInvalidToken()));
  ASSERT_THAT(tokens_.Create(ctx(), "d", {"links:read"}), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken got, tokens_.Authenticate(ctx(), junk));
  EXPECT_EQ(got.id, direct.id);
}

TEST_F(TokensTest, AFailedDerivationOrAnEndedRequestIsNoRefusal) {
  // These tokens have lookup keys, so they are not candidates for the text below; its own row is
  // the single one tried.
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_THAT(tokens_.Create(ctx(), name, {"links:read"}), IsOk());
  }
  const std::string text = "zv_" + std::string(32, 'x');
  const store::ApiToken direct = Insert(text);

  // No memory or threads, or no derivation slot free in time.
  for (const Error* cause : {&tokens::ErrResourceExhausted(), &tokens::ErrBusy()}) {
    SCOPED_TRACE(cause->message());
    // Each cause gets a new service with an empty memory, so the second round cannot be answered
    // from what the first one verified.
    std::atomic<bool> fail = true;
    Tokens failing(
        client(), [] { return Now(); },
        [&](const Context& c, std::string_view t, std::string_view h) -> Result<bool> {
          // The cause is wrapped, so the service has to recognize it through the wrapping;
          // otherwise it would pass for an unreadable hash and count as no match.
          if (fail) return WrapErrorf(*cause, "could not derive");
          return tokens::Verify(c, t, h);
        });
    auto r = failing.Authenticate(ctx(), text);
    EXPECT_THAT(r, ErrorIs(*cause));
    EXPECT_FALSE(!r.ok() && Is(r.error(), ErrInvalidToken()));
    fail = false;
    // Had the failure been remembered as a refusal, this call would be refused too, since a
    // refusal lasts 10 seconds.
    ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken got, failing.Authenticate(ctx(), text));
    EXPECT_EQ(got.id, direct.id);
  }

  // The search of keyless tokens stops at the first derivation after the request's context
  // ends.
  Insert("zv_" + std::string(32, 'y'));
  auto [req, cancel] = WithCancel(ctx());
  int tried = 0;
  Tokens cancelled(
      client(), [] { return Now(); },
      [&, c = cancel](const Context&, std::string_view, std::string_view) {
        // The first derivation ends the request and then reports no match. The search checks its
        // context before the next token and stops there; without that check, tried would reach 2
        // and the answer would be ErrInvalidToken.
        ++tried;
        c();
        return Result<bool>(false);
      });
  EXPECT_THAT(cancelled.Authenticate(req, text), ErrorIs(ErrCanceled()));
  EXPECT_EQ(tried, 1);
}

TEST_F(TokensTest, RacingRevocationsWriteOneEvent) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ZV_ASSERT_OK_AND_ASSIGN(auto made, tokens_.Create(ctx(), "bot", {"links:read"}));
    // A third transaction holds the row, so that both revocations have begun before either
    // can write.
    ZV_ASSERT_OK_AND_ASSIGN(std::unique_ptr<pg::Tx> holder, store_pool().Begin(ctx()));
    ASSERT_THAT(holder->Query(ctx(), fmt::format("SELECT 1 FROM api_tokens WHERE id = {} FOR "
                                                 "UPDATE",
                                                 made.token.id)),
                IsOk());
    // Sized up front and not resized, so each thread can write its own element without a lock.
    std::vector<Result<void>> results(2, Ok());
    {
      std::vector<std::jthread> revokers;
      revokers.reserve(results.size());
      for (auto& res : results) {
        revokers.emplace_back([&] { res = tokens_.Revoke(As("admin"), made.token.id); });
      }
      // Wait until both wait for the row, then let them go.
      for (int i = 0; i < 500; ++i) {
        // Counts the sessions of this database that wait for a lock. The loop polls at most 500
        // times, 10 ms apart, so about 5 seconds, and then goes on in any case.
        auto waiting = store_pool().Query(
            ctx(),
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
            "AND datname = current_database()");
        ASSERT_THAT(waiting, IsOk());
        if (*(*waiting)[0].Int64(0) >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The commit releases the row and has to come inside this block: the threads are joined at
      // its end, and they cannot finish while the lock is held. One revocation then writes, and
      // the other finds the row no longer live and returns Ok without an event.
      ASSERT_THAT(holder->Commit(ctx()), IsOk());
    }
    EXPECT_THAT(results[0], IsOk());
    EXPECT_THAT(results[1], IsOk());
  }
  int revokes = 0;
  // The second element of an event is its action. Six calls over three rounds must leave three
  // revocations.
  for (const Event& e : Events()) revokes += std::get<1>(e) == "token.revoke";
  EXPECT_EQ(revokes, 3);
}

TEST_F(TokensTest, MalformedTextsFailWithoutAQuery) {
  int statements = 0;
  Tokens counted(store::CountingClient(pool_, &statements), [] { return Now(); });
  // The first zv_ text is 19 bytes, one short of the minimum, and the text after this list has
  // exactly 20 (3 + 17). The others are long enough but fail on the prefix, which is
  // case-sensitive.
  const std::string kMalformed[] = {
      "",
      "zv_" + std::string(16, 'a'),  // 19 bytes
      "xx_" + std::string(37, 'a'),  // 40 bytes, another prefix
      "ZV_" + std::string(32, 'a'),
  };
  for (const std::string& text : kMalformed) {
    SCOPED_TRACE(text);
    EXPECT_THAT(counted.Authenticate(ctx(), text), ErrorIs(ErrInvalidToken()));
  }
  EXPECT_EQ(statements, 0);
  // A well-formed text that matches nothing does query.
  EXPECT_THAT(counted.Authenticate(ctx(), "zv_" + std::string(17, 'a')),
              ErrorIs(ErrInvalidToken()));
  EXPECT_GT(statements, 0);
}

TEST_F(TokensTest, LastUsedMovesAtMostOnceAMinute) {
  ZV_ASSERT_OK_AND_ASSIGN(auto made, tokens_.Create(ctx(), "bot", {"links:read"}));
  const Time t0 = *clock_;
  // A new token has no last use, so its first authentication stamps it whatever the time.
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken first, tokens_.Authenticate(ctx(), made.text));
  EXPECT_EQ(first.last_used, t0);
  EXPECT_GE(first.update_time, made.token.update_time);

  *clock_ = t0 + 59s;
  // 59 seconds are less than the interval of 60, so the row comes back as read; the unchanged
  // update_time shows that nothing was written.
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken second, tokens_.Authenticate(ctx(), made.text));
  EXPECT_EQ(second.last_used, t0);
  EXPECT_EQ(second.update_time, first.update_time);

  *clock_ = t0 + 60s;
  // At exactly 60 seconds the stamp is due again, because it is skipped only while the age is
  // below the interval.
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken third, tokens_.Authenticate(ctx(), made.text));
  EXPECT_EQ(third.last_used, t0 + 60s);
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken stored, client().ApiToken.Get(ctx(), made.token.id));
  EXPECT_EQ(stored.last_used, t0 + 60s);
  // Authentication writes no audit event.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(TokensTest, RevokeWritesOnceAndNamesUnknownIDs) {
  ZV_ASSERT_OK_AND_ASSIGN(auto made, tokens_.Create(ctx(), "bot", {"links:read"}));
  const Time at = *clock_ + 5s;
  *clock_ = at;
  ASSERT_THAT(tokens_.Revoke(As("admin"), made.token.id), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken revoked, client().ApiToken.Get(ctx(), made.token.id));
  EXPECT_EQ(revoked.revoked_at, at);

  *clock_ = at + 1h;
  // The update matches live rows only, so it changes nothing here. The row is then found to exist,
  // which makes the repeat a success without a second event or a later revoked_at.
  ASSERT_THAT(tokens_.Revoke(As("admin"), made.token.id), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken again, client().ApiToken.Get(ctx(), made.token.id));
  EXPECT_EQ(again.revoked_at, at);
  EXPECT_EQ(again.update_time, revoked.update_time);
  EXPECT_EQ(Events(), (std::vector<Event>{{"system", "token.create", "bot"},
                                          {"admin", "token.revoke", "bot"}}));

  // No row has this id, so neither the update nor the read after it finds one, and that is what
  // sets an unknown token apart from a revoked one.
  auto missing = tokens_.Revoke(ctx(), made.token.id + 1000);
  EXPECT_THAT(missing, ErrorIs(ErrNotFound()));
  EXPECT_EQ(missing.ok() ? "" : missing.error().message(),
            fmt::format("link not found: token {}", made.token.id + 1000));
}

TEST_F(TokensTest, ListShowsEveryTokenNewestFirst) {
  const Time t = Now() - 1h;
  std::vector<int64_t> ids;
  for (const char* name : {"a", "b"}) {
    // Both rows get the same create_time, so their order in the list rests on the id alone, higher
    // first. The hash is a plain marker, as nothing authenticates against these rows.
    ZV_ASSERT_OK_AND_ASSIGN(store::ApiToken tok, client()
                                                     .ApiToken.Create()
                                                     .SetName(name)
                                                     .SetHash(std::string("hash-") + name)
                                                     .SetScopes({"links:read"})
                                                     .SetCreateTime(t)
                                                     .Save(ctx()));
    ids.push_back(tok.id);
  }
  ZV_ASSERT_OK_AND_ASSIGN(auto newest, tokens_.Create(ctx(), "c", {"links:read"}));
  ASSERT_THAT(tokens_.Revoke(ctx(), ids[0]), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(auto all, tokens_.List(ctx()));
  std::vector<int64_t> got;
  got.reserve(all.size());
  for (const auto& tok : all) got.push_back(tok.id);
  // The service's token is an hour newer and leads; b comes before a by its higher id, and a stays
  // listed although revoked.
  EXPECT_THAT(got, ElementsAre(newest.token.id, ids[1], ids[0]));
  EXPECT_TRUE(all[2].revoked_at.has_value());
  EXPECT_EQ(all[1].hash, "hash-b");
}

}  // namespace
}  // namespace zv::service
