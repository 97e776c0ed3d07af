// The Link store against a real PostgreSQL: what is Link's own (its defaults, checks and
// texts, its predicates and ordering, its upserts); the behaviour all entities share is in
// family_pgtest.cc.

#include <string>
#include <vector>

#include "store/link/link.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::IsOk;

// The exact counts in these tests rest on each test starting with an empty links table. The
// helpers build the smallest valid link, save it, and unwrap results, so that a test spells out
// just the fields it is about.
class LinkTest : public StoreTest {
 protected:
  // Code and target are the two fields a create is refused without. The target ends in the code,
  // so a link can be found by either: New("beta") also matches TargetURLContainsFold("BETA").
  static LinkCreate New(const std::string& code) {
    return client().Link.Create().SetCode(code).SetTargetURL("https://example.com/" + code);
  }
  // ASSERT macros need a function that returns void, so a failed save is recorded with EXPECT and
  // the test goes on with an empty Link whose id is 0.
  static Link Must(LinkCreate c) {
    auto r = c.Save(ctx());
    EXPECT_THAT(r, IsOk());
    return r.ok() ? *r : Link{};
  }
  // Keeps the order in which the query gave the rows, so comparing with a list checks the ordering
  // too.
  static std::vector<std::string> Codes(const Result<std::vector<Link>>& r) {
    EXPECT_THAT(r, IsOk());
    return testutil::FieldOfEach(r, &Link::code);
  }
  // Null when the error holds no ValidationError, so assert on it before reading Name if the kind
  // of error is itself in question.
  static const ValidationError* Invalid(const Error& e) { return As<ValidationError>(e); }
};

TEST_F(LinkTest, CreateFillsTheDefaultsAndGivesBackWhatItWrote) {
  // Taken before the create, so it is a lower bound for create_time. It is used again below as an
  // expiry that must come back unchanged.
  Time before = Now();
  Link l = Must(New("abc"));
  EXPECT_GT(l.id, 0);
  EXPECT_GE(l.create_time, before);
  EXPECT_GE(l.update_time, l.create_time);
  EXPECT_EQ(l.tracking, link::TrackingFull);
  EXPECT_EQ(l.domain, schema::kDefaultLinkDomain);
  EXPECT_EQ(l.title, "");
  EXPECT_FALSE(l.expires_at || l.owner_tenant || l.ref);

  ZV_ASSERT_OK_AND_ASSIGN(Link got, client().Link.Get(ctx(), l.id));
  EXPECT_EQ(got.create_time, l.create_time) << "times keep their microseconds";
  EXPECT_EQ(got.update_time, l.update_time);
  EXPECT_EQ(got.String(), l.String());
  // A record reads a NULL text as "", so plain SQL is needed to see that unset fields were written
  // as NULL. The count is 1 because the table holds just this link so far.
  auto nulls = store_pool().Query(
      ctx(),
      "SELECT count(*) FROM links WHERE title IS NULL AND expires_at IS NULL AND "
      "fallback_url IS NULL AND owner_tenant IS NULL AND created_by IS NULL AND ref IS NULL "
      "AND source IS NULL");
  ASSERT_THAT(nulls, IsOk());
  EXPECT_EQ((*nulls)[0].Text(0), "1");

  // Setting a title to "" differs from not setting it: the first writes an empty text, the second
  // NULL. The record shows "" for both, hence the raw query below, where "f" is PostgreSQL's text
  // for false.
  Link titled = Must(New("t").SetTitle("").SetExpiresAt(before).SetRef("r"));
  ZV_ASSERT_OK_AND_ASSIGN(Link got2, client().Link.Get(ctx(), titled.id));
  EXPECT_EQ(got2.expires_at, before);
  EXPECT_EQ(got2.ref, "r");
  auto empty = store_pool().Query(ctx(), "SELECT title IS NULL FROM links WHERE code = 't'");
  EXPECT_EQ((*empty)[0].Text(0), "f") << "an empty title is written as such";
}

