#pragma once

// The ClickAgg family: the record of one daily click aggregate (a row of click_aggs) and
// the builders of the ClickAgg store, as thin façades over the generic engine
// (store/engine.h). Include "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/clickagg/clickagg.h"
#include "store/engine.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

class Client;
class Tx;
class ClickAggMutation;
class ClickAggCreate;
class ClickAggCreateBulk;
class ClickAggUpsert;
class ClickAggUpsertOne;
class ClickAggUpsertBulk;
class ClickAggQuery;
class ClickAggGroupBy;
class ClickAggSelect;
class ClickAggUpdate;
class ClickAggUpdateOne;
class ClickAggDelete;
class ClickAggDeleteOne;
class ClickAggClient;

// The clicks of one short code on one UTC day (stored as its midnight) as one node, or an
// import under a node label, reported them, per source, country and referrer. `config` is
// the configuration of the client that read or created it.
struct ClickAgg {
  Config config;
  int64_t id = 0;
  std::string code;
  Time day{};
  std::string node;
  clickagg::Source source;
  std::string country;
  std::string referrer;
  int64_t count = 0;
  Time updated_at{};
  SelectValues select_values;

  // A value a query selected under a name that is no field.
  Result<store::Value> Value(std::string_view column) const {
    return detail::SelectedValue(*this, column);
  }
  // An update of this row through the record's own configuration.
  ClickAggUpdateOne Update() const;
  // For a record read in a transaction that has ended: its queries leave the transaction.
  // Throws std::logic_error for a record read outside one.
  ClickAgg& Unwrap();
  // "ClickAgg(id=1, code=..., ...)".
  std::string String() const;
  // The JSON form: keys named as the columns, empty values left out.
  std::string JSON() const;
};

// The traits of the ClickAgg entity for the engine.
struct ClickAggEntity {
  using Mutation = ClickAggMutation;
  using Create = ClickAggCreate;
  using CreateBulk = ClickAggCreateBulk;
  using Upsert = ClickAggUpsert;
  using UpsertOne = ClickAggUpsertOne;
  using UpsertBulk = ClickAggUpsertBulk;
  using Query = ClickAggQuery;
  using GroupBy = ClickAggGroupBy;
  using Select = ClickAggSelect;
  using Update = ClickAggUpdate;
  using UpdateOne = ClickAggUpdateOne;
  using Delete = ClickAggDelete;
  using DeleteOne = ClickAggDeleteOne;
  using Client = ClickAggClient;
  using Record = ClickAgg;
  using Predicate = predicate::ClickAgg;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::ClickAgg(); }
  static const std::vector<FieldAccess<ClickAgg>>& Access();
  static constexpr auto kHooks = &Hooks::ClickAgg;
  static constexpr auto kInters = &Inters::ClickAgg;
  // A node's pull or an imported link can carry more rows than one statement takes
  // parameters for; the bulk sends one array per column instead.
  static constexpr bool kBulkAsArrays = true;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<std::string> kCode{1};
  static constexpr Field<Time> kDay{2};
  static constexpr Field<std::string> kNode{3};
  static constexpr Field<clickagg::Source> kSource{4};
  static constexpr Field<std::string> kCountry{5};
  static constexpr Field<std::string> kReferrer{6};
  static constexpr Field<int64_t> kCount{7};
  static constexpr Field<Time> kUpdatedAt{8};
};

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

