#pragma once

// The AuditEvent family: the record of one row of its table and the builders of the AuditEvent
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
class AuditEventMutation;
class AuditEventCreate;
class AuditEventCreateBulk;
class AuditEventUpsert;
class AuditEventUpsertOne;
class AuditEventUpsertBulk;
class AuditEventQuery;
class AuditEventGroupBy;
class AuditEventSelect;
class AuditEventUpdate;
class AuditEventUpdateOne;
class AuditEventDelete;
class AuditEventDeleteOne;
class AuditEventClient;

// One row of the AuditEvent table; `config` is the configuration of the client that read it.
struct AuditEvent {
  Config config;
  int64_t id = 0;
  std::string actor;
  std::string action;
  std::string target;
  Time create_time{};
  SelectValues select_values;

  Result<store::Value> Value(std::string_view column) const { return detail::SelectedValue(*this, column); }
  AuditEventUpdateOne Update() const;
  AuditEvent& Unwrap();
  std::string String() const;
};

struct AuditEventEntity {
  using Mutation = AuditEventMutation;
  using Create = AuditEventCreate;
  using CreateBulk = AuditEventCreateBulk;
  using Upsert = AuditEventUpsert;
  using UpsertOne = AuditEventUpsertOne;
  using UpsertBulk = AuditEventUpsertBulk;
  using Query = AuditEventQuery;
  using GroupBy = AuditEventGroupBy;
  using Select = AuditEventSelect;
  using Update = AuditEventUpdate;
  using UpdateOne = AuditEventUpdateOne;
  using Delete = AuditEventDelete;
  using DeleteOne = AuditEventDeleteOne;
  using Client = AuditEventClient;
  using Record = AuditEvent;
  using Predicate = predicate::AuditEvent;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::AuditEvent(); }
  static const std::vector<FieldAccess<AuditEvent>>& Access();
  static constexpr auto kHooks = &Hooks::AuditEvent;
  static constexpr auto kInters = &Inters::AuditEvent;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<std::string> kActor{1};
  static constexpr Field<std::string> kAction{2};
  static constexpr Field<std::string> kTarget{3};
  static constexpr Field<Time> kCreateTime{4};
};

class AuditEventMutation : public MutationT<AuditEventEntity> {
 public:
  using MutationT::MutationT;
  using E = AuditEventEntity;
};

class AuditEventCreate : public CreateBuilder<AuditEventEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = AuditEventEntity;
};

class AuditEventCreateBulk : public CreateBulkBuilder<AuditEventEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = AuditEventEntity;
};

class AuditEventUpsert : public UpsertSet<AuditEventEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = AuditEventEntity;
};

class AuditEventUpsertOne : public UpsertOneBuilder<AuditEventEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = AuditEventEntity;
};

class AuditEventUpsertBulk : public UpsertBulkBuilder<AuditEventEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = AuditEventEntity;
};

class AuditEventQuery : public QueryBuilder<AuditEventEntity> {
 public:
  using QueryBuilder::QueryBuilder;
  using E = AuditEventEntity;
};

class AuditEventGroupBy : public GroupByBuilder<AuditEventEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
  using E = AuditEventEntity;
};

class AuditEventSelect : public SelectBuilder<AuditEventEntity> {
 public:
  using SelectBuilder::SelectBuilder;
  using E = AuditEventEntity;
};

class AuditEventUpdate : public UpdateBuilder<AuditEventEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = AuditEventEntity;
};

class AuditEventUpdateOne : public UpdateOneBuilder<AuditEventEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = AuditEventEntity;
};

class AuditEventDelete : public DeleteBuilder<AuditEventEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
  using E = AuditEventEntity;
};

class AuditEventDeleteOne : public DeleteOneBuilder<AuditEventEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
  using E = AuditEventEntity;
};

class AuditEventClient : public EntityClient<AuditEventEntity> {
 public:
  using EntityClient::EntityClient;
  using E = AuditEventEntity;
};

inline AuditEventUpdateOne AuditEvent::Update() const { return AuditEventClient(config).UpdateOne(*this); }
inline AuditEvent& AuditEvent::Unwrap() { return detail::RecordUnwrap<AuditEventEntity>(*this); }
inline std::string AuditEvent::String() const { return detail::RecordString<AuditEventEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