TEST_F(LinkTest, CreateChecksInSchemaOrder) {
  // Becomes 100 characters of two bytes each, 200 bytes in UTF-8. A ref takes exactly that, while
  // one more character (202 bytes) is refused, so the limit counts bytes; a limit of 200
  // characters would let 101 through.
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xc3\xa9";
  struct Case {
    const char* name;
    LinkCreate create;
    std::string field;  // "" when the create succeeds
    std::string text;
  };
  // A field that was set to "" fails its validator, while one that was never set is reported as
  // missing. With both code and target absent the error names code, the earlier of the two in the
  // schema. The length cases come in pairs around the limit: 200 and 201 bytes for ref, 64 and 65
  // for source.
  const Case kCases[] = {
      {"empty code", New("").SetCode(""), "code",
       "store: validator failed for field \"Link.code\": value is less than the required length"},
      {"neither code nor target", client().Link.Create(), "code",
       "store: missing required field \"Link.code\""},
      {"no target", client().Link.Create().SetCode("x"), "target_url",
       "store: missing required field \"Link.target_url\""},
      {"bad tracking", New("x").SetTracking(link::Tracking("partial")), "tracking",
       "store: validator failed for field \"Link.tracking\": link: invalid enum value for "
       "tracking field: \"partial\""},
      {"ref of 201 bytes", New("x").SetRef(std::string(201, 'r')), "ref",
       "store: validator failed for field \"Link.ref\": value is greater than the required length"},
      {"ref of 101 two-byte characters", New("x").SetRef(two_byte_100 + "\xc3\xa9"), "ref",
       "store: validator failed for field \"Link.ref\": value is greater than the required length"},
      {"source of 65 bytes", New("x").SetSource(std::string(65, 's')), "source",
       "store: validator failed for field \"Link.source\": value is greater than the required "
       "length"},
      {"ref of 200 bytes", New("a1").SetRef(std::string(200, 'r')), "", ""},
      {"ref of 100 two-byte characters", New("a2").SetRef(two_byte_100), "", ""},
      {"source of 64 bytes", New("a3").SetSource(std::string(64, 's')), "", ""},
  };
  // Copies the case, so saving works on its own builder and the const table stays as it is.
  for (Case c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.create.Save(ctx());
    if (c.field.empty()) {
      EXPECT_THAT(r, IsOk());
      continue;
    }
    ASSERT_FALSE(r.ok());
    ASSERT_NE(Invalid(r.error()), nullptr);
    EXPECT_EQ(Invalid(r.error())->Name, c.field);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The three accepted cases (a1, a2 and a3) are the only rows; a refused create leaves nothing
  // behind.
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 3);
  // The validator's own error stays reachable as the cause.
  auto bad = New("y").SetCode("").Save(ctx());
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(
      bad.error().cause()->message(),
      "store: validator failed for field \"Link.code\": value is less than the required length");
}

TEST_F(LinkTest, ATakenCodeOrRefIsAConstraintError) {
  // PostgreSQL quotes the clashing value in the DETAIL line of a unique violation. The ref is a
  // distinctive text so that the check below would notice it in the message.
  Must(New("abc").SetRef("secret-ref"));
  // An unset ref is written as NULL, and PostgreSQL's unique constraints treat NULLs as distinct
  // by default.
  Must(New("n1"));
  Must(New("n2"));  // two links without a ref never collide
  // Each duplicate breaks one constraint: the first repeats the code, the second has a free code
  // and repeats the ref.
  for (auto dup : {New("abc"), New("other").SetRef("secret-ref")}) {
    auto r = dup.Save(ctx());
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(IsConstraintError(r.error()));
    EXPECT_THAT(r.error().message(), HasSubstr("store: constraint failed: "));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("secret-ref"))) << "no DETAIL line";
    EXPECT_TRUE(pg::IsUniqueViolation(r.error()));
  }
}

