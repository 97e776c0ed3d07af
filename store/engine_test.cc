// The generic engine without a database: change sets by name, record scanning and text
// form, validators, column checks and the store's error texts.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/client.h"
#include "store/link/link.h"
#include "store/value.h"

namespace zv::store {
namespace {

// No option is passed, so the client is given no driver; tests may use it just for calls that end
// before a statement has to be sent.
Client Offline() { return NewClient({}); }

// Names must match byte for byte: "Code" fails for its capital and "code " for its trailing space,
// which the quotes in the text make visible. The table is looked up first, so {"link", "code"} is
// reported as an unknown table and the column is not mentioned.
TEST(ColumnCheckTest, ExactTablesAndColumns) {
  struct Case {
    const char* table;
    const char* column;
    const char* err;  // "" for none
  } const kCases[] = {
      {"links", "code", ""},
      {"links", "owner_tenant", ""},
      {"links", "Code", "unknown column \"Code\" for table \"links\""},
      {"links", "code ", "unknown column \"code \" for table \"links\""},
      {"link", "code", "unknown table \"link\""},
      {"click_aggs", "updated_at", ""},
      {"api_tokens", "scopes", ""},
      {"audit_events", "target", ""},
      {"nodes", "dsn", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    auto r = CheckColumn(c.table, c.column);
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      // The next line reads the error, so a success has to stop the test here.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // The entity's own check keeps to the same exact spelling but answers with a bare bool, without
  // a text.
  EXPECT_TRUE(link::ValidColumn("owner_tenant"));
  EXPECT_FALSE(link::ValidColumn("Code"));
}

// Every column handle names its schema column at its position, with the column's kind and
// its nillability, and the entity's column list is the schema's.
template <class E>
class HandleTest : public ::testing::Test {};
using Entities =
    ::testing::Types<LinkEntity, NodeEntity, ClickAggEntity, ApiTokenEntity, AuditEventEntity>;
// Each type in the list gets its own instance of the tests below, so an entity left out of
// Entities goes unchecked here.
TYPED_TEST_SUITE(HandleTest, Entities);

TYPED_TEST(HandleTest, MatchTheSchema) {
  using E = TypeParam;
  const auto& cols = E::Decl().columns;
  // The sizes are compared first because everything below pairs handles, names and schema columns
  // by position.
  ASSERT_EQ(std::tuple_size_v<decltype(E::kColumns)>, cols.size());
  std::apply(
      [&](const auto&... f) {
        // The handles differ in type, so a generic lambda takes them one by one from the unpacked
        // tuple. A failed ASSERT inside it leaves just that call; the fold still goes on to the
        // next handle.
        auto check = [&](const auto& h) {
          using F = std::decay_t<decltype(h)>;
          SCOPED_TRACE(std::string(h.column));
          // The cast turns a negative index into a huge one, so this one check covers both ends
          // before the index is used on the next line.
          ASSERT_LT(static_cast<size_t>(h.index), cols.size());
          const schema::Field& c = cols[static_cast<size_t>(h.index)];
          EXPECT_EQ(c.column, h.column);
          EXPECT_EQ(c.kind, F::kKind);
          EXPECT_EQ(c.Has(schema::kNillable), F::kNillable);
        };
        (check(f), ...);
      },
      E::kColumns);
  const auto& names = detail::ColumnNames<E>();
  ASSERT_EQ(names.size(), cols.size());
  for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(names[i], cols[i].column);
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(NotFoundError::Make("node").message(), "store: node not found");
  EXPECT_EQ(NotSingularError::Make("link").message(), "store: link not singular");
  // Wrapping puts a new text around the error, yet the type test must still find the NotFoundError
  // inside; callers depend on this when an error has passed through several layers.
  Error wrapped = Wrap(NotFoundError::Make("link"), "get");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsNotFound(Error("other")));
  // A plain Error built from text alone: the phrase "violates unique constraint" in it is what the
  // text fallback of IsConstraintViolation looks for.
  Error db(
      "pg: duplicate key value violates unique constraint \"links_code_key\" (SQLSTATE 23505)");
  Error ce = ConstraintError::Make(db);
  EXPECT_EQ(ce.message(), "store: constraint failed: " + db.message());
  EXPECT_TRUE(IsConstraintError(Wrap(ce, "create")));
  EXPECT_TRUE(IsConstraintViolation(db));
}

TEST(ValidatorTest, TrackingAndByteLengths) {
  EXPECT_TRUE(link::TrackingValidator(link::TrackingCounter).ok());
  auto bad = link::TrackingValidator(link::Tracking("Full"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "link: invalid enum value for tracking field: \"Full\"");
  // The empty string is refused like any other value outside the enum; it does not stand for an
  // unset field.
  EXPECT_FALSE(link::TrackingValidator(link::Tracking("")).ok());
  // The limit counts bytes, not characters. The letter takes two bytes in UTF-8, so 100 of them
  // make exactly 200 and pass, while 101 make 202 and fail, although 101 characters would be well
  // below 200.
  auto max200 = schema::MaxLen(200);
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xc3\xa9";  // é
  EXPECT_TRUE(max200(two_byte_100).ok());
  EXPECT_FALSE(max200(two_byte_100 + "\xc3\xa9").ok());
  EXPECT_EQ(max200(std::string(201, 'a')).error().message(),
            "value is greater than the required length");
  EXPECT_EQ(schema::MinLen(1)(std::string()).error().message(),
            "value is less than the required length");
}

// Covers the change set both through its typed setters and through the calls that take a column
// name. Nothing here is saved, so the offline client is enough.
TEST(MutationTest, FieldOperationsByName) {
  Client c = Offline();
  LinkMutation m = c.Link.Create().Mutation();
  // Clearing and setting are recorded apart: after both calls the title has the value "x" and is
  // also marked as cleared. A reset drops the two records together.
  m.ClearTitle();
  m.SetTitle("x");
  EXPECT_EQ(m.Title(), "x");
  EXPECT_TRUE(m.TitleCleared());
  m.ResetTitle();
  EXPECT_FALSE(m.Title().has_value());
  EXPECT_FALSE(m.TitleCleared());

  m.SetTitle("t");
  m.SetCode("c");
  // The title was set before the code, so the list does not follow the order of the calls.
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"code", "title"}));

