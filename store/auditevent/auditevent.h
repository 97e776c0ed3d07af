#pragma once

// The names of the audit_events table and the predicates on audit events.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "store/order.h"
#include "store/predicate/predicate.h"

namespace zv::store::auditevent {

inline constexpr std::string_view Label = "audit_event";
inline constexpr std::string_view Table = "audit_events";

// The 5 columns in table order (also what a query selects when it names none).
const std::vector<std::string_view>& Columns();
// Whether `name` is exactly one of the columns (case-sensitive).
bool ValidColumn(std::string_view name);

// An ordering step of a query of audit events (made with store::Asc and store::Desc).
using OrderOption = store::OrderOption;

// id = v: the condition of Get and DeleteOneID.
predicate::AuditEvent ID(int64_t id);
predicate::AuditEvent IDIn(std::vector<int64_t> ids);
predicate::AuditEvent Actor(std::string v);
predicate::AuditEvent Action(std::string v);
predicate::AuditEvent Target(std::string v);
predicate::AuditEvent CreateTimeGTE(Time t);
predicate::AuditEvent CreateTimeLT(Time t);
predicate::AuditEvent Or(std::vector<predicate::AuditEvent> ps);
predicate::AuditEvent And(std::vector<predicate::AuditEvent> ps);
predicate::AuditEvent Not(predicate::AuditEvent p);

}  // namespace zv::store::auditevent