TEST_F(LinkTest, BulkCreateIsOneStatementWithIdsInRowOrder) {
  // The counting client holds a pointer to this variable, so it must outlive the client.
  int statements = 0;
  Client counted = CountingClient(pool_, &statements);
  // New builds on the fixture's own client, whose statements are not counted; rows of a counted
  // bulk have to come from the counting client.
  auto row = [&counted](const std::string& code) {
    return counted.Link.Create().SetCode(code).SetTargetURL("https://example.com/" + code);
  };
  // Only b1 has a title. One statement has one column list, so b2 and b3 must fill the title
  // column too, and the query further down checks that they do it with NULL rather than "".
  ZV_ASSERT_OK_AND_ASSIGN(
      auto links,
      counted.Link.CreateBulk({row("b1").SetTitle("t"), row("b2"), row("b3")}).Save(ctx()));
  EXPECT_EQ(statements, 1) << "all rows in one statement";
  ASSERT_EQ(links.size(), 3u);
  EXPECT_LT(links[0].id, links[1].id);
  EXPECT_LT(links[1].id, links[2].id);
  // Increasing ids alone would not show that each id sits on its own row; reading the row back by
  // id and comparing the code does.
  for (const Link& l : links) {
    ZV_ASSERT_OK_AND_ASSIGN(Link got, client().Link.Get(ctx(), l.id));
    EXPECT_EQ(got.code, l.code);
  }
  auto null_title = store_pool().Query(ctx(), "SELECT title IS NULL FROM links WHERE code = 'b2'");
  EXPECT_EQ((*null_title)[0].Text(0), "t");

  auto bad = client()
                 .Link.CreateBulk({New("c1"), New("c2").SetCode(""), New("c3").SetCode("")})
                 .Save(ctx());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Invalid(bad.error())->Name, "code");
  // Reset so that the count covers the refused bulk alone and not the three rows written before.
  statements = 0;
  EXPECT_FALSE(counted.Link.CreateBulk({row("c1"), row("c2").SetCode("")}).Save(ctx()).ok());
  EXPECT_EQ(statements, 0) << "a refused row stops the bulk before anything is sent";
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 3) << "nothing of a refused bulk is written";

  // d1 is free and b1 is taken. As both go out in one statement, the clash undoes d1 as well and
  // the count stays at 3.
  auto dup = client().Link.CreateBulk({New("d1"), New("b1")}).Save(ctx());
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsConstraintError(dup.error()));
  EXPECT_THAT(dup.error().message(),
              HasSubstr("constraint failed: insert nodes to table \"links\": "));
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 3);
}

TEST_F(LinkTest, QueriesByCodeRefAndFilters) {
  // The fixtures differ on purpose: gamma has no title, hence NULL, and lives in another domain,
  // and Alpha has a capital letter to tell exact matching from matching that ignores case.
  Must(New("Alpha").SetTitle("First Title").SetDomain("a.test").SetRef("r1"));
  Must(New("beta").SetTitle("second 50%").SetDomain("a.test"));
  Must(New("gamma").SetDomain("b.test"));

  ZV_ASSERT_OK_AND_ASSIGN(Link byref, client().Link.Query().Where(link::Ref("r1")).Only(ctx()));
  EXPECT_EQ(byref.code, "Alpha");
  // Code compares exactly, so "alpha" does not find "Alpha"; the Fold predicates are the ones that
  // ignore case.
  EXPECT_TRUE(IsNotFound(client().Link.Query().Where(link::Code("alpha")).Only(ctx()).error()));

  // The predicates in `where` are joined with AND. In "and beside or", gamma passes the Or through
  // "gam" but fails the domain, and Alpha passes the domain but fails the Or, which leaves beta.
  // An empty CodeIn list matches no row; dropping it as an absent condition would return the whole
  // table.
  struct Case {
    const char* name;
    std::vector<predicate::Link> where;
    std::vector<std::string> codes;
  } const kCases[] = {
      {"domain", {link::Domain("a.test")}, {"Alpha", "beta"}},
      {"code contains, ignoring case", {link::CodeContainsFold("ALP")}, {"Alpha"}},
      {"a percent sign is literal", {link::TitleContainsFold("50%")}, {"beta"}},
      {"an underscore is literal", {link::TitleContainsFold("_")}, {}},
      {"a NULL title never matches", {link::TitleContainsFold("")}, {"Alpha", "beta"}},
      {"or of three",
       {link::Or({link::CodeContainsFold("gam"), link::TitleContainsFold("first"),
                  link::TargetURLContainsFold("BETA")})},
       {"Alpha", "beta", "gamma"}},
      {"and beside or",
       {link::Domain("a.test"),
        link::Or({link::CodeContainsFold("gam"), link::TitleContainsFold("second")})},
       {"beta"}},
      {"codes in a list", {link::CodeIn({"beta", "gamma", "nope"})}, {"beta", "gamma"}},
      {"an empty list", {link::CodeIn({})}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without an ORDER BY the database may return rows in any order, so the id order, which is the
    // order of creation, makes the lists comparable.
    EXPECT_EQ(Codes(client().Link.Query().Where(c.where).Order(Asc("id")).All(ctx())), c.codes);
  }
}

TEST_F(LinkTest, CodesInAListLongerThanTheParameterLimit) {
  Must(New("needle"));
  std::vector<std::string> codes;
  // PostgreSQL's protocol counts bound parameters in 16 bits, at most 65535 in one statement. With
  // 100001 codes, a list sent as one parameter per code would fail.
  codes.reserve(100001);
  for (int i = 0; i < 100000; ++i) codes.push_back("c" + std::to_string(i));
  // The stored code goes last, so a list cut short at some limit would miss it and the test would
  // fail.
  codes.push_back("needle");
  EXPECT_EQ(Codes(client().Link.Query().Where(link::CodeIn(codes)).All(ctx())),
            std::vector<std::string>{"needle"});
}

TEST_F(LinkTest, OrderLimitOffsetCountAndExist) {
  // Created out of alphabetical order, so that the order of ids differs from the order of codes
  // and a lost Order shows up.
  for (std::string c : {"e", "a", "d", "b", "c"}) Must(New(c));
  auto q = [] { return client().Link.Query(); };
  EXPECT_EQ(Codes(q().Order(Asc("code")).Limit(2).All(ctx())),
            (std::vector<std::string>{"a", "b"}));
  // Descending, the codes run e, d, c, b, a; skipping three leaves b and a.
  EXPECT_EQ(Codes(q().Order(Desc("code"), Desc("id")).Offset(3).All(ctx())),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Codes(q().Order(Asc("code")).Limit(2).Offset(1).All(ctx())),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Codes(q().Limit(0).All(ctx())).size(), 5u) << "a limit of 0 is none on this path";
  EXPECT_TRUE(q().Limit(0).IDs(ctx())->empty()) << "but counts on the select path";
  EXPECT_EQ(*q().Count(ctx()), 5);
  // Count reports the matching rows and is not cut by the limit: a and b match, so it gives 2 in
  // spite of Limit(1).
  EXPECT_EQ(*q().Where(link::CodeIn({"a", "b"})).Limit(1).Count(ctx()), 2);
  EXPECT_TRUE(*q().Where(link::Code("c")).Exist(ctx()));
  EXPECT_FALSE(*q().Where(link::Code("z")).Exist(ctx()));
  // For no match, First fails with not found, while All below succeeds with an empty list.
  EXPECT_TRUE(IsNotFound(q().Where(link::Code("z")).First(ctx()).error()));
  EXPECT_TRUE(q().Where(link::Code("z")).All(ctx())->empty());

  // The column is called create_time, so "created" is unknown. The error is the store's own text,
  // with the table's name, and not one from PostgreSQL.
  auto bad = q().Order(Desc("created")).All(ctx());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "store: unknown column \"created\" for table \"links\"");
}

