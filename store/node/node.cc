#include "store/node/node.h"

#include "store/schema/schema.h"

namespace zv::store::node {

const std::vector<std::string_view>& Columns() {
  static const std::vector<std::string_view> cols = [] {
    std::vector<std::string_view> out;
    for (const auto& f : schema::Node().columns) out.push_back(f.column);
    return out;
  }();
  return cols;
}

bool ValidColumn(std::string_view name) { return schema::Node().Column(name) != nullptr; }

namespace {
using P = predicate::Node;
}

P ID(int64_t id) { return predicate::EQ<P>("id", id); }
P Name(std::string v) { return predicate::EQ<P>("name", std::move(v)); }
P Enabled(bool v) { return predicate::EQ<P>("enabled", v); }
P NameIn(std::vector<std::string> names) {
  return predicate::In<P>("name", std::vector<Value>(names.begin(), names.end()),
                          sql::ArgType::kTextArray);
}
P LastSeenLT(Time t) { return predicate::LT<P>("last_seen", t); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::node
