#pragma once

// The ApiToken family: the record of one API token (a row of api_tokens) and the builders
// of the ApiToken store, as thin façades over the generic engine (store/engine.h). Include
// "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/apitoken/apitoken.h"
#include "store/engine.h"
#include "store/predicate/predicate.h"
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
  static const std::vector<FieldAccess<ApiToken>>& Access();
  static constexpr auto kHooks = &Hooks::ApiToken;
  static constexpr auto kInters = &Inters::ApiToken;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<Time> kCreateTime{1};
  static constexpr Field<Time> kUpdateTime{2};
  static constexpr Field<std::string> kName{3};
  static constexpr Field<std::string> kHash{4};
  static constexpr Field<std::vector<std::string>> kScopes{5};
  static constexpr Field<Time, std::optional<Time>> kLastUsed{6};
  static constexpr Field<Time, std::optional<Time>> kRevokedAt{7};
};

// The pending change of API tokens that every ApiToken builder carries. Scopes are set as
// a whole list or appended to the stored list; setting the list drops pending appends, and
// an append made after it goes at the new list's end.
class ApiTokenMutation : public MutationT<ApiTokenEntity> {
 public:
  using MutationT::MutationT;
  using E = ApiTokenEntity;

  void SetCreateTime(Time v) { Set(E::kCreateTime, v); }
  std::optional<Time> CreateTime() const { return Get(E::kCreateTime); }
  Result<Time> OldCreateTime(const Context& ctx) const { return Old(ctx, E::kCreateTime); }
  void ResetCreateTime() { Reset(E::kCreateTime); }
  void SetUpdateTime(Time v) { Set(E::kUpdateTime, v); }
  std::optional<Time> UpdateTime() const { return Get(E::kUpdateTime); }
  Result<Time> OldUpdateTime(const Context& ctx) const { return Old(ctx, E::kUpdateTime); }
  void ResetUpdateTime() { Reset(E::kUpdateTime); }
  void SetName(std::string v) { Set(E::kName, std::move(v)); }
  std::optional<std::string> Name() const { return Get(E::kName); }
  Result<std::string> OldName(const Context& ctx) const { return Old(ctx, E::kName); }
  void ResetName() { Reset(E::kName); }
  void SetHash(std::string v) { Set(E::kHash, std::move(v)); }
  std::optional<std::string> Hash() const { return Get(E::kHash); }
  Result<std::string> OldHash(const Context& ctx) const { return Old(ctx, E::kHash); }
  void ResetHash() { Reset(E::kHash); }
  void SetScopes(std::vector<std::string> v) { Set(E::kScopes, std::move(v)); }
  std::optional<std::vector<std::string>> Scopes() const { return Get(E::kScopes); }
  Result<std::vector<std::string>> OldScopes(const Context& ctx) const {
    return Old(ctx, E::kScopes);
  }
  void AppendScopes(const std::vector<std::string>& v) { Append(E::kScopes, v); }
  // The pending appended list; absent when nothing is pending.
  std::optional<std::vector<std::string>> AppendedScopes() const {
    auto a = Appended(E::kScopes);
    return a && !a->empty() ? a : std::nullopt;
  }
  void ResetScopes() { Reset(E::kScopes); }
  void SetLastUsed(Time v) { Set(E::kLastUsed, v); }
  std::optional<Time> LastUsed() const { return Get(E::kLastUsed); }
  Result<std::optional<Time>> OldLastUsed(const Context& ctx) const {
    return Old(ctx, E::kLastUsed);
  }
  void ClearLastUsed() { Clear(E::kLastUsed); }
  bool LastUsedCleared() const { return Cleared(E::kLastUsed); }
  void ResetLastUsed() { Reset(E::kLastUsed); }
  void SetRevokedAt(Time v) { Set(E::kRevokedAt, v); }
  std::optional<Time> RevokedAt() const { return Get(E::kRevokedAt); }
  Result<std::optional<Time>> OldRevokedAt(const Context& ctx) const {
    return Old(ctx, E::kRevokedAt);
  }
  void ClearRevokedAt() { Clear(E::kRevokedAt); }
  bool RevokedAtCleared() const { return Cleared(E::kRevokedAt); }
  void ResetRevokedAt() { Reset(E::kRevokedAt); }
};

// Inserts one token. name, hash and scopes are required; an empty scope list is allowed.
class ApiTokenCreate : public CreateBuilder<ApiTokenEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = ApiTokenEntity;

  ApiTokenCreate& SetCreateTime(Time v) { return Set(E::kCreateTime, v); }
  ApiTokenCreate& SetNillableCreateTime(const std::optional<Time>& v) {
    return SetNillable(E::kCreateTime, v);
  }
  ApiTokenCreate& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  ApiTokenCreate& SetNillableUpdateTime(const std::optional<Time>& v) {
    return SetNillable(E::kUpdateTime, v);
  }
  ApiTokenCreate& SetName(std::string v) { return Set(E::kName, std::move(v)); }
  ApiTokenCreate& SetHash(std::string v) { return Set(E::kHash, std::move(v)); }
  ApiTokenCreate& SetScopes(std::vector<std::string> v) { return Set(E::kScopes, std::move(v)); }
  ApiTokenCreate& SetLastUsed(Time v) { return Set(E::kLastUsed, v); }
  ApiTokenCreate& SetNillableLastUsed(const std::optional<Time>& v) {
    return SetNillable(E::kLastUsed, v);
  }
  ApiTokenCreate& SetRevokedAt(Time v) { return Set(E::kRevokedAt, v); }
  ApiTokenCreate& SetNillableRevokedAt(const std::optional<Time>& v) {
    return SetNillable(E::kRevokedAt, v);
  }
};

