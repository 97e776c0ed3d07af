#pragma once

// The AuditEvent family: the record of one audit event (a row of audit_events) and the
// builders of the AuditEvent store, as thin façades over the generic engine
// (store/engine.h). An event is written once and never changes: every column is immutable,
// so the update builders have no setters and no update statement assigns any of them.
// Include "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/auditevent/auditevent.h"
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

// One audit event: who acted, what was done (an entity and a verb joined by a dot), to
// what (may be empty) and when. `config` is the configuration of the client that read or
// created it.
struct AuditEvent {
  Config config;
  int64_t id = 0;
  std::string actor;
  std::string action;
  std::string target;
  Time create_time{};
  SelectValues select_values;

  // A value a query selected under a name that is no field.
  Result<store::Value> Value(std::string_view column) const {
    return detail::SelectedValue(*this, column);
  }
  // An update of this row through the record's own configuration (it changes nothing).
  AuditEventUpdateOne Update() const;
  // For a record read in a transaction that has ended: its queries leave the transaction.
  // Throws std::logic_error for a record read outside one.
  AuditEvent& Unwrap();
  // "AuditEvent(id=1, actor=..., action=..., target=..., create_time=...)".
  std::string String() const;
  // The JSON form: keys named as the columns, empty values left out.
  std::string JSON() const;
};

// The traits of the AuditEvent entity for the engine.
struct AuditEventEntity {
  using Record = AuditEvent;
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
  using Predicate = predicate::AuditEvent;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::AuditEvent(); }
  static constexpr auto kHooks = &Hooks::AuditEvent;
  static constexpr auto kInters = &Inters::AuditEvent;

  static constexpr Field<&AuditEvent::id> kID{0, "id"};
  static constexpr Field<&AuditEvent::actor> kActor{1, "actor"};
  static constexpr Field<&AuditEvent::action> kAction{2, "action"};
  static constexpr Field<&AuditEvent::target> kTarget{3, "target"};
  static constexpr Field<&AuditEvent::create_time> kCreateTime{4, "create_time"};
  // Every column once, in column order.
  static constexpr std::tuple kColumns{kID, kActor, kAction, kTarget, kCreateTime};
};

static_assert(detail::HandlesInOrder<AuditEventEntity>(), "each handle at its own position");

namespace auditevent {
// The column names, from the handles.
inline constexpr std::string_view FieldID = AuditEventEntity::kID.column;
inline constexpr std::string_view FieldActor = AuditEventEntity::kActor.column;
inline constexpr std::string_view FieldAction = AuditEventEntity::kAction.column;
inline constexpr std::string_view FieldTarget = AuditEventEntity::kTarget.column;
inline constexpr std::string_view FieldCreateTime = AuditEventEntity::kCreateTime.column;
}  // namespace auditevent

// The pending change of audit events. Only a create writes its values.
class AuditEventMutation : public MutationT<AuditEventEntity> {
 public:
  using MutationT::MutationT;
  using E = AuditEventEntity;

  void SetActor(std::string v) { Set(E::kActor, std::move(v)); }
  std::optional<std::string> Actor() const { return Get(E::kActor); }
  Result<std::string> OldActor(const Context& ctx) const { return Old(ctx, E::kActor); }
  void ResetActor() { Reset(E::kActor); }
  void SetAction(std::string v) { Set(E::kAction, std::move(v)); }
  std::optional<std::string> Action() const { return Get(E::kAction); }
  Result<std::string> OldAction(const Context& ctx) const { return Old(ctx, E::kAction); }
  void ResetAction() { Reset(E::kAction); }
  void SetTarget(std::string v) { Set(E::kTarget, std::move(v)); }
  std::optional<std::string> Target() const { return Get(E::kTarget); }
  Result<std::string> OldTarget(const Context& ctx) const { return Old(ctx, E::kTarget); }
  void ResetTarget() { Reset(E::kTarget); }
  void SetCreateTime(Time v) { Set(E::kCreateTime, v); }
  std::optional<Time> CreateTime() const { return Get(E::kCreateTime); }
  Result<Time> OldCreateTime(const Context& ctx) const { return Old(ctx, E::kCreateTime); }
  void ResetCreateTime() { Reset(E::kCreateTime); }
};

