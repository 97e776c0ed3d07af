// One typed suite for the behaviour every entity family shares, run through each entity's
// façade. Per-entity tests (link_pgtest.cc, node_pgtest.cc, ...) cover only what differs.
// To add an entity, give it a Family<FooEntity> below and add it to Families.

#include <any>
#include <string>
#include <vector>

#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using testutil::IsOk;

// How the suite reaches an entity: its client in a Client or a Tx, a valid create for row
// `i` (distinct in every unique column), and an optional text column an update may set.
template <class E>
struct Family;

// The code alone varies with i, so Valid(c, 1) and Valid(c, 2) can be stored side by side; the
// target URL is the same in each row.
template <>
struct Family<LinkEntity> {
  template <class C>
  static auto& Of(C& c) {
    return c.Link;
  }
  static LinkCreate Valid(const LinkClient& c, int i) {
    return c.Create().SetCode("code" + std::to_string(i)).SetTargetURL("https://example.com/");
  }
  static constexpr const char* kText = "title";
};

template <>
struct Family<NodeEntity> {
  template <class C>
  static auto& Of(C& c) {
    return c.Node;
  }
  static NodeCreate Valid(const NodeClient& c, int i) {
    return c.Create().SetName("node" + std::to_string(i)).SetDsn("postgres://h/db");
  }
  // A nullable column, so the update of many rows can clear it as well as set it.
  static constexpr const char* kText = "health";
};

template <>
struct Family<ClickAggEntity> {
  template <class C>
  static auto& Of(C& c) {
    return c.ClickAgg;
  }
  static ClickAggCreate Valid(const ClickAggClient& c, int i) {
    // The code changes with i while day, node and source stay the same, which is enough to tell
    // the rows apart. The time is cut down to the start of its UTC day.
    return c.Create()
        .SetCode("code" + std::to_string(i))
        .SetDay(Time(std::chrono::floor<std::chrono::days>(Now())))
        .SetNode("edge")
        .SetSource(clickagg::SourceCounter);
  }
  static constexpr const char* kText = "referrer";
  // No column of click_aggs may be NULL: the update of many rows sets kText instead.
  static constexpr bool kNoNullable = true;
};

template <>
struct Family<ApiTokenEntity> {
  template <class C>
  static auto& Of(C& c) {
    return c.ApiToken;
  }
  static ApiTokenCreate Valid(const ApiTokenClient& c, int i) {
    // Both name and hash take the number, so that two tokens share neither.
    return c.Create()
        .SetName("token" + std::to_string(i))
        .SetHash("hash" + std::to_string(i))
        .SetScopes({"links:read"});
  }
  static constexpr const char* kText = "name";
  // The nullable columns of api_tokens are times: the update of many rows sets kText.
  static constexpr bool kNoNullable = true;
};

template <>
struct Family<AuditEventEntity> {
  template <class C>
  static auto& Of(C& c) {
    return c.AuditEvent;
  }
  static AuditEventCreate Valid(const AuditEventClient& c, int i) {
    return c.Create().SetActor("alice").SetAction("link.create").SetTarget("t" + std::to_string(i));
  }
  static constexpr const char* kText = "target";
  // A stored event never changes: the updates write none of its columns.
  static constexpr bool kImmutable = true;
};

// Gives the typed tests one set of helpers for all entities. Everything that depends on the entity
// comes from its Family, its accessors or its declaration, so the tests themselves name no table
// or column.
template <class E>
class FamilyTest : public StoreTest {
 protected:
  using F = Family<E>;
  using Record = typename E::Record;
  static auto& C() { return F::Of(client()); }
  static int64_t IdOf(const Record& r) {
    // The id is read through the first accessor, so the id column must stay first in each entity's
    // column order; std::get throws if that column is not an int64.
    return std::get<int64_t>(detail::Accessors<E>()[0].get(r));
  }
  // A function that returns a value cannot use ASSERT, so a failed create is recorded and an empty
  // record is handed back; the calling test goes on with id 0.
  static Record Make(int i) {
    auto r = F::Valid(C(), i).Save(ctx());
    EXPECT_THAT(r, IsOk());
    return r.ok() ? *r : Record{};
  }
  static std::string Label() { return std::string(E::Decl().label); }
  static std::string Name() { return std::string(E::Decl().name); }
};

