#include "store/click_agg.h"

#include "store/client.h"

namespace zv::store {

ClickAggUpdateOne ClickAgg::Update() const { return ClickAggClient(config).UpdateOne(*this); }
ClickAgg& ClickAgg::Unwrap() { return detail::RecordUnwrap<ClickAggEntity>(*this); }
std::string ClickAgg::String() const { return detail::RecordString<ClickAggEntity>(*this); }
std::string ClickAgg::JSON() const { return detail::RecordJSON<ClickAggEntity>(*this); }

template class MutationT<ClickAggEntity>;
template class CreateBuilder<ClickAggEntity>;
template class CreateBulkBuilder<ClickAggEntity>;
template class UpsertSet<ClickAggEntity>;
template class detail::UpsertActions<ClickAggEntity, ClickAggUpsertOne>;
template class UpsertOneBuilder<ClickAggEntity>;
template class detail::UpsertActions<ClickAggEntity, ClickAggUpsertBulk>;
template class UpsertBulkBuilder<ClickAggEntity>;
template class QueryBuilder<ClickAggEntity>;
template class SelectorReads<ClickAggEntity, ClickAggGroupBy>;
template class GroupByBuilder<ClickAggEntity>;
template class SelectorReads<ClickAggEntity, ClickAggSelect>;
template class SelectBuilder<ClickAggEntity>;
template class UpdateCommon<ClickAggEntity, ClickAggUpdate>;
template class UpdateBuilder<ClickAggEntity>;
template class UpdateCommon<ClickAggEntity, ClickAggUpdateOne>;
template class UpdateOneBuilder<ClickAggEntity>;
template class DeleteBuilder<ClickAggEntity>;
template class DeleteOneBuilder<ClickAggEntity>;
template class EntityClient<ClickAggEntity>;

}  // namespace zv::store
