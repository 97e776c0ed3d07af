#include "store/audit_event.h"

namespace zv::store {

const std::vector<FieldAccess<AuditEvent>>& AuditEventEntity::Access() {
  static const std::vector<FieldAccess<AuditEvent>> access = {
      Member<&AuditEvent::id>(),          Member<&AuditEvent::actor>(),
      Member<&AuditEvent::action>(),      Member<&AuditEvent::target>(),
      Member<&AuditEvent::create_time>(),
  };
  return access;
}

}  // namespace zv::store
