#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/client.h"

namespace zv::service {

// Inserts one audit event through the root client, outside any transaction: the actor of
// the context, `action` and `target`. Used by the import for "link.import". Errors as
// detail::RecordAudit.
Result<void> Audit(const Context& ctx, const store::Client& client, std::string_view action,
                   std::string_view target);

namespace detail {

// Inserts one audit event (actor of the context, `action`, `target`, also when empty)
// through `events`: the audit-event client of a Tx inside a transaction, else that of the
// root Client. A failure is "audit <action> <target>: <cause>" and is not logged.
Result<void> RecordAudit(const Context& ctx, const store::AuditEventClient& events,
                         std::string_view action, std::string_view target);

// RecordAudit through the transaction as the last step of a WithTx function, which returns
// its result at once: the insert travels with the COMMIT, in one round trip. When the
// insert fails nothing is committed and WithTx rolls back as after any failure.
Result<void> RecordFinalAudit(const Context& ctx, store::Tx& tx, std::string_view action,
                              std::string_view target);

// RecordFinalAudit for a WithTx function whose last write is one plain insert into `table`
// (one that writes its row or fails: the event commits with it). Made
// before that insert, it lets the event travel with the insert and the COMMIT, all in one
// round trip; Record, called right after the insert succeeded and with the function's result
// returned at once, gives the event's outcome as RecordFinalAudit would. Where the event
// cannot travel so (hooks on the audit events or on the commit, another statement sent
// first), Record is RecordFinalAudit.
class FinalAudit {
 public:
  FinalAudit(const Context& ctx, store::Tx& tx, std::string_view table, std::string_view action,
             std::string_view target);
  Result<void> Record(const Context& ctx);

 private:
  store::Tx& tx_;
  std::string action_;
  std::string target_;
  std::optional<store::AuditEventCreate> event_;
  std::shared_ptr<const pg::Trailer> trailer_;
};

// Runs `fn` in one transaction on `client`: commits when it succeeds, rolls back when it
// fails or throws (the exception travels on unchanged). Errors: "begin tx: <cause>" (fn not
// run); fn's error unchanged after a rollback, or "<fn's error> (rollback: <rollback error>)"
// with only fn's error reachable as the cause; "commit: <cause>". No retry.
Result<void> WithTx(const Context& ctx, const store::Client& client,
                    const std::function<Result<void>(store::Tx&)>& fn);

// A record that a transaction read or wrote, made to run its later queries on the root
// client once the transaction has ended.
template <class Record>
Record Detached(Record rec, const store::Client& root) {
  rec.config = root.config;
  return rec;
}

}  // namespace detail
}  // namespace zv::service