TEST_F(LinkTest, OnlyIsNotSingularForTwoMatchesWhateverTheLimit) {
  Must(New("a").SetDomain("same"));
  Must(New("b").SetDomain("same"));
  // Only has to tell a single match from several, so it must get to see a second row whatever
  // limit the caller has set.
  auto r = client().Link.Query().Where(link::Domain("same")).Limit(10).Only(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotSingular(r.error()));
  EXPECT_EQ(r.error().message(), "store: link not singular");
}

// A row type for Scan, which hands over each column by name. Names it does not know are ignored,
// so a misspelt alias would leave the field at its default and raise no error.
struct DomainSum {
  std::string domain;
  int64_t sum = 0;
  Result<void> AssignColumn(std::string_view name, const Value& v) {
    if (name == "domain") domain = std::get<std::string>(v);
    // An aggregate need not come back in the type of its column: PostgreSQL sums bigint as
    // numeric, for one. ConvertScalar brings the value to int64_t and reports a failure as the
    // Result.
    if (name == "sum") return detail::ConvertScalar(v, &sum);
    return Ok();
  }
};

TEST_F(LinkTest, GroupByWithSumsAndSelects) {
  Link a = Must(New("a").SetDomain("x"));
  Link b = Must(New("b").SetDomain("x"));
  Link c = Must(New("c").SetDomain("y"));
  std::vector<DomainSum> sums;
  // The alias "sum" must equal the name that AssignColumn looks for.
  ASSERT_THAT(
      client().Link.Query().GroupBy("domain").Aggregate(As(Sum("id"), "sum")).Scan(ctx(), &sums),
      IsOk());
  // The order of groups is not defined without an ORDER BY, so the rows are sorted before they are
  // compared by position.
  std::sort(sums.begin(), sums.end(), [](auto& l, auto& r) { return l.domain < r.domain; });
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].domain, "x");
  EXPECT_EQ(sums[0].sum, a.id + b.id);
  EXPECT_EQ(sums[1].sum, c.id);

  // GroupBy after Select groups by its own columns alone.
  auto grouped = client().Link.Query();
  grouped.Select("code");
  // Two rows, for x and y. If code were still part of the grouping there would be three, one for
  // each link.
  EXPECT_EQ(grouped.GroupBy("domain").Strings(ctx())->size(), 2u);

  // The scalar getters want exactly one row and one column. The next checks take each way to miss
  // that: no row is not found, three rows and two columns have errors of their own.
  ZV_ASSERT_OK_AND_ASSIGN(std::string code,
                          client().Link.Query().Where(link::ID(c.id)).Select("code").String(ctx()));
  EXPECT_EQ(code, "c");
  EXPECT_TRUE(
      IsNotFound(client().Link.Query().Where(link::Code("z")).Select("id").Int(ctx()).error()));
  auto three = client().Link.Query().Select("id").Int(ctx());
  // The text names Ints although Int was called, so callers must not expect the singular name in
  // it.
  EXPECT_EQ(three.error().message(), "store: Ints returned 3 results when one was expected");
  auto two = client().Link.Query().Select("id", "code").Strings(ctx());
  EXPECT_EQ(two.error().message(),
            "store: Strings is not achievable when selecting more than 1 field");
  ZV_ASSERT_OK_AND_ASSIGN(int64_t total, client().Link.Query().Aggregate(Sum("id")).Int(ctx()));
  EXPECT_EQ(total, a.id + b.id + c.id);
}

