// The ApiToken store against a real PostgreSQL: insertion with its defaults and checks, the
// duplicate hash, the scope list as jsonb (order, the empty list, appends, values that are
// no list of strings), the token service's four paths (list, authentication read, last-use
// stamp, revocation in a transaction), and the record's text and JSON forms, which never
// show the hash.

#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"
#include "store/client.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::IsOk;

// A hash in argon2id's text form, whose parts are separated by '$'. The tests below also search
// error texts for its salt part alone, to catch a message that shows only a piece of the hash.
constexpr const char* kHash = "$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";

// Helpers shared by the token tests. client() is the ordinary store client, while counting_ adds
// up in statements_ what it sends, for the tests that must show that the database was not reached.
class ApiTokenStoreTest : public CountingStoreTest {
 protected:
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed
  // save the caller gets an empty record and runs on, with the failure already recorded. Two calls
  // in one test need different hashes, since the hash is unique.
  static ApiToken MustCreate(std::string name, std::string hash,
                             std::vector<std::string> scopes = {"links:read"}) {
    auto t = client()
                 .ApiToken.Create()
                 .SetName(std::move(name))
                 .SetHash(std::move(hash))
                 .SetScopes(std::move(scopes))
                 .Save(ctx());
    EXPECT_THAT(t, IsOk());
    return t.ok() ? *t : ApiToken{};
  }
  static std::vector<std::string> Names(const Result<std::vector<ApiToken>>& tokens) {
    return testutil::FieldOfEach(tokens, &ApiToken::name);
  }
  // Writes the column with plain SQL, past the store's builders, so that a test can plant JSON
  // that a list of strings would not produce. A failed ASSERT in here leaves only this helper, not
  // the test that called it.
  static void SetStoredScopes(int64_t id, const std::string& json) {
    ASSERT_THAT(store_pool().Exec(ctx(), "UPDATE api_tokens SET scopes = $1::jsonb WHERE id = $2",
                                  {json, id}),
                IsOk());
  }
};

TEST_F(ApiTokenStoreTest, CreateFillsDefaultsAndReturnsWhatWasWritten) {
  Time before = Now();
  ZV_ASSERT_OK_AND_ASSIGN(ApiToken t, client()
                                          .ApiToken.Create()
                                          .SetName("ci")
                                          .SetHash(kHash)
                                          .SetScopes({"links:write", "links:read"})
                                          .Save(ctx()));
  EXPECT_GT(t.id, 0);
  EXPECT_GE(t.create_time, before);
  EXPECT_GE(t.update_time, t.create_time);
  EXPECT_EQ(t.hash, kHash);
  EXPECT_FALSE(t.last_used.has_value());
  EXPECT_FALSE(t.revoked_at.has_value());

  // Reads the row again, because the record that Save returned could differ from what was stored.
  ZV_ASSERT_OK_AND_ASSIGN(ApiToken got, client().ApiToken.Get(ctx(), t.id));
  EXPECT_EQ(got.name, "ci");
  EXPECT_EQ(got.hash, kHash);
  EXPECT_EQ(got.scopes, (std::vector<std::string>{"links:write", "links:read"}));
  EXPECT_EQ(got.create_time, t.create_time);
  EXPECT_EQ(got.update_time, t.update_time);
  EXPECT_FALSE(got.last_used.has_value());
  EXPECT_FALSE(got.revoked_at.has_value());

  // A creation time given by the caller is stored as given; update_time still defaults.
  Time t0 = Now() - std::chrono::hours(48);
  // The given time lies 48 hours back, so an update_time copied from it would fail the check
  // below, while one taken from the clock passes.
  ZV_ASSERT_OK_AND_ASSIGN(
      ApiToken old,
      client().ApiToken.Create().SetName("old").SetHash("h2").SetScopes({}).SetCreateTime(t0).Save(
          ctx()));
  EXPECT_EQ(client().ApiToken.GetX(ctx(), old.id).create_time, t0);
  EXPECT_GT(old.update_time, t0);
}

