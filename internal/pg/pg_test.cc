#include "internal/pg/pg.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/pg/cancel.h"

namespace zv::pg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Elems = std::vector<std::optional<std::string>>;

TEST(ArrayLiteralTest, QuotesEveryElementAndRoundTrips) {
  struct Case {
    Elems elems;
    std::string literal;
  };
  const Case kCases[] = {
      {{}, "{}"},
      {{"a"}, R"({"a"})"},
      {{"", std::nullopt, "NULL"}, R"({"",NULL,"NULL"})"},
      {{"\"", "\\", ",", "{", "}"}, R"({"\"","\\",",","{","}"})"},
      {{" lead", "trail ", "a b", "x'y"}, R"({" lead","trail ","a b","x'y"})"},
      {{"\\\"", "ä€😀", "line\nbreak"}, "{\"\\\\\\\"\",\"ä€😀\",\"line\nbreak\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(ArrayLiteral(c.elems), c.literal);
    auto back = ParseArrayLiteral(c.literal);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.elems);
  }
}

TEST(ArrayLiteralTest, ParsesServerOutputForms) {
  struct Case {
    std::string text;
    Elems elems;
  };
  const Case kCases[] = {
      {"{a,b,NULL,null}", {"a", "b", std::nullopt, std::nullopt}},
      {R"({"NULL",1,"a,b"})", {"NULL", "1", "a,b"}},
      {"[0:1]={x,y}", {"x", "y"}},
      {"{ a , b }", {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseArrayLiteral(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.elems);
  }
  for (std::string_view bad : {"", "a", "{", "{a", R"({"a)", "{{a}}", "{a}x", "{a,}", "{,a}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseArrayLiteral(bad).ok());
  }
}

TEST(ParamTest, TypedValues) {
  using std::chrono::microseconds;
  const Time t = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) +
                 std::chrono::hours(20) + std::chrono::minutes(6) + std::chrono::seconds(17) +
                 microseconds(123456);
  struct Case {
    Param p;
    std::string text;
    Oid type;
    bool null;
  };
  const Case kCases[] = {
      {Param(), "", 0, true},
      {Param::Null(kInt8), "", kInt8, true},
      {Param("x"), "x", 0, false},
      {Param(std::string("")), "", 0, false},
      {Param(int64_t{-9007199254740993}), "-9007199254740993", kInt8, false},
      {Param(7), "7", kInt4, false},
      {Param(true), "t", kBool, false},
      {Param(size_t{42}), "42", kInt8, false},
      {Param(-3LL), "-3", kInt8, false},
      {Param(0.1), "0.1", kFloat8, false},
      {Param(-1e300), "-1e+300", kFloat8, false},
      {Param(std::numeric_limits<double>::infinity()), "Infinity", kFloat8, false},
      {Param(std::nan("")), "NaN", kFloat8, false},
      {Param(t), "2026-12-15 20:06:17.123456+00", kTimestamptz, false},
      {Param(std::chrono::floor<std::chrono::days>(t)), "2026-12-15", kDate, false},
      {Param(std::optional<int64_t>()), "", kInt8, true},
      {Param(std::optional<std::string>("s")), "s", 0, false},
      {Param::Int64Array({1, -2}), "{1,-2}", kInt8Array, false},
      {Param::BoolArray({true, false}), "{t,f}", kBoolArray, false},
      {Param::TimeArray(std::vector<std::optional<Time>>{t, std::nullopt}),
       R"({"2026-12-15 20:06:17.123456+00",NULL})", kTimestamptzArray, false},
      {Param::TextArray(std::vector<std::string>{"a\"b"}), R"({"a\"b"})", kTextArray, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.p.text(), c.text);
    EXPECT_EQ(c.p.type(), c.type);
    EXPECT_EQ(c.p.is_null(), c.null);
  }
}