// The setters of audit events' columns, written once for the create and the two updates; the
// create sets what an insert may leave to its defaults, the updates what they may clear.
template <class Base, class Self>
class AuditEventSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = AuditEventEntity;
  static constexpr bool kCreate = std::is_same_v<Self, AuditEventCreate>;

 public:
  Self& SetActor(std::string v) requires kCreate { return this->Set(E::kActor, std::move(v)); }
  Self& SetAction(std::string v) requires kCreate { return this->Set(E::kAction, std::move(v)); }
  Self& SetTarget(std::string v) requires kCreate { return this->Set(E::kTarget, std::move(v)); }
  Self& SetCreateTime(Time v) requires kCreate { return this->Set(E::kCreateTime, v); }
  Self& SetNillableCreateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kCreateTime, v);
  }
};

// Inserts one audit event. actor, action and target are required; actor and action must
// not be empty; create_time defaults to the manager's clock at Save.
class AuditEventCreate
    : public AuditEventSetters<CreateBuilder<AuditEventEntity>, AuditEventCreate> {
 public:
  using AuditEventSetters::AuditEventSetters;
};

// Inserts several audit events in one statement.
class AuditEventCreateBulk : public CreateBulkBuilder<AuditEventEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
};

// The update set of an audit-event upsert's conflict clause: no column may change, so it
// offers only the raw update set.
class AuditEventUpsert : public UpsertSet<AuditEventEntity> {
 public:
  using UpsertSet::UpsertSet;
};

// An insert of one audit event with a conflict clause.
class AuditEventUpsertOne : public UpsertOneBuilder<AuditEventEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
};

// An insert of several audit events with a conflict clause.
class AuditEventUpsertBulk : public UpsertBulkBuilder<AuditEventEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
};

// The read builder of audit events.
class AuditEventQuery : public QueryBuilder<AuditEventEntity> {
 public:
  using QueryBuilder::QueryBuilder;
};

// A grouped read of audit events.
class AuditEventGroupBy : public GroupByBuilder<AuditEventEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
};

// A read of chosen columns of audit events.
class AuditEventSelect : public SelectBuilder<AuditEventEntity> {
 public:
  using SelectBuilder::SelectBuilder;
};

// An update of the audit events that match its predicates. It has nothing to assign, so
// it sends no statement and changes 0 rows.
class AuditEventUpdate
    : public AuditEventSetters<UpdateBuilder<AuditEventEntity>, AuditEventUpdate> {
 public:
  using AuditEventSetters::AuditEventSetters;
};

// An update of one audit event by id: it changes nothing and reads the row back.
class AuditEventUpdateOne
    : public AuditEventSetters<UpdateOneBuilder<AuditEventEntity>, AuditEventUpdateOne> {
 public:
  using AuditEventSetters::AuditEventSetters;
};

// Removes every audit event that matches its predicates (the system never does).
class AuditEventDelete : public DeleteBuilder<AuditEventEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
};

// Removes one audit event by id.
class AuditEventDeleteOne : public DeleteOneBuilder<AuditEventEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
};

// The per-entity client of audit events (the field AuditEvent of Client and Tx).
class AuditEventClient : public EntityClient<AuditEventEntity> {
 public:
  using EntityClient::EntityClient;
};

// The engine's templates over AuditEventEntity are instantiated once, in store/audit_event.cc.
extern template class MutationT<AuditEventEntity>;
extern template class CreateBuilder<AuditEventEntity>;
extern template class CreateBulkBuilder<AuditEventEntity>;
extern template class UpsertSet<AuditEventEntity>;
extern template class detail::UpsertActions<AuditEventEntity, AuditEventUpsertOne>;
extern template class UpsertOneBuilder<AuditEventEntity>;
extern template class detail::UpsertActions<AuditEventEntity, AuditEventUpsertBulk>;
extern template class UpsertBulkBuilder<AuditEventEntity>;
extern template class QueryBuilder<AuditEventEntity>;
extern template class SelectorReads<AuditEventEntity, AuditEventGroupBy>;
extern template class GroupByBuilder<AuditEventEntity>;
extern template class SelectorReads<AuditEventEntity, AuditEventSelect>;
extern template class SelectBuilder<AuditEventEntity>;
extern template class UpdateCommon<AuditEventEntity, AuditEventUpdate>;
extern template class UpdateBuilder<AuditEventEntity>;
extern template class UpdateCommon<AuditEventEntity, AuditEventUpdateOne>;
extern template class UpdateOneBuilder<AuditEventEntity>;
extern template class DeleteBuilder<AuditEventEntity>;
extern template class DeleteOneBuilder<AuditEventEntity>;
extern template class EntityClient<AuditEventEntity>;

}  // namespace zv::store

