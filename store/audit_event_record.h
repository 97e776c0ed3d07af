#pragma once

// The AuditEvent record and its entity traits: the columns' handles, their names and the
// predicate type, without the builders (store/audit_event.h), for code that names columns only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "store/auditevent/auditevent.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/detail/record.h"
#include "store/predicate/predicate.h"
#include "store/runtime.h"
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

// The runtime description of the entity, defined in store/audit_event.cc.
template <>
const detail::EntityInfo& detail::Info<AuditEventEntity>();

namespace auditevent {
// The column names, from the handles.
inline constexpr std::string_view FieldID = AuditEventEntity::kID.column;
inline constexpr std::string_view FieldActor = AuditEventEntity::kActor.column;
inline constexpr std::string_view FieldAction = AuditEventEntity::kAction.column;
inline constexpr std::string_view FieldTarget = AuditEventEntity::kTarget.column;
inline constexpr std::string_view FieldCreateTime = AuditEventEntity::kCreateTime.column;
}  // namespace auditevent

}  // namespace zv::store