  // An enum column refuses a bare string even when its text is a valid enum value; ToValue
  // supplies the form that the column accepts.
  auto plain = m.SetField("tracking", std::string("full"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "unexpected type string for field tracking");
  EXPECT_TRUE(m.SetField("tracking", ToValue(link::TrackingFull)).ok());
  EXPECT_EQ(m.Tracking(), link::TrackingFull);

  // The code column is not nullable and so cannot be cleared, but a reset is allowed, because that
  // just takes the pending change back.
  EXPECT_EQ(m.ClearField("code").error().message(), "unknown Link nullable field code");
  EXPECT_TRUE(m.ResetField("code").ok());
  // An unknown name gives an empty optional from Field, whose return type has no room for an
  // error; the calls after it report the name in a text.
  EXPECT_FALSE(m.Field("nope").has_value());
  EXPECT_EQ(m.OldField(Context::Background(), "nope").error().message(), "unknown Link field nope");
  EXPECT_EQ(m.AddField("code", int64_t{1}).error().message(), "unknown Link numeric field code");
  EXPECT_EQ(m.ClearEdge("x").error().message(), "unknown Link unique edge x");

  // Having an id is not enough: the change set is still a create, so the old value and the list of
  // ids are refused by kind of operation.
  m.SetID(5);
  auto old = m.OldCode(Context::Background());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "OldCode is only allowed on UpdateOne operations");
  auto ids = m.IDs(Context::Background());
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().message(), "IDs is not allowed on OpCreate operations");

  // The id was given to UpdateOneID, so IDs can answer {5} from the change set itself, with no
  // database behind the client.
  LinkMutation one = c.Link.UpdateOneID(5).Mutation();
  auto one_ids = one.IDs(Context::Background());
  ASSERT_TRUE(one_ids.ok());
  EXPECT_EQ(*one_ids, std::vector<int64_t>{5});
  EXPECT_EQ(one.Tx().error().message(), "store: mutation is not running in a transaction");
}

TEST(RecordTest, AssignValuesAndTextForm) {
  Link l;
  // These seconds are 2025-12-15 20:06:17 UTC, the time expected in both text forms below.
  Time t = Time(std::chrono::seconds(1765829177));
  // The values scanned by name; every other column is NULL, and "n" is no column.
  const std::map<std::string, Value, std::less<>> scanned = {
      {"create_time", t},
      {"update_time", t},
      {"code", std::string("abc")},
      {"target_url", std::string("https://e/")},
      {"tracking", std::string("full")},
      {"domain", std::string("zv.link")},
      {"n", std::string("42")}};
  // The extra name goes last, after all the schema's columns, and vals is then filled in the same
  // order, since AssignValues pairs the two lists by position.
  std::vector<std::string> cols(link::Columns().begin(), link::Columns().end());
  cols.emplace_back("n");
  std::vector<Value> vals;
  for (const std::string& c : cols) {
    auto it = scanned.find(c);
    // A default Value is NULL, which is how columns missing from the map are scanned.
    vals.push_back(it == scanned.end() ? Value() : it->second);
  }
  ASSERT_TRUE(detail::AssignValues<LinkEntity>(l, cols, vals).ok());
  // A NULL leaves a plain field at its zero value, so id is 0 and title is "", whereas the
  // nillable expires_at and ref stay empty optionals and remain distinguishable from a stored zero
  // or empty text.
  EXPECT_EQ(l.id, 0);
  EXPECT_EQ(l.title, "");
  EXPECT_FALSE(l.expires_at.has_value());
  EXPECT_FALSE(l.ref.has_value());
  EXPECT_EQ(l.tracking, link::TrackingFull);
  // A scanned column that the entity does not have is kept under its name and read back with
  // Value; asking for a name that was not scanned is an error.
  EXPECT_EQ(std::get<std::string>(*l.Value("n")), "42");
  EXPECT_EQ(l.Value("m").error().message(), "m value was not selected");
  // Nillable columns without a value are left out but for their separator; a column added
  // later comes before the closing parenthesis.
  EXPECT_THAT(l.String(),
              ::testing::StartsWith(
                  "Link(id=0, create_time=Mon Dec 15 20:06:17 2025, update_time=Mon Dec 15 "
                  "20:06:17 2025, code=abc, target_url=https://e/, title=, , fallback_url=, "
                  "tracking=full, domain=zv.link, , created_by=, , source="));
  EXPECT_THAT(l.String(), ::testing::EndsWith(")"));

  // Three values against the full column list plus "n" must be refused as a whole, before values
  // could be paired with the wrong names.
  std::vector<Value> short_vals(3);
  EXPECT_EQ(detail::AssignValues<LinkEntity>(l, cols, short_vals).error().message(),
            fmt::format("mismatch number of scan values: 3 != {}", cols.size()));
  std::vector<Value> wrong = {std::string("x")};
  EXPECT_EQ(detail::AssignValues<LinkEntity>(l, {"id"}, wrong).error().message(),
            "unexpected type string for field id");
  // This record was not made in a transaction, so there is nothing to unwrap.
  EXPECT_THROW(l.Unwrap(), std::logic_error);
  // Fields without a value are left out, among them id 0, the empty title and the extra column
  // "n". The two failed assignments above changed none of the fields shown, since the values of
  // the first scan are still there.
  EXPECT_EQ(l.JSON(),
            "{\"create_time\":\"2025-12-15T20:06:17Z\",\"update_time\":\"2025-12-15T20:06:17Z\","
            "\"code\":\"abc\",\"target_url\":\"https://e/\",\"tracking\":\"full\","
            "\"domain\":\"zv.link\"}");
}

