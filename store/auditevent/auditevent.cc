/*
 * Turns column handles of AuditEventEntity and given values into typed predicates for queries,
 * updates and deletes, so that no column name is spelled out here.
 */
#include "store/auditevent/auditevent.h"

#include "store/audit_event_record.h"
#include "store/schema/schema.h"

namespace zv::store::auditevent {

const std::vector<std::string_view>& Columns() { return detail::ColumnNames<AuditEventEntity>(); }

// Asks the schema instead of searching Columns(); a null result means no such column, so
// "create_time" passes while "Actor" and an empty name do not.
bool ValidColumn(std::string_view name) { return schema::AuditEvent().Column(name) != nullptr; }

namespace {
using P = predicate::AuditEvent;
using E = AuditEventEntity;
}  // namespace

P ID(int64_t id) { return predicate::EQ(E::kID, id); }
P IDIn(std::vector<int64_t> ids) { return predicate::In(E::kID, std::move(ids)); }
P Actor(std::string v) { return predicate::EQ(E::kActor, std::move(v)); }
P Action(std::string v) { return predicate::EQ(E::kAction, std::move(v)); }
P Target(std::string v) { return predicate::EQ(E::kTarget, std::move(v)); }
P CreateTimeGTE(Time t) { return predicate::GTE(E::kCreateTime, t); }
P CreateTimeLT(Time t) { return predicate::LT(E::kCreateTime, t); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::auditevent