TEST_F(LinkTest, CloneIsIndependent) {
  for (std::string c : {"a", "b", "c"}) Must(New(c));
  // Sets order, limit, offset and uniqueness before cloning, so the clone has options it could
  // wrongly share. Its lower limit must not reach the first query, which still returns three rows.
  auto q = client().Link.Query().Order(Asc("code")).Limit(3).Offset(0).Unique(true);
  auto clone = q.Clone();
  clone.Limit(1);
  EXPECT_EQ(Codes(q.All(ctx())).size(), 3u);
  EXPECT_EQ(Codes(clone.All(ctx())).size(), 1u);
}

TEST_F(LinkTest, UpdateOneReReadsTheRow) {
  Link l = Must(New("a").SetTitle("t").SetExpiresAt(Now()).SetFallbackURL("f"));
  // No field is set, yet the save runs and gives back the stored row.
  ZV_ASSERT_OK_AND_ASSIGN(Link same, client().Link.UpdateOneID(l.id).Save(ctx()));
  EXPECT_GT(same.update_time, l.update_time) << "every save writes update_time";
  EXPECT_EQ(same.create_time, l.create_time);

  // One hour in the past, so it cannot be confused with the current time a save writes by default;
  // a given update_time must win over that default.
  Time given = l.update_time - std::chrono::hours(1);
  // Clearing and passing nullopt are different things: ClearTitle writes NULL, which reads as "",
  // while SetNillableFallbackURL(nullopt) leaves the column alone and "f" stays.
  ZV_ASSERT_OK_AND_ASSIGN(Link u, client()
                                      .Link.UpdateOneID(l.id)
                                      .SetTargetURL("https://new/")
                                      .ClearTitle()
                                      .ClearExpiresAt()
                                      .SetNillableFallbackURL(std::nullopt)
                                      .SetTracking(link::TrackingCounter)
                                      .SetUpdateTime(given)
                                      .Save(ctx()));
  EXPECT_EQ(u.target_url, "https://new/");
  EXPECT_EQ(u.title, "");
  EXPECT_FALSE(u.expires_at.has_value());
  EXPECT_EQ(u.fallback_url, "f");
  EXPECT_EQ(u.tracking, link::TrackingCounter);
  EXPECT_EQ(u.update_time, given);

  // Select narrows what is read back after the update. The id comes along without being named, and
  // a field left out keeps its empty default, so target_url is "" here although the row has one.
  // Do not take such a record for the whole row.
  ZV_ASSERT_OK_AND_ASSIGN(Link picked, client().Link.UpdateOneID(l.id).Select("code").Save(ctx()));
  EXPECT_EQ(picked.id, l.id);
  EXPECT_EQ(picked.code, "a");
  EXPECT_EQ(picked.target_url, "");

  auto bad_field = client().Link.UpdateOneID(l.id).Select("nope").Save(ctx());
  EXPECT_EQ(bad_field.error().message(), "store: invalid field \"nope\" for query");
  auto gone = client().Link.UpdateOneID(l.id + 1000).Save(ctx());
  EXPECT_EQ(gone.error().message(), "store: link not found");
  // Where adds to the id condition. The row exists but its code is "a", so nothing is updated and
  // the result is the same not found as for a missing id.
  auto unmet = client().Link.UpdateOneID(l.id).Where(link::Code("other")).SetTitle("x").Save(ctx());
  EXPECT_TRUE(IsNotFound(unmet.error()));
  // Updates run the same field validators as creates, with the same texts.
  auto ref = client().Link.UpdateOneID(l.id).SetRef(std::string(201, 'r')).Save(ctx());
  ASSERT_NE(Invalid(ref.error()), nullptr);
  EXPECT_EQ(
      ref.error().message(),
      "store: validator failed for field \"Link.ref\": value is greater than the required length");
  auto tracking = client().Link.UpdateOneID(l.id).SetTracking(link::Tracking("x")).Save(ctx());
  EXPECT_EQ(Invalid(tracking.error())->Name, "tracking");
  // Read afresh to show that the refused ref never reached the row.
  ZV_ASSERT_OK_AND_ASSIGN(Link unchanged, client().Link.Get(ctx(), l.id));
  EXPECT_EQ(unchanged.ref, std::nullopt);

  Must(New("b"));
  auto taken = client().Link.UpdateOneID(l.id).SetCode("b").Save(ctx());
  EXPECT_TRUE(IsConstraintError(taken.error()));
}

