#pragma once

// The ClickAgg family: the record of one daily click aggregate (a row of click_aggs) and
// the builders of the ClickAgg store, as thin façades over the generic engine
// (store/engine.h). Include "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/click_agg_record.h"
#include "store/clickagg/clickagg.h"
#include "store/engine.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

// The pending change of click aggregates that every ClickAgg builder carries.
class ClickAggMutation : public MutationT<ClickAggEntity> {
 public:
  using MutationT::MutationT;
  using E = ClickAggEntity;

  void SetCode(std::string v) { Set(E::kCode, std::move(v)); }
  std::optional<std::string> Code() const { return Get(E::kCode); }
  Result<std::string> OldCode(const Context& ctx) const { return Old(ctx, E::kCode); }
  void ResetCode() { Reset(E::kCode); }
  void SetDay(Time v) { Set(E::kDay, v); }
  std::optional<Time> Day() const { return Get(E::kDay); }
  Result<Time> OldDay(const Context& ctx) const { return Old(ctx, E::kDay); }
  void ResetDay() { Reset(E::kDay); }
  void SetNode(std::string v) { Set(E::kNode, std::move(v)); }
  std::optional<std::string> Node() const { return Get(E::kNode); }
  Result<std::string> OldNode(const Context& ctx) const { return Old(ctx, E::kNode); }
  void ResetNode() { Reset(E::kNode); }
  void SetSource(clickagg::Source v) { Set(E::kSource, std::move(v)); }
  std::optional<clickagg::Source> Source() const { return Get(E::kSource); }
  Result<clickagg::Source> OldSource(const Context& ctx) const { return Old(ctx, E::kSource); }
  void ResetSource() { Reset(E::kSource); }
  void SetCountry(std::string v) { Set(E::kCountry, std::move(v)); }
  std::optional<std::string> Country() const { return Get(E::kCountry); }
  Result<std::string> OldCountry(const Context& ctx) const { return Old(ctx, E::kCountry); }
  void ResetCountry() { Reset(E::kCountry); }
  void SetReferrer(std::string v) { Set(E::kReferrer, std::move(v)); }
  std::optional<std::string> Referrer() const { return Get(E::kReferrer); }
  Result<std::string> OldReferrer(const Context& ctx) const { return Old(ctx, E::kReferrer); }
  void ResetReferrer() { Reset(E::kReferrer); }
  void SetCount(int64_t v) { Set(E::kCount, v); }
  std::optional<int64_t> Count() const { return Get(E::kCount); }
  Result<int64_t> OldCount(const Context& ctx) const { return Old(ctx, E::kCount); }
  void ResetCount() { Reset(E::kCount); }
  void SetUpdatedAt(Time v) { Set(E::kUpdatedAt, v); }
  std::optional<Time> UpdatedAt() const { return Get(E::kUpdatedAt); }
  Result<Time> OldUpdatedAt(const Context& ctx) const { return Old(ctx, E::kUpdatedAt); }
  void ResetUpdatedAt() { Reset(E::kUpdatedAt); }
  // Adds to the pending addition to count (the first call starts it); a set count stays.
  void AddCount(int64_t v) { Add(E::kCount, v); }
  std::optional<int64_t> AddedCount() const { return Added(E::kCount); }
};

// The setters of click aggregates' columns, written once for the create and the two updates; the
// create sets what an insert may leave to its defaults, the updates what they may clear.
template <class Base, class Self>
class ClickAggSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = ClickAggEntity;
  static constexpr bool kCreate = std::is_same_v<Self, ClickAggCreate>;

 public:
  Self& SetCode(std::string v) { return this->Set(E::kCode, std::move(v)); }
  Self& SetNillableCode(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kCode, v);
  }
  Self& SetDay(Time v) { return this->Set(E::kDay, v); }
  Self& SetNillableDay(const std::optional<Time>& v) requires(!kCreate) {
    return this->SetNillable(E::kDay, v);
  }
  Self& SetNode(std::string v) { return this->Set(E::kNode, std::move(v)); }
  Self& SetNillableNode(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kNode, v);
  }
  Self& SetSource(clickagg::Source v) { return this->Set(E::kSource, std::move(v)); }
  Self& SetNillableSource(const std::optional<clickagg::Source>& v) requires(!kCreate) {
    return this->SetNillable(E::kSource, v);
  }
  Self& SetCountry(std::string v) { return this->Set(E::kCountry, std::move(v)); }
  Self& SetNillableCountry(const std::optional<std::string>& v) {
    return this->SetNillable(E::kCountry, v);
  }
  Self& SetReferrer(std::string v) { return this->Set(E::kReferrer, std::move(v)); }
  Self& SetNillableReferrer(const std::optional<std::string>& v) {
    return this->SetNillable(E::kReferrer, v);
  }
  Self& SetCount(int64_t v) { return this->Set(E::kCount, v); }
  Self& SetNillableCount(const std::optional<int64_t>& v) {
    return this->SetNillable(E::kCount, v);
  }
  // count = COALESCE(click_aggs.count, 0) + the pending sum; SetCount drops it.
  Self& AddCount(int64_t v) requires(!kCreate) { return this->Add(E::kCount, v); }
  Self& SetUpdatedAt(Time v) { return this->Set(E::kUpdatedAt, v); }
  Self& SetNillableUpdatedAt(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kUpdatedAt, v);
  }
};