TEST(ValueTest, DecodeJSONStrings) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"null", {}},
      {R"(["links:read", "links:write"])", {"links:read", "links:write"}},
      {"[\"a\",\n\t\"\"]", {"a", ""}},
      {R"(["a\"b", "c\\d", "\u00e9"])", {"a\"b", "c\\d", "\xc3\xa9"}},
      {"[\"\xc3\xa9t\xc3\xa9\"]", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeJSONStrings(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  struct Bad {
    std::string text;
    std::string error;
  };
  // These texts are valid JSON of the wrong shape. Note that null is accepted as the whole
  // document but not as an element.
  const Bad kBad[] = {
      {R"({"a": "b"})", "decode JSON list: not an array"},
      {R"(["a", 1])", "decode JSON list: an element is not a string"},
      {R"(["a", null])", "decode JSON list: an element is not a string"},
  };
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.text);
    auto got = DecodeJSONStrings(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Malformed input: empty text, an unclosed list, a comma before the bracket, text after the
  // list, a missing comma, a byte that is not UTF-8 and a raw control character. Just the common
  // prefix of the error is checked.
  for (std::string_view bad :
       {"", "[", R"(["a",])", R"(["a"] x)", R"(["a" "b"])", "[\"\xff\"]", "[\"a\x01\"]"}) {
    SCOPED_TRACE(bad);
    auto got = DecodeJSONStrings(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().message().starts_with("decode JSON list: ")) << got.error().message();
  }
}

TEST(MutateTest, UnknownMutationType) {
  // Implements the whole Mutation interface and even reports a create, so the refusal can come
  // only from its not being the change set of a known entity.
  struct Other final : Mutation {
    Op op() const override { return Op::kCreate; }
    std::string Type() const override { return "Other"; }
    std::vector<std::string> Fields() const override { return {}; }
    std::optional<Value> Field(std::string_view) const override { return std::nullopt; }
    Result<Value> OldField(const Context&, std::string_view) const override { return Value(); }
    Result<void> SetField(std::string_view, const Value&) override { return Ok(); }
    std::vector<std::string> AddedFields() const override { return {}; }
    std::optional<Value> AddedField(std::string_view) const override { return std::nullopt; }
    Result<void> AddField(std::string_view, const Value&) override { return Ok(); }
    std::vector<std::string> ClearedFields() const override { return {}; }
    bool FieldCleared(std::string_view) const override { return false; }
    Result<void> ClearField(std::string_view) override { return Ok(); }
    Result<void> ResetField(std::string_view) override { return Ok(); }
    Result<void> ClearEdge(std::string_view) override { return Ok(); }
    Result<void> ResetEdge(std::string_view) override { return Ok(); }
  } other;
  auto r = Offline().Mutate(Context::Background(), other);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("store: unknown mutation type "));
}

TEST(BulkTest, MapCreateBulkOfNoList) {
  Client c = Offline();
  // A number is no list, but the call itself cannot fail; the builder carries the error until Save
  // returns it.
  auto bulk = c.Link.MapCreateBulk(42, [](LinkCreate&, size_t) {});
  auto r = bulk.Save(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "calling to LinkClient.MapCreateBulk with wrong type int, need slice");
  // An empty list is a valid request for no rows: Save succeeds with an empty result, and it does
  // so without a database.
  std::vector<int> empty;
  auto none = c.Link.MapCreateBulk(empty, [](LinkCreate&, size_t) {}).Save(Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zv::store
