#include <stdexcept>

#include "internal/manager/service/actor.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/service_fixture_test.h"

namespace zv::service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AuditTest : public ServiceTest {
 protected:
  // Inserts one link through the transaction.
  static Result<void> InsertLink(store::Tx& tx, std::string code) {
    auto l =
        tx.Link.Create().SetCode(std::move(code)).SetTargetURL("https://example.com").Save(ctx());
    if (!l.ok()) return l.error();
    return Ok();
  }
};

TEST(ActorTest, NamedOrSystem) {
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    Context ctx;
    std::string want;
  };
  const Case kCases[] = {
      {"no actor", bg, "system"},
      {"empty actor", WithActor(bg, ""), "system"},
      {"named", WithActor(bg, "alice"), "alice"},
      {"innermost wins", WithActor(WithActor(bg, "alice"), "bob"), "bob"},
      {"an empty inner name", WithActor(WithActor(bg, "alice"), ""), "system"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ActorFromContext(c.ctx), c.want);
  }
  Context parent = WithActor(bg, "alice");
  (void)WithActor(parent, "bob");
  EXPECT_EQ(ActorFromContext(parent), "alice");
}

TEST(ErrorsTest, TextsAndIdentity) {
  Error v = ValidationError::Make("code", "reserved keyword");
  EXPECT_EQ(v.message(), "validation: code: reserved keyword");
  Error wrapped = WrapErrorf(v, "bulk item: {}", v.message());
  const ValidationError* d = As<ValidationError>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Field, "code");
  EXPECT_EQ(d->Msg, "reserved keyword");

  Error missing = detail::WrapSentinel(ErrNotFound(), "node edge-1");
  EXPECT_EQ(missing.message(), "link not found: node edge-1");
  EXPECT_TRUE(Is(missing, ErrNotFound()));
  EXPECT_FALSE(Is(missing, ErrNodeExists()));
  EXPECT_EQ(ErrCodeExists().message(), "code already exists");
  EXPECT_EQ(ErrRefExists().message(), "ref already exists");
  EXPECT_EQ(ErrNodeExists().message(), "node already exists");
  EXPECT_EQ(ErrInvalidToken().message(), "invalid or revoked token");
}

TEST_F(AuditTest, AuditWritesTheContextActorOutsideAnyTransaction) {
  ASSERT_THAT(Audit(WithActor(ctx(), "yourls-import"), client(), "link.import", "abc"), IsOk());
  ASSERT_THAT(Audit(WithActor(ctx(), ""), client(), "auth.logout", ""), IsOk());
  EXPECT_EQ(Events(), (std::vector<Event>{{"yourls-import", "link.import", "abc"},
                                          {"system", "auth.logout", ""}}));
}

