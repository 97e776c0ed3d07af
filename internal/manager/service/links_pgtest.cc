/*
 * Tests the link service against a real PostgreSQL database, looking at what a call returns and at
 * what it leaves behind: link rows, audit events and notices. The fixture builds one service on
 * the suite's client and attaches a recording notifier to it before the test body runs. Tests that
 * need a failing write build a second service on a client with its own hooks, so the fixture's
 * service stays usable beside it for setting up and reading back. Races are staged with a
 * transaction that holds a row lock until the database reports the service's sessions as waiting.
 * Helpers that create links empty the recorded notices but leave their audit event, so later
 * expectations start from no notices and one event per created link.
 */
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/service_fixture_test.h"
#include "store/schema/schema.h"

namespace zv::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A Notifier that keeps each code it is told and whether a link of that code existed at that
// moment as seen from another connection, which shows the notice came after the commit.
class RecordingNotifier final : public Notifier {
 public:
  explicit RecordingNotifier(store::Client client) : client_(std::move(client)) {}

  // One recorded call; `visible` is the answer of the look-up at that moment and is not refreshed
  // later.
  struct Notice {
    std::string code;
    bool visible;
    bool operator==(const Notice&) const = default;
    // GoogleTest finds this by argument-dependent lookup and uses it to show a notice readably
    // when an expectation fails.
    friend void PrintTo(const Notice& n, std::ostream* os) {
      *os << "{" << n.code << ", " << (n.visible ? "visible" : "not visible") << "}";
    }
  };

  // The query runs before the mutex is taken, so concurrent notices do not wait for each other's
  // database round trip.
  void LinkChanged(std::string_view code) override {
    auto exists = client_.Link.Query()
                      .Where(store::link::Code(std::string(code)))
                      .Exist(Context::Background());
    std::lock_guard lock(mu_);
    // A look-up that fails is recorded as not visible, the same as a missing link.
    notices_.push_back({std::string(code), exists.ok() && *exists});
  }
  std::vector<Notice> Take() {
    std::lock_guard lock(mu_);
    // Hands over the notices and leaves the list empty, so a call reports only what arrived since
    // the previous one.
    return std::exchange(notices_, {});
  }

 private:
  store::Client client_;
  // Guards notices_, as the concurrency tests make the service notify from several threads.
  std::mutex mu_;
  std::vector<Notice> notices_;
};

using Notice = RecordingNotifier::Notice;

// A hook that refuses every create of its entity with `err` and counts the attempts.
store::Hook FailCreates(Error err, int* calls) {
  // `calls` is a plain pointer to the test's counter: the counter must outlive the client that
  // carries the hook, and creates through that client must not run in parallel.
  return [err = std::move(err), calls](store::MutatorPtr next) -> store::MutatorPtr {
    return std::make_shared<store::MutateFunc>(
        [err, calls, next = std::move(next)](const Context& c,
                                             store::Mutation& m) -> Result<std::any> {
          // Other operations go on to the next mutator, so a client with this hook can still
          // update and delete.
          if (m.op() != store::Op::kCreate) return next->Mutate(c, m);
          ++*calls;
          // `next` is not called, so the refused insert never reaches the database and the caller
          // gets `err` as the result of its save.
          return err;
        });
  };
}

// Fixture with a service over the suite's client, a notifier that records, and helpers for actors,
// ready-made links and lock waits.
class LinksTest : public ServiceTest {
 protected:
  // A store client of its own (own hook registry) on the suite's database.
  static store::Client OwnClient() {
    // Hooks added to this client do not act on links_, which keeps using the suite's client.
    return store::NewClient({store::Driver(store::NewPgDriver(pool_))});
  }
  void SetUp() override {
    ServiceTest::SetUp();
    notifier_ = std::make_shared<RecordingNotifier>(client());
    // Must come before the test body uses links_, as the service may only be shared once its
    // notifier is set.
    links_.SetNotifier(notifier_);
  }

  // A context whose actor shows up both as the actor of the audit event and, when none is given,
  // as the creator of the link.
  static Context As(std::string actor) { return WithActor(ctx(), std::move(actor)); }

  // Creates a link as "alice" with a default target. It also drops the recorded notices, including
  // older ones that were not taken yet, while its "link.create" event stays in the audit table and
  // has to be counted by the test.
  store::Link MustCreate(CreateParams p) {
    if (p.TargetURL.empty()) p.TargetURL = "https://example.com/";
    auto l = links_.Create(As("alice"), p);
    EXPECT_THAT(l, IsOk());
    notifier_->Take();
    // A failure above is not fatal, so the test goes on with an empty link.
    return l.ok() ? *l : store::Link{};
  }