// Saves incomplete tokens and expects the error to name the first field at fault. With nothing
// set, all three required fields are missing, yet only "name" is reported.
TEST_F(ApiTokenStoreTest, CreateChecksNameHashScopesInOrderAndWritesNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> name, hash;
    std::optional<std::vector<std::string>> scopes;
    std::string field, text;
  };
  // An absent optional means the setter is not called, which is a different error from calling it
  // with an empty value: a missing name is a missing required field, an empty one fails the
  // validator. An empty scope list counts as set, so the hash cases fail on the hash alone.
  const Case kCases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "name",
       "store: missing required field \"ApiToken.name\""},
      {"empty name", "", kHash, std::vector<std::string>{"links:read"}, "name",
       "store: validator failed for field \"ApiToken.name\": value is less than the required "
       "length"},
      {"no hash", "n", std::nullopt, std::vector<std::string>{}, "hash",
       "store: missing required field \"ApiToken.hash\""},
      {"empty hash", "n", "", std::vector<std::string>{}, "hash",
       "store: validator failed for field \"ApiToken.hash\": value is less than the required "
       "length"},
      {"no scopes", "n", kHash, std::nullopt, "scopes",
       "store: missing required field \"ApiToken.scopes\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    statements_ = 0;
    ApiTokenCreate b = counting_->ApiToken.Create();
    if (c.name) b.SetName(*c.name);
    if (c.hash) b.SetHash(*c.hash);
    if (c.scopes) b.SetScopes(*c.scopes);
    testutil::ExpectInvalid(b.Save(ctx()), c.field, c.text);
    // Zero statements shows that the check ran in the client, before the database was asked.
    EXPECT_EQ(statements_, 0);
  }
  // The validator's own error stays reachable through the ValidationError.
  auto empty = client().ApiToken.Create().SetName("").SetHash("h").SetScopes({}).Save(ctx());
  ASSERT_FALSE(empty.ok());
  ASSERT_NE(empty.error().cause(), nullptr);
  EXPECT_THAT(empty.error().message(), EndsWith("value is less than the required length"));
  // Also covers the refused save just above, which went through the ordinary client and so was not
  // counted.
  EXPECT_EQ(client().ApiToken.Query().CountX(ctx()), 0);

  // One blank is a name (the service trims before it stores); a save is one statement.
  statements_ = 0;
  EXPECT_THAT(counting_->ApiToken.Create().SetName(" ").SetHash("h").SetScopes({}).Save(ctx()),
              IsOk());
  EXPECT_EQ(statements_, 1);
}

// PostgreSQL's detail for a unique violation quotes the key that clashed, here the hash itself.
// The store's error must therefore be recognisable as a constraint error without passing that text
// on.
TEST_F(ApiTokenStoreTest, DuplicateHashIsAConstraintErrorThatDoesNotShowTheHash) {
  ApiToken first = MustCreate("first", kHash);
  auto r = client().ApiToken.Create().SetName("second").SetHash(kHash).SetScopes({}).Save(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().message();
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("store: constraint failed: "));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(kHash)));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("c2FsdHNhbHQ")));
  const auto* ce = As<ConstraintError>(r.error());
  ASSERT_NE(ce, nullptr);
  // The typed error's own text is checked as well, since a caller may read msg directly instead of
  // message().
  EXPECT_THAT(ce->msg, Not(HasSubstr("c2FsdHNhbHQ")));

  ZV_ASSERT_OK_AND_ASSIGN(std::vector<ApiToken> all, client().ApiToken.Query().All(ctx()));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, first.id);
  EXPECT_EQ(all[0].name, "first");

  // An update that gives a token another token's hash is refused the same way.
  ApiToken other = MustCreate("other", "h-other");
  auto up = client().ApiToken.UpdateOneID(other.id).SetHash(kHash).Save(ctx());
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(IsConstraintError(up.error()));
  EXPECT_THAT(up.error().message(), Not(HasSubstr("c2FsdHNhbHQ")));
  // The refused update left the row with its old hash.
  EXPECT_EQ(client().ApiToken.GetX(ctx(), other.id).hash, "h-other");
}

