#pragma once

// The names of the api_tokens table and the predicates on API tokens.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "store/order.h"
#include "store/predicate/predicate.h"

namespace zv::store::apitoken {

inline constexpr std::string_view Label = "api_token";
inline constexpr std::string_view Table = "api_tokens";

// The 8 columns in table order (also what a query selects when it names none).
const std::vector<std::string_view>& Columns();
// Whether `name` is exactly one of the columns (case-sensitive).
bool ValidColumn(std::string_view name);

// An ordering step of a query of tokens (made with store::Asc and store::Desc).
using OrderOption = store::OrderOption;

predicate::ApiToken ID(int64_t id);
predicate::ApiToken IDIn(std::vector<int64_t> ids);
predicate::ApiToken Name(std::string v);
// hash = v. The stored hashes are salted, so this finds only a hash read before.
predicate::ApiToken Hash(std::string v);
// revoked_at IS NULL: the live tokens that authentication tries.
predicate::ApiToken RevokedAtIsNil();
predicate::ApiToken RevokedAtNotNil();
predicate::ApiToken LastUsedIsNil();
predicate::ApiToken LastUsedLT(Time t);
predicate::ApiToken CreateTimeLT(Time t);
predicate::ApiToken Or(std::vector<predicate::ApiToken> ps);
predicate::ApiToken And(std::vector<predicate::ApiToken> ps);
predicate::ApiToken Not(predicate::ApiToken p);

}  // namespace zv::store::apitoken