using Families =
    ::testing::Types<LinkEntity, NodeEntity, ClickAggEntity, ApiTokenEntity, AuditEventEntity>;
TYPED_TEST_SUITE(FamilyTest, Families);

// The whole text forms are compared, so any value in the created record that differs from the
// stored one, a default included, would show up here.
TYPED_TEST(FamilyTest, ACreatedRecordEqualsTheStoredRow) {
  auto made = this->Make(1);
  EXPECT_GT(this->IdOf(made), 0);
  ZV_ASSERT_OK_AND_ASSIGN(auto got, this->C().Get(this->ctx(), this->IdOf(made)));
  EXPECT_EQ(got.String(), made.String());
  EXPECT_TRUE(got.String().starts_with(this->Name() + "(id="));
}

// Counts on starting with an empty table, as First and Exist run without a condition.
TYPED_TEST(FamilyTest, AMissingRowCarriesTheEntityLabel) {
  const std::string want = "store: " + this->Label() + " not found";
  auto got = this->C().Get(this->ctx(), 987654);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), want);
  // Deleting one row by id treats a missing row as an error, unlike the delete of many rows, which
  // reports a number.
  EXPECT_EQ(this->C().DeleteOneID(987654).Exec(this->ctx()).error().message(), want);
  // No field is set here, and the missing row must still be noticed.
  EXPECT_EQ(this->C().UpdateOneID(987654).Save(this->ctx()).error().message(), want);
  EXPECT_TRUE(IsNotFound(this->C().Query().First(this->ctx()).error()));
  EXPECT_FALSE(*this->C().Query().Exist(this->ctx()));
}

TYPED_TEST(FamilyTest, CountOnlyAndNotSingular) {
  this->Make(1);
  this->Make(2);
  EXPECT_EQ(*this->C().Query().Count(this->ctx()), 2);
  // Two rows match, so Only has to fail; returning either of them would hide that the answer is
  // ambiguous.
  auto only = this->C().Query().Only(this->ctx());
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().message(), "store: " + this->Label() + " not singular");
  EXPECT_EQ(this->C().Query().Order(Asc("id")).IDs(this->ctx())->size(), 2u);
  EXPECT_TRUE(*this->C().Query().Exist(this->ctx()));
}

TYPED_TEST(FamilyTest, BulkCreateGivesIdsInRowOrder) {
  using Fam = Family<TypeParam>;
  ZV_ASSERT_OK_AND_ASSIGN(auto rows,
                          this->C()
                              .CreateBulk({Fam::Valid(this->C(), 1), Fam::Valid(this->C(), 2),
                                           Fam::Valid(this->C(), 3)})
                              .Save(this->ctx()));
  ASSERT_EQ(rows.size(), 3u);
  ZV_ASSERT_OK_AND_ASSIGN(auto ids, this->C().Query().Order(Asc("id")).IDs(this->ctx()));
  ASSERT_EQ(ids.size(), 3u);
  // The ids are sorted ascending, so equality at each position shows that the records came back in
  // the order of the list and that their ids rise with it.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(this->IdOf(rows[i]), ids[i]);
  EXPECT_TRUE(this->C().CreateBulk({}).Save(this->ctx())->empty());
  // 3.5 is a double and not a list. The error surfaces at Save, and its text names the entity's
  // client and the type passed.
  auto wrong = this->C().MapCreateBulk(3.5, [](auto&, size_t) {}).Save(this->ctx());
  EXPECT_EQ(wrong.error().message(), "calling to " + this->Name() +
                                         "Client.MapCreateBulk with wrong type double, need slice");
}