TEST_F(ApiTokenStoreTest, ScopesRoundTripInOrder) {
  // Order and repeats must survive, as in "b", "a", "b", so the column cannot be treated as a set.
  // The last list needs JSON escapes, holds characters beyond ASCII and ends in an empty string.
  const std::vector<std::vector<std::string>> kLists = {
      {},
      {"links:read"},
      {"tokens:admin", "links:write", "links:read", "nodes:admin"},
      {"b", "a", "b"},
      {"quote \" and backslash \\", "ünïcødé", ""},
  };
  for (size_t i = 0; i < kLists.size(); ++i) {
    SCOPED_TRACE(i);
    // The index makes each hash unique, as the rows of earlier rounds stay in the table. "hash-0"
    // thus belongs to the empty list, which the query after the loop looks up.
    ApiToken t = MustCreate("t", "hash-" + std::to_string(i), kLists[i]);
    EXPECT_EQ(t.scopes, kLists[i]);
    ZV_ASSERT_OK_AND_ASSIGN(ApiToken got, client().ApiToken.Get(ctx(), t.id));
    EXPECT_EQ(got.scopes, kLists[i]);
  }
  // Stored as a jsonb array, the empty list as [] (never NULL).
  ZV_ASSERT_OK_AND_ASSIGN(
      pg::Rows rows, store_pool().Query(ctx(),
                                        "SELECT jsonb_typeof(scopes), scopes::text FROM api_tokens "
                                        "WHERE hash = 'hash-0'"));
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].Text(0), "array");
  EXPECT_EQ(rows[0].Text(1), "[]");
}

TEST_F(ApiTokenStoreTest, StoredScopesThatAreNoListOfStringsFailTheRead) {
  ApiToken t = MustCreate("t", kHash, {"links:read"});
  // An object, a bare string, an array of numbers, an array with a null among its strings, and a
  // boolean: each is valid jsonb, so the column takes it and the refusal has to come from the
  // read.
  const char* kBad[] = {R"({"links:read": true})", R"("links:read")", "[1, 2]",
                        R"(["links:read", null])", "true"};
  for (const char* json : kBad) {
    SCOPED_TRACE(json);
    SetStoredScopes(t.id, json);
    auto got = client().ApiToken.Get(ctx(), t.id);
    // The text after << is evaluated only when the assertion fails, that is when the read
    // succeeded, so got-> is valid there.
    ASSERT_FALSE(got.ok()) << "read as " << ::testing::PrintToString(got->scopes);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("unmarshal field scopes: "));
    // One unreadable row fails the whole listing; it is not skipped.
    EXPECT_FALSE(client().ApiToken.Query().All(ctx()).ok());
  }
  // A JSON null is the empty list.
  SetStoredScopes(t.id, "null");
  ZV_ASSERT_OK_AND_ASSIGN(ApiToken got, client().ApiToken.Get(ctx(), t.id));
  EXPECT_TRUE(got.scopes.empty());
}

