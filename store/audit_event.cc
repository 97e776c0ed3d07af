#include "store/audit_event.h"

#include "store/client.h"

namespace zv::store {

AuditEventUpdateOne AuditEvent::Update() const { return AuditEventClient(config).UpdateOne(*this); }
AuditEvent& AuditEvent::Unwrap() { return detail::RecordUnwrap<AuditEventEntity>(*this); }
std::string AuditEvent::String() const { return detail::RecordString<AuditEventEntity>(*this); }
std::string AuditEvent::JSON() const { return detail::RecordJSON<AuditEventEntity>(*this); }

template class MutationT<AuditEventEntity>;
template class CreateBuilder<AuditEventEntity>;
template class CreateBulkBuilder<AuditEventEntity>;
template class UpsertSet<AuditEventEntity>;
template class detail::UpsertActions<AuditEventEntity, AuditEventUpsertOne>;
template class UpsertOneBuilder<AuditEventEntity>;
template class detail::UpsertActions<AuditEventEntity, AuditEventUpsertBulk>;
template class UpsertBulkBuilder<AuditEventEntity>;
template class QueryBuilder<AuditEventEntity>;
template class SelectorReads<AuditEventEntity, AuditEventGroupBy>;
template class GroupByBuilder<AuditEventEntity>;
template class SelectorReads<AuditEventEntity, AuditEventSelect>;
template class SelectBuilder<AuditEventEntity>;
template class UpdateCommon<AuditEventEntity, AuditEventUpdate>;
template class UpdateBuilder<AuditEventEntity>;
template class UpdateCommon<AuditEventEntity, AuditEventUpdateOne>;
template class UpdateOneBuilder<AuditEventEntity>;
template class DeleteBuilder<AuditEventEntity>;
template class DeleteOneBuilder<AuditEventEntity>;
template class EntityClient<AuditEventEntity>;

}  // namespace zv::store