  // Waits until `n` sessions of the database wait for a lock; false after 10 s. Only this
  // test's database counts: the suites that run beside it hold locks of their own.
  static bool LockWaiters(int n) {
    // A session blocked by another transaction's row lock shows the wait event type "Lock" here,
    // which is how a test learns that the service has reached its write.
    const char* kWaiting =
        "SELECT count(*) FROM pg_stat_activity "
        "WHERE wait_event_type = 'Lock' AND datname = current_database()";
    // 1000 rounds with a pause of 10 ms give the 10 s, plus the time the queries take.
    for (int i = 0; i < 1000; ++i) {
      auto rows = store_pool().Query(ctx(), kWaiting);
      // `n` is a minimum: more waiting sessions also count as success, and a failed query is
      // simply tried again.
      if (rows.ok() && rows->size() == 1 && *(*rows)[0].Int64(0) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // No reserved list and a length of 0 choose the built-in reserved words and codes of six
  // characters.
  Links links_ = NewLinks(client(), std::nullopt, 0);
  std::shared_ptr<RecordingNotifier> notifier_;
};

// Covers a create with nothing but a target: the code is drawn and the other columns get their
// defaults.
TEST_F(LinksTest, CreateDrawsACodeAndRecordsTheActor) {
  ZV_ASSERT_OK_AND_ASSIGN(store::Link l,
                          links_.Create(As("alice"), {.TargetURL = "https://example.com/x"}));
  ASSERT_EQ(l.code.size(), 6u);
  // Every drawn character must come from the alphabet; `<< c` names the offending one.
  for (char c : l.code) EXPECT_NE(shortcode::kAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_FALSE(shortcode::IsReservedWord(l.code));
  EXPECT_EQ(l.tracking, store::link::TrackingFull);
  EXPECT_EQ(l.domain, store::schema::kDefaultLinkDomain);
  EXPECT_EQ(l.created_by, "alice");
  EXPECT_FALSE(l.ref.has_value());
  EXPECT_FALSE(l.expires_at.has_value());
  EXPECT_EQ(Events(), (std::vector<Event>{{"alice", "link.create", l.code}}));
  // `true` means that another connection could already read the link when the notice came, so the
  // notice followed the commit.
  EXPECT_THAT(notifier_->Take(), ElementsAre(Notice{l.code, true}));
  // The record leaves the transaction: an update through it works afterwards.
  EXPECT_THAT(l.Update().SetTitle("t").Save(ctx()), IsOk());
}

// Sets every field, with an old creation time as an import would, and expects the values back
// unaltered.
TEST_F(LinksTest, CreateStoresEveryGivenField) {
  const Time created = Now() - std::chrono::hours(24 * 400);
  const Time expires = Now() + std::chrono::hours(1);
  ZV_ASSERT_OK_AND_ASSIGN(store::Link l,
                          links_.Create(ctx(), {.CreateTime = created,
                                                .Code = "My_code-1",
                                                .TargetURL = "HTTPS://Example.com:8443/a?b=c#d",
                                                .Title = "Title",
                                                .ExpiresAt = expires,
                                                .FallbackURL = "http://fallback.example/",
                                                .Tracking = "counter",
                                                .Domain = "go.example",
                                                .OwnerTenant = "t1",
                                                .CreatedBy = "importer",
                                                .Ref = "yourls:My_code-1",
                                                .Source = "yourls"}));
  EXPECT_EQ(l.code, "My_code-1");
  // The capitals in scheme and host survive: the target is checked but stored as written.
  EXPECT_EQ(l.target_url, "HTTPS://Example.com:8443/a?b=c#d");
  EXPECT_EQ(l.title, "Title");
  // The comparison is exact, so the time has to come back from the database without loss of
  // precision.
  EXPECT_EQ(l.expires_at, expires);
  EXPECT_EQ(l.fallback_url, "http://fallback.example/");
  EXPECT_EQ(l.tracking, store::link::TrackingCounter);
  EXPECT_EQ(l.domain, "go.example");
  EXPECT_EQ(l.owner_tenant, "t1");  // a column that no body of the API carries
  EXPECT_EQ(l.created_by, "importer");
  EXPECT_EQ(l.ref, "yourls:My_code-1");
  EXPECT_EQ(l.source, "yourls");
  EXPECT_EQ(l.create_time, created);
  // Without an actor in the context, the audit row and an unnamed creator are "system".
  ZV_ASSERT_OK_AND_ASSIGN(store::Link anon, links_.Create(ctx(), {.TargetURL = "http://x.y"}));
  // The first link keeps its given creator "importer", yet its event below names "system": the
  // audit actor comes from the context and not from CreatedBy.
  EXPECT_EQ(anon.created_by, "system");
  EXPECT_EQ(Events(), (std::vector<Event>{{"system", "link.create", "My_code-1"},
                                          {"system", "link.create", anon.code}}));
}

// Runs one refused input per case and compares field and text exactly, since both are part of the
// error message. Rows, events and notices are checked once after the loop, which covers every case
// together.
TEST_F(LinksTest, CreateRefusesBadInputAndWritesNothing) {
  const std::string kPrefix = "https://example.com/";
  struct Case {
    const char* name;
    CreateParams p;
    std::string field, msg;
  };
  // The limits are passed by exactly one: the prefix has 20 bytes, so 2029 letters make a target
  // of 2049, and the code, ref and source have 65, 201 and 65. The last two cases break several
  // rules at once and so fix the order of the checks: the target comes before the others, and
  // tracking before the code.
  const Case kCases[] = {
      {"no target", {}, "target_url", "required"},
      {"ftp target",
       {.TargetURL = "ftp://example.com/f"},
       "target_url",
       "scheme must be http or https"},
      {"no scheme", {.TargetURL = "example.com/x"}, "target_url", "scheme must be http or https"},
      {"scheme only", {.TargetURL = "http://"}, "target_url", "missing host"},
      {"no authority", {.TargetURL = "https:/path"}, "target_url", "missing host"},
      {"2049 bytes",
       {.TargetURL = kPrefix + std::string(2049 - kPrefix.size(), 'a')},
       "target_url",
       "longer than 2048 bytes"},
      {"line break",
       {.TargetURL = "https://example.com/\r\nSet-Cookie: x"},
       "target_url",
       "invalid control character in URL"},
      {"bad escape",
       {.TargetURL = "https://example.com/%zz"},
       "target_url",
       "invalid URL escape \"%zz\""},
      {"bad port",
       {.TargetURL = "https://example.com:80x/"},
       "target_url",
       "invalid port \":80x\" after host"},
      {"space in host",
       {.TargetURL = "https://exa mple.com/"},
       "target_url",
       "invalid character \" \" in host name"},
      {"bidirectional override in the target",
       {.TargetURL = kPrefix + "evil\u202egnp.exe"},
       "target_url",
       "must not contain bidirectional formatting characters"},
      {"bidirectional isolate in the fallback",
       {.TargetURL = kPrefix, .FallbackURL = kPrefix + "\u2066x"},
       "fallback_url",
       "must not contain bidirectional formatting characters"},
      {"bad fallback",
       {.TargetURL = kPrefix, .FallbackURL = "javascript:alert(1)"},
       "fallback_url",
       "scheme must be http or https"},
      {"capital tracking",
       {.TargetURL = kPrefix, .Tracking = "FULL"},
       "tracking",
       "must be one of none, counter, full"},
      {"reserved code", {.Code = "stats", .TargetURL = kPrefix}, "code", "reserved keyword"},
      {"reserved code in capitals",
       {.Code = "StAtS", .TargetURL = kPrefix},
       "code",
       "reserved keyword"},
      {"code with a space",
       {.Code = "a b", .TargetURL = kPrefix},
       "code",
       "shortcode: invalid char ' '"},
      {"code too long",
       {.Code = std::string(65, 'a'), .TargetURL = kPrefix},
       "code",
       "shortcode: length must be 1..64"},
      {"ref of 201 bytes",
       {.TargetURL = kPrefix, .Ref = std::string(201, 'r')},
       "ref",
       "longer than 200 bytes"},
      {"source of 65 bytes",
       {.TargetURL = kPrefix, .Source = std::string(65, 's')},
       "source",
       "longer than 64 bytes"},
      {"target before the rest",
       {.Code = "stats", .FallbackURL = "ftp://x", .Tracking = "x", .Ref = std::string(201, 'r')},
       "target_url",
       "required"},
      {"tracking before code",
       {.Code = "a b", .TargetURL = kPrefix, .Tracking = "x"},
       "tracking",
       "must be one of none, counter, full"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = links_.Create(ctx(), c.p);
    ASSERT_FALSE(r.ok());
    // The namespace is spelled out because the fixture's own As, which makes a context, hides the
    // error cast of the same name inside the tests.
    const ValidationError* v = zv::As<ValidationError>(r.error());
    // Fatal, as the next lines read through the pointer.
    ASSERT_NE(v, nullptr) << r.error().message();
    EXPECT_EQ(v->Field, c.field);
    EXPECT_EQ(v->Msg, c.msg);
    // The message is put together from the same two parts: field "ref" with "longer than 200
    // bytes" reads "validation: ref: longer than 200 bytes".
    EXPECT_EQ(r.error().message(), "validation: " + c.field + ": " + c.msg);
  }
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(notifier_->Take(), IsEmpty());
}

// The counterpart of the refusals: values that sit exactly on a limit, or look unusual, must pass.
TEST_F(LinksTest, CreateAcceptsTheLimitsOfEachRule) {
  const std::string kPrefix = "https://example.com/";
  // Here 2028 letters after the 20-byte prefix make 2048 bytes, and the ref, source and code have
  // 200, 64 and 64. Non-ASCII text, a space in the query, an IPv6 host with a port and user
  // information are accepted too.
  const CreateParams kOk[] = {
      {.TargetURL = kPrefix + std::string(2048 - kPrefix.size(), 'a')},
      {.TargetURL = "https://例え.jp/パス?q=a b|c"},
      {.TargetURL = "http://[::1]:8080/x"},
      {.TargetURL = "https://user:pw@example.com/"},
      {.TargetURL = kPrefix, .Ref = std::string(200, 'r'), .Source = std::string(64, 's')},
      {.Code = std::string(64, 'c'), .TargetURL = kPrefix},
  };
  for (const CreateParams& p : kOk) {
    // Cuts the long target so that a failure message stays readable.
    SCOPED_TRACE(p.TargetURL.substr(0, 40));
    EXPECT_THAT(links_.Create(ctx(), p), IsOk());
  }
}

TEST_F(LinksTest, ReservedWordsCanBeReplaced) {
  // The given list takes the place of the built-in one, which is why "stats" is accepted on the
  // next line.
  Links own = NewLinks(client(), std::vector<std::string>{"Blocked"}, 0);
  EXPECT_THAT(own.Create(ctx(), {.Code = "stats", .TargetURL = "https://e.x"}), IsOk());
  // The list has "Blocked" and the request "BLOCKED", so the comparison ignores case on both
  // sides.
  auto r = own.Create(ctx(), {.Code = "BLOCKED", .TargetURL = "https://e.x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "validation: code: reserved keyword");
  // An empty list is not the same as none: it reserves nothing, so even "api" is free. The 4 also
  // shows that the code length is passed on to the generator.
  Links none = NewLinks(client(), std::vector<std::string>{}, 4);
  EXPECT_THAT(none.Create(ctx(), {.Code = "api", .TargetURL = "https://e.x"}), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(store::Link drawn, none.Create(ctx(), {.TargetURL = "https://e.x"}));
  EXPECT_EQ(drawn.code.size(), 4u);
}

// Conflicts come from the database's unique indexes, and the message must name the value that was
// taken.
TEST_F(LinksTest, ATakenCodeOrRefIsAConflictWithoutAuditEvent) {
  store::Link first = MustCreate({.Code = "abc", .Ref = "r1"});
  auto code = links_.Create(ctx(), {.Code = "abc", .TargetURL = "https://e.x"});
  EXPECT_THAT(code, ErrorIs(ErrCodeExists()));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().message(), "code already exists: abc");

  // The code is drawn here, so only the ref can collide; the service must not take this for a code
  // collision and draw again.
  auto ref = links_.Create(ctx(), {.TargetURL = "https://e.x", .Ref = "r1"});
  EXPECT_THAT(ref, ErrorIs(ErrRefExists()));
  ASSERT_FALSE(ref.ok());
  EXPECT_EQ(ref.error().message(), "ref already exists: r1");
  // Both taken: the ref is named.
  auto both = links_.Create(ctx(), {.Code = "abc", .TargetURL = "https://e.x", .Ref = "r1"});
  // The caller can act on a known ref by fetching its link, so a taken code must not hide it.
  EXPECT_THAT(both, ErrorIs(ErrRefExists()));

  // The row and the event are those of the first create; the three refused ones left nothing.
  EXPECT_EQ(LinkCount(), 1);
  EXPECT_EQ(Events(), (std::vector<Event>{{"alice", "link.create", first.code}}));
  EXPECT_THAT(notifier_->Take(), IsEmpty());
}

// Forces collisions with a hook, as real ones between drawn codes are too rare to wait for.
TEST_F(LinksTest, DrawnCodesGiveUpAfterThreeCollisions) {
  store::Client own = OwnClient();
  int calls = 0;
  // The hook answers with a constraint error, the kind a duplicate key gives, so the service
  // treats each attempt as a taken code although no row exists.
  own.Link.Use({FailCreates(store::ConstraintError::Make(Error("duplicate key")), &calls)});
  Links links = NewLinks(own, std::nullopt, 0);
  auto r = links.Create(ctx(), {.TargetURL = "https://e.x"});
  EXPECT_THAT(r, ErrorIs(ErrCodeExists()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "code already exists: exhausted 3 generated codes");
  // One insert per drawn code: three attempts, then the create gives up.
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto given = links.Create(ctx(), {.Code = "mine", .TargetURL = "https://e.x"});
  EXPECT_EQ(given.ok() ? "" : given.error().message(), "code already exists: mine");
  // A code chosen by the caller is tried once, because another code would not be what was asked
  // for.
  EXPECT_EQ(calls, 1);
}

// The audit event travels with the link's insert and the COMMIT: refused by the database, it
// undoes the link and is reported as the audit's failure.
TEST_F(LinksTest, AnAuditEventThatTheDatabaseRefusesUndoesTheLink) {
  // The trigger raises for one target only, so other audit events, such as the later one for a
  // free code, are not affected.
  ASSERT_THAT(store_pool().Exec(
                  ctx(),
                  "CREATE FUNCTION refuse_event() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "IF NEW.target = 'refused' THEN RAISE EXCEPTION 'no such event'; END IF; "
                  "RETURN NEW; END $$"),
              IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(),
                                "CREATE TRIGGER refuse_event BEFORE INSERT ON audit_events "
                                "FOR EACH ROW EXECUTE FUNCTION refuse_event()"),
              IsOk());
  auto r = links_.Create(As("alice"), {.Code = "refused", .TargetURL = "https://e.x"});
  // The trigger goes before its function, which PostgreSQL will not drop while a trigger depends
  // on it. Both go before the result is checked, so a failed expectation about it does not leave
  // them to the tests that follow.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP TRIGGER refuse_event ON audit_events"), IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP FUNCTION refuse_event()"), IsOk());
  ASSERT_FALSE(r.ok());
  // The prefix names the action and the code, which tells an audit failure from one of the link's
  // own insert.
  EXPECT_THAT(r.error().message(), testing::StartsWith("audit link.create refused: "));
  EXPECT_THAT(r.error().message(), HasSubstr("no such event"));
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(notifier_->Take(), IsEmpty());
  // The code is free and the pool's connections clean.
  store::Link l = MustCreate({.Code = "refused"});
  // One event only: the refused create left none, and this one belongs to the retry with the same
  // code.
  EXPECT_EQ(Events(), (std::vector<Event>{{"alice", "link.create", "refused"}}));
  EXPECT_EQ(l.code, "refused");
}

// A hook that refuses a create after its insert ran: nothing of the create is committed,
// whether the hook is the link's or its audit event's.
TEST_F(LinksTest, AHookThatRefusesAfterTheInsertUndoesTheCreate) {
  // Unlike FailCreates, this hook lets the insert run first and fails afterwards, so there is
  // already a row in the transaction to undo.
  const store::Hook refuse_after = [](store::MutatorPtr next) -> store::MutatorPtr {
    return std::make_shared<store::MutateFunc>(
        [next = std::move(next)](const Context& c, store::Mutation& m) -> Result<std::any> {
          auto r = next->Mutate(c, m);
          // An insert that failed by itself keeps its own error, and operations other than creates
          // pass unchanged.
          if (!r.ok() || m.op() != store::Op::kCreate) return r;
          return Error("refused after the insert");
        });
  };
  // Both rounds use the code "hooked", so a row left by the first would also get in the way of the
  // second.
  for (const bool on_link : {true, false}) {
    SCOPED_TRACE(on_link ? "link hook" : "audit event hook");
    store::Client own = OwnClient();
    if (on_link) {
      own.Link.Use({refuse_after});
    } else {
      own.AuditEvent.Use({refuse_after});
    }
    Links links = NewLinks(own, std::nullopt, 0);
    auto r = links.Create(As("alice"), {.Code = "hooked", .TargetURL = "https://e.x"});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("refused after the insert"));
    // The error must be the hook's alone, without a report of a failed rollback added to it.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("rollback")));
    EXPECT_EQ(LinkCount(), 0);
    EXPECT_THAT(Events(), IsEmpty());
  }
}

// The link and its audit event share a transaction, so a change that cannot be audited must not
// happen at all.
TEST_F(LinksTest, AFailedAuditInsertUndoesTheLinkAndSendsNoNotice) {
  store::Client own = OwnClient();
  int calls = 0;
  own.AuditEvent.Use({FailCreates(Error("audit table gone"), &calls)});
  Links links = NewLinks(own, std::nullopt, 0);
  // The notifier is attached to this service too; without it the missing notice would prove
  // nothing.
  links.SetNotifier(notifier_);
  auto r = links.Create(ctx(), {.Code = "abc", .TargetURL = "https://e.x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "audit link.create abc: audit table gone");
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_THAT(notifier_->Take(), IsEmpty());

  // Every change is undone alike.
  MustCreate({.Code = "keep"});
  // The link "keep" was made through links_, whose client lacks the hook, so these three calls
  // reach an existing row and fail at their audit event.
  EXPECT_FALSE(links.Update(ctx(), "keep", {.Title = "x"}).ok());
  EXPECT_FALSE(links.Expire(ctx(), "keep").ok());
  EXPECT_FALSE(links.Delete(ctx(), "keep").ok());
  // That the link is found shows the delete was undone; its empty title and missing expiry show
  // the same for the update and the expire.
  ZV_ASSERT_OK_AND_ASSIGN(store::Link kept, links_.Get(ctx(), "keep"));
  EXPECT_EQ(kept.title, "");
  EXPECT_FALSE(kept.expires_at.has_value());
  EXPECT_THAT(notifier_->Take(), IsEmpty());
}

// A ref makes a create repeatable: the second call returns the first link and ignores everything
// else it was given.
TEST_F(LinksTest, CreateByRefReturnsTheExistingLinkUnchanged) {
  ZV_ASSERT_OK_AND_ASSIGN(auto made,
                          links_.CreateByRef(ctx(), {.TargetURL = "https://a.x", .Ref = "r1"}));
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.link.ref, "r1");
  // Code, target and title all differ from the first call, so a change to the stored link would
  // show in the checks below.
  ZV_ASSERT_OK_AND_ASSIGN(
      auto again,
      links_.CreateByRef(
          ctx(), {.Code = "other", .TargetURL = "https://b.x", .Title = "new", .Ref = "r1"}));
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.link.id, made.link.id);
  EXPECT_EQ(again.link.code, made.link.code);
  EXPECT_EQ(again.link.target_url, "https://a.x");
  EXPECT_EQ(again.link.title, "");
  EXPECT_EQ(LinkCount(), 1);
  // Only the call that created the link announced it.
  EXPECT_EQ(notifier_->Take().size(), 1u);

  auto no_ref = links_.CreateByRef(ctx(), {.TargetURL = "https://a.x"});
  ASSERT_FALSE(no_ref.ok());
  // The ref is optional for Create but required here, as there would be nothing to look up.
  EXPECT_EQ(no_ref.error().message(), "validation: ref: required");
  // A failing Create passes through.
  auto bad = links_.CreateByRef(ctx(), {.Ref = "r2"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "validation: target_url: required");
}

// Eight threads race for one ref. Whichever insert wins, the others must answer with that link
// instead of a conflict.
TEST_F(LinksTest, ConcurrentCreatesOfOneRefGiveOneLink) {
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so no lock is needed. The preset error makes an
  // element that was never written fail the check below.
  std::vector<Result<Links::RefResult>> got(kThreads, Error("not run"));
  {
    // The jthreads join when this block ends, so all results are complete before they are read.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value, because the loop variable changes while the threads run.
      threads.emplace_back([&, i] {
        got[i] = links_.CreateByRef(
            ctx(), {.TargetURL = fmt::format("https://e.x/{}", i), .Ref = "shared"});
      });
    }
  }
  int created = 0;
  std::set<int64_t> ids;
  for (const auto& r : got) {
    ASSERT_THAT(r, IsOk());
    created += r->created ? 1 : 0;
    ids.insert(r->link.id);
  }
  EXPECT_EQ(created, 1);
  // The targets differ between the threads, but all answers carry the same id, so the losers got
  // the winner's row.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(LinkCount(), 1);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(notifier_->Take().size(), 1u);
}

// Neither case nor blanks are evened out: "abc", "Abc " and "r1" all miss the stored "Abc" and
// "R1".
TEST_F(LinksTest, LookupsAreExactAndNameWhatIsMissing) {
  MustCreate({.Code = "Abc", .Ref = "R1"});
  EXPECT_THAT(links_.Get(ctx(), "Abc"), IsOk());
  EXPECT_THAT(links_.FindByRef(ctx(), "R1"), IsOk());
  struct Case {
    Result<store::Link> got;
    std::string text;
  };
  // The look-ups run while this array is built; the loop only compares their results.
  const Case kCases[] = {
      {links_.Get(ctx(), "abc"), "link not found: abc"},
      {links_.Get(ctx(), "Abc "), "link not found: Abc "},
      {links_.FindByRef(ctx(), "r1"), "link not found: ref r1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(c.got, ErrorIs(ErrNotFound()));
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().message(), c.text);
  }
}

// 501 rows are one more than the largest page, so the cap can be told from the end of the data.
TEST_F(LinksTest, ListPagesWithDefaultAndCap) {
  std::vector<store::LinkCreate> rows;
  rows.reserve(501);
  for (int i = 0; i < 501; ++i) {
    // Written straight to the store, without the service's checks, which would refuse the target
    // "u". Padding to three digits makes the text order of the codes the numeric one.
    rows.push_back(client().Link.Create().SetCode(fmt::format("c{:03}", i)).SetTargetURL("u"));
  }
  ASSERT_THAT(client().Link.CreateBulk(std::move(rows)).Save(ctx()), IsOk());
  struct Case {
    int64_t limit, offset;
    size_t want;
  };
  // Limits of 0 and -5 give the default of 50, and 1000 is cut to 500. Offset 498 leaves 501 - 498
  // = 3 rows, a negative offset is accepted, and offset 501 gives an empty page.
  const Case kCases[] = {{0, 0, 50}, {-5, 0, 50},  {1000, 0, 500}, {500, 0, 500},
                         {3, 0, 3},  {10, 498, 3}, {10, -1, 10},   {10, 501, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    auto l = links_.List(ctx(), {.limit = c.limit, .offset = c.offset});
    ASSERT_THAT(l, IsOk());
    EXPECT_EQ(l->links.size(), c.want);
    // The total ignores the paging, even for the page past the end.
    EXPECT_EQ(l->total, 501);
  }
  ZV_ASSERT_OK_AND_ASSIGN(
      auto page, links_.List(ctx(), {.limit = 2, .offset = 1, .sort = "code", .order = "asc"}));
  ASSERT_EQ(page.links.size(), 2u);
  // Offset 1 skips "c000".
  EXPECT_EQ(page.links[0].code, "c001");
  EXPECT_EQ(page.links[1].code, "c002");
}

// Deep pages are found another way than near ones: they are the same rows in the same order
// as the plain offset gives, ties of the key and links without expiry included, in every order.
TEST_F(LinksTest, DeepPagesAreThePlainOffsetsPages) {
  // 7919 and 1300 have no common factor, so the 1300 codes are all different and out of step with
  // the ids: g = 1 gives 7919 % 1300 = 119, "d119". The whole-number division g / 4 gives up to
  // four rows the same creation time, and only every third row has an expiry; the others are NULL.
  ASSERT_THAT(pool_->Exec(ctx(),
                          "INSERT INTO links (create_time, update_time, code, target_url, "
                          "expires_at) SELECT t, t, 'd' || (g * 7919 % 1300), 'u', CASE WHEN g % "
                          "3 = 0 THEN t END FROM generate_series(1, 1300) g, LATERAL (SELECT "
                          "timestamptz '2025-01-01' + (g / 4) * interval '1 hour' AS t) x"),
              IsOk());
  struct Case {
    std::string sort, order;
  };
  const Case kCases[] = {{"", ""},          {"createTime", "asc"}, {"expiresAt", "asc"},
                         {"expiresAt", ""}, {"code", "asc"},       {"code", "desc"}};
  for (const Case& c : kCases) {
    // Offset 1290 leaves a partly filled page of 10 rows and 1300 an empty one.
    for (int64_t offset : {999, 1000, 1290, 1300}) {
      SCOPED_TRACE(fmt::format("sort {} order {} offset {}", c.sort, c.order, offset));
      ListParams p{.limit = 25, .offset = offset, .sort = c.sort, .order = c.order};
      ZV_ASSERT_OK_AND_ASSIGN(auto page, links_.List(ctx(), p));
      ZV_ASSERT_OK_AND_ASSIGN(auto order, p.Order());
      // The reference is a simple limit and offset query with the order that the service itself
      // derives from the same parameters, so only the way of finding the page can differ.
      auto plain = client().Link.Query().Limit(25).Offset(offset);
      for (auto& o : order) plain.Order(std::move(o));
      ZV_ASSERT_OK_AND_ASSIGN(auto want, plain.All(ctx()));
      // Codes are unique, so equal lists of codes mean the same rows in the same order.
      EXPECT_EQ(
          testutil::FieldOfEach(Result<std::vector<store::Link>>(page.links), &store::Link::code),
          testutil::FieldOfEach(Result<std::vector<store::Link>>(want), &store::Link::code));
      EXPECT_EQ(page.links.size(), std::min<int64_t>(25, 1300 - offset));
      EXPECT_EQ(page.total, 1300);
    }
  }
}

TEST_F(LinksTest, ListRefusesUnknownSortOrOrderBeforeAnyQuery) {
  // The client adds to this counter, so a listing that reached the database before refusing its
  // parameters would show at the end.
  int statements = 0;
  Links counted = NewLinks(store::CountingClient(pool_, &statements), std::nullopt, 0);
  struct Case {
    ListParams p;
    std::string text;
  };
  // The names are case-sensitive: "Code" and "ASC" are refused. When both parameters are wrong,
  // the sort is reported.
  const Case kCases[] = {
      {{.sort = "title"}, "validation: sort: must be one of createTime, code, expiresAt"},
      {{.sort = "Code"}, "validation: sort: must be one of createTime, code, expiresAt"},
      {{.order = "ASC"}, "validation: order: must be asc or desc"},
      {{.sort = "bogus", .order = "bogus"},
       "validation: sort: must be one of createTime, code, expiresAt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto l = counted.List(ctx(), c.p);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), c.text);
    EXPECT_NE(zv::As<ValidationError>(l.error()), nullptr);
  }
  EXPECT_EQ(statements, 0);
}

// The titles "xA_By" and "xAcBy" differ only where a LIKE pattern would have its one-character
// wildcard, so a search that treats the underscore as one finds a link too many.
TEST_F(LinksTest, ListFiltersByDomainRefAndText) {
  MustCreate({.Code = "one",
              .TargetURL = "https://one.example/",
              .Title = "xA_By",
              .Domain = "d1",
              .Ref = "r1"});
  MustCreate(
      {.Code = "two", .TargetURL = "https://two.example/", .Title = "xAcBy", .Domain = "d1"});
  MustCreate({.Code = "three", .TargetURL = "https://three.example/A_B", .Domain = "d2"});
  MustCreate({.Code = "four", .TargetURL = "https://four.example/", .Title = "100% off"});
  // Sorts by code, so the expected lists do not depend on creation order, and checks on the way
  // that the total matches the filtered rows.
  auto codes = [&](ListParams p) {
    p.sort = "code";
    p.order = "asc";
    auto l = links_.List(ctx(), p);
    EXPECT_THAT(l, IsOk());
    std::vector<std::string> out;
    if (l.ok()) {
      for (const auto& x : l->links) out.push_back(x.code);
      EXPECT_EQ(l->total, static_cast<int64_t>(out.size()));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The outer parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(codes({.domain = "d1"}), (V{"one", "two"}));
  EXPECT_EQ(codes({.domain = "D1"}), V{});
  EXPECT_EQ(codes({.ref = "r1"}), V{"one"});
  // The blanks around the text are dropped and case is ignored: "a_b" is found in the title of
  // "one" and in the target of "three", but not in "xAcBy".
  EXPECT_EQ(codes({.q = "  a_b  "}), (V{"one", "three"}));
  EXPECT_EQ(codes({.q = "TWO"}), V{"two"});
  EXPECT_EQ(codes({.q = "0% O"}), V{"four"});
  // The percent sign is literal as well; as a wildcard it would match all four links.
  EXPECT_EQ(codes({.q = "%"}), V{"four"});
  // A text of blanks only is no filter.
  EXPECT_EQ(codes({.q = "   "}).size(), 4u);
  // The conditions are joined by "and": "three" also holds the text but is in domain "d2".
  EXPECT_EQ(codes({.domain = "d1", .q = "a_b"}), V{"one"});
}

TEST_F(LinksTest, ListOrdersByKeyThenNewestID) {
  const Time t0 = Now() - std::chrono::hours(2);
  const Time t1 = Now() - std::chrono::hours(1);
  // `a` and `b` share a creation time, so only the id can order them; `b` is made later and has
  // the higher id.
  store::Link a = MustCreate({.CreateTime = t0, .Code = "b-first"});
  store::Link b = MustCreate({.CreateTime = t0, .Code = "a-second"});
  store::Link c = MustCreate({.CreateTime = t1, .Code = "c-third", .ExpiresAt = t1});
  auto ids = [&](std::string sort, std::string order) {
    auto l = links_.List(ctx(), {.sort = std::move(sort), .order = std::move(order)});
    EXPECT_THAT(l, IsOk());
    std::vector<int64_t> out;
    if (l.ok()) {
      for (const auto& x : l->links) out.push_back(x.id);
    }
    return out;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(ids("", ""), (V{c.id, b.id, a.id}));
  EXPECT_EQ(ids("createTime", "desc"), (V{c.id, b.id, a.id}));
  // The id stays descending when the key ascends, so `b` still comes before `a`. The spelling with
  // an underscore names the same key.
  EXPECT_EQ(ids("create_time", "asc"), (V{b.id, a.id, c.id}));
  EXPECT_EQ(ids("code", "asc"), (V{b.id, a.id, c.id}));
  // An empty order means descending.
  EXPECT_EQ(ids("code", ""), (V{c.id, a.id, b.id}));
  // NULL expiries sort last ascending; the two without one keep the newest id first.
  EXPECT_EQ(ids("expires_at", "asc"), (V{c.id, b.id, a.id}));
  // Descending turns the NULLs to the front, so the link with an expiry comes last.
  EXPECT_EQ(ids("expiresAt", "desc"), (V{b.id, a.id, c.id}));
}

TEST_F(LinksTest, UpdateChangesOnlyWhatIsGiven) {
  const Time later = Now() + std::chrono::hours(5);
  store::Link l = MustCreate({.Code = "abc",
                              .Title = "old",
                              .ExpiresAt = later,
                              .FallbackURL = "https://fb.x/",
                              .Tracking = "counter"});
  // An update without any change is still a write: it moves update_time, leaves an event and sends
  // a notice.
  ZV_ASSERT_OK_AND_ASSIGN(store::Link same, links_.Update(As("bob"), "abc", {}));
  EXPECT_GT(same.update_time, l.update_time);
  EXPECT_EQ(same.title, "old");
  EXPECT_EQ(same.expires_at, later);
  EXPECT_EQ(same.tracking, store::link::TrackingCounter);
  EXPECT_THAT(notifier_->Take(), ElementsAre(Notice{"abc", true}));

  // The empty title and fallback clear their columns, and the expiry is given together with the
  // flag that clears it, so the checks show which of the two wins.
  ZV_ASSERT_OK_AND_ASSIGN(store::Link changed, links_.Update(As("bob"), "abc",
                                                             {.TargetURL = "https://new.x/",
                                                              .Title = "",
                                                              .ExpiresAt = later,
                                                              .ClearExpiresAt = true,
                                                              .FallbackURL = "",
                                                              .Tracking = "none"}));
  EXPECT_EQ(changed.target_url, "https://new.x/");
  EXPECT_EQ(changed.title, "");
  EXPECT_FALSE(changed.expires_at.has_value());
  EXPECT_EQ(changed.fallback_url, "");
  EXPECT_EQ(changed.tracking, store::link::TrackingNone);
  EXPECT_EQ(changed.code, "abc");
  // Changing a link as "bob" does not alter who created it.
  EXPECT_EQ(changed.created_by, "alice");

  ZV_ASSERT_OK_AND_ASSIGN(store::Link set,
                          links_.Update(ctx(), "abc", {.Title = "new", .ExpiresAt = later}));
  EXPECT_EQ(set.title, "new");
  EXPECT_EQ(set.expires_at, later);
  // Three updates give three events, the empty one included; the last had no actor in its context
  // and is logged as "system".
  EXPECT_EQ(Events(), (std::vector<Event>{{"alice", "link.create", "abc"},
                                          {"bob", "link.update", "abc"},
                                          {"bob", "link.update", "abc"},
                                          {"system", "link.update", "abc"}}));
}

TEST_F(LinksTest, UpdateRefusesBadInputAndUnknownCodes) {
  MustCreate({.Code = "abc"});
  struct Case {
    std::string code;
    UpdateParams p;
    std::string text;
  };
  // An empty target is refused, although an empty title or fallback is a valid way to clear it.
  // The last case shows that the values are checked before the link is looked up.
  const Case kCases[] = {
      {"abc", {.TargetURL = ""}, "validation: target_url: required"},
      {"abc", {.TargetURL = "mailto:x@y"}, "validation: target_url: scheme must be http or https"},
      {"abc", {.FallbackURL = "http://"}, "validation: fallback_url: missing host"},
      {"abc", {.Tracking = "Full"}, "validation: tracking: must be one of none, counter, full"},
      {"nope", {.Title = "x"}, "link not found: nope"},
      {"nope", {.Tracking = "x"}, "validation: tracking: must be one of none, counter, full"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = links_.Update(ctx(), c.code, c.p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
  // With nothing to change, the unknown code still has to be noticed.
  EXPECT_THAT(links_.Update(ctx(), "nope", {}), ErrorIs(ErrNotFound()));
  // The one event belongs to the create at the top.
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_THAT(notifier_->Take(), IsEmpty());
}

TEST_F(LinksTest, ExpireWritesOnlyOnce) {
  MustCreate({.Code = "abc"});
  // With the second reading of the clock below, this brackets the expiry that the service chose.
  const Time before = Now();
  ZV_ASSERT_OK_AND_ASSIGN(store::Link expired, links_.Expire(As("bob"), "abc"));
  ASSERT_TRUE(expired.expires_at.has_value());
  EXPECT_GE(*expired.expires_at, before);
  EXPECT_LE(*expired.expires_at, Now());
  EXPECT_TRUE(Expired(expired));
  EXPECT_THAT(notifier_->Take(), ElementsAre(Notice{"abc", true}));

  ZV_ASSERT_OK_AND_ASSIGN(store::Link again, links_.Expire(As("bob"), "abc"));
  EXPECT_EQ(again.expires_at, expired.expires_at);
  // An unchanged update_time shows that the second call did not write the row.
  EXPECT_EQ(again.update_time, expired.update_time);
  EXPECT_THAT(notifier_->Take(), IsEmpty());
  EXPECT_EQ(Events(),
            (std::vector<Event>{{"alice", "link.create", "abc"}, {"bob", "link.expire", "abc"}}));
  // An expiry in the past counts as expired already.
  MustCreate({.Code = "old", .ExpiresAt = Now() - std::chrono::seconds(1)});
  EXPECT_THAT(links_.Expire(ctx(), "old"), IsOk());
  // Two creates and one expire: expiring "old" added nothing.
  EXPECT_EQ(Events().size(), 3u);

  auto missing = links_.Expire(ctx(), "nope");
  EXPECT_THAT(missing, ErrorIs(ErrNotFound()));
  EXPECT_EQ(missing.ok() ? "" : missing.error().message(), "link not found: nope");
  EXPECT_THAT(notifier_->Take(), IsEmpty());
}

// Stages a delete that wins between the read and the write of a change. The change must then
// answer like one for an unknown code.
TEST_F(LinksTest, ChangesThatLoseARaceWithADeleteAreNotFound) {
  struct Case {
    std::string name;
    std::function<Result<void>(const Links&)> change;
  };
  const Case kCases[] = {
      {"update",
       [](const Links& l) -> Result<void> {
         // The link is dropped, as both cases share one signature; ZV_TRY returns an error to the
         // caller.
         ZV_TRY(l.Update(ctx(), "racy", {.Title = "new"}));
         return Ok();
       }},
      {"expire",
       [](const Links& l) -> Result<void> {
         ZV_TRY(l.Expire(ctx(), "racy"));
         return Ok();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MustCreate({.Code = "racy"});
    // The delete holds the row until the change has read it and waits for its lock.
    ZV_ASSERT_OK_AND_ASSIGN(auto del, store_pool().Begin(ctx()));
    // Sent directly to the database, so it leaves no event or notice of its own. Until the commit
    // other sessions still see the row when they read it, but a write to it has to wait.
    ASSERT_THAT(del->Query(ctx(), "DELETE FROM links WHERE code = 'racy'"), IsOk());
    Result<void> got = Ok();
    std::thread change([&] { got = c.change(links_); });
    // The answer is kept and checked only after the join, since returning here would destroy a
    // running std::thread and end the program.
    bool waiting = LockWaiters(1);
    // The commit releases the lock, and the waiting write then finds no row.
    ASSERT_THAT(del->Commit(ctx()), IsOk());
    change.join();
    // Without this the delete might have been committed before the change read the link, and the
    // test would pass without a race.
    ASSERT_TRUE(waiting);
    EXPECT_THAT(got, ErrorIs(ErrNotFound()));
    EXPECT_EQ(got.ok() ? "" : got.error().message(), "link not found: racy");
  }
  // Only the two creates were audited.
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(LinksTest, ConcurrentExpiresWriteOnce) {
  MustCreate({.Code = "once"});
  // Both expires read the unexpired row, then queue behind this lock for their writes.
  ZV_ASSERT_OK_AND_ASSIGN(auto hold, store_pool().Begin(ctx()));
  // FOR UPDATE locks the row without changing it: plain reads go on, while writes wait.
  ASSERT_THAT(hold->Query(ctx(), "SELECT id FROM links WHERE code = 'once' FOR UPDATE"), IsOk());
  Result<store::Link> a = Error("not run"), b = Error("not run");
  std::thread ta([&] { a = links_.Expire(As("bob"), "once"); });
  std::thread tb([&] { b = links_.Expire(As("carol"), "once"); });
  // Both sessions must be waiting, or the second could start after the first had committed and
  // simply read an expired link.
  bool waiting = LockWaiters(2);
  // Releases the row unchanged. One expire then writes, and the other has to notice that the link
  // has expired meanwhile.
  ASSERT_THAT(hold->Rollback(ctx()), IsOk());
  ta.join();
  tb.join();
  ASSERT_TRUE(waiting);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // One expiry, one event, one notice; both answers show the same row.
  EXPECT_EQ(a->expires_at, b->expires_at);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // Either "bob" or "carol" may win, so the actor is not compared; events[0] is the create.
  EXPECT_EQ(std::get<1>(events[1]), "link.expire");
  EXPECT_EQ(notifier_->Take().size(), 1u);
}

TEST_F(LinksTest, DeleteRemovesTheLinkAndKeepsItsStatistics) {
  MustCreate({.Code = "abc"});
  // A statistics row for the same code, written past the service, which must outlive the link.
  ASSERT_THAT(
      client()
          .ClickAgg
          .CreateBulk(
              {client().ClickAgg.Create().SetCode("abc").SetDay(Now()).SetNode("n").SetSource(
                  store::clickagg::SourceCounter)})
          .Save(ctx()),
      IsOk());
  ASSERT_THAT(links_.Delete(As("bob"), "abc"), IsOk());
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_EQ(*client().ClickAgg.Query().Count(ctx()), 1);
  // `false`: the link was already gone for other connections when the notice came, so the delete
  // had been committed.
  EXPECT_THAT(notifier_->Take(), ElementsAre(Notice{"abc", false}));
  EXPECT_EQ(Events(),
            (std::vector<Event>{{"alice", "link.create", "abc"}, {"bob", "link.delete", "abc"}}));

  // A second delete of the code is an error and is neither audited nor announced.
  auto missing = links_.Delete(ctx(), "abc");
  EXPECT_THAT(missing, ErrorIs(ErrNotFound()));
  EXPECT_EQ(missing.ok() ? "" : missing.error().message(), "link not found: abc");
  EXPECT_THAT(notifier_->Take(), IsEmpty());
  EXPECT_EQ(Events().size(), 2u);
}

TEST(ExpiredTest, AnExpiryNotAfterNowIsExpired) {
  store::Link l;
  // A link without an expiry does not expire.
  EXPECT_FALSE(Expired(l));
  l.expires_at = Now() + std::chrono::minutes(1);
  EXPECT_FALSE(Expired(l));
  l.expires_at = Now();
  // Expired reads the clock after the expiry was set, so the two times are equal or the expiry is
  // earlier; both count as expired.
  EXPECT_TRUE(Expired(l));
  l.expires_at = Now() - std::chrono::minutes(1);
  EXPECT_TRUE(Expired(l));
}

// The notifier is optional: changes must succeed when none was installed.
TEST_F(LinksTest, WithoutANotifierNothingIsAnnounced) {
  Links quiet = NewLinks(client(), std::nullopt, 0);
  ZV_ASSERT_OK_AND_ASSIGN(store::Link l, quiet.Create(ctx(), {.TargetURL = "https://e.x"}));
  EXPECT_THAT(quiet.Delete(ctx(), l.code), IsOk());
  // The fixture's notifier belongs to links_ and hears nothing of another service on the same
  // client.
  EXPECT_THAT(notifier_->Take(), IsEmpty());
}

}  // namespace
}  // namespace zv::service