TEST_F(ApiTokenStoreTest, AppendScopesExtendsTheStoredList) {
  struct Case {
    const char* stored;
    std::vector<std::string> append;
    std::vector<std::string> want;
  };
  // Stored text, scopes to append, list expected. Appending "a" to ["a"] keeps both. A stored null
  // counts as the empty list: the jsonb operator || alone would turn null and ["x"] into [null,
  // "x"]. Appending nothing leaves the list as it was.
  const Case kCases[] = {
      {R"(["a"])", {"b"}, {"a", "b"}}, {R"(["a"])", {"a"}, {"a", "a"}},
      {"[]", {"x", "y"}, {"x", "y"}},  {"null", {"x"}, {"x"}},
      {R"(["a"])", {}, {"a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    // Without predicates the delete empties the table, so the next round can use kHash again
    // without a duplicate.
    ASSERT_THAT(client().ApiToken.Delete().Exec(ctx()), IsOk());
    ApiToken t = MustCreate("t", kHash);
    SetStoredScopes(t.id, c.stored);
    ZV_ASSERT_OK_AND_ASSIGN(ApiToken got,
                            client().ApiToken.UpdateOneID(t.id).AppendScopes(c.append).Save(ctx()));
    EXPECT_EQ(got.scopes, c.want);
    EXPECT_EQ(client().ApiToken.GetX(ctx(), t.id).scopes, c.want);
  }

  // The multi-row update appends to every matching row, each to its own list.
  ASSERT_THAT(client().ApiToken.Delete().Exec(ctx()), IsOk());
  ApiToken a = MustCreate("a", "h-a", {"a"});
  ApiToken b = MustCreate("b", "h-b", {"b"});
  // Without predicates the update covers both rows, and n is the number of rows changed.
  ZV_ASSERT_OK_AND_ASSIGN(int64_t n, client().ApiToken.Update().AppendScopes({"z"}).Save(ctx()));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(client().ApiToken.GetX(ctx(), a.id).scopes, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(client().ApiToken.GetX(ctx(), b.id).scopes, (std::vector<std::string>{"b", "z"}));

  // Setting the whole list drops appends made before it.
  ZV_ASSERT_OK_AND_ASSIGN(
      ApiToken set,
      client().ApiToken.UpdateOneID(a.id).AppendScopes({"q"}).SetScopes({"s"}).Save(ctx()));
  EXPECT_EQ(set.scopes, (std::vector<std::string>{"s"}));
  // An append after a whole list goes at that list's end.
  ZV_ASSERT_OK_AND_ASSIGN(
      ApiToken joined,
      client().ApiToken.UpdateOneID(a.id).SetScopes({"t"}).AppendScopes({"q"}).Save(ctx()));
  EXPECT_EQ(joined.scopes, (std::vector<std::string>{"t", "q"}));
}

// Walks through the token listing and the read of live tokens, with a token revoked and then
// restored in between.
TEST_F(ApiTokenStoreTest, ListNewestFirstAndAuthenticationReadsLiveTokens) {
  Time t0 = Now() - std::chrono::hours(1);
  // The creation time is given explicitly, so the expected order does not hang on how fast the
  // rows are inserted.
  auto create = [&](const std::string& name, Time at) {
    return client()
        .ApiToken.Create()
        .SetName(name)
        .SetHash("h-" + name)
        .SetScopes({})
        .SetCreateTime(at)
        .SaveX(ctx());
  };
  create("oldest", t0);
  ApiToken tie1 = create("tie1", t0 + std::chrono::minutes(5));
  create("tie2", t0 + std::chrono::minutes(5));
  create("newest", t0 + std::chrono::minutes(10));

  // tie1 and tie2 share the time t0 + 5 minutes, so only the second sort key separates them: tie2
  // was inserted later, has the larger id and comes first.
  auto listed = client().ApiToken.Query().Order(Desc("create_time"), Desc("id")).All(ctx());
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"newest", "tie2", "tie1", "oldest"}));

  ZV_ASSERT_OK_AND_ASSIGN(ApiToken revoked,
                          client().ApiToken.UpdateOneID(tie1.id).SetRevokedAt(Now()).Save(ctx()));
  ASSERT_TRUE(revoked.revoked_at.has_value());
  // A token is live while revoked_at is NULL, so three of the four remain.
  auto live = client().ApiToken.Query().Where(apitoken::RevokedAtIsNil()).All(ctx());
  ASSERT_THAT(live, IsOk());
  EXPECT_EQ(live->size(), 3u);
  EXPECT_THAT(Names(live), Not(::testing::Contains("tie1")));
  // Listing still shows the revoked token.
  EXPECT_EQ(client().ApiToken.Query().CountX(ctx()), 4);

  // Clearing the revocation makes the token live again.
  ZV_ASSERT_OK_AND_ASSIGN(ApiToken back,
                          client().ApiToken.UpdateOneID(tie1.id).ClearRevokedAt().Save(ctx()));
  EXPECT_FALSE(back.revoked_at.has_value());
  EXPECT_EQ(client().ApiToken.Query().Where(apitoken::RevokedAtIsNil()).CountX(ctx()), 4);
}