// Inserts one click aggregate.
class ClickAggCreate : public CreateBuilder<ClickAggEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = ClickAggEntity;

  ClickAggCreate& SetCode(std::string v) { return Set(E::kCode, std::move(v)); }
  ClickAggCreate& SetDay(Time v) { return Set(E::kDay, v); }
  ClickAggCreate& SetNode(std::string v) { return Set(E::kNode, std::move(v)); }
  ClickAggCreate& SetSource(clickagg::Source v) { return Set(E::kSource, std::move(v)); }
  ClickAggCreate& SetCountry(std::string v) { return Set(E::kCountry, std::move(v)); }
  ClickAggCreate& SetNillableCountry(const std::optional<std::string>& v) {
    return SetNillable(E::kCountry, v);
  }
  ClickAggCreate& SetReferrer(std::string v) { return Set(E::kReferrer, std::move(v)); }
  ClickAggCreate& SetNillableReferrer(const std::optional<std::string>& v) {
    return SetNillable(E::kReferrer, v);
  }
  ClickAggCreate& SetCount(int64_t v) { return Set(E::kCount, v); }
  ClickAggCreate& SetNillableCount(const std::optional<int64_t>& v) {
    return SetNillable(E::kCount, v);
  }
  ClickAggCreate& SetUpdatedAt(Time v) { return Set(E::kUpdatedAt, v); }
  ClickAggCreate& SetNillableUpdatedAt(const std::optional<Time>& v) {
    return SetNillable(E::kUpdatedAt, v);
  }
};

// Inserts several click aggregates in one statement, whatever their number.
class ClickAggCreateBulk : public CreateBulkBuilder<ClickAggEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
  using E = ClickAggEntity;
};

// The update set of a click-aggregate upsert's conflict clause.
class ClickAggUpsert : public UpsertSet<ClickAggEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = ClickAggEntity;

  ClickAggUpsert& SetCode(std::string v) { return SetValue(E::kCode, std::move(v)); }
  ClickAggUpsert& UpdateCode() { return UpdateValue(E::kCode); }
  ClickAggUpsert& SetDay(Time v) { return SetValue(E::kDay, v); }
  ClickAggUpsert& UpdateDay() { return UpdateValue(E::kDay); }
  ClickAggUpsert& SetNode(std::string v) { return SetValue(E::kNode, std::move(v)); }
  ClickAggUpsert& UpdateNode() { return UpdateValue(E::kNode); }
  ClickAggUpsert& SetSource(clickagg::Source v) { return SetValue(E::kSource, std::move(v)); }
  ClickAggUpsert& UpdateSource() { return UpdateValue(E::kSource); }
  ClickAggUpsert& SetCountry(std::string v) { return SetValue(E::kCountry, std::move(v)); }
  ClickAggUpsert& UpdateCountry() { return UpdateValue(E::kCountry); }
  ClickAggUpsert& SetReferrer(std::string v) { return SetValue(E::kReferrer, std::move(v)); }
  ClickAggUpsert& UpdateReferrer() { return UpdateValue(E::kReferrer); }
  ClickAggUpsert& SetCount(int64_t v) { return SetValue(E::kCount, v); }
  ClickAggUpsert& UpdateCount() { return UpdateValue(E::kCount); }
  ClickAggUpsert& SetUpdatedAt(Time v) { return SetValue(E::kUpdatedAt, v); }
  ClickAggUpsert& UpdateUpdatedAt() { return UpdateValue(E::kUpdatedAt); }
  // count = COALESCE(click_aggs.count, 0) + v.
  ClickAggUpsert& AddCount(int64_t v) { return AddValue(E::kCount, v); }
};

// An insert of one click aggregate with a conflict clause.
class ClickAggUpsertOne : public UpsertOneBuilder<ClickAggEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = ClickAggEntity;

  ClickAggUpsertOne& SetCode(std::string v) { return SetValue(E::kCode, std::move(v)); }
  ClickAggUpsertOne& UpdateCode() { return UpdateValue(E::kCode); }
  ClickAggUpsertOne& SetDay(Time v) { return SetValue(E::kDay, v); }
  ClickAggUpsertOne& UpdateDay() { return UpdateValue(E::kDay); }
  ClickAggUpsertOne& SetNode(std::string v) { return SetValue(E::kNode, std::move(v)); }
  ClickAggUpsertOne& UpdateNode() { return UpdateValue(E::kNode); }
  ClickAggUpsertOne& SetSource(clickagg::Source v) { return SetValue(E::kSource, std::move(v)); }
  ClickAggUpsertOne& UpdateSource() { return UpdateValue(E::kSource); }
  ClickAggUpsertOne& SetCountry(std::string v) { return SetValue(E::kCountry, std::move(v)); }
  ClickAggUpsertOne& UpdateCountry() { return UpdateValue(E::kCountry); }
  ClickAggUpsertOne& SetReferrer(std::string v) { return SetValue(E::kReferrer, std::move(v)); }
  ClickAggUpsertOne& UpdateReferrer() { return UpdateValue(E::kReferrer); }
  ClickAggUpsertOne& SetCount(int64_t v) { return SetValue(E::kCount, v); }
  ClickAggUpsertOne& UpdateCount() { return UpdateValue(E::kCount); }
  ClickAggUpsertOne& SetUpdatedAt(Time v) { return SetValue(E::kUpdatedAt, v); }
  ClickAggUpsertOne& UpdateUpdatedAt() { return UpdateValue(E::kUpdatedAt); }
  // count = COALESCE(click_aggs.count, 0) + v.
  ClickAggUpsertOne& AddCount(int64_t v) { return AddValue(E::kCount, v); }
};

