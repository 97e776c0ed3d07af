#include "store/clickagg/clickagg.h"

#include "store/schema/schema.h"

namespace zv::store::clickagg {

const std::vector<std::string_view>& Columns() {
  static const std::vector<std::string_view> cols = [] {
    std::vector<std::string_view> out;
    for (const auto& f : schema::ClickAgg().columns) out.push_back(f.column);
    return out;
  }();
  return cols;
}

bool ValidColumn(std::string_view name) { return schema::ClickAgg().Column(name) != nullptr; }

Result<void> SourceValidator(const Source& s) {
  return schema::ClickAgg().Column(FieldSource)->validator(ToValue(s));
}

namespace {
using P = predicate::ClickAgg;
}

P ID(int64_t id) { return predicate::EQ<P>("id", id); }
P Code(std::string v) { return predicate::EQ<P>("code", std::move(v)); }
P CodeIn(std::vector<std::string> codes) {
  return predicate::In<P>("code", std::vector<Value>(codes.begin(), codes.end()),
                          sql::ArgType::kTextArray);
}
P NodeEQ(std::string v) { return predicate::EQ<P>("node", std::move(v)); }
P DayGTE(Time t) { return predicate::GTE<P>("day", t); }
P DayLT(Time t) { return predicate::LT<P>("day", t); }
P SourceEQ(Source v) { return predicate::EQ<P>("source", v.String()); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::clickagg