TEST_F(ApiTokenStoreTest, MarkUsedWritesLastUsedAndUpdateTime) {
  ApiToken t = MustCreate("t", kHash, {"links:read"});
  // One second ahead of the clock, so that last_used can be told from a time the save itself takes
  // from the clock.
  Time used = Now() + std::chrono::seconds(1);
  ZV_ASSERT_OK_AND_ASSIGN(ApiToken got,
                          client().ApiToken.UpdateOneID(t.id).SetLastUsed(used).Save(ctx()));
  ASSERT_TRUE(got.last_used.has_value());
  EXPECT_EQ(*got.last_used, used);
  // The update sets only last_used; the store moves update_time forward by itself, and the columns
  // checked below stay as they were.
  EXPECT_GT(got.update_time, t.update_time);
  EXPECT_EQ(got.create_time, t.create_time);
  EXPECT_EQ(got.hash, kHash);
  EXPECT_EQ(got.scopes, t.scopes);
  ApiToken stored = client().ApiToken.GetX(ctx(), t.id);
  EXPECT_EQ(stored.last_used, used);
  EXPECT_EQ(stored.update_time, got.update_time);

  // An update_time given by the caller is kept.
  Time fixed = t.create_time + std::chrono::seconds(30);
  // `fixed` is 30 seconds after the creation, a time the clock should not have reached yet, so an
  // update_time filled in by default would not equal it.
  ZV_ASSERT_OK_AND_ASSIGN(
      ApiToken kept,
      client().ApiToken.UpdateOneID(t.id).SetLastUsed(used).SetUpdateTime(fixed).Save(ctx()));
  EXPECT_EQ(kept.update_time, fixed);

  // Clearing writes NULL.
  ZV_ASSERT_OK_AND_ASSIGN(ApiToken cleared,
                          client().ApiToken.UpdateOneID(t.id).ClearLastUsed().Save(ctx()));
  EXPECT_FALSE(cleared.last_used.has_value());

  // Concurrent stamps of one token, each in its own short transaction on the shared pool,
  // all succeed; one of their values remains.
  std::vector<Time> stamps;
  stamps.reserve(8);
  for (int i = 0; i < 8; ++i) stamps.push_back(used + std::chrono::seconds(i));
  // Sized up front, so each thread writes an element of its own and no lock is needed. The initial
  // error makes a slot that was never filled count as a failure.
  std::vector<Result<ApiToken>> results(stamps.size(), Error("not run"));
  {
    // A jthread joins when destroyed, so the end of this block waits for all eight updates before
    // the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < stamps.size(); ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and outlives them.
      threads.emplace_back([&, i] {
        results[i] = client().ApiToken.UpdateOneID(t.id).SetLastUsed(stamps[i]).Save(ctx());
      });
    }
  }
  for (const auto& r : results) EXPECT_THAT(r, IsOk());
  // Which stamp is written last is not fixed, so the test accepts any of the eight, but no other
  // value.
  EXPECT_THAT(stamps, ::testing::Contains(*client().ApiToken.GetX(ctx(), t.id).last_used));

  // A token deleted since it was read.
  ASSERT_THAT(client().ApiToken.DeleteOneID(t.id).Exec(ctx()), IsOk());
  // An update by id that finds no row is an error, not a silent success.
  auto gone = client().ApiToken.UpdateOneID(t.id).SetLastUsed(Now()).Save(ctx());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().message(), "store: api_token not found");
}

