#pragma once

// The Node family: the record of one redirect node (a row of nodes) and the builders of
// the Node store, as thin façades over the generic engine (store/engine.h). Include
// "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/engine.h"
#include "store/node/node.h"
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

// One redirect node. cert_cn and health read as "" when NULL; `dsn` is the node database's
// connection string, masked in String() and never written as JSON. `config` is the
// configuration of the client that read or created it.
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

  // A value a query selected under a name that is no field.
  Result<store::Value> Value(std::string_view column) const {
    return detail::SelectedValue(*this, column);
  }
  // An update of this row through the record's own configuration.
  NodeUpdateOne Update() const;
  // For a record read in a transaction that has ended: its queries leave the transaction.
  // Throws std::logic_error for a record read outside one.
  Node& Unwrap();
  // "Node(id=1, ..., dsn=<sensitive>, ...)".
  std::string String() const;
  // The JSON form: keys named as the columns, empty values left out, dsn never written.
  std::string JSON() const;
};

// The traits of the Node entity for the engine.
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

// The pending change of nodes that every Node builder carries.
class NodeMutation : public MutationT<NodeEntity> {
 public:
  using MutationT::MutationT;
  using E = NodeEntity;

  void SetCreateTime(Time v) { Set(E::kCreateTime, v); }
  std::optional<Time> CreateTime() const { return Get(E::kCreateTime); }
  Result<Time> OldCreateTime(const Context& ctx) const { return Old(ctx, E::kCreateTime); }
  void ResetCreateTime() { Reset(E::kCreateTime); }
  void SetUpdateTime(Time v) { Set(E::kUpdateTime, v); }
  std::optional<Time> UpdateTime() const { return Get(E::kUpdateTime); }
  Result<Time> OldUpdateTime(const Context& ctx) const { return Old(ctx, E::kUpdateTime); }
  void ResetUpdateTime() { Reset(E::kUpdateTime); }
  void SetName(std::string v) { Set(E::kName, std::move(v)); }
  std::optional<std::string> Name() const { return Get(E::kName); }
  Result<std::string> OldName(const Context& ctx) const { return Old(ctx, E::kName); }
  void ResetName() { Reset(E::kName); }
  void SetDsn(std::string v) { Set(E::kDsn, std::move(v)); }
  std::optional<std::string> Dsn() const { return Get(E::kDsn); }
  Result<std::string> OldDsn(const Context& ctx) const { return Old(ctx, E::kDsn); }
  void ResetDsn() { Reset(E::kDsn); }
  void SetCertCn(std::string v) { Set(E::kCertCn, std::move(v)); }
  std::optional<std::string> CertCn() const { return Get(E::kCertCn); }
  Result<std::string> OldCertCn(const Context& ctx) const { return Old(ctx, E::kCertCn); }
  void ResetCertCn() { Reset(E::kCertCn); }
  void ClearCertCn() { Clear(E::kCertCn); }
  bool CertCnCleared() const { return Cleared(E::kCertCn); }
  void SetEnabled(bool v) { Set(E::kEnabled, v); }
  std::optional<bool> Enabled() const { return Get(E::kEnabled); }
  Result<bool> OldEnabled(const Context& ctx) const { return Old(ctx, E::kEnabled); }
  void ResetEnabled() { Reset(E::kEnabled); }
  void SetLastSeen(Time v) { Set(E::kLastSeen, v); }
  std::optional<Time> LastSeen() const { return Get(E::kLastSeen); }
  Result<std::optional<Time>> OldLastSeen(const Context& ctx) const {
    return Old(ctx, E::kLastSeen);
  }
  void ResetLastSeen() { Reset(E::kLastSeen); }
  void ClearLastSeen() { Clear(E::kLastSeen); }
  bool LastSeenCleared() const { return Cleared(E::kLastSeen); }
  void SetHealth(std::string v) { Set(E::kHealth, std::move(v)); }
  std::optional<std::string> Health() const { return Get(E::kHealth); }
  Result<std::string> OldHealth(const Context& ctx) const { return Old(ctx, E::kHealth); }
  void ResetHealth() { Reset(E::kHealth); }
  void ClearHealth() { Clear(E::kHealth); }
  bool HealthCleared() const { return Cleared(E::kHealth); }
};