TEST_F(LinkTest, UpdateAndDeleteByPredicateCount) {
  for (std::string c : {"a", "b", "c"}) Must(New(c).SetDomain("d"));
  ZV_ASSERT_OK_AND_ASSIGN(
      int64_t n, client().Link.Update().Where(link::CodeIn({"a", "b"})).SetTitle("t").Save(ctx()));
  EXPECT_EQ(n, 2);
  // Updating by predicate counts the rows, and a count of 0 is a success, unlike UpdateOneID,
  // which fails when its row is missing.
  EXPECT_EQ(*client().Link.Update().Where(link::ID(987654)).SetTitle("t").Save(ctx()), 0);
  EXPECT_EQ(*client().Link.Delete().Where(link::Code("zzz")).Exec(ctx()), 0);
  EXPECT_EQ(*client().Link.Delete().Where(link::Code("a")).Exec(ctx()), 1);
  // Deleting by id expects the row to exist and fails without it, whereas the deletes by predicate
  // above just report 0.
  EXPECT_TRUE(IsNotFound(client().Link.DeleteOneID(987654).Exec(ctx()).error()));
  // A delete without a predicate covers the whole table: a is already gone, so b and c make 2.
  EXPECT_EQ(*client().Link.Delete().Exec(ctx()), 2);
}

TEST_F(LinkTest, OldValues) {
  Link l = Must(New("a").SetTitle("before"));
  LinkUpdateOne u = client().Link.UpdateOneID(l.id);
  // The old value has to be asked for before the save. This first read is kept in the mutation and
  // answers the later call, when the row itself already says "after".
  ZV_ASSERT_OK_AND_ASSIGN(std::string old, u.Mutation().OldTitle(ctx()));
  EXPECT_EQ(old, "before");
  u.SetTitle("after");
  ASSERT_THAT(u.Save(ctx()), IsOk());
  EXPECT_EQ(*u.Mutation().OldTitle(ctx()), "before") << "the first read is kept";

  // Never asked before its save, so there is no kept value, and the stored row now holds the new
  // title. The call fails rather than pass "later" off as the old one.
  LinkUpdateOne late = client().Link.UpdateOneID(l.id);
  ASSERT_THAT(late.SetTitle("later").Save(ctx()), IsOk());
  auto r = late.Mutation().OldTitle(ctx());
  EXPECT_EQ(r.error().message(),
            "querying old value for OldTitle: querying old values post mutation is not allowed");
  ZV_ASSERT_OK_AND_ASSIGN(Link cur, client().Link.Get(ctx(), l.id));
  // A record's own Update starts a new mutation, so its old values can be read again; a NULL ref
  // comes back as nullopt.
  EXPECT_EQ(*cur.Update().Mutation().OldRef(ctx()), std::nullopt);
  EXPECT_EQ(*cur.Update().Mutation().OldTitle(ctx()), "later");
}