TEST_F(ApiTokenStoreTest, UpdateRefusesAnEmptyNameOrHashBeforeAnyStatement) {
  ApiToken t = MustCreate("t", kHash);
  struct Case {
    const char* field;
    std::function<void(ApiTokenUpdateOne&)> set;
  };
  // The second case passes a present but empty string: SetNillableHash leaves out only an absent
  // value, so this one is set and must be refused like the empty name.
  const Case kCases[] = {
      {"name", [](ApiTokenUpdateOne& u) { u.SetName(""); }},
      {"hash", [](ApiTokenUpdateOne& u) { u.SetNillableHash(std::string()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    statements_ = 0;
    ApiTokenUpdateOne u = counting_->ApiToken.UpdateOneID(t.id);
    c.set(u);
    auto r = u.Save(ctx());
    ASSERT_FALSE(r.ok());
    ASSERT_NE(As<ValidationError>(r.error()), nullptr);
    EXPECT_EQ(As<ValidationError>(r.error())->Name, c.field);
    EXPECT_EQ(statements_, 0);
  }
  // The update of many rows runs the same validator. It has no row to blame, so the error names
  // only the field.
  auto many = client().ApiToken.Update().SetName("").Save(ctx());
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(),
            "store: validator failed for field \"ApiToken.name\": value is less than the required "
            "length");
  ApiToken stored = client().ApiToken.GetX(ctx(), t.id);
  EXPECT_EQ(stored.name, "t");
  // An unchanged update_time shows that none of the refused updates touched the row.
  EXPECT_EQ(stored.update_time, t.update_time);
}

// Revokes a token inside a transaction, once rolled back and once committed, and reads it from
// outside each time through client(), which is not part of the transaction.
TEST_F(ApiTokenStoreTest, RevocationInsideATransaction) {
  ApiToken t = MustCreate("t", kHash);

  // Rolled back: nothing of it stays.
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
    ZV_ASSERT_OK_AND_ASSIGN(ApiToken in_tx, tx->ApiToken.Get(ctx(), t.id));
    EXPECT_FALSE(in_tx.revoked_at.has_value());
    ZV_ASSERT_OK_AND_ASSIGN(ApiToken r,
                            tx->ApiToken.UpdateOneID(t.id).SetRevokedAt(Now()).Save(ctx()));
    EXPECT_TRUE(r.revoked_at.has_value());
    ASSERT_THAT(tx->Rollback(), IsOk());
  }
  EXPECT_FALSE(client().ApiToken.GetX(ctx(), t.id).revoked_at.has_value());

  // Committed.
  Time at = Now();
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
    // The save alone does not publish the change: the read below, made outside the transaction,
    // must still find the token live.
    ASSERT_THAT(tx->ApiToken.UpdateOneID(t.id).SetRevokedAt(at).Save(ctx()), IsOk());
    // Not visible outside before the commit.
    EXPECT_FALSE(client().ApiToken.GetX(ctx(), t.id).revoked_at.has_value());
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  EXPECT_EQ(client().ApiToken.GetX(ctx(), t.id).revoked_at, at);

  // A missing id inside the transaction is a NotFoundError the service can recognise.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  // The test made a single token, so an id 1000 above it belongs to no row.
  auto missing = tx->ApiToken.Get(ctx(), t.id + 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "store: api_token not found");
  // The failed read leaves the transaction open, so it is ended here explicitly.
  ASSERT_THAT(tx->Rollback(), IsOk());
}

// Inserts the same hash three times and expects one row throughout, changed by the conflict clause
// of the second and third insert.
TEST_F(ApiTokenStoreTest, UpsertOnHashKeepsIdAndCreationTime) {
  Time t0 = Now() - std::chrono::hours(2);
  ApiToken first = client()
                       .ApiToken.Create()
                       .SetName("a")
                       .SetHash(kHash)
                       .SetScopes({"links:read"})
                       .SetCreateTime(t0)
                       .SaveX(ctx());
  // The hash clashes with the first row, so this insert turns into an update with the new values.
  // The id returned is that of the existing row, and its creation time of two hours ago stays.
  ZV_ASSERT_OK_AND_ASSIGN(int64_t id, client()
                                          .ApiToken.Create()
                                          .SetName("b")
                                          .SetHash(kHash)
                                          .SetScopes({"nodes:admin"})
                                          .SetLastUsed(Now())
                                          .OnConflictColumns({"hash"})
                                          .UpdateNewValues()
                                          .ID(ctx()));
  EXPECT_EQ(id, first.id);
  ApiToken got = client().ApiToken.GetX(ctx(), id);
  EXPECT_EQ(got.create_time, t0);
  EXPECT_EQ(got.name, "b");
  EXPECT_EQ(got.scopes, (std::vector<std::string>{"nodes:admin"}));
  EXPECT_TRUE(got.last_used.has_value());
  EXPECT_GT(got.update_time, first.update_time);

  // Per-column resolutions: the scope list is bound as jsonb, a clear writes NULL.
  ASSERT_THAT(client()
                  .ApiToken.Create()
                  .SetName("c")
                  .SetHash(kHash)
                  .SetScopes({})
                  .OnConflictColumns({"hash"})
                  .SetScopes({"x", "y"})
                  .ClearLastUsed()
                  .Exec(ctx()),
              IsOk());
  got = client().ApiToken.GetX(ctx(), id);
  // The third insert carried the name "c", but its conflict clause names only scopes and
  // last_used, so the row keeps "b".
  EXPECT_EQ(got.name, "b");
  EXPECT_EQ(got.scopes, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(got.last_used.has_value());
  EXPECT_EQ(client().ApiToken.Query().CountX(ctx()), 1);
}

TEST_F(ApiTokenStoreTest, TextAndJSONFormsNeverShowTheHash) {
  ApiToken t = MustCreate("ci bot", kHash, {"links:read", "links:write"});
  std::string s = t.String();
  EXPECT_THAT(s, ::testing::StartsWith("ApiToken(id=" + std::to_string(t.id) + ", create_time="));
  EXPECT_THAT(s, HasSubstr(", name=ci bot, hash=<sensitive>, scopes=[links:read links:write], "));
  // The two empty places between the commas are last_used and revoked_at, which have no value yet;
  // each keeps its position.
  EXPECT_THAT(s, EndsWith("scopes=[links:read links:write], , , lookup_key=<sensitive>)"));
  EXPECT_THAT(s, Not(HasSubstr("argon2")));

  Time used = t.create_time + std::chrono::seconds(5);
  ApiToken u = client().ApiToken.UpdateOneID(t.id).SetLastUsed(used).SaveX(ctx());
  EXPECT_THAT(u.String(),
              EndsWith(", last_used=" + FormatAsctime(used) + ", , lookup_key=<sensitive>)"));
  // Set on the record in memory only, since the text and JSON forms are made from the record and
  // need no stored row.
  u.revoked_at = used;
  EXPECT_THAT(u.String(), EndsWith(", last_used=" + FormatAsctime(used) + ", revoked_at=" +
                                   FormatAsctime(used) + ", lookup_key=<sensitive>)"));

  std::string json = u.JSON();
  // Even the key is absent, whereas the text form shows the field with its value masked.
  EXPECT_THAT(json, Not(HasSubstr("hash")));
  EXPECT_THAT(json, Not(HasSubstr("argon2")));
  EXPECT_THAT(json, HasSubstr("\"name\":\"ci bot\""));
  EXPECT_THAT(json, HasSubstr("\"scopes\":[\"links:read\",\"links:write\"]"));
  EXPECT_THAT(json, HasSubstr("\"last_used\":\"" + FormatRFC3339Micro(used) + "\""));
  // Empty values are left out; the two required times are always written.
  ApiToken bare;
  // A default record has no name, scopes or optional times, so just the two required times remain,
  // both written for the zero Time.
  EXPECT_EQ(bare.JSON(), "{\"create_time\":\"" + FormatRFC3339Micro(Time{}) +
                             "\",\"update_time\":\"" + FormatRFC3339Micro(Time{}) + "\"}");
}

TEST_F(ApiTokenStoreTest, ColumnNamesAndFieldAccessByName) {
  for (const char* ok : {"id", "revoked_at", "scopes"})
    EXPECT_TRUE(apitoken::ValidColumn(ok)) << ok;
  // Column names must match exactly: a capital, a part of a name, the empty string and a trailing
  // blank are all refused.
  for (const char* bad : {"Name", "revoked", "", "hash "})
    EXPECT_FALSE(apitoken::ValidColumn(bad)) << bad;

  // Nothing is saved from this mutation, so no token with the id 1 has to exist.
  ApiTokenMutation m = client().ApiToken.UpdateOneID(1).Mutation();
  // Access by name reports misuse as an error value: name cannot be null, scopes is not a number,
  // and a single string is not a list of strings.
  EXPECT_EQ(m.ClearField("name").error().message(), "unknown ApiToken nullable field name");
  EXPECT_EQ(m.AddField("scopes", Value(int64_t{1})).error().message(),
            "unknown ApiToken numeric field scopes");
  EXPECT_EQ(m.SetField("scopes", Value(std::string("a"))).error().message(),
            "unexpected type string for field scopes");
  ASSERT_THAT(m.SetField("scopes", Value(std::vector<std::string>{"a"})), IsOk());
  ASSERT_THAT(m.ClearField("revoked_at"), IsOk());
  m.SetRevokedAt(Now());
  EXPECT_TRUE(m.RevokedAtCleared());  // setting a value keeps the clear mark
  EXPECT_EQ(m.ClearedFields(), (std::vector<std::string>{"revoked_at"}));
  // revoked_at now stands in both lists, since it was cleared first and then given a value.
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"scopes", "revoked_at"}));
  m.AppendScopes({"b"});
  EXPECT_EQ(m.AppendedScopes(), (std::vector<std::string>{"b"}));
  m.SetScopes({"c"});  // a whole list drops pending appends
  EXPECT_FALSE(m.AppendedScopes().has_value());
  // Leaves a list and an append pending together, so that the reset below has both to drop.
  m.AppendScopes({"d"});
  m.ResetScopes();  // drops both
  EXPECT_FALSE(m.Scopes().has_value());
  EXPECT_FALSE(m.AppendedScopes().has_value());
}

}  // namespace
}  // namespace zv::store
