#pragma once

// The ApiToken family: the record of one row of its table and the builders of the ApiToken
// store, as thin façades over the generic engine (store/engine.h). The named setters and
// predicates are added as one-line forwarders (see store/link.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/engine.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

class Client;
class Tx;
class ApiTokenMutation;
class ApiTokenCreate;
class ApiTokenCreateBulk;
class ApiTokenUpsert;
class ApiTokenUpsertOne;
class ApiTokenUpsertBulk;
class ApiTokenQuery;
class ApiTokenGroupBy;
class ApiTokenSelect;
class ApiTokenUpdate;
class ApiTokenUpdateOne;
class ApiTokenDelete;
class ApiTokenDeleteOne;
class ApiTokenClient;

// One row of the ApiToken table; `config` is the configuration of the client that read it.
struct ApiToken {
  Config config;
  int64_t id = 0;
  Time create_time{};
  Time update_time{};
  std::string name;
  std::string hash;
  std::vector<std::string> scopes;
  std::optional<Time> last_used;
  std::optional<Time> revoked_at;
  SelectValues select_values;

  Result<store::Value> Value(std::string_view column) const { return detail::SelectedValue(*this, column); }
  ApiTokenUpdateOne Update() const;
  ApiToken& Unwrap();
  std::string String() const;
};

struct ApiTokenEntity {
  using Mutation = ApiTokenMutation;
  using Create = ApiTokenCreate;
  using CreateBulk = ApiTokenCreateBulk;
  using Upsert = ApiTokenUpsert;
  using UpsertOne = ApiTokenUpsertOne;
  using UpsertBulk = ApiTokenUpsertBulk;
  using Query = ApiTokenQuery;
  using GroupBy = ApiTokenGroupBy;
  using Select = ApiTokenSelect;
  using Update = ApiTokenUpdate;
  using UpdateOne = ApiTokenUpdateOne;
  using Delete = ApiTokenDelete;
  using DeleteOne = ApiTokenDeleteOne;
  using Client = ApiTokenClient;
  using Record = ApiToken;
  using Predicate = predicate::ApiToken;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::ApiToken(); }
  static const std::vector<FieldAccess<ApiToken>>& Access();
  static constexpr auto kHooks = &Hooks::ApiToken;
  static constexpr auto kInters = &Inters::ApiToken;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<Time> kCreateTime{1};
  static constexpr Field<Time> kUpdateTime{2};
  static constexpr Field<std::string> kName{3};
  static constexpr Field<std::string> kHash{4};
  static constexpr Field<std::vector<std::string>> kScopes{5};
  static constexpr Field<Time, std::optional<Time>> kLastUsed{6};
  static constexpr Field<Time, std::optional<Time>> kRevokedAt{7};
};

class ApiTokenMutation : public MutationT<ApiTokenEntity> {
 public:
  using MutationT::MutationT;
  using E = ApiTokenEntity;
};

class ApiTokenCreate : public CreateBuilder<ApiTokenEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenCreateBulk : public CreateBulkBuilder<ApiTokenEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenUpsert : public UpsertSet<ApiTokenEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = ApiTokenEntity;
};

class ApiTokenUpsertOne : public UpsertOneBuilder<ApiTokenEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenUpsertBulk : public UpsertBulkBuilder<ApiTokenEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenQuery : public QueryBuilder<ApiTokenEntity> {
 public:
  using QueryBuilder::QueryBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenGroupBy : public GroupByBuilder<ApiTokenEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenSelect : public SelectBuilder<ApiTokenEntity> {
 public:
  using SelectBuilder::SelectBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenUpdate : public UpdateBuilder<ApiTokenEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenUpdateOne : public UpdateOneBuilder<ApiTokenEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenDelete : public DeleteBuilder<ApiTokenEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenDeleteOne : public DeleteOneBuilder<ApiTokenEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
  using E = ApiTokenEntity;
};

class ApiTokenClient : public EntityClient<ApiTokenEntity> {
 public:
  using EntityClient::EntityClient;
  using E = ApiTokenEntity;
};

inline ApiTokenUpdateOne ApiToken::Update() const { return ApiTokenClient(config).UpdateOne(*this); }
inline ApiToken& ApiToken::Unwrap() { return detail::RecordUnwrap<ApiTokenEntity>(*this); }
inline std::string ApiToken::String() const { return detail::RecordString<ApiTokenEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
