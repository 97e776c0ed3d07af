/*
 * Builds predicates on API tokens by pairing a column handle of ApiTokenEntity with a comparison,
 * so column names come from the record's traits; Or, And and Not combine the results.
 */
#include "store/apitoken/apitoken.h"

#include "store/api_token_record.h"
#include "store/schema/schema.h"

namespace zv::store::apitoken {

const std::vector<std::string_view>& Columns() { return detail::ColumnNames<ApiTokenEntity>(); }

// Looks in the schema declaration, while Columns() reads the entity's handles; a column must be in
// both for the two to agree.
bool ValidColumn(std::string_view name) { return schema::ApiToken().Column(name) != nullptr; }

namespace {
using P = predicate::ApiToken;
using E = ApiTokenEntity;
}  // namespace

P ID(int64_t id) { return predicate::EQ(E::kID, id); }
P IDIn(std::vector<int64_t> ids) { return predicate::In(E::kID, std::move(ids)); }
P Name(std::string v) { return predicate::EQ(E::kName, std::move(v)); }
P Hash(std::string v) { return predicate::EQ(E::kHash, std::move(v)); }
P RevokedAtIsNil() { return predicate::IsNull(E::kRevokedAt); }
P RevokedAtNotNil() { return predicate::NotNull(E::kRevokedAt); }
P LastUsedIsNil() { return predicate::IsNull(E::kLastUsed); }
// In SQL a NULL last_used satisfies no comparison, so rows without one match only if
// LastUsedIsNil() is joined in with Or().
P LastUsedLT(Time t) { return predicate::LT(E::kLastUsed, t); }
P CreateTimeLT(Time t) { return predicate::LT(E::kCreateTime, t); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::apitoken
