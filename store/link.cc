#include "store/link.h"

#include "store/client.h"

namespace zv::store {

LinkUpdateOne Link::Update() const { return LinkClient(config).UpdateOne(*this); }
Link& Link::Unwrap() { return detail::RecordUnwrap<LinkEntity>(*this); }
std::string Link::String() const { return detail::RecordString<LinkEntity>(*this); }
std::string Link::JSON() const { return detail::RecordJSON<LinkEntity>(*this); }

template class MutationT<LinkEntity>;
template class CreateBuilder<LinkEntity>;
template class CreateBulkBuilder<LinkEntity>;
template class UpsertSet<LinkEntity>;
template class detail::UpsertActions<LinkEntity, LinkUpsertOne>;
template class UpsertOneBuilder<LinkEntity>;
template class detail::UpsertActions<LinkEntity, LinkUpsertBulk>;
template class UpsertBulkBuilder<LinkEntity>;
template class QueryBuilder<LinkEntity>;
template class SelectorReads<LinkEntity, LinkGroupBy>;
template class GroupByBuilder<LinkEntity>;
template class SelectorReads<LinkEntity, LinkSelect>;
template class SelectBuilder<LinkEntity>;
template class UpdateCommon<LinkEntity, LinkUpdate>;
template class UpdateBuilder<LinkEntity>;
template class UpdateCommon<LinkEntity, LinkUpdateOne>;
template class UpdateOneBuilder<LinkEntity>;
template class DeleteBuilder<LinkEntity>;
template class DeleteOneBuilder<LinkEntity>;
template class EntityClient<LinkEntity>;

}  // namespace zv::store
