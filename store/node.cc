#include "store/node.h"

#include "store/client.h"

namespace zv::store {

NodeUpdateOne Node::Update() const { return NodeClient(config).UpdateOne(*this); }
Node& Node::Unwrap() { return detail::RecordUnwrap<NodeEntity>(*this); }
std::string Node::String() const { return detail::RecordString<NodeEntity>(*this); }
std::string Node::JSON() const { return detail::RecordJSON<NodeEntity>(*this); }

template class MutationT<NodeEntity>;
template class CreateBuilder<NodeEntity>;
template class CreateBulkBuilder<NodeEntity>;
template class UpsertSet<NodeEntity>;
template class detail::UpsertActions<NodeEntity, NodeUpsertOne>;
template class UpsertOneBuilder<NodeEntity>;
template class detail::UpsertActions<NodeEntity, NodeUpsertBulk>;
template class UpsertBulkBuilder<NodeEntity>;
template class QueryBuilder<NodeEntity>;
template class SelectorReads<NodeEntity, NodeGroupBy>;
template class GroupByBuilder<NodeEntity>;
template class SelectorReads<NodeEntity, NodeSelect>;
template class SelectBuilder<NodeEntity>;
template class UpdateCommon<NodeEntity, NodeUpdate>;
template class UpdateBuilder<NodeEntity>;
template class UpdateCommon<NodeEntity, NodeUpdateOne>;
template class UpdateOneBuilder<NodeEntity>;
template class DeleteBuilder<NodeEntity>;
template class DeleteOneBuilder<NodeEntity>;
template class EntityClient<NodeEntity>;

}  // namespace zv::store
