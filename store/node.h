#pragma once

// The Node family: the record of one row of its table and the builders of the Node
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
class NodeMutation;
class NodeCreate;
class NodeCreateBulk;
class NodeUpsert;
class NodeUpsertOne;
class NodeUpsertBulk;
class NodeQuery;
class NodeGroupBy;
class NodeSelect;
class NodeUpdate;
class NodeUpdateOne;
class NodeDelete;
class NodeDeleteOne;
class NodeClient;

// One row of the Node table; `config` is the configuration of the client that read it.
struct Node {
  Config config;
  int64_t id = 0;
  Time create_time{};
  Time update_time{};
  std::string name;
  std::string dsn;
  std::string cert_cn;
  bool enabled = false;
  std::optional<Time> last_seen;
  std::string health;
  SelectValues select_values;

  Result<store::Value> Value(std::string_view column) const { return detail::SelectedValue(*this, column); }
  NodeUpdateOne Update() const;
  Node& Unwrap();
  std::string String() const;
};

struct NodeEntity {
  using Mutation = NodeMutation;
  using Create = NodeCreate;
  using CreateBulk = NodeCreateBulk;
  using Upsert = NodeUpsert;
  using UpsertOne = NodeUpsertOne;
  using UpsertBulk = NodeUpsertBulk;
  using Query = NodeQuery;
  using GroupBy = NodeGroupBy;
  using Select = NodeSelect;
  using Update = NodeUpdate;
  using UpdateOne = NodeUpdateOne;
  using Delete = NodeDelete;
  using DeleteOne = NodeDeleteOne;
  using Client = NodeClient;
  using Record = Node;
  using Predicate = predicate::Node;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::Node(); }
  static const std::vector<FieldAccess<Node>>& Access();
  static constexpr auto kHooks = &Hooks::Node;
  static constexpr auto kInters = &Inters::Node;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<Time> kCreateTime{1};
  static constexpr Field<Time> kUpdateTime{2};
  static constexpr Field<std::string> kName{3};
  static constexpr Field<std::string> kDsn{4};
  static constexpr Field<std::string> kCertCn{5};
  static constexpr Field<bool> kEnabled{6};
  static constexpr Field<Time, std::optional<Time>> kLastSeen{7};
  static constexpr Field<std::string> kHealth{8};
};

class NodeMutation : public MutationT<NodeEntity> {
 public:
  using MutationT::MutationT;
  using E = NodeEntity;
};

class NodeCreate : public CreateBuilder<NodeEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = NodeEntity;
};

class NodeCreateBulk : public CreateBulkBuilder<NodeEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = NodeEntity;
};

class NodeUpsert : public UpsertSet<NodeEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = NodeEntity;
};

class NodeUpsertOne : public UpsertOneBuilder<NodeEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = NodeEntity;
};

class NodeUpsertBulk : public UpsertBulkBuilder<NodeEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = NodeEntity;
};

class NodeQuery : public QueryBuilder<NodeEntity> {
 public:
  using QueryBuilder::QueryBuilder;
  using E = NodeEntity;
};

class NodeGroupBy : public GroupByBuilder<NodeEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
  using E = NodeEntity;
};

class NodeSelect : public SelectBuilder<NodeEntity> {
 public:
  using SelectBuilder::SelectBuilder;
  using E = NodeEntity;
};

class NodeUpdate : public UpdateBuilder<NodeEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = NodeEntity;
};

class NodeUpdateOne : public UpdateOneBuilder<NodeEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = NodeEntity;
};

class NodeDelete : public DeleteBuilder<NodeEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
  using E = NodeEntity;
};

class NodeDeleteOne : public DeleteOneBuilder<NodeEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
  using E = NodeEntity;
};

class NodeClient : public EntityClient<NodeEntity> {
 public:
  using EntityClient::EntityClient;
  using E = NodeEntity;
};

inline NodeUpdateOne Node::Update() const { return NodeClient(config).UpdateOne(*this); }
inline Node& Node::Unwrap() { return detail::RecordUnwrap<NodeEntity>(*this); }
inline std::string Node::String() const { return detail::RecordString<NodeEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
