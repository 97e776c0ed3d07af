/*
 * Answers what the click_aggs table's columns are and which sources it takes, and builds
 * predicates on those columns for queries. Names and checks come from the entity's declarations,
 * so no list is repeated here.
 */
#include "store/clickagg/clickagg.h"

#include "store/click_agg_record.h"
#include "store/schema/schema.h"

namespace zv::store::clickagg {

const std::vector<std::string_view>& Columns() { return detail::ColumnNames<ClickAggEntity>(); }

bool ValidColumn(std::string_view name) { return schema::ClickAgg().Column(name) != nullptr; }

// Runs the check declared on the schema's source column. Both the column lookup and its validator
// are used directly, so the schema must keep declaring them.
Result<void> SourceValidator(const Source& s) {
  return schema::ClickAgg().Column(FieldSource)->validator(ToValue(s));
}

namespace {
using P = predicate::ClickAgg;
using E = ClickAggEntity;
}  // namespace

P ID(int64_t id) { return predicate::EQ(E::kID, id); }
P Code(std::string v) { return predicate::EQ(E::kCode, std::move(v)); }
P CodeIn(std::vector<std::string> codes) { return predicate::In(E::kCode, std::move(codes)); }
P NodeEQ(std::string v) { return predicate::EQ(E::kNode, std::move(v)); }
P DayGTE(Time t) { return predicate::GTE(E::kDay, t); }
P DayLT(Time t) { return predicate::LT(E::kDay, t); }
P SourceEQ(Source v) { return predicate::EQ(E::kSource, std::move(v)); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::clickagg
