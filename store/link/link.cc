/*
 * Builds the filters on links by pairing a column handle of LinkEntity with an operator from
 * store/predicate, and answers questions about column names and tracking levels from the entity's
 * handles and the schema declaration. No state is kept here: a filter is a plain value, which
 * callers join through Or, And and Not and then hand to a query, an update or a delete.
 */
#include "store/link/link.h"

#include "store/link_record.h"
#include "store/schema/schema.h"

namespace zv::store::link {

const std::vector<std::string_view>& Columns() { return detail::ColumnNames<LinkEntity>(); }

bool ValidColumn(std::string_view name) {
  for (std::string_view c : Columns()) {
    if (c == name) return true;
  }
  return false;
}

// Runs the validator declared on the schema's tracking column, so this check and the schema cannot
// disagree about the levels.
Result<void> TrackingValidator(const Tracking& t) {
  return schema::Link().Column(FieldTracking)->validator(ToValue(t));
}

namespace {
using P = predicate::Link;
using E = LinkEntity;
}  // namespace

P ID(int64_t id) { return predicate::EQ(E::kID, id); }
P IDIn(std::vector<int64_t> ids) { return predicate::In(E::kID, std::move(ids)); }
P Code(std::string v) { return predicate::EQ(E::kCode, std::move(v)); }
P CodeIn(std::vector<std::string> codes) { return predicate::In(E::kCode, std::move(codes)); }
P Ref(std::string v) { return predicate::EQ(E::kRef, std::move(v)); }
P Domain(std::string v) { return predicate::EQ(E::kDomain, std::move(v)); }
P TrackingEQ(Tracking v) { return predicate::EQ(E::kTracking, std::move(v)); }
P CodeContainsFold(std::string v) { return predicate::ContainsFold(E::kCode, std::move(v)); }
// The text is matched literally, so "50%" looks for a percent sign, and a NULL title does not
// match even an empty text.
P TitleContainsFold(std::string v) { return predicate::ContainsFold(E::kTitle, std::move(v)); }
P TargetURLContainsFold(std::string v) {
  return predicate::ContainsFold(E::kTargetURL, std::move(v));
}
P ExpiresAtIsNil() { return predicate::IsNull(E::kExpiresAt); }
P ExpiresAtNotNil() { return predicate::NotNull(E::kExpiresAt); }
P ExpiresAtEQ(Time t) { return predicate::EQ(E::kExpiresAt, t); }
P ExpiresAtLT(Time t) { return predicate::LT(E::kExpiresAt, t); }
P RefIsNil() { return predicate::IsNull(E::kRef); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::link