// Inserts one node.
class NodeCreate : public CreateBuilder<NodeEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = NodeEntity;

  NodeCreate& SetCreateTime(Time v) { return Set(E::kCreateTime, v); }
  NodeCreate& SetNillableCreateTime(const std::optional<Time>& v) {
    return SetNillable(E::kCreateTime, v);
  }
  NodeCreate& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  NodeCreate& SetNillableUpdateTime(const std::optional<Time>& v) {
    return SetNillable(E::kUpdateTime, v);
  }
  NodeCreate& SetName(std::string v) { return Set(E::kName, std::move(v)); }
  NodeCreate& SetDsn(std::string v) { return Set(E::kDsn, std::move(v)); }
  NodeCreate& SetCertCn(std::string v) { return Set(E::kCertCn, std::move(v)); }
  NodeCreate& SetNillableCertCn(const std::optional<std::string>& v) {
    return SetNillable(E::kCertCn, v);
  }
  NodeCreate& SetEnabled(bool v) { return Set(E::kEnabled, v); }
  NodeCreate& SetNillableEnabled(const std::optional<bool>& v) {
    return SetNillable(E::kEnabled, v);
  }
  NodeCreate& SetLastSeen(Time v) { return Set(E::kLastSeen, v); }
  NodeCreate& SetNillableLastSeen(const std::optional<Time>& v) {
    return SetNillable(E::kLastSeen, v);
  }
  NodeCreate& SetHealth(std::string v) { return Set(E::kHealth, std::move(v)); }
  NodeCreate& SetNillableHealth(const std::optional<std::string>& v) {
    return SetNillable(E::kHealth, v);
  }
};

// Inserts several nodes in one statement.
class NodeCreateBulk : public CreateBulkBuilder<NodeEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = NodeEntity;
};

// The update set of a node upsert's conflict clause.
class NodeUpsert : public UpsertSet<NodeEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = NodeEntity;

  NodeUpsert& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  NodeUpsert& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  NodeUpsert& SetName(std::string v) { return SetValue(E::kName, std::move(v)); }
  NodeUpsert& UpdateName() { return UpdateValue(E::kName); }
  NodeUpsert& SetDsn(std::string v) { return SetValue(E::kDsn, std::move(v)); }
  NodeUpsert& UpdateDsn() { return UpdateValue(E::kDsn); }
  NodeUpsert& SetCertCn(std::string v) { return SetValue(E::kCertCn, std::move(v)); }
  NodeUpsert& UpdateCertCn() { return UpdateValue(E::kCertCn); }
  NodeUpsert& ClearCertCn() { return ClearValue(E::kCertCn); }
  NodeUpsert& SetEnabled(bool v) { return SetValue(E::kEnabled, v); }
  NodeUpsert& UpdateEnabled() { return UpdateValue(E::kEnabled); }
  NodeUpsert& SetLastSeen(Time v) { return SetValue(E::kLastSeen, v); }
  NodeUpsert& UpdateLastSeen() { return UpdateValue(E::kLastSeen); }
  NodeUpsert& ClearLastSeen() { return ClearValue(E::kLastSeen); }
  NodeUpsert& SetHealth(std::string v) { return SetValue(E::kHealth, std::move(v)); }
  NodeUpsert& UpdateHealth() { return UpdateValue(E::kHealth); }
  NodeUpsert& ClearHealth() { return ClearValue(E::kHealth); }
};