// Upserts.

TEST_F(LinkTest, UpsertNeedsOptions) {
  // No target and no resolution are given. Exec refuses that before writing, as the count of 0
  // shows.
  auto up = New("a").OnConflict();
  auto r = up.Exec(ctx());
  EXPECT_EQ(r.error().message(), "store: missing options for LinkCreate.OnConflict");
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 0);
  // ID does not insist on options: the same builder now inserts "a", the one row counted at the
  // end.
  ZV_ASSERT_OK_AND_ASSIGN(int64_t id, up.ID(ctx()));
  EXPECT_GT(id, 0);

  auto bulk = client().Link.CreateBulk({New("b"), New("c")}).OnConflict();
  EXPECT_EQ(bulk.Exec(ctx()).error().message(),
            "store: missing options for LinkCreateBulk.OnConflict");
  // The second row brings conflict options of its own; create() hands back the create builder that
  // carries them. A bulk is one statement with one conflict clause, so this is refused, and the
  // row is named by its index from 0.
  auto rows = client().Link.CreateBulk({New("b"), New("c").OnConflictColumns({"code"}).create()});
  auto named = rows.OnConflictColumns({"code"}).DoNothing().Exec(ctx());
  EXPECT_EQ(named.error().message(),
            "store: OnConflict was set for builder 1. Set it on the LinkCreateBulk instead");
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 1);
  // An empty bulk has nothing to write and succeeds.
  EXPECT_THAT(client().Link.CreateBulk({}).OnConflictColumns({"code"}).Ignore().Exec(ctx()),
              IsOk());
}

