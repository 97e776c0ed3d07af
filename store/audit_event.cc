/*
 * Defines the audit event's runtime description and the record's methods, which hand the record to
 * the engine's templates.
 */
#include "store/audit_event.h"

#include "store/client.h"

namespace zv::store {

template <>
const detail::EntityInfo& detail::Info<AuditEventEntity>() {
  // Built once, on the first call, and kept as a static, so the returned reference outlives the
  // call.
  static const EntityInfo info = MakeInfo<AuditEventEntity>();
  return info;
}

AuditEventUpdateOne AuditEvent::Update() const { return AuditEventClient(config).UpdateOne(*this); }
AuditEvent& AuditEvent::Unwrap() { return detail::RecordUnwrap<AuditEventEntity>(*this); }
std::string AuditEvent::String() const { return detail::RecordString<AuditEventEntity>(*this); }
std::string AuditEvent::JSON() const { return detail::RecordJSON<AuditEventEntity>(*this); }

}  // namespace zv::store
