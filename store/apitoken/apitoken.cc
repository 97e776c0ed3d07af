#include "store/apitoken/apitoken.h"

#include "store/schema/schema.h"

namespace zv::store::apitoken {

const std::vector<std::string_view>& Columns() {
  static const std::vector<std::string_view> cols = [] {
    std::vector<std::string_view> out;
    for (const auto& f : schema::ApiToken().columns) out.push_back(f.column);
    return out;
  }();
  return cols;
}

bool ValidColumn(std::string_view name) { return schema::ApiToken().Column(name) != nullptr; }

namespace {
using P = predicate::ApiToken;
}

P ID(int64_t id) { return predicate::EQ<P>("id", id); }
P IDIn(std::vector<int64_t> ids) {
  return predicate::In<P>("id", std::vector<Value>(ids.begin(), ids.end()),
                          sql::ArgType::kInt8Array);
}
P Name(std::string v) { return predicate::EQ<P>("name", std::move(v)); }
P Hash(std::string v) { return predicate::EQ<P>("hash", std::move(v)); }
P RevokedAtIsNil() { return predicate::IsNull<P>("revoked_at"); }
P RevokedAtNotNil() { return predicate::NotNull<P>("revoked_at"); }
P LastUsedIsNil() { return predicate::IsNull<P>("last_used"); }
P LastUsedLT(Time t) { return predicate::LT<P>("last_used", t); }
P CreateTimeLT(Time t) { return predicate::LT<P>("create_time", t); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::apitoken
