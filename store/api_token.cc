#include "store/api_token.h"

namespace zv::store {

const std::vector<FieldAccess<ApiToken>>& ApiTokenEntity::Access() {
  static const std::vector<FieldAccess<ApiToken>> access = {
      Member<&ApiToken::id>(),          Member<&ApiToken::create_time>(),
      Member<&ApiToken::update_time>(), Member<&ApiToken::name>(),
      Member<&ApiToken::hash>(),        Member<&ApiToken::scopes>(),
      Member<&ApiToken::last_used>(),   Member<&ApiToken::revoked_at>(),
  };
  return access;
}

}  // namespace zv::store