// An insert of one node with a conflict clause.
class NodeUpsertOne : public UpsertOneBuilder<NodeEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = NodeEntity;

  NodeUpsertOne& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  NodeUpsertOne& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  NodeUpsertOne& SetName(std::string v) { return SetValue(E::kName, std::move(v)); }
  NodeUpsertOne& UpdateName() { return UpdateValue(E::kName); }
  NodeUpsertOne& SetDsn(std::string v) { return SetValue(E::kDsn, std::move(v)); }
  NodeUpsertOne& UpdateDsn() { return UpdateValue(E::kDsn); }
  NodeUpsertOne& SetCertCn(std::string v) { return SetValue(E::kCertCn, std::move(v)); }
  NodeUpsertOne& UpdateCertCn() { return UpdateValue(E::kCertCn); }
  NodeUpsertOne& ClearCertCn() { return ClearValue(E::kCertCn); }
  NodeUpsertOne& SetEnabled(bool v) { return SetValue(E::kEnabled, v); }
  NodeUpsertOne& UpdateEnabled() { return UpdateValue(E::kEnabled); }
  NodeUpsertOne& SetLastSeen(Time v) { return SetValue(E::kLastSeen, v); }
  NodeUpsertOne& UpdateLastSeen() { return UpdateValue(E::kLastSeen); }
  NodeUpsertOne& ClearLastSeen() { return ClearValue(E::kLastSeen); }
  NodeUpsertOne& SetHealth(std::string v) { return SetValue(E::kHealth, std::move(v)); }
  NodeUpsertOne& UpdateHealth() { return UpdateValue(E::kHealth); }
  NodeUpsertOne& ClearHealth() { return ClearValue(E::kHealth); }
};

// An insert of several nodes with a conflict clause.
class NodeUpsertBulk : public UpsertBulkBuilder<NodeEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = NodeEntity;

  NodeUpsertBulk& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  NodeUpsertBulk& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  NodeUpsertBulk& SetName(std::string v) { return SetValue(E::kName, std::move(v)); }
  NodeUpsertBulk& UpdateName() { return UpdateValue(E::kName); }
  NodeUpsertBulk& SetDsn(std::string v) { return SetValue(E::kDsn, std::move(v)); }
  NodeUpsertBulk& UpdateDsn() { return UpdateValue(E::kDsn); }
  NodeUpsertBulk& SetCertCn(std::string v) { return SetValue(E::kCertCn, std::move(v)); }
  NodeUpsertBulk& UpdateCertCn() { return UpdateValue(E::kCertCn); }
  NodeUpsertBulk& ClearCertCn() { return ClearValue(E::kCertCn); }
  NodeUpsertBulk& SetEnabled(bool v) { return SetValue(E::kEnabled, v); }
  NodeUpsertBulk& UpdateEnabled() { return UpdateValue(E::kEnabled); }
  NodeUpsertBulk& SetLastSeen(Time v) { return SetValue(E::kLastSeen, v); }
  NodeUpsertBulk& UpdateLastSeen() { return UpdateValue(E::kLastSeen); }
  NodeUpsertBulk& ClearLastSeen() { return ClearValue(E::kLastSeen); }
  NodeUpsertBulk& SetHealth(std::string v) { return SetValue(E::kHealth, std::move(v)); }
  NodeUpsertBulk& UpdateHealth() { return UpdateValue(E::kHealth); }
  NodeUpsertBulk& ClearHealth() { return ClearValue(E::kHealth); }
};

// The read builder of nodes.
class NodeQuery : public QueryBuilder<NodeEntity> {
 public:
  using QueryBuilder::QueryBuilder;
  using E = NodeEntity;
};

// A grouped read of nodes.
class NodeGroupBy : public GroupByBuilder<NodeEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
  using E = NodeEntity;
};

// A read of chosen columns of nodes.
class NodeSelect : public SelectBuilder<NodeEntity> {
 public:
  using SelectBuilder::SelectBuilder;
  using E = NodeEntity;
};

