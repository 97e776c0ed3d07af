#pragma once

// The ApiToken family: the record of one API token (a row of api_tokens) and the builders
// of the ApiToken store, as thin façades over the generic engine (store/engine.h). Include
// "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/api_token_record.h"
#include "store/apitoken/apitoken.h"
#include "store/engine.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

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

// The setters of API tokens' columns, written once for the create and the two updates; the
// create sets what an insert may leave to its defaults, the updates what they may clear.
template <class Base, class Self>
class ApiTokenSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = ApiTokenEntity;
  static constexpr bool kCreate = std::is_same_v<Self, ApiTokenCreate>;

 public:
  Self& SetCreateTime(Time v) requires kCreate { return this->Set(E::kCreateTime, v); }
  Self& SetNillableCreateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kCreateTime, v);
  }
  Self& SetUpdateTime(Time v) { return this->Set(E::kUpdateTime, v); }
  Self& SetNillableUpdateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kUpdateTime, v);
  }
  Self& SetName(std::string v) { return this->Set(E::kName, std::move(v)); }
  Self& SetNillableName(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kName, v);
  }
  Self& SetHash(std::string v) { return this->Set(E::kHash, std::move(v)); }
  Self& SetNillableHash(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kHash, v);
  }
  Self& SetScopes(std::vector<std::string> v) { return this->Set(E::kScopes, std::move(v)); }
  Self& AppendScopes(const std::vector<std::string>& v) requires(!kCreate) {
    return this->Append(E::kScopes, v);
  }
  Self& SetLastUsed(Time v) { return this->Set(E::kLastUsed, v); }
  Self& SetNillableLastUsed(const std::optional<Time>& v) {
    return this->SetNillable(E::kLastUsed, v);
  }
  Self& ClearLastUsed() requires(!kCreate) { return this->Clear(E::kLastUsed); }
  Self& SetRevokedAt(Time v) { return this->Set(E::kRevokedAt, v); }
  Self& SetNillableRevokedAt(const std::optional<Time>& v) {
    return this->SetNillable(E::kRevokedAt, v);
  }
  Self& ClearRevokedAt() requires(!kCreate) { return this->Clear(E::kRevokedAt); }
};

// The column actions of ApiToken upserts, written once for the update set and the two inserts
// that carry a conflict clause.
template <class Base, class Self>
class ApiTokenUpsertSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = ApiTokenEntity;

 public:
  Self& SetUpdateTime(Time v) { return this->SetValue(E::kUpdateTime, v); }
  Self& UpdateUpdateTime() { return this->UpdateValue(E::kUpdateTime); }
  Self& SetName(std::string v) { return this->SetValue(E::kName, std::move(v)); }
  Self& UpdateName() { return this->UpdateValue(E::kName); }
  Self& SetHash(std::string v) { return this->SetValue(E::kHash, std::move(v)); }
  Self& UpdateHash() { return this->UpdateValue(E::kHash); }
  Self& SetScopes(std::vector<std::string> v) { return this->SetValue(E::kScopes, std::move(v)); }
  Self& UpdateScopes() { return this->UpdateValue(E::kScopes); }
  Self& SetLastUsed(Time v) { return this->SetValue(E::kLastUsed, v); }
  Self& UpdateLastUsed() { return this->UpdateValue(E::kLastUsed); }
  Self& ClearLastUsed() { return this->ClearValue(E::kLastUsed); }
  Self& SetRevokedAt(Time v) { return this->SetValue(E::kRevokedAt, v); }
  Self& UpdateRevokedAt() { return this->UpdateValue(E::kRevokedAt); }
  Self& ClearRevokedAt() { return this->ClearValue(E::kRevokedAt); }
};

// Inserts one token. name, hash and scopes are required; an empty scope list is allowed.
class ApiTokenCreate : public ApiTokenSetters<CreateBuilder<ApiTokenEntity>, ApiTokenCreate> {
 public:
  using ApiTokenSetters::ApiTokenSetters;
};

// Inserts several tokens in one statement.
class ApiTokenCreateBulk : public CreateBulkBuilder<ApiTokenEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
};

// The update set of a token upsert's conflict clause (create_time is never changed).
class ApiTokenUpsert : public ApiTokenUpsertSetters<UpsertSet<ApiTokenEntity>, ApiTokenUpsert> {
 public:
  using ApiTokenUpsertSetters::ApiTokenUpsertSetters;
};

// An insert of one token with a conflict clause.
class ApiTokenUpsertOne
    : public ApiTokenUpsertSetters<UpsertOneBuilder<ApiTokenEntity>, ApiTokenUpsertOne> {
 public:
  using ApiTokenUpsertSetters::ApiTokenUpsertSetters;
};

// An insert of several tokens with a conflict clause.
class ApiTokenUpsertBulk
    : public ApiTokenUpsertSetters<UpsertBulkBuilder<ApiTokenEntity>, ApiTokenUpsertBulk> {
 public:
  using ApiTokenUpsertSetters::ApiTokenUpsertSetters;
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
class ApiTokenUpdate : public ApiTokenSetters<UpdateBuilder<ApiTokenEntity>, ApiTokenUpdate> {
 public:
  using ApiTokenSetters::ApiTokenSetters;
};

// Updates one token by id and gives it back as stored afterwards: the last-use stamp and
// the revocation.
class ApiTokenUpdateOne
    : public ApiTokenSetters<UpdateOneBuilder<ApiTokenEntity>, ApiTokenUpdateOne> {
 public:
  using ApiTokenSetters::ApiTokenSetters;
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

}  // namespace zv::store