TEST_F(AuditTest, AFailedInsertNamesActionAndTarget) {
  auto r = Audit(ctx(), client(), "", "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("audit  abc: store: "));
  EXPECT_NE(As<store::ValidationError>(r.error()), nullptr);
  EXPECT_TRUE(Events().empty());
}

// The event as a step of the transaction, and as its last step that travels with the COMMIT.
struct Recorder {
  const char* name;
  Result<void> (*record)(const Context& ctx, store::Tx& tx, std::string_view action,
                         std::string_view target);
};
const Recorder kRecorders[] = {
    {"step",
     [](const Context& ctx, store::Tx& tx, std::string_view action, std::string_view target) {
       return detail::RecordAudit(ctx, tx.AuditEvent, action, target);
     }},
    {"last step", detail::RecordFinalAudit},
};

TEST_F(AuditTest, ChangeAndEventCommitTogether) {
  for (const Recorder& rec : kRecorders) {
    SCOPED_TRACE(rec.name);
    ASSERT_THAT(pool().Exec(ctx(), "TRUNCATE links, audit_events"), IsOk());
    auto r =
        detail::WithTx(WithActor(ctx(), "alice"), client(), [&](store::Tx& tx) -> Result<void> {
          ZV_TRY(InsertLink(tx, "abc"));
          return rec.record(WithActor(ctx(), "alice"), tx, "link.create", "abc");
        });
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(LinkCount(), 1);
    EXPECT_EQ(Events(), (std::vector<Event>{{"alice", "link.create", "abc"}}));
  }
}

TEST_F(AuditTest, AFailureAfterTheWritesLeavesNoTrace) {
  const Error kBoom("boom");
  auto r = detail::WithTx(ctx(), client(), [&](store::Tx& tx) -> Result<void> {
    ZV_TRY(InsertLink(tx, "abc"));
    ZV_TRY(detail::RecordAudit(ctx(), tx.AuditEvent, "link.create", "abc"));
    return kBoom;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(kBoom));
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(AuditTest, AFailingAuditInsertUndoesTheChange) {
  for (const Recorder& rec : kRecorders) {
    SCOPED_TRACE(rec.name);
    // Refused by the store before it is sent, and by the server.
    for (const char* target : {"abc", "bad\xff"}) {
      auto r = detail::WithTx(ctx(), client(), [&](store::Tx& tx) -> Result<void> {
        ZV_TRY(InsertLink(tx, "abc"));
        return rec.record(ctx(), tx, target[0] == 'a' ? "" : "link.create", target);
      });
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(),
                  StartsWith(target[0] == 'a' ? "audit  abc: " : "audit link.create bad"));
      EXPECT_EQ(LinkCount(), 0);
      EXPECT_TRUE(Events().empty());
    }
  }
}

TEST_F(AuditTest, AnExceptionRollsBackAndTravelsOn) {
  EXPECT_THROW(
      {
        (void)detail::WithTx(ctx(), client(), [](store::Tx& tx) -> Result<void> {
          ZV_TRY(InsertLink(tx, "abc"));
          throw std::runtime_error("broken invariant");
        });
      },
      std::runtime_error);
  EXPECT_EQ(LinkCount(), 0);
}

TEST_F(AuditTest, AFailedRollbackKeepsTheFunctionsError) {
  auto r = detail::WithTx(ctx(), client(), [](store::Tx& tx) -> Result<void> {
    ZV_TRY(InsertLink(tx, "abc"));
    tx.OnRollback([](store::RollbackerPtr next) -> store::RollbackerPtr {
      return std::make_shared<store::RollbackFunc>(
          [next = std::move(next)](const Context& c, store::Tx& t) {
            (void)next->Rollback(c, t);
            return Result<void>(Error("connection lost"));
          });
    });
    return detail::WrapSentinel(ErrNotFound(), "node edge-1");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "link not found: node edge-1 (rollback: connection lost)");
  EXPECT_THAT(r, ErrorIs(ErrNotFound()));
  EXPECT_EQ(LinkCount(), 0);
}

TEST_F(AuditTest, AFailedCommitStoresNothing) {
  // A commit hook sees the commit also when the event is the last step.
  for (bool with_event : {false, true}) {
    SCOPED_TRACE(with_event ? "with a last event" : "without");
    auto r = detail::WithTx(ctx(), client(), [&](store::Tx& tx) -> Result<void> {
      ZV_TRY(InsertLink(tx, "abc"));
      tx.OnCommit([](const store::CommitterPtr&) -> store::CommitterPtr {
        return std::make_shared<store::CommitFunc>(
            [](const Context&, store::Tx&) { return Result<void>(Error("disk full")); });
      });
      if (with_event) return detail::RecordFinalAudit(ctx(), tx, "link.create", "abc");
      return Ok();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "commit: disk full");
    EXPECT_EQ(LinkCount(), 0);
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(AuditTest, ANestedTransactionIsRefusedBeforeTheFunctionRuns) {
  ZV_ASSERT_OK_AND_ASSIGN(auto outer, client().Tx(ctx()));
  bool ran = false;
  auto r = detail::WithTx(ctx(), outer->Client(), [&](store::Tx&) -> Result<void> {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("begin tx: "));
  EXPECT_THAT(r.error().message(), HasSubstr("cannot start a transaction within a transaction"));
  EXPECT_FALSE(ran);
  ASSERT_THAT(outer->Rollback(), IsOk());
}

}  // namespace
}  // namespace zv::service
