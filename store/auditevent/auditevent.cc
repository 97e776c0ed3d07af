#include "store/auditevent/auditevent.h"

#include "store/schema/schema.h"

namespace zv::store::auditevent {

const std::vector<std::string_view>& Columns() {
  static const std::vector<std::string_view> cols = [] {
    std::vector<std::string_view> out;
    for (const auto& f : schema::AuditEvent().columns) out.push_back(f.column);
    return out;
  }();
  return cols;
}

bool ValidColumn(std::string_view name) { return schema::AuditEvent().Column(name) != nullptr; }

namespace {
using P = predicate::AuditEvent;
}

P ID(int64_t id) { return predicate::EQ<P>("id", id); }
P IDIn(std::vector<int64_t> ids) {
  return predicate::In<P>("id", std::vector<Value>(ids.begin(), ids.end()),
                          sql::ArgType::kInt8Array);
}
P Actor(std::string v) { return predicate::EQ<P>("actor", std::move(v)); }
P Action(std::string v) { return predicate::EQ<P>("action", std::move(v)); }
P Target(std::string v) { return predicate::EQ<P>("target", std::move(v)); }
P CreateTimeGTE(Time t) { return predicate::GTE<P>("create_time", t); }
P CreateTimeLT(Time t) { return predicate::LT<P>("create_time", t); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::auditevent
