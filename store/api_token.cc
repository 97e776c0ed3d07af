#include "store/api_token.h"

#include "store/client.h"

namespace zv::store {

ApiTokenUpdateOne ApiToken::Update() const { return ApiTokenClient(config).UpdateOne(*this); }
ApiToken& ApiToken::Unwrap() { return detail::RecordUnwrap<ApiTokenEntity>(*this); }
std::string ApiToken::String() const { return detail::RecordString<ApiTokenEntity>(*this); }
std::string ApiToken::JSON() const { return detail::RecordJSON<ApiTokenEntity>(*this); }

template class MutationT<ApiTokenEntity>;
template class CreateBuilder<ApiTokenEntity>;
template class CreateBulkBuilder<ApiTokenEntity>;
template class UpsertSet<ApiTokenEntity>;
template class detail::UpsertActions<ApiTokenEntity, ApiTokenUpsertOne>;
template class UpsertOneBuilder<ApiTokenEntity>;
template class detail::UpsertActions<ApiTokenEntity, ApiTokenUpsertBulk>;
template class UpsertBulkBuilder<ApiTokenEntity>;
template class QueryBuilder<ApiTokenEntity>;
template class SelectorReads<ApiTokenEntity, ApiTokenGroupBy>;
template class GroupByBuilder<ApiTokenEntity>;
template class SelectorReads<ApiTokenEntity, ApiTokenSelect>;
template class SelectBuilder<ApiTokenEntity>;
template class UpdateCommon<ApiTokenEntity, ApiTokenUpdate>;
template class UpdateBuilder<ApiTokenEntity>;
template class UpdateCommon<ApiTokenEntity, ApiTokenUpdateOne>;
template class UpdateOneBuilder<ApiTokenEntity>;
template class DeleteBuilder<ApiTokenEntity>;
template class DeleteOneBuilder<ApiTokenEntity>;
template class EntityClient<ApiTokenEntity>;

}  // namespace zv::store