TYPED_TEST(FamilyTest, UpdatesAndDeletes) {
  using Fam = Family<TypeParam>;
  auto a = this->Make(1);
  this->Make(2);
  auto one = this->C().UpdateOneID(this->IdOf(a));
  // The field is set by name because the text column differs between entities. Mutation gives
  // access to the builder's own change set, so what is set here is written by the Save that
  // follows.
  ASSERT_THAT(one.Mutation().SetField(Fam::kText, std::string("changed")), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(auto updated, one.Save(this->ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(auto reread, this->C().Get(this->ctx(), this->IdOf(a)));
  EXPECT_EQ(reread.String(), updated.String());
  // Tests whether the Family declares the member at all; its value is not looked at, so declaring
  // it as false would still count as frozen.
  constexpr bool kFrozen = requires { Fam::kImmutable; };
  if constexpr (kFrozen) {
    // Setting the field was accepted and Save succeeded, yet the stored row must be the same as
    // before.
    EXPECT_EQ(reread.String(), a.String());
  } else {
    EXPECT_THAT(reread.String(), HasSubstr(std::string(Fam::kText) + "=changed"));
  }

  // No condition is added, so the update covers both rows. Entities without a suitable nullable
  // column set the text, and the others clear it to NULL.
  auto many = this->C().Update();
  if constexpr (kFrozen || requires { Fam::kNoNullable; }) {
    ASSERT_THAT(many.Mutation().SetField(Fam::kText, std::string("again")), IsOk());
  } else {
    ASSERT_THAT(many.Mutation().ClearField(Fam::kText), IsOk());
  }
  // A frozen entity has no column to write and reports 0 rows, although two rows match.
  EXPECT_EQ(*many.Save(this->ctx()), kFrozen ? 0 : 2);
  EXPECT_EQ(*this->C().Delete().Exec(this->ctx()), 2);
  EXPECT_EQ(*this->C().Query().Count(this->ctx()), 0);
}

// Client::Mutate takes any change set and answers with std::any, so the caller must know what is
// inside: a record for a create or an update of one row, an int64 count for an update of many rows
// or a delete.
TYPED_TEST(FamilyTest, MutateOfClientRunsEveryKindThroughItsEntity) {
  using Fam = Family<TypeParam>;
  using Rec = typename TypeParam::Record;
  auto create = Fam::Valid(this->C(), 1);
  ZV_ASSERT_OK_AND_ASSIGN(std::any made, this->client().Mutate(this->ctx(), create.Mutation()));
  // The pointer form of any_cast gives null on a wrong type, so the test fails cleanly where the
  // value form would throw.
  ASSERT_NE(std::any_cast<Rec>(&made), nullptr);
  const int64_t id = this->IdOf(std::any_cast<Rec>(made));
  EXPECT_GT(id, 0);

  // An update without any field set still returns the record, here with the id it was created
  // with.
  auto one = this->C().UpdateOneID(id);
  ZV_ASSERT_OK_AND_ASSIGN(std::any read_back, this->client().Mutate(this->ctx(), one.Mutation()));
  ASSERT_NE(std::any_cast<Rec>(&read_back), nullptr);
  EXPECT_EQ(this->IdOf(std::any_cast<Rec>(read_back)), id);

  auto many = this->C().Update();
  ZV_ASSERT_OK_AND_ASSIGN(std::any changed, this->client().Mutate(this->ctx(), many.Mutation()));
  constexpr int64_t kWant = requires { Fam::kImmutable; }
  ? 0 : 1;
  EXPECT_EQ(std::any_cast<int64_t>(changed), kWant);

  auto del = this->C().DeleteOneID(id);
  ZV_ASSERT_OK_AND_ASSIGN(std::any removed, this->client().Mutate(this->ctx(), del.Mutation()));
  // A delete of one row answers through Mutate with the count 1 and not with a record.
  EXPECT_EQ(std::any_cast<int64_t>(removed), 1);
  EXPECT_EQ(*this->C().Query().Count(this->ctx()), 0);
}

TYPED_TEST(FamilyTest, HooksWrapEveryWriteAndInterceptorsEveryRead) {
  using Fam = Family<TypeParam>;
  // A second client over the same driver, so that the hook and the interceptor do not stay behind
  // on the client shared with other tests, while both work on the same database.
  Client c = NewClient({Driver(this->client().config.driver)});
  auto& ec = Fam::Of(c);
  std::vector<std::string> seen;
  // The hook notes the operation before it calls next, so the list shows the order in which the
  // writes began. Without the call to next the write would not reach the database.
  ec.Use({[&seen](MutatorPtr next) -> MutatorPtr {
    return std::make_shared<MutateFunc>(
        [&seen, next = std::move(next)](const Context& cx, Mutation& m) {
          seen.push_back(std::string(OpName(m.op())) + " " + m.Type());
          return next->Mutate(cx, m);
        });
  }});
  ec.Intercept({std::make_shared<InterceptFunc>([&seen](QuerierPtr next) -> QuerierPtr {
    return std::make_shared<QuerierFunc>(
        [&seen, next = std::move(next)](const Context& cx, Query& q) {
          // The kind of read is taken from the context, where the query has put it before the
          // interceptors run.
          seen.push_back(QueryFromContext(cx)->Op);
          return next->Query(cx, q);
        });
  })});
  ZV_ASSERT_OK_AND_ASSIGN(auto made, Fam::Valid(ec, 1).Save(this->ctx()));
  ASSERT_THAT(ec.UpdateOneID(this->IdOf(made)).Save(this->ctx()), IsOk());
  ASSERT_THAT(ec.Query().All(this->ctx()), IsOk());
  ASSERT_THAT(ec.Query().Count(this->ctx()), IsOk());
  ASSERT_THAT(ec.Query().IDs(this->ctx()), IsOk());
  // A counted page is one call but passes the interceptors twice, first as "Count" and then as
  // "All".
  ZV_ASSERT_OK_AND_ASSIGN(auto page, ec.Query().Limit(1).AllCounted(this->ctx()));
  EXPECT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.total, 1);
  ASSERT_THAT(ec.DeleteOneID(this->IdOf(made)).Exec(this->ctx()), IsOk());
  const std::string t = this->Name();
  // Seven calls leave eight entries, because the counted page adds two; the writes and reads share
  // one list, so their order relative to each other is checked too.
  EXPECT_EQ(seen, (std::vector<std::string>{"OpCreate " + t, "OpUpdateOne " + t, "All", "Count",
                                            "IDs", "Count", "All", "OpDeleteOne " + t}));
}

TYPED_TEST(FamilyTest, ChangeSetsRefuseUnknownNames) {
  // The change set is used without ever being saved, so this test writes no row.
  auto m = this->C().Create().Mutation();
  EXPECT_EQ(m.SetField("nope", std::string("x")).error().message(),
            "unknown " + this->Name() + " field nope");
  EXPECT_EQ(m.ResetField("nope").error().message(), "unknown " + this->Name() + " field nope");
  EXPECT_EQ(m.ClearEdge("e").error().message(), "unknown " + this->Name() + " unique edge e");
  // Resetting an edge reports "edge", while clearing one reports "unique edge".
  EXPECT_EQ(m.ResetEdge("e").error().message(), "unknown " + this->Name() + " edge e");
  EXPECT_TRUE(m.AddedEdges().empty());
  EXPECT_EQ(m.Type(), this->Name());
}

TYPED_TEST(FamilyTest, ATransactionsClientsRunInIt) {
  using Fam = Family<TypeParam>;
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, this->client().Tx(this->ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(auto made, Fam::Valid(Fam::Of(*tx), 1).Save(this->ctx()));
  ASSERT_THAT(Fam::Valid(Fam::Of(*tx), 2).Save(this->ctx()), IsOk());
  EXPECT_EQ(*Fam::Of(*tx).Query().Count(this->ctx()), 2);
  // The two rows are not committed yet, so the outer client must not see them although the
  // transaction's own client counts 2.
  EXPECT_EQ(*this->C().Query().Count(this->ctx()), 0);
  // A counted page runs on the transaction's connection too.
  ZV_ASSERT_OK_AND_ASSIGN(auto page, Fam::Of(*tx).Query().Offset(1).AllCounted(this->ctx()));
  // With an offset of 1, one of the two rows is left on the page, while the total still counts
  // both.
  EXPECT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.total, 2);
  // A change set made by a transaction's client can name its transaction; one from a plain client
  // would give an error.
  auto m = Fam::Of(*tx).UpdateOneID(this->IdOf(made)).Mutation();
  EXPECT_THAT(m.Tx(), IsOk());
  ASSERT_THAT(tx->Rollback(), IsOk());
  EXPECT_EQ(*this->C().Query().Count(this->ctx()), 0);
  // The first Unwrap detaches the record from its transaction and returns it, so the second finds
  // nothing to detach and throws. It works after the rollback as well.
  EXPECT_THROW(made.Unwrap().Unwrap(), std::logic_error) << "the second Unwrap has no transaction";
}

}  // namespace
}  // namespace zv::store