// Inserts several tokens in one statement.
class ApiTokenCreateBulk : public CreateBulkBuilder<ApiTokenEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
};

// The update set of a token upsert's conflict clause (create_time is never changed).
class ApiTokenUpsert : public UpsertSet<ApiTokenEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = ApiTokenEntity;

  ApiTokenUpsert& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  ApiTokenUpsert& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  ApiTokenUpsert& SetName(std::string v) { return SetValue(E::kName, std::move(v)); }
  ApiTokenUpsert& UpdateName() { return UpdateValue(E::kName); }
  ApiTokenUpsert& SetHash(std::string v) { return SetValue(E::kHash, std::move(v)); }
  ApiTokenUpsert& UpdateHash() { return UpdateValue(E::kHash); }
  ApiTokenUpsert& SetScopes(std::vector<std::string> v) {
    return SetValue(E::kScopes, std::move(v));
  }
  ApiTokenUpsert& UpdateScopes() { return UpdateValue(E::kScopes); }
  ApiTokenUpsert& SetLastUsed(Time v) { return SetValue(E::kLastUsed, v); }
  ApiTokenUpsert& UpdateLastUsed() { return UpdateValue(E::kLastUsed); }
  ApiTokenUpsert& ClearLastUsed() { return ClearValue(E::kLastUsed); }
  ApiTokenUpsert& SetRevokedAt(Time v) { return SetValue(E::kRevokedAt, v); }
  ApiTokenUpsert& UpdateRevokedAt() { return UpdateValue(E::kRevokedAt); }
  ApiTokenUpsert& ClearRevokedAt() { return ClearValue(E::kRevokedAt); }
};

// An insert of one token with a conflict clause.
class ApiTokenUpsertOne : public UpsertOneBuilder<ApiTokenEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = ApiTokenEntity;

  ApiTokenUpsertOne& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  ApiTokenUpsertOne& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  ApiTokenUpsertOne& SetName(std::string v) { return SetValue(E::kName, std::move(v)); }
  ApiTokenUpsertOne& UpdateName() { return UpdateValue(E::kName); }
  ApiTokenUpsertOne& SetHash(std::string v) { return SetValue(E::kHash, std::move(v)); }
  ApiTokenUpsertOne& UpdateHash() { return UpdateValue(E::kHash); }
  ApiTokenUpsertOne& SetScopes(std::vector<std::string> v) {
    return SetValue(E::kScopes, std::move(v));
  }
  ApiTokenUpsertOne& UpdateScopes() { return UpdateValue(E::kScopes); }
  ApiTokenUpsertOne& SetLastUsed(Time v) { return SetValue(E::kLastUsed, v); }
  ApiTokenUpsertOne& UpdateLastUsed() { return UpdateValue(E::kLastUsed); }
  ApiTokenUpsertOne& ClearLastUsed() { return ClearValue(E::kLastUsed); }
  ApiTokenUpsertOne& SetRevokedAt(Time v) { return SetValue(E::kRevokedAt, v); }
  ApiTokenUpsertOne& UpdateRevokedAt() { return UpdateValue(E::kRevokedAt); }
  ApiTokenUpsertOne& ClearRevokedAt() { return ClearValue(E::kRevokedAt); }
};

// An insert of several tokens with a conflict clause.
class ApiTokenUpsertBulk : public UpsertBulkBuilder<ApiTokenEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = ApiTokenEntity;

  ApiTokenUpsertBulk& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  ApiTokenUpsertBulk& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  ApiTokenUpsertBulk& SetName(std::string v) { return SetValue(E::kName, std::move(v)); }
  ApiTokenUpsertBulk& UpdateName() { return UpdateValue(E::kName); }
  ApiTokenUpsertBulk& SetHash(std::string v) { return SetValue(E::kHash, std::move(v)); }
  ApiTokenUpsertBulk& UpdateHash() { return UpdateValue(E::kHash); }
  ApiTokenUpsertBulk& SetScopes(std::vector<std::string> v) {
    return SetValue(E::kScopes, std::move(v));
  }
  ApiTokenUpsertBulk& UpdateScopes() { return UpdateValue(E::kScopes); }
  ApiTokenUpsertBulk& SetLastUsed(Time v) { return SetValue(E::kLastUsed, v); }
  ApiTokenUpsertBulk& UpdateLastUsed() { return UpdateValue(E::kLastUsed); }
  ApiTokenUpsertBulk& ClearLastUsed() { return ClearValue(E::kLastUsed); }
  ApiTokenUpsertBulk& SetRevokedAt(Time v) { return SetValue(E::kRevokedAt, v); }
  ApiTokenUpsertBulk& UpdateRevokedAt() { return UpdateValue(E::kRevokedAt); }
  ApiTokenUpsertBulk& ClearRevokedAt() { return ClearValue(E::kRevokedAt); }
};