// Updates every node that matches its predicates (the health write).
class NodeUpdate : public UpdateBuilder<NodeEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = NodeEntity;

  NodeUpdate& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  NodeUpdate& SetName(std::string v) { return Set(E::kName, std::move(v)); }
  NodeUpdate& SetNillableName(const std::optional<std::string>& v) {
    return SetNillable(E::kName, v);
  }
  NodeUpdate& SetDsn(std::string v) { return Set(E::kDsn, std::move(v)); }
  NodeUpdate& SetNillableDsn(const std::optional<std::string>& v) {
    return SetNillable(E::kDsn, v);
  }
  NodeUpdate& SetCertCn(std::string v) { return Set(E::kCertCn, std::move(v)); }
  NodeUpdate& SetNillableCertCn(const std::optional<std::string>& v) {
    return SetNillable(E::kCertCn, v);
  }
  NodeUpdate& ClearCertCn() { return Clear(E::kCertCn); }
  NodeUpdate& SetEnabled(bool v) { return Set(E::kEnabled, v); }
  NodeUpdate& SetNillableEnabled(const std::optional<bool>& v) {
    return SetNillable(E::kEnabled, v);
  }
  NodeUpdate& SetLastSeen(Time v) { return Set(E::kLastSeen, v); }
  NodeUpdate& SetNillableLastSeen(const std::optional<Time>& v) {
    return SetNillable(E::kLastSeen, v);
  }
  NodeUpdate& ClearLastSeen() { return Clear(E::kLastSeen); }
  NodeUpdate& SetHealth(std::string v) { return Set(E::kHealth, std::move(v)); }
  NodeUpdate& SetNillableHealth(const std::optional<std::string>& v) {
    return SetNillable(E::kHealth, v);
  }
  NodeUpdate& ClearHealth() { return Clear(E::kHealth); }
};

// Updates one node by id and gives it back as stored afterwards.
class NodeUpdateOne : public UpdateOneBuilder<NodeEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = NodeEntity;

  NodeUpdateOne& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  NodeUpdateOne& SetName(std::string v) { return Set(E::kName, std::move(v)); }
  NodeUpdateOne& SetNillableName(const std::optional<std::string>& v) {
    return SetNillable(E::kName, v);
  }
  NodeUpdateOne& SetDsn(std::string v) { return Set(E::kDsn, std::move(v)); }
  NodeUpdateOne& SetNillableDsn(const std::optional<std::string>& v) {
    return SetNillable(E::kDsn, v);
  }
  NodeUpdateOne& SetCertCn(std::string v) { return Set(E::kCertCn, std::move(v)); }
  NodeUpdateOne& SetNillableCertCn(const std::optional<std::string>& v) {
    return SetNillable(E::kCertCn, v);
  }
  NodeUpdateOne& ClearCertCn() { return Clear(E::kCertCn); }
  NodeUpdateOne& SetEnabled(bool v) { return Set(E::kEnabled, v); }
  NodeUpdateOne& SetNillableEnabled(const std::optional<bool>& v) {
    return SetNillable(E::kEnabled, v);
  }
  NodeUpdateOne& SetLastSeen(Time v) { return Set(E::kLastSeen, v); }
  NodeUpdateOne& SetNillableLastSeen(const std::optional<Time>& v) {
    return SetNillable(E::kLastSeen, v);
  }
  NodeUpdateOne& ClearLastSeen() { return Clear(E::kLastSeen); }
  NodeUpdateOne& SetHealth(std::string v) { return Set(E::kHealth, std::move(v)); }
  NodeUpdateOne& SetNillableHealth(const std::optional<std::string>& v) {
    return SetNillable(E::kHealth, v);
  }
  NodeUpdateOne& ClearHealth() { return Clear(E::kHealth); }
};

// Removes every node that matches its predicates.
class NodeDelete : public DeleteBuilder<NodeEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
  using E = NodeEntity;
};

// Removes one node by id.
class NodeDeleteOne : public DeleteOneBuilder<NodeEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
  using E = NodeEntity;
};

// The per-entity client of nodes.
class NodeClient : public EntityClient<NodeEntity> {
 public:
  using EntityClient::EntityClient;
  using E = NodeEntity;
};

inline NodeUpdateOne Node::Update() const { return NodeClient(config).UpdateOne(*this); }
inline Node& Node::Unwrap() { return detail::RecordUnwrap<NodeEntity>(*this); }
inline std::string Node::String() const { return detail::RecordString<NodeEntity>(*this); }
inline std::string Node::JSON() const { return detail::RecordJSON<NodeEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
