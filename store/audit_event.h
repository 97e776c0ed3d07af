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
#include "store/audit_event_record.h"
#include "store/auditevent/auditevent.h"
#include "store/engine.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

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

}  // namespace zv::store