TEST(TimestamptzTest, ParsesServerForms) {
  const Time base = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) +
                    std::chrono::hours(20) + std::chrono::minutes(6) + std::chrono::seconds(17);
  struct Case {
    std::string text;
    Time want;
  };
  const Case kCases[] = {
      {"2026-12-15 20:06:17+00", base},
      {"2026-12-15 20:06:17.123456+00", base + std::chrono::microseconds(123456)},
      {"2026-12-15 20:06:17.1+00", base + std::chrono::microseconds(100000)},
      {"2026-12-16 01:36:17+05:30", base},
      {"2026-12-15 19:06:17-01", base},
      {"2026-12-15 20:06:17+00:00:00", base},
      {"2026-12-16 01:36:17+05:30:00", base},
      {"2026-12-15 16:36:17-03:30", base},
      {"2026-12-15T20:06:17Z", base},
      {"2026-12-15t20:06:17z", base},
      // Digits below the microsecond are dropped, not rounded.
      {"2026-12-15 20:06:17.123456789+00", base + std::chrono::microseconds(123456)},
      {"2026-12-15 20:06:17.000001+00", base + std::chrono::microseconds(1)},
      {"2026-12-16 19:06:17.5+23", base + std::chrono::microseconds(500000)},
      {"2024-02-29 00:00:00+00", Time(std::chrono::sys_days(std::chrono::year{2024} / 2 / 29))},
      {"0001-01-01 00:00:00+00", kZeroTime},
      {"9999-12-31 23:59:59.999999+00",
       Time(std::chrono::sys_days(std::chrono::year{9999} / 12 / 31)) + std::chrono::hours(23) +
           std::chrono::minutes(59) + std::chrono::seconds(59) + std::chrono::microseconds(999999)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTimestamptz(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string_view bad : {"",
                               "infinity",
                               "-infinity",
                               "2026-12-15",
                               "15.12.2026 20:06:17 IST",
                               "2026-12-15 20:06:17",
                               "2026-13-15 20:06:17+00",
                               "2025-02-29 20:06:17+00",
                               "2026-12-15 24:00:00+00",
                               "2026-12-15 20:60:17+00",
                               "2026-12-15 20:06:60+00",
                               "0044-03-15 12:00:00+00 BC",
                               "2026-12-15 20:06:17.+00",
                               "2026-12-15 20:06:17.1234567890+00",
                               "2026-12-15 20:06:17+24",
                               "2026-12-15 20:06:17+05:60",
                               "2026-12-15 20:06:17+5",
                               "2026-12-15 20:06:17+0530",
                               "2026-12-15 20:06:17+05:30:15",
                               "2026-12-15 20:06:17+00 ",
                               "2026-12-15 20:06:17Z+00",
                               "2026-12-15_20:06:17+00",
                               "12026-12-15 20:06:17+00"}) {
    SCOPED_TRACE(bad);
    auto got = ParseTimestamptz(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), fmt::format("pg: invalid timestamptz \"{}\"", bad));
  }
  EXPECT_EQ(FormatTimestamptz(base), "2026-12-15 20:06:17.000000+00");
}

TEST(ConnInfoTest, ParsesBothForms) {
  auto kv = ParseConnInfo("host=db.example port=5433 user=zv password='s3 cr\\'et' dbname=app");
  ASSERT_TRUE(kv.ok()) << kv.error().message();
  EXPECT_EQ(kv->Get("host"), "db.example");
  EXPECT_EQ(kv->Get("password"), "s3 cr'et");
  EXPECT_EQ(kv->Get("sslmode"), "");

  auto url = ParseConnInfo("postgresql://zv:p%40ss@db.example:5433/app?sslmode=disable");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->Get("password"), "p@ss");
  EXPECT_EQ(url->Get("dbname"), "app");
  EXPECT_EQ(url->Get("sslmode"), "disable");

  // Both printed forms parse back to the same parameters; only the redacted one hides the
  // password.
  for (const ConnInfo& info : {*kv, *url}) {
    auto again = ParseConnInfo(info.String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->params, info.params);
    auto from_url = ParseConnInfo(info.URL());
    ASSERT_TRUE(from_url.ok()) << info.URL();
    EXPECT_EQ(from_url->Get("password"), info.Get("password"));
    EXPECT_EQ(from_url->Get("host"), info.Get("host"));
    EXPECT_EQ(from_url->Get("dbname"), info.Get("dbname"));
    EXPECT_THAT(info.Redacted(), Not(HasSubstr(info.Get("password"))));
    EXPECT_THAT(info.Redacted(), HasSubstr("password='xxxxx'"));
  }
  // The passphrase of the client's TLS key is a secret as well.
  auto ssl = ParseConnInfo("host=db sslpassword=k3ypass sslkey=/k.pem");
  ASSERT_TRUE(ssl.ok()) << ssl.error().message();
  EXPECT_THAT(ssl->Redacted(), Not(HasSubstr("k3ypass")));
  EXPECT_THAT(ssl->Redacted(), HasSubstr("sslpassword='xxxxx'"));
  auto socket = ParseConnInfo("host=/run/pg port=6000 dbname=x");
  ASSERT_TRUE(socket.ok());
  auto back = ParseConnInfo(socket->With("dbname", "y").URL());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Get("host"), "/run/pg");
  EXPECT_EQ(back->Get("port"), "6000");
  EXPECT_EQ(back->Get("dbname"), "y");
}