// The read builder of tokens.
class ApiTokenQuery : public QueryBuilder<ApiTokenEntity> {
 public:
  using QueryBuilder::QueryBuilder;
};

// A grouped read of tokens.
class ApiTokenGroupBy : public GroupByBuilder<ApiTokenEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
};

// A read of chosen columns of tokens.
class ApiTokenSelect : public SelectBuilder<ApiTokenEntity> {
 public:
  using SelectBuilder::SelectBuilder;
};

// Updates every token that matches its predicates.
class ApiTokenUpdate : public UpdateBuilder<ApiTokenEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = ApiTokenEntity;

  ApiTokenUpdate& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  ApiTokenUpdate& SetName(std::string v) { return Set(E::kName, std::move(v)); }
  ApiTokenUpdate& SetNillableName(const std::optional<std::string>& v) {
    return SetNillable(E::kName, v);
  }
  ApiTokenUpdate& SetHash(std::string v) { return Set(E::kHash, std::move(v)); }
  ApiTokenUpdate& SetNillableHash(const std::optional<std::string>& v) {
    return SetNillable(E::kHash, v);
  }
  ApiTokenUpdate& SetScopes(std::vector<std::string> v) { return Set(E::kScopes, std::move(v)); }
  ApiTokenUpdate& AppendScopes(const std::vector<std::string>& v) { return Append(E::kScopes, v); }
  ApiTokenUpdate& SetLastUsed(Time v) { return Set(E::kLastUsed, v); }
  ApiTokenUpdate& SetNillableLastUsed(const std::optional<Time>& v) {
    return SetNillable(E::kLastUsed, v);
  }
  ApiTokenUpdate& ClearLastUsed() { return Clear(E::kLastUsed); }
  ApiTokenUpdate& SetRevokedAt(Time v) { return Set(E::kRevokedAt, v); }
  ApiTokenUpdate& SetNillableRevokedAt(const std::optional<Time>& v) {
    return SetNillable(E::kRevokedAt, v);
  }
  ApiTokenUpdate& ClearRevokedAt() { return Clear(E::kRevokedAt); }
};

// Updates one token by id and gives it back as stored afterwards: the last-use stamp and
// the revocation.
class ApiTokenUpdateOne : public UpdateOneBuilder<ApiTokenEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = ApiTokenEntity;

  ApiTokenUpdateOne& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  ApiTokenUpdateOne& SetName(std::string v) { return Set(E::kName, std::move(v)); }
  ApiTokenUpdateOne& SetNillableName(const std::optional<std::string>& v) {
    return SetNillable(E::kName, v);
  }
  ApiTokenUpdateOne& SetHash(std::string v) { return Set(E::kHash, std::move(v)); }
  ApiTokenUpdateOne& SetNillableHash(const std::optional<std::string>& v) {
    return SetNillable(E::kHash, v);
  }
  ApiTokenUpdateOne& SetScopes(std::vector<std::string> v) { return Set(E::kScopes, std::move(v)); }
  ApiTokenUpdateOne& AppendScopes(const std::vector<std::string>& v) {
    return Append(E::kScopes, v);
  }
  ApiTokenUpdateOne& SetLastUsed(Time v) { return Set(E::kLastUsed, v); }
  ApiTokenUpdateOne& SetNillableLastUsed(const std::optional<Time>& v) {
    return SetNillable(E::kLastUsed, v);
  }
  ApiTokenUpdateOne& ClearLastUsed() { return Clear(E::kLastUsed); }
  ApiTokenUpdateOne& SetRevokedAt(Time v) { return Set(E::kRevokedAt, v); }
  ApiTokenUpdateOne& SetNillableRevokedAt(const std::optional<Time>& v) {
    return SetNillable(E::kRevokedAt, v);
  }
  ApiTokenUpdateOne& ClearRevokedAt() { return Clear(E::kRevokedAt); }
};

// Removes every token that matches its predicates.
class ApiTokenDelete : public DeleteBuilder<ApiTokenEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
};

// Removes one token by id.
class ApiTokenDeleteOne : public DeleteOneBuilder<ApiTokenEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
};

// The per-entity client of API tokens (the field ApiToken of Client and Tx).
class ApiTokenClient : public EntityClient<ApiTokenEntity> {
 public:
  using EntityClient::EntityClient;
};

inline ApiTokenUpdateOne ApiToken::Update() const {
  return ApiTokenClient(config).UpdateOne(*this);
}
inline ApiToken& ApiToken::Unwrap() { return detail::RecordUnwrap<ApiTokenEntity>(*this); }
inline std::string ApiToken::String() const { return detail::RecordString<ApiTokenEntity>(*this); }
inline std::string ApiToken::JSON() const { return detail::RecordJSON<ApiTokenEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