// The column actions of ClickAgg upserts, written once for the update set and the two inserts
// that carry a conflict clause.
template <class Base, class Self>
class ClickAggUpsertSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = ClickAggEntity;

 public:
  Self& SetCode(std::string v) { return this->SetValue(E::kCode, std::move(v)); }
  Self& UpdateCode() { return this->UpdateValue(E::kCode); }
  Self& SetDay(Time v) { return this->SetValue(E::kDay, v); }
  Self& UpdateDay() { return this->UpdateValue(E::kDay); }
  Self& SetNode(std::string v) { return this->SetValue(E::kNode, std::move(v)); }
  Self& UpdateNode() { return this->UpdateValue(E::kNode); }
  Self& SetSource(clickagg::Source v) { return this->SetValue(E::kSource, std::move(v)); }
  Self& UpdateSource() { return this->UpdateValue(E::kSource); }
  Self& SetCountry(std::string v) { return this->SetValue(E::kCountry, std::move(v)); }
  Self& UpdateCountry() { return this->UpdateValue(E::kCountry); }
  Self& SetReferrer(std::string v) { return this->SetValue(E::kReferrer, std::move(v)); }
  Self& UpdateReferrer() { return this->UpdateValue(E::kReferrer); }
  Self& SetCount(int64_t v) { return this->SetValue(E::kCount, v); }
  Self& UpdateCount() { return this->UpdateValue(E::kCount); }
  // count = COALESCE(click_aggs.count, 0) + v.
  Self& AddCount(int64_t v) { return this->AddValue(E::kCount, v); }
  Self& SetUpdatedAt(Time v) { return this->SetValue(E::kUpdatedAt, v); }
  Self& UpdateUpdatedAt() { return this->UpdateValue(E::kUpdatedAt); }
};

// Inserts one click aggregate.
class ClickAggCreate : public ClickAggSetters<CreateBuilder<ClickAggEntity>, ClickAggCreate> {
 public:
  using ClickAggSetters::ClickAggSetters;
};

// Inserts several click aggregates in one statement, whatever their number.
class ClickAggCreateBulk : public CreateBulkBuilder<ClickAggEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = ClickAggEntity;
};

// The update set of a click-aggregate upsert's conflict clause.
class ClickAggUpsert : public ClickAggUpsertSetters<UpsertSet<ClickAggEntity>, ClickAggUpsert> {
 public:
  using ClickAggUpsertSetters::ClickAggUpsertSetters;
};

// An insert of one click aggregate with a conflict clause.
class ClickAggUpsertOne
    : public ClickAggUpsertSetters<UpsertOneBuilder<ClickAggEntity>, ClickAggUpsertOne> {
 public:
  using ClickAggUpsertSetters::ClickAggUpsertSetters;
};

// An insert of several click aggregates with a conflict clause: the write of the
// aggregator and the import (OnConflictColumns of the six key columns, UpdateCount,
// UpdateUpdatedAt).
class ClickAggUpsertBulk
    : public ClickAggUpsertSetters<UpsertBulkBuilder<ClickAggEntity>, ClickAggUpsertBulk> {
 public:
  using ClickAggUpsertSetters::ClickAggUpsertSetters;
};

// The read builder of click aggregates.
class ClickAggQuery : public QueryBuilder<ClickAggEntity> {
 public:
  using QueryBuilder::QueryBuilder;
  using E = ClickAggEntity;
};

// A grouped read of click aggregates (the sums of the statistics).
class ClickAggGroupBy : public GroupByBuilder<ClickAggEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
  using E = ClickAggEntity;
};

// A read of chosen columns of click aggregates.
class ClickAggSelect : public SelectBuilder<ClickAggEntity> {
 public:
  using SelectBuilder::SelectBuilder;
  using E = ClickAggEntity;
};

// Updates every click aggregate that matches its predicates.
class ClickAggUpdate : public ClickAggSetters<UpdateBuilder<ClickAggEntity>, ClickAggUpdate> {
 public:
  using ClickAggSetters::ClickAggSetters;
};

// Updates one click aggregate by id and gives it back as stored afterwards.
class ClickAggUpdateOne
    : public ClickAggSetters<UpdateOneBuilder<ClickAggEntity>, ClickAggUpdateOne> {
 public:
  using ClickAggSetters::ClickAggSetters;
};

// Removes every click aggregate that matches its predicates.
class ClickAggDelete : public DeleteBuilder<ClickAggEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
  using E = ClickAggEntity;
};

// Removes one click aggregate by id.
class ClickAggDeleteOne : public DeleteOneBuilder<ClickAggEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
  using E = ClickAggEntity;
};

// The per-entity client of click aggregates.
class ClickAggClient : public EntityClient<ClickAggEntity> {
 public:
  using EntityClient::EntityClient;
  using E = ClickAggEntity;
};

}  // namespace zv::store
