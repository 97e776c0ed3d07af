#include "store/link/link.h"

#include "store/schema/schema.h"

namespace zv::store::link {

const std::vector<std::string_view>& Columns() {
  static const std::vector<std::string_view> cols = [] {
    std::vector<std::string_view> out;
    for (const auto& f : schema::Link().columns) out.push_back(f.column);
    return out;
  }();
  return cols;
}

bool ValidColumn(std::string_view name) {
  for (std::string_view c : Columns()) {
    if (c == name) return true;
  }
  return false;
}

Result<void> TrackingValidator(const Tracking& t) {
  return schema::Link().Column(FieldTracking)->validator(ToValue(t));
}

namespace {
using P = predicate::Link;
}

P ID(int64_t id) { return predicate::EQ<P>("id", id); }
P IDIn(std::vector<int64_t> ids) {
  return predicate::In<P>("id", std::vector<Value>(ids.begin(), ids.end()),
                          sql::ArgType::kInt8Array);
}
P Code(std::string v) { return predicate::EQ<P>("code", std::move(v)); }
P CodeIn(std::vector<std::string> codes) {
  std::vector<Value> vs;
  vs.reserve(codes.size());
  for (auto& c : codes) vs.emplace_back(std::move(c));
  return predicate::In<P>("code", std::move(vs), sql::ArgType::kTextArray);
}
P Ref(std::string v) { return predicate::EQ<P>("ref", std::move(v)); }
P Domain(std::string v) { return predicate::EQ<P>("domain", std::move(v)); }
P TrackingEQ(Tracking v) { return predicate::EQ<P>("tracking", v.String()); }
P CodeContainsFold(std::string v) { return predicate::ContainsFold<P>("code", std::move(v)); }
P TitleContainsFold(std::string v) { return predicate::ContainsFold<P>("title", std::move(v)); }
P TargetURLContainsFold(std::string v) {
  return predicate::ContainsFold<P>("target_url", std::move(v));
}
P ExpiresAtIsNil() { return predicate::IsNull<P>("expires_at"); }
P ExpiresAtNotNil() { return predicate::NotNull<P>("expires_at"); }
P ExpiresAtLT(Time t) { return predicate::LT<P>("expires_at", t); }
P RefIsNil() { return predicate::IsNull<P>("ref"); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::link
