#pragma once

// The ApiToken record and its entity traits: the columns' handles, their names and the
// predicate type, without the builders (store/api_token.h), for code that names columns only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "store/apitoken/apitoken.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/detail/record.h"
#include "store/predicate/predicate.h"
#include "store/runtime.h"
#include "store/schema/schema.h"

namespace zv::store {

class Client;
class Tx;
class ApiTokenMutation;
class ApiTokenCreate;
class ApiTokenCreateBulk;
class ApiTokenUpsert;
class ApiTokenUpsertOne;
class ApiTokenUpsertBulk;
class ApiTokenQuery;
class ApiTokenGroupBy;
class ApiTokenSelect;
class ApiTokenUpdate;
class ApiTokenUpdateOne;
class ApiTokenDelete;
class ApiTokenDeleteOne;
class ApiTokenClient;

// One API token. `hash` is the stored hash text of the token's secret: masked in String()
// and never written as JSON. A token is live while `revoked_at` is absent. `config` is the
// configuration of the client that read or created it.
struct ApiToken {
  Config config;
  int64_t id = 0;
  Time create_time{};
  Time update_time{};
  std::string name;
  std::string hash;
  std::vector<std::string> scopes;
  std::optional<Time> last_used;
  std::optional<Time> revoked_at;
  SelectValues select_values;

  // A value a query selected under a name that is no field.
  Result<store::Value> Value(std::string_view column) const {
    return detail::SelectedValue(*this, column);
  }
  // An update of this row through the record's own configuration.
  ApiTokenUpdateOne Update() const;
  // For a record read in a transaction that has ended: its queries leave the transaction.
  // Throws std::logic_error for a record read outside one.
  ApiToken& Unwrap();
  // "ApiToken(id=1, ..., hash=<sensitive>, scopes=[links:read links:write], , )".
  std::string String() const;
  // The JSON form: keys named as the columns, empty values left out, hash never written.
  std::string JSON() const;
};

// The traits of the ApiToken entity for the engine.
struct ApiTokenEntity {
  using Record = ApiToken;
  using Mutation = ApiTokenMutation;
  using Create = ApiTokenCreate;
  using CreateBulk = ApiTokenCreateBulk;
  using Upsert = ApiTokenUpsert;
  using UpsertOne = ApiTokenUpsertOne;
  using UpsertBulk = ApiTokenUpsertBulk;
  using Query = ApiTokenQuery;
  using GroupBy = ApiTokenGroupBy;
  using Select = ApiTokenSelect;
  using Update = ApiTokenUpdate;
  using UpdateOne = ApiTokenUpdateOne;
  using Delete = ApiTokenDelete;
  using DeleteOne = ApiTokenDeleteOne;
  using Client = ApiTokenClient;
  using Predicate = predicate::ApiToken;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::ApiToken(); }
  static constexpr auto kHooks = &Hooks::ApiToken;
  static constexpr auto kInters = &Inters::ApiToken;

  static constexpr Field<&ApiToken::id> kID{0, "id"};
  static constexpr Field<&ApiToken::create_time> kCreateTime{1, "create_time"};
  static constexpr Field<&ApiToken::update_time> kUpdateTime{2, "update_time"};
  static constexpr Field<&ApiToken::name> kName{3, "name"};
  static constexpr Field<&ApiToken::hash> kHash{4, "hash"};
  static constexpr Field<&ApiToken::scopes> kScopes{5, "scopes"};
  static constexpr Field<&ApiToken::last_used> kLastUsed{6, "last_used"};
  static constexpr Field<&ApiToken::revoked_at> kRevokedAt{7, "revoked_at"};
  // Every column once, in column order.
  static constexpr std::tuple kColumns{kID,   kCreateTime, kUpdateTime, kName,
                                       kHash, kScopes,     kLastUsed,   kRevokedAt};
};

static_assert(detail::HandlesInOrder<ApiTokenEntity>(), "each handle at its own position");

// The runtime description of the entity, defined in store/api_token.cc.
template <>
const detail::EntityInfo& detail::Info<ApiTokenEntity>();

namespace apitoken {
// The column names, from the handles.
inline constexpr std::string_view FieldID = ApiTokenEntity::kID.column;
inline constexpr std::string_view FieldCreateTime = ApiTokenEntity::kCreateTime.column;
inline constexpr std::string_view FieldUpdateTime = ApiTokenEntity::kUpdateTime.column;
inline constexpr std::string_view FieldName = ApiTokenEntity::kName.column;
inline constexpr std::string_view FieldHash = ApiTokenEntity::kHash.column;
inline constexpr std::string_view FieldScopes = ApiTokenEntity::kScopes.column;
inline constexpr std::string_view FieldLastUsed = ApiTokenEntity::kLastUsed.column;
inline constexpr std::string_view FieldRevokedAt = ApiTokenEntity::kRevokedAt.column;
}  // namespace apitoken

}  // namespace zv::store