TEST_F(LinkTest, UpsertResolutions) {
  // Domain and tracking differ from their defaults, so it shows when an upsert writes the defaults
  // over them.
  Link stored = Must(New("a").SetTitle("kept").SetDomain("own").SetTracking(link::TrackingNone));

  // UpdateNewValues takes over what the create proposes, and that includes defaults: tracking goes
  // from none to full and the domain back to the default one, though the caller set neither.
  // create_time is kept.
  ZV_ASSERT_OK_AND_ASSIGN(int64_t id, New("a")
                                          .SetTargetURL("https://new/")
                                          .OnConflictColumns({"code"})
                                          .UpdateNewValues()
                                          .ID(ctx()));
  EXPECT_EQ(id, stored.id);
  ZV_ASSERT_OK_AND_ASSIGN(Link got, client().Link.Get(ctx(), stored.id));
  EXPECT_EQ(got.create_time, stored.create_time);
  EXPECT_GT(got.update_time, stored.update_time);
  EXPECT_EQ(got.target_url, "https://new/");
  EXPECT_EQ(got.tracking, link::TrackingFull);
  EXPECT_EQ(got.domain, schema::kDefaultLinkDomain);
  EXPECT_EQ(got.title, "kept") << "columns the create did not set stay as stored";

  // Ignore leaves the stored title alone and still yields the id of the existing row, which
  // DoNothing below cannot do.
  ZV_ASSERT_OK_AND_ASSIGN(
      int64_t id2, New("a").SetTitle("ignored").OnConflictColumns({"code"}).Ignore().ID(ctx()));
  EXPECT_EQ(id2, stored.id);
  EXPECT_EQ(client().Link.Get(ctx(), stored.id)->title, "kept");

  // PostgreSQL returns no row for an insert skipped by DO NOTHING, and Exec reports that as an
  // error. Without a clash, as for "new" below, the insert returns its id as usual.
  auto nothing = New("a").OnConflictColumns({"code"}).DoNothing().Exec(ctx());
  EXPECT_FALSE(nothing.ok()) << "no row comes back";
  ZV_ASSERT_OK_AND_ASSIGN(int64_t fresh,
                          New("new").OnConflictColumns({"code"}).DoNothing().ID(ctx()));
  EXPECT_GT(fresh, stored.id);

  Time before = client().Link.Get(ctx(), stored.id)->update_time;
  // Later resolutions of a column replace earlier ones. UpdateTitle comes last here, so the
  // proposed title wins; in the second upsert SetTitle comes last and "given" wins.
  ASSERT_THAT(New("a")
                  .SetTitle("proposed")
                  .OnConflictColumns({"code"})
                  .SetTitle("given")
                  .UpdateTitle()
                  .Exec(ctx()),
              IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(Link t1, client().Link.Get(ctx(), stored.id));
  EXPECT_EQ(t1.title, "proposed");
  EXPECT_EQ(t1.update_time, before) << "UpdateTitle alone leaves update_time";
  ASSERT_THAT(New("a")
                  .SetTitle("proposed")
                  .OnConflictColumns({"code"})
                  .UpdateTitle()
                  .SetTitle("given")
                  .Exec(ctx()),
              IsOk());
  EXPECT_EQ(client().Link.Get(ctx(), stored.id)->title, "given");

  auto other = New("b").SetRef("r");
  Must(New("c").SetRef("r2"));
  // Code b is free, so the conflict target does not apply. The ref r2 belongs to c, and a clash on
  // a column outside the target is not resolved but raised.
  auto ref_clash = New("b").SetRef("r2").OnConflictColumns({"code"}).UpdateNewValues().Exec(ctx());
  EXPECT_TRUE(IsConstraintError(ref_clash.error())) << "a clash outside the target";

  // The caller's function may have side effects, so it has to run exactly once for one Exec.
  int runs = 0;
  ASSERT_THAT(New("a")
                  .OnConflictColumns({"code"})
                  .Update([&runs](LinkUpsert& u) {
                    ++runs;
                    u.SetSource("fn");
                  })
                  .Exec(ctx()),
              IsOk());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(client().Link.Get(ctx(), stored.id)->source, "fn");
}

TEST_F(LinkTest, BulkUpsert) {
  Link a = Must(New("a").SetTitle("stored"));
  // b has a title, so the shared column list contains it and a proposes NULL, which
  // UpdateNewValues writes over "stored". A single upsert without a title would have kept it.
  ASSERT_THAT(client()
                  .Link.CreateBulk({New("a"), New("b").SetTitle("t")})
                  .OnConflictColumns({"code"})
                  .UpdateNewValues()
                  .Exec(ctx()),
              IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(Link got, client().Link.Get(ctx(), a.id));
  EXPECT_EQ(got.title, "") << "a row proposed without a title writes NULL";
  EXPECT_EQ(got.create_time, a.create_time);
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 2);

  // PostgreSQL refuses to let one ON CONFLICT DO UPDATE statement touch the same row twice, so a
  // batch must not repeat a code.
  auto twice = client()
                   .Link.CreateBulk({New("x"), New("x")})
                   .OnConflictColumns({"code"})
                   .UpdateNewValues()
                   .Exec(ctx());
  EXPECT_FALSE(twice.ok());
  EXPECT_EQ(*client().Link.Query().Count(ctx()), 2) << "nothing of the batch is written";
}

TEST_F(LinkTest, BulkDoNothingNeverHandsOutIdsByPosition) {
  // Makes the middle row of the bulk the one that is skipped. The database then returns two rows
  // for three builders, and pairing them by position would give b the id of c.
  Link stored = Must(New("b"));
  ZV_ASSERT_OK_AND_ASSIGN(auto links, client()
                                          .Link.CreateBulk({New("a"), New("b"), New("c")})
                                          .OnConflictColumns({"code"})
                                          .DoNothing()
                                          .create()
                                          .Save(ctx()));
  ASSERT_EQ(links.size(), 3u);
  // The ids are looked up by code, independently of what the bulk reported.
  ZV_ASSERT_OK_AND_ASSIGN(Link a, client().Link.Query().Where(link::Code("a")).Only(ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(Link c, client().Link.Query().Where(link::Code("c")).Only(ctx()));
  EXPECT_EQ(links[0].id, a.id);
  EXPECT_EQ(links[1].id, 0) << "the skipped row gets no id, and not its neighbour's";
  EXPECT_NE(links[1].id, stored.id);
  EXPECT_EQ(links[2].id, c.id);
  // Without a target the rows cannot be told apart: none gets an id.
  ZV_ASSERT_OK_AND_ASSIGN(auto untold, client()
                                           .Link.CreateBulk({New("d"), New("b")})
                                           .OnConflict({sql::DoNothing()})
                                           .create()
                                           .Save(ctx()));
  // An id of 0 does not mean here that the row was skipped: d is new and gets inserted, b is not,
  // and both read 0. Whoever needs the id has to query by code.
  EXPECT_EQ(untold[0].id, 0);
  EXPECT_EQ(untold[1].id, 0);
}

}  // namespace
}  // namespace zv::store
