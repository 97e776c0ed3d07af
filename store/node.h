#pragma once

// The Node family: the record of one redirect node (a row of nodes) and the builders of
// the Node store, as thin façades over the generic engine (store/engine.h). Include
// "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/engine.h"
#include "store/node/node.h"
#include "store/node_record.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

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

// The setters of nodes' columns, written once for the create and the two updates; the
// create sets what an insert may leave to its defaults, the updates what they may clear.
template <class Base, class Self>
class NodeSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = NodeEntity;
  static constexpr bool kCreate = std::is_same_v<Self, NodeCreate>;

 public:
  Self& SetCreateTime(Time v) requires kCreate { return this->Set(E::kCreateTime, v); }
  Self& SetNillableCreateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kCreateTime, v);
  }
  Self& SetUpdateTime(Time v) { return this->Set(E::kUpdateTime, v); }
  Self& SetNillableUpdateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kUpdateTime, v);
  }
  Self& SetName(std::string v) { return this->Set(E::kName, std::move(v)); }
  Self& SetNillableName(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kName, v);
  }
  Self& SetDsn(std::string v) { return this->Set(E::kDsn, std::move(v)); }
  Self& SetNillableDsn(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kDsn, v);
  }
  Self& SetCertCn(std::string v) { return this->Set(E::kCertCn, std::move(v)); }
  Self& SetNillableCertCn(const std::optional<std::string>& v) {
    return this->SetNillable(E::kCertCn, v);
  }
  Self& ClearCertCn() requires(!kCreate) { return this->Clear(E::kCertCn); }
  Self& SetEnabled(bool v) { return this->Set(E::kEnabled, v); }
  Self& SetNillableEnabled(const std::optional<bool>& v) {
    return this->SetNillable(E::kEnabled, v);
  }
  Self& SetLastSeen(Time v) { return this->Set(E::kLastSeen, v); }
  Self& SetNillableLastSeen(const std::optional<Time>& v) {
    return this->SetNillable(E::kLastSeen, v);
  }
  Self& ClearLastSeen() requires(!kCreate) { return this->Clear(E::kLastSeen); }
  Self& SetHealth(std::string v) { return this->Set(E::kHealth, std::move(v)); }
  Self& SetNillableHealth(const std::optional<std::string>& v) {
    return this->SetNillable(E::kHealth, v);
  }
  Self& ClearHealth() requires(!kCreate) { return this->Clear(E::kHealth); }
};

// The column actions of Node upserts, written once for the update set and the two inserts
// that carry a conflict clause.
template <class Base, class Self>
class NodeUpsertSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = NodeEntity;

 public:
  Self& SetUpdateTime(Time v) { return this->SetValue(E::kUpdateTime, v); }
  Self& UpdateUpdateTime() { return this->UpdateValue(E::kUpdateTime); }
  Self& SetName(std::string v) { return this->SetValue(E::kName, std::move(v)); }
  Self& UpdateName() { return this->UpdateValue(E::kName); }
  Self& SetDsn(std::string v) { return this->SetValue(E::kDsn, std::move(v)); }
  Self& UpdateDsn() { return this->UpdateValue(E::kDsn); }
  Self& SetCertCn(std::string v) { return this->SetValue(E::kCertCn, std::move(v)); }
  Self& UpdateCertCn() { return this->UpdateValue(E::kCertCn); }
  Self& ClearCertCn() { return this->ClearValue(E::kCertCn); }
  Self& SetEnabled(bool v) { return this->SetValue(E::kEnabled, v); }
  Self& UpdateEnabled() { return this->UpdateValue(E::kEnabled); }
  Self& SetLastSeen(Time v) { return this->SetValue(E::kLastSeen, v); }
  Self& UpdateLastSeen() { return this->UpdateValue(E::kLastSeen); }
  Self& ClearLastSeen() { return this->ClearValue(E::kLastSeen); }
  Self& SetHealth(std::string v) { return this->SetValue(E::kHealth, std::move(v)); }
  Self& UpdateHealth() { return this->UpdateValue(E::kHealth); }
  Self& ClearHealth() { return this->ClearValue(E::kHealth); }
};

// Inserts one node.
class NodeCreate : public NodeSetters<CreateBuilder<NodeEntity>, NodeCreate> {
 public:
  using NodeSetters::NodeSetters;
};

// Inserts several nodes in one statement.
class NodeCreateBulk : public CreateBulkBuilder<NodeEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = NodeEntity;
};

// The update set of a node upsert's conflict clause.
class NodeUpsert : public NodeUpsertSetters<UpsertSet<NodeEntity>, NodeUpsert> {
 public:
  using NodeUpsertSetters::NodeUpsertSetters;
};

// An insert of one node with a conflict clause.
class NodeUpsertOne : public NodeUpsertSetters<UpsertOneBuilder<NodeEntity>, NodeUpsertOne> {
 public:
  using NodeUpsertSetters::NodeUpsertSetters;
};

// An insert of several nodes with a conflict clause.
class NodeUpsertBulk : public NodeUpsertSetters<UpsertBulkBuilder<NodeEntity>, NodeUpsertBulk> {
 public:
  using NodeUpsertSetters::NodeUpsertSetters;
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
class NodeUpdate : public NodeSetters<UpdateBuilder<NodeEntity>, NodeUpdate> {
 public:
  using NodeSetters::NodeSetters;
};

// Updates one node by id and gives it back as stored afterwards.
class NodeUpdateOne : public NodeSetters<UpdateOneBuilder<NodeEntity>, NodeUpdateOne> {
 public:
  using NodeSetters::NodeSetters;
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

}  // namespace zv::store