// An insert of several click aggregates with a conflict clause: the write of the
// aggregator and the import (OnConflictColumns of the six key columns, UpdateCount,
// UpdateUpdatedAt).
class ClickAggUpsertBulk : public UpsertBulkBuilder<ClickAggEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = ClickAggEntity;

  ClickAggUpsertBulk& SetCode(std::string v) { return SetValue(E::kCode, std::move(v)); }
  ClickAggUpsertBulk& UpdateCode() { return UpdateValue(E::kCode); }
  ClickAggUpsertBulk& SetDay(Time v) { return SetValue(E::kDay, v); }
  ClickAggUpsertBulk& UpdateDay() { return UpdateValue(E::kDay); }
  ClickAggUpsertBulk& SetNode(std::string v) { return SetValue(E::kNode, std::move(v)); }
  ClickAggUpsertBulk& UpdateNode() { return UpdateValue(E::kNode); }
  ClickAggUpsertBulk& SetSource(clickagg::Source v) { return SetValue(E::kSource, std::move(v)); }
  ClickAggUpsertBulk& UpdateSource() { return UpdateValue(E::kSource); }
  ClickAggUpsertBulk& SetCountry(std::string v) { return SetValue(E::kCountry, std::move(v)); }
  ClickAggUpsertBulk& UpdateCountry() { return UpdateValue(E::kCountry); }
  ClickAggUpsertBulk& SetReferrer(std::string v) { return SetValue(E::kReferrer, std::move(v)); }
  ClickAggUpsertBulk& UpdateReferrer() { return UpdateValue(E::kReferrer); }
  ClickAggUpsertBulk& SetCount(int64_t v) { return SetValue(E::kCount, v); }
  ClickAggUpsertBulk& UpdateCount() { return UpdateValue(E::kCount); }
  ClickAggUpsertBulk& SetUpdatedAt(Time v) { return SetValue(E::kUpdatedAt, v); }
  ClickAggUpsertBulk& UpdateUpdatedAt() { return UpdateValue(E::kUpdatedAt); }
  // count = COALESCE(click_aggs.count, 0) + v.
  ClickAggUpsertBulk& AddCount(int64_t v) { return AddValue(E::kCount, v); }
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
class ClickAggUpdate : public UpdateBuilder<ClickAggEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = ClickAggEntity;

  ClickAggUpdate& SetCode(std::string v) { return Set(E::kCode, std::move(v)); }
  ClickAggUpdate& SetNillableCode(const std::optional<std::string>& v) {
    return SetNillable(E::kCode, v);
  }
  ClickAggUpdate& SetDay(Time v) { return Set(E::kDay, v); }
  ClickAggUpdate& SetNillableDay(const std::optional<Time>& v) { return SetNillable(E::kDay, v); }
  ClickAggUpdate& SetNode(std::string v) { return Set(E::kNode, std::move(v)); }
  ClickAggUpdate& SetNillableNode(const std::optional<std::string>& v) {
    return SetNillable(E::kNode, v);
  }
  ClickAggUpdate& SetSource(clickagg::Source v) { return Set(E::kSource, std::move(v)); }
  ClickAggUpdate& SetNillableSource(const std::optional<clickagg::Source>& v) {
    return SetNillable(E::kSource, v);
  }
  ClickAggUpdate& SetCountry(std::string v) { return Set(E::kCountry, std::move(v)); }
  ClickAggUpdate& SetNillableCountry(const std::optional<std::string>& v) {
    return SetNillable(E::kCountry, v);
  }
  ClickAggUpdate& SetReferrer(std::string v) { return Set(E::kReferrer, std::move(v)); }
  ClickAggUpdate& SetNillableReferrer(const std::optional<std::string>& v) {
    return SetNillable(E::kReferrer, v);
  }
  ClickAggUpdate& SetCount(int64_t v) { return Set(E::kCount, v); }
  ClickAggUpdate& SetNillableCount(const std::optional<int64_t>& v) {
    return SetNillable(E::kCount, v);
  }
  ClickAggUpdate& SetUpdatedAt(Time v) { return Set(E::kUpdatedAt, v); }
  // count = COALESCE(click_aggs.count, 0) + the pending sum; SetCount drops it.
  ClickAggUpdate& AddCount(int64_t v) { return Add(E::kCount, v); }
};

