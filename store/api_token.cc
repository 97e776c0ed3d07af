/*
 * Describes the token entity to the generic engine, once on first use, and forwards the ApiToken
 * record's methods to it; Update goes through a client made from the record's own config.
 */
#include "store/api_token.h"

#include "store/client.h"

namespace zv::store {

template <>
const detail::EntityInfo& detail::Info<ApiTokenEntity>() {
  static const EntityInfo info = MakeInfo<ApiTokenEntity>();
  return info;
}

ApiTokenUpdateOne ApiToken::Update() const { return ApiTokenClient(config).UpdateOne(*this); }
ApiToken& ApiToken::Unwrap() { return detail::RecordUnwrap<ApiTokenEntity>(*this); }
std::string ApiToken::String() const { return detail::RecordString<ApiTokenEntity>(*this); }
std::string ApiToken::JSON() const { return detail::RecordJSON<ApiTokenEntity>(*this); }

}  // namespace zv::store