TEST(ConnInfoTest, ParseErrorsNeverQuoteThePassword) {
  const char* kBad[] = {
      "postgresql://zv:hunter2secret@db:5432/app?sslmode",
      "postgresql://zv:hunter2secret@[::1/app",
      "postgresql://zv:hunter2secret@db/app?bogus=1=2",
      "postgresql://zv:hunter2secret@db/app%zz",
      "host=db password=hunter2secret dbname",
      "host=db password='hunter2secret",
      "password=hunter2secret \"oops",
      "host=db password = hunter2secret bad\"=x",
      // libpq finds the user-info by the first '@' before any '/': '?' and '#' may be in it.
      "postgresql://zv:hunter2#se%zz@db/app",
      "postgresql://zv:hunter2?se%zz@db/app",
      // libpq decodes the keywords of a URL's query too.
      "postgresql://db/app?pass%77ord=hunter2%zz",
      "postgresql://db/app?%70assword=hunter2%zz",
      "host=db sslpassword=x hunter2secret",
      "postgresql://db/app?sslpassword=hunter2%zz",
  };
  for (const char* s : kBad) {
    SCOPED_TRACE(s);
    auto r = ParseConnInfo(s);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("pg: invalid connection string"));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  }
  // Without a password libpq's own message is kept whole.
  auto r = ParseConnInfo("host=db sslmod=require");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("\"sslmod\""));
}

TEST(QuoteTest, IdentifiersAndLiterals) {
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteLiteral("it's"), "'it''s'");
  EXPECT_EQ(QuoteLiteral("a\\b"), " E'a\\\\b'");
}

TEST(ErrorKindTest, ClassifiesAlongTheChain) {
  ServerError se;
  se.sqlstate = "23505";
  se.kind = ErrorKind::kUniqueViolation;
  Error unique = Error::WithDetail("pg: dup (SQLSTATE 23505)", se);
  Error wrapped = Wrap(unique, "save link");
  EXPECT_TRUE(IsUniqueViolation(wrapped));
  EXPECT_TRUE(IsConstraintViolation(wrapped));
  EXPECT_FALSE(IsForeignKeyViolation(wrapped));
  EXPECT_EQ(KindOf(Error("plain")), ErrorKind::kOther);
  EXPECT_EQ(KindOf(Wrap(ErrConnection(), "x")), ErrorKind::kConnection);
}

// A connection string's hosts become one attempt each, the other keys kept, as libpq reads
// the lists; prefer-standby makes two rounds.
TEST(HostAttemptsTest, OneAttemptPerHostAsLibpqReadsTheLists) {
  struct Case {
    const char* conninfo;
    std::vector<std::string> attempts;  // each attempt's keys, in libpq's order
  };
  const Case kCases[] = {
      {"host=a port=1 dbname=d", {"dbname='d' host='a' port='1'"}},
      {"host=a,b port=1,2 dbname=d connect_timeout=2",
       {"connect_timeout='2' dbname='d' host='a' port='1'",
        "connect_timeout='2' dbname='d' host='b' port='2'"}},
      {"host=a,b port=7", {"host='a' port='7'", "host='b' port='7'"}},
      {"host=a,b hostaddr=10.0.0.1,10.0.0.2",
       {"host='a' hostaddr='10.0.0.1'", "host='b' hostaddr='10.0.0.2'"}},
      {"host=a,,b", {"host='a'", "", "host='b'"}},
      {"postgresql://u@a:1,b:2/d?target_session_attrs=read-write",
       {"user='u' dbname='d' host='a' port='1' target_session_attrs='read-write'",
        "user='u' dbname='d' host='b' port='2' target_session_attrs='read-write'"}},
      {"host=a,b target_session_attrs=prefer-standby",
       {"host='a' target_session_attrs='standby'", "host='b' target_session_attrs='standby'",
        "host='a' target_session_attrs='any'", "host='b' target_session_attrs='any'"}},
      {"host=a target_session_attrs=prefer-standby",
       {"host='a' target_session_attrs='standby'", "host='a' target_session_attrs='any'"}},
      // Lists that do not line up are libpq's to refuse: given whole.
      {"host=a,b port=1,2,3", {"host='a,b' port='1,2,3'"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.conninfo);
    auto info = ParseConnInfo(c.conninfo);
    ASSERT_TRUE(info.ok()) << info.error().message();
    std::vector<std::string> got;
    for (const ConnInfo& one : HostAttempts(*info)) got.push_back(one.String());
    EXPECT_EQ(got, c.attempts);
  }
}

TEST(CancelKeyTest, ReadsTheBackendKeyDataOfATrace) {
  const std::string trace =
      "F\t8\tUnknown message: length is 8\n"
      "B\t23\tParameterStatus\t \"DateStyle\" \"ISO, MDY\"\n"
      "B\t12\tBackendKeyData\t 8732 -1600577843\n"
      "B\t5\tReadyForQuery\t I\n";
  auto key = CancelKeyFromTrace(trace);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->pid, 8732);
  EXPECT_EQ(key->secret, -1600577843);
  for (const char* bad :
       {"", "B\t5\tReadyForQuery\t I\n", "B\t12\tBackendKeyData\t 8732\n",
        "B\t12\tBackendKeyData\t 1 2 3\n", "B\t12\tBackendKeyData\t NNNN NNNN\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CancelKeyFromTrace(bad).has_value());
  }
}

}  // namespace
}  // namespace zv::pg