// Updates one click aggregate by id and gives it back as stored afterwards.
class ClickAggUpdateOne : public UpdateOneBuilder<ClickAggEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = ClickAggEntity;

  ClickAggUpdateOne& SetCode(std::string v) { return Set(E::kCode, std::move(v)); }
  ClickAggUpdateOne& SetNillableCode(const std::optional<std::string>& v) {
    return SetNillable(E::kCode, v);
  }
  ClickAggUpdateOne& SetDay(Time v) { return Set(E::kDay, v); }
  ClickAggUpdateOne& SetNillableDay(const std::optional<Time>& v) {
    return SetNillable(E::kDay, v);
  }
  ClickAggUpdateOne& SetNode(std::string v) { return Set(E::kNode, std::move(v)); }
  ClickAggUpdateOne& SetNillableNode(const std::optional<std::string>& v) {
    return SetNillable(E::kNode, v);
  }
  ClickAggUpdateOne& SetSource(clickagg::Source v) { return Set(E::kSource, std::move(v)); }
  ClickAggUpdateOne& SetNillableSource(const std::optional<clickagg::Source>& v) {
    return SetNillable(E::kSource, v);
  }
  ClickAggUpdateOne& SetCountry(std::string v) { return Set(E::kCountry, std::move(v)); }
  ClickAggUpdateOne& SetNillableCountry(const std::optional<std::string>& v) {
    return SetNillable(E::kCountry, v);
  }
  ClickAggUpdateOne& SetReferrer(std::string v) { return Set(E::kReferrer, std::move(v)); }
  ClickAggUpdateOne& SetNillableReferrer(const std::optional<std::string>& v) {
    return SetNillable(E::kReferrer, v);
  }
  ClickAggUpdateOne& SetCount(int64_t v) { return Set(E::kCount, v); }
  ClickAggUpdateOne& SetNillableCount(const std::optional<int64_t>& v) {
    return SetNillable(E::kCount, v);
  }
  ClickAggUpdateOne& SetUpdatedAt(Time v) { return Set(E::kUpdatedAt, v); }
  // count = COALESCE(click_aggs.count, 0) + the pending sum; SetCount drops it.
  ClickAggUpdateOne& AddCount(int64_t v) { return Add(E::kCount, v); }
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

inline ClickAggUpdateOne ClickAgg::Update() const {
  return ClickAggClient(config).UpdateOne(*this);
}
inline ClickAgg& ClickAgg::Unwrap() { return detail::RecordUnwrap<ClickAggEntity>(*this); }
inline std::string ClickAgg::String() const { return detail::RecordString<ClickAggEntity>(*this); }
inline std::string ClickAgg::JSON() const { return detail::RecordJSON<ClickAggEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
