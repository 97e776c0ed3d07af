#include "internal/manager/service/audit.h"

#include <memory>
#include <string>

#include "internal/manager/service/actor.h"
#include "store/auditevent/auditevent.h"

namespace zv::service {

Result<void> Audit(const Context& ctx, const store::Client& client, std::string_view action,
                   std::string_view target) {
  return detail::RecordAudit(ctx, client.AuditEvent, action, target);
}

namespace detail {

Result<void> RecordAudit(const Context& ctx, const store::AuditEventClient& events,
                         std::string_view action, std::string_view target) {
  auto saved = events.Create()
                   .SetActor(ActorFromContext(ctx))
                   .SetAction(std::string(action))
                   .SetTarget(std::string(target))
                   .Save(ctx);
  if (!saved.ok()) {
    return WrapErrorf(saved.error(), "audit {} {}: {}", action, target, saved.error().message());
  }
  return Ok();
}

Result<void> RecordFinalAudit(const Context& ctx, store::Tx& tx, std::string_view action,
                              std::string_view target) {
  tx.CommitWithNextInsert(store::auditevent::Table);
  return RecordAudit(ctx, tx.AuditEvent, action, target);
}

Result<void> WithTx(const Context& ctx, const store::Client& client,
                    const std::function<Result<void>(store::Tx&)>& fn) {
  auto begun = client.Tx(ctx);
  if (!begun.ok()) return WrapErrorf(begun.error(), "begin tx: {}", begun.error().message());
  std::unique_ptr<store::Tx> tx = std::move(begun).value();

  Result<void> result = Ok();
  try {
    result = fn(*tx);
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }
  if (!result.ok()) {
    Result<void> rolled = tx->Rollback();
    if (rolled.ok()) return result;
    // Only the function's error is the cause: callers test it for sentinels and kinds.
    return WrapErrorf(result.error(), "{} (rollback: {})", result.error().message(),
                      rolled.error().message());
  }
  Result<void> committed = tx->Commit();
  if (!committed.ok()) {
    return WrapErrorf(committed.error(), "commit: {}", committed.error().message());
  }
  return Ok();
}

}  // namespace detail
}  // namespace zv::service
