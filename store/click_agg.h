#pragma once

// The ClickAgg family: the record of one row of its table and the builders of the ClickAgg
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
#include "store/clickagg/clickagg.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

class Client;
class Tx;
class ClickAggMutation;
class ClickAggCreate;
class ClickAggCreateBulk;
class ClickAggUpsert;
class ClickAggUpsertOne;
class ClickAggUpsertBulk;
class ClickAggQuery;
class ClickAggGroupBy;
class ClickAggSelect;
class ClickAggUpdate;
class ClickAggUpdateOne;
class ClickAggDelete;
class ClickAggDeleteOne;
class ClickAggClient;

// One row of the ClickAgg table; `config` is the configuration of the client that read it.
struct ClickAgg {
  Config config;
  int64_t id = 0;
  std::string code;
  Time day{};
  std::string node;
  clickagg::Source source;
  std::string country;
  std::string referrer;
  int64_t count = 0;
  Time updated_at{};
  SelectValues select_values;

  Result<store::Value> Value(std::string_view column) const { return detail::SelectedValue(*this, column); }
  ClickAggUpdateOne Update() const;
  ClickAgg& Unwrap();
  std::string String() const;
};

struct ClickAggEntity {
  using Mutation = ClickAggMutation;
  using Create = ClickAggCreate;
  using CreateBulk = ClickAggCreateBulk;
  using Upsert = ClickAggUpsert;
  using UpsertOne = ClickAggUpsertOne;
  using UpsertBulk = ClickAggUpsertBulk;
  using Query = ClickAggQuery;
  using GroupBy = ClickAggGroupBy;
  using Select = ClickAggSelect;
  using Update = ClickAggUpdate;
  using UpdateOne = ClickAggUpdateOne;
  using Delete = ClickAggDelete;
  using DeleteOne = ClickAggDeleteOne;
  using Client = ClickAggClient;
  using Record = ClickAgg;
  using Predicate = predicate::ClickAgg;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::ClickAgg(); }
  static const std::vector<FieldAccess<ClickAgg>>& Access();
  static constexpr auto kHooks = &Hooks::ClickAgg;
  static constexpr auto kInters = &Inters::ClickAgg;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<std::string> kCode{1};
  static constexpr Field<Time> kDay{2};
  static constexpr Field<std::string> kNode{3};
  static constexpr Field<clickagg::Source> kSource{4};
  static constexpr Field<std::string> kCountry{5};
  static constexpr Field<std::string> kReferrer{6};
  static constexpr Field<int64_t> kCount{7};
  static constexpr Field<Time> kUpdatedAt{8};
};

class ClickAggMutation : public MutationT<ClickAggEntity> {
 public:
  using MutationT::MutationT;
  using E = ClickAggEntity;
};

class ClickAggCreate : public CreateBuilder<ClickAggEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = ClickAggEntity;
};

class ClickAggCreateBulk : public CreateBulkBuilder<ClickAggEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = ClickAggEntity;
};

class ClickAggUpsert : public UpsertSet<ClickAggEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = ClickAggEntity;
};

class ClickAggUpsertOne : public UpsertOneBuilder<ClickAggEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = ClickAggEntity;
};

class ClickAggUpsertBulk : public UpsertBulkBuilder<ClickAggEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = ClickAggEntity;
};

class ClickAggQuery : public QueryBuilder<ClickAggEntity> {
 public:
  using QueryBuilder::QueryBuilder;
  using E = ClickAggEntity;
};

class ClickAggGroupBy : public GroupByBuilder<ClickAggEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
  using E = ClickAggEntity;
};

class ClickAggSelect : public SelectBuilder<ClickAggEntity> {
 public:
  using SelectBuilder::SelectBuilder;
  using E = ClickAggEntity;
};

class ClickAggUpdate : public UpdateBuilder<ClickAggEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = ClickAggEntity;
};

class ClickAggUpdateOne : public UpdateOneBuilder<ClickAggEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = ClickAggEntity;
};

class ClickAggDelete : public DeleteBuilder<ClickAggEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
  using E = ClickAggEntity;
};

class ClickAggDeleteOne : public DeleteOneBuilder<ClickAggEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
  using E = ClickAggEntity;
};

class ClickAggClient : public EntityClient<ClickAggEntity> {
 public:
  using EntityClient::EntityClient;
  using E = ClickAggEntity;
};

inline ClickAggUpdateOne ClickAgg::Update() const { return ClickAggClient(config).UpdateOne(*this); }
inline ClickAgg& ClickAgg::Unwrap() { return detail::RecordUnwrap<ClickAggEntity>(*this); }
inline std::string ClickAgg::String() const { return detail::RecordString<ClickAggEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
