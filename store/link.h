#pragma once

// The Link family: the record of one row of links and the builders of the Link store, as
// thin façades over the generic engine (store/engine.h). Include "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/engine.h"
#include "store/link/link.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

class Client;
class Tx;
class LinkMutation;
class LinkCreate;
class LinkCreateBulk;
class LinkUpsert;
class LinkUpsertOne;
class LinkUpsertBulk;
class LinkQuery;
class LinkGroupBy;
class LinkSelect;
class LinkUpdate;
class LinkUpdateOne;
class LinkDelete;
class LinkDeleteOne;
class LinkClient;

// One row of links. Optional texts that are NULL read as ""; nillable columns are
// std::optional. `config` is the configuration of the client that read or created it.
struct Link {
  Config config;
  int64_t id = 0;
  Time create_time{};
  Time update_time{};
  std::string code;
  std::string target_url;
  std::string title;
  std::optional<Time> expires_at;
  std::string fallback_url;
  link::Tracking tracking;
  std::string domain;
  std::optional<std::string> owner_tenant;
  std::string created_by;
  std::optional<std::string> ref;
  std::string source;
  SelectValues select_values;

  // A value a query selected under a name that is no field.
  Result<store::Value> Value(std::string_view column) const {
    return detail::SelectedValue(*this, column);
  }
  // An update of this row through the record's own configuration.
  LinkUpdateOne Update() const;
  // For a record read in a transaction that has ended: its queries leave the transaction.
  // Throws std::logic_error for a record read outside one.
  Link& Unwrap();
  // "Link(id=1, create_time=..., ...)".
  std::string String() const;
  // The JSON form: empty values left out, the two times always written.
  std::string JSON() const;
};

// The traits of the Link entity for the engine.
struct LinkEntity {
  using Record = Link;
  using Mutation = LinkMutation;
  using Create = LinkCreate;
  using CreateBulk = LinkCreateBulk;
  using Upsert = LinkUpsert;
  using UpsertOne = LinkUpsertOne;
  using UpsertBulk = LinkUpsertBulk;
  using Query = LinkQuery;
  using GroupBy = LinkGroupBy;
  using Select = LinkSelect;
  using Update = LinkUpdate;
  using UpdateOne = LinkUpdateOne;
  using Delete = LinkDelete;
  using DeleteOne = LinkDeleteOne;
  using Client = LinkClient;
  using Predicate = predicate::Link;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::Link(); }
  static const std::vector<FieldAccess<Link>>& Access();
  static constexpr auto kHooks = &Hooks::Link;
  static constexpr auto kInters = &Inters::Link;

  static constexpr Field<int64_t> kID{0};
  static constexpr Field<Time> kCreateTime{1};
  static constexpr Field<Time> kUpdateTime{2};
  static constexpr Field<std::string> kCode{3};
  static constexpr Field<std::string> kTargetURL{4};
  static constexpr Field<std::string> kTitle{5};
  static constexpr Field<Time, std::optional<Time>> kExpiresAt{6};
  static constexpr Field<std::string> kFallbackURL{7};
  static constexpr Field<link::Tracking> kTracking{8};
  static constexpr Field<std::string> kDomain{9};
  static constexpr Field<std::string, std::optional<std::string>> kOwnerTenant{10};
  static constexpr Field<std::string> kCreatedBy{11};
  static constexpr Field<std::string, std::optional<std::string>> kRef{12};
  static constexpr Field<std::string> kSource{13};
};

// The pending change of links that every Link builder carries.
class LinkMutation : public MutationT<LinkEntity> {
 public:
  using MutationT::MutationT;
  using E = LinkEntity;

  void SetCreateTime(Time v) { Set(E::kCreateTime, v); }
  std::optional<Time> CreateTime() const { return Get(E::kCreateTime); }
  Result<Time> OldCreateTime(const Context& ctx) const { return Old(ctx, E::kCreateTime); }
  void ResetCreateTime() { Reset(E::kCreateTime); }
  void SetUpdateTime(Time v) { Set(E::kUpdateTime, v); }
  std::optional<Time> UpdateTime() const { return Get(E::kUpdateTime); }
  Result<Time> OldUpdateTime(const Context& ctx) const { return Old(ctx, E::kUpdateTime); }
  void ResetUpdateTime() { Reset(E::kUpdateTime); }
  void SetCode(std::string v) { Set(E::kCode, std::move(v)); }
  std::optional<std::string> Code() const { return Get(E::kCode); }
  Result<std::string> OldCode(const Context& ctx) const { return Old(ctx, E::kCode); }
  void ResetCode() { Reset(E::kCode); }
  void SetTargetURL(std::string v) { Set(E::kTargetURL, std::move(v)); }
  std::optional<std::string> TargetURL() const { return Get(E::kTargetURL); }
  Result<std::string> OldTargetURL(const Context& ctx) const { return Old(ctx, E::kTargetURL); }
  void ResetTargetURL() { Reset(E::kTargetURL); }
  void SetTitle(std::string v) { Set(E::kTitle, std::move(v)); }
  std::optional<std::string> Title() const { return Get(E::kTitle); }
  Result<std::string> OldTitle(const Context& ctx) const { return Old(ctx, E::kTitle); }
  void ResetTitle() { Reset(E::kTitle); }
  void ClearTitle() { Clear(E::kTitle); }
  bool TitleCleared() const { return Cleared(E::kTitle); }
  void SetExpiresAt(Time v) { Set(E::kExpiresAt, v); }
  std::optional<Time> ExpiresAt() const { return Get(E::kExpiresAt); }
  Result<std::optional<Time>> OldExpiresAt(const Context& ctx) const {
    return Old(ctx, E::kExpiresAt);
  }
  void ResetExpiresAt() { Reset(E::kExpiresAt); }
  void ClearExpiresAt() { Clear(E::kExpiresAt); }
  bool ExpiresAtCleared() const { return Cleared(E::kExpiresAt); }
  void SetFallbackURL(std::string v) { Set(E::kFallbackURL, std::move(v)); }
  std::optional<std::string> FallbackURL() const { return Get(E::kFallbackURL); }
  Result<std::string> OldFallbackURL(const Context& ctx) const { return Old(ctx, E::kFallbackURL); }
  void ResetFallbackURL() { Reset(E::kFallbackURL); }
  void ClearFallbackURL() { Clear(E::kFallbackURL); }
  bool FallbackURLCleared() const { return Cleared(E::kFallbackURL); }
  void SetTracking(link::Tracking v) { Set(E::kTracking, std::move(v)); }
  std::optional<link::Tracking> Tracking() const { return Get(E::kTracking); }
  Result<link::Tracking> OldTracking(const Context& ctx) const { return Old(ctx, E::kTracking); }
  void ResetTracking() { Reset(E::kTracking); }
  void SetDomain(std::string v) { Set(E::kDomain, std::move(v)); }
  std::optional<std::string> Domain() const { return Get(E::kDomain); }
  Result<std::string> OldDomain(const Context& ctx) const { return Old(ctx, E::kDomain); }
  void ResetDomain() { Reset(E::kDomain); }
  void SetOwnerTenant(std::string v) { Set(E::kOwnerTenant, std::move(v)); }
  std::optional<std::string> OwnerTenant() const { return Get(E::kOwnerTenant); }
  Result<std::optional<std::string>> OldOwnerTenant(const Context& ctx) const {
    return Old(ctx, E::kOwnerTenant);
  }
  void ResetOwnerTenant() { Reset(E::kOwnerTenant); }
  void ClearOwnerTenant() { Clear(E::kOwnerTenant); }
  bool OwnerTenantCleared() const { return Cleared(E::kOwnerTenant); }
  void SetCreatedBy(std::string v) { Set(E::kCreatedBy, std::move(v)); }
  std::optional<std::string> CreatedBy() const { return Get(E::kCreatedBy); }
  Result<std::string> OldCreatedBy(const Context& ctx) const { return Old(ctx, E::kCreatedBy); }
  void ResetCreatedBy() { Reset(E::kCreatedBy); }
  void ClearCreatedBy() { Clear(E::kCreatedBy); }
  bool CreatedByCleared() const { return Cleared(E::kCreatedBy); }
  void SetRef(std::string v) { Set(E::kRef, std::move(v)); }
  std::optional<std::string> Ref() const { return Get(E::kRef); }
  Result<std::optional<std::string>> OldRef(const Context& ctx) const { return Old(ctx, E::kRef); }
  void ResetRef() { Reset(E::kRef); }
  void ClearRef() { Clear(E::kRef); }
  bool RefCleared() const { return Cleared(E::kRef); }
  void SetSource(std::string v) { Set(E::kSource, std::move(v)); }
  std::optional<std::string> Source() const { return Get(E::kSource); }
  Result<std::string> OldSource(const Context& ctx) const { return Old(ctx, E::kSource); }
  void ResetSource() { Reset(E::kSource); }
  void ClearSource() { Clear(E::kSource); }
  bool SourceCleared() const { return Cleared(E::kSource); }
};

// Inserts one link.
class LinkCreate : public CreateBuilder<LinkEntity> {
 public:
  using CreateBuilder::CreateBuilder;
  using E = LinkEntity;

  LinkCreate& SetCreateTime(Time v) { return Set(E::kCreateTime, v); }
  LinkCreate& SetNillableCreateTime(const std::optional<Time>& v) {
    return SetNillable(E::kCreateTime, v);
  }
  LinkCreate& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  LinkCreate& SetNillableUpdateTime(const std::optional<Time>& v) {
    return SetNillable(E::kUpdateTime, v);
  }
  LinkCreate& SetCode(std::string v) { return Set(E::kCode, std::move(v)); }
  LinkCreate& SetTargetURL(std::string v) { return Set(E::kTargetURL, std::move(v)); }
  LinkCreate& SetTitle(std::string v) { return Set(E::kTitle, std::move(v)); }
  LinkCreate& SetNillableTitle(const std::optional<std::string>& v) {
    return SetNillable(E::kTitle, v);
  }
  LinkCreate& SetExpiresAt(Time v) { return Set(E::kExpiresAt, v); }
  LinkCreate& SetNillableExpiresAt(const std::optional<Time>& v) {
    return SetNillable(E::kExpiresAt, v);
  }
  LinkCreate& SetFallbackURL(std::string v) { return Set(E::kFallbackURL, std::move(v)); }
  LinkCreate& SetNillableFallbackURL(const std::optional<std::string>& v) {
    return SetNillable(E::kFallbackURL, v);
  }
  LinkCreate& SetTracking(link::Tracking v) { return Set(E::kTracking, std::move(v)); }
  LinkCreate& SetNillableTracking(const std::optional<link::Tracking>& v) {
    return SetNillable(E::kTracking, v);
  }
  LinkCreate& SetDomain(std::string v) { return Set(E::kDomain, std::move(v)); }
  LinkCreate& SetNillableDomain(const std::optional<std::string>& v) {
    return SetNillable(E::kDomain, v);
  }
  LinkCreate& SetOwnerTenant(std::string v) { return Set(E::kOwnerTenant, std::move(v)); }
  LinkCreate& SetNillableOwnerTenant(const std::optional<std::string>& v) {
    return SetNillable(E::kOwnerTenant, v);
  }
  LinkCreate& SetCreatedBy(std::string v) { return Set(E::kCreatedBy, std::move(v)); }
  LinkCreate& SetNillableCreatedBy(const std::optional<std::string>& v) {
    return SetNillable(E::kCreatedBy, v);
  }
  LinkCreate& SetRef(std::string v) { return Set(E::kRef, std::move(v)); }
  LinkCreate& SetNillableRef(const std::optional<std::string>& v) {
    return SetNillable(E::kRef, v);
  }
  LinkCreate& SetSource(std::string v) { return Set(E::kSource, std::move(v)); }
  LinkCreate& SetNillableSource(const std::optional<std::string>& v) {
    return SetNillable(E::kSource, v);
  }
};

// Inserts several links in one statement.
class LinkCreateBulk : public CreateBulkBuilder<LinkEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
};

// The update set of a link upsert's conflict clause.
class LinkUpsert : public UpsertSet<LinkEntity> {
 public:
  using UpsertSet::UpsertSet;
  using E = LinkEntity;

  LinkUpsert& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  LinkUpsert& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  LinkUpsert& SetCode(std::string v) { return SetValue(E::kCode, std::move(v)); }
  LinkUpsert& UpdateCode() { return UpdateValue(E::kCode); }
  LinkUpsert& SetTargetURL(std::string v) { return SetValue(E::kTargetURL, std::move(v)); }
  LinkUpsert& UpdateTargetURL() { return UpdateValue(E::kTargetURL); }
  LinkUpsert& SetTitle(std::string v) { return SetValue(E::kTitle, std::move(v)); }
  LinkUpsert& UpdateTitle() { return UpdateValue(E::kTitle); }
  LinkUpsert& ClearTitle() { return ClearValue(E::kTitle); }
  LinkUpsert& SetExpiresAt(Time v) { return SetValue(E::kExpiresAt, v); }
  LinkUpsert& UpdateExpiresAt() { return UpdateValue(E::kExpiresAt); }
  LinkUpsert& ClearExpiresAt() { return ClearValue(E::kExpiresAt); }
  LinkUpsert& SetFallbackURL(std::string v) { return SetValue(E::kFallbackURL, std::move(v)); }
  LinkUpsert& UpdateFallbackURL() { return UpdateValue(E::kFallbackURL); }
  LinkUpsert& ClearFallbackURL() { return ClearValue(E::kFallbackURL); }
  LinkUpsert& SetTracking(link::Tracking v) { return SetValue(E::kTracking, std::move(v)); }
  LinkUpsert& UpdateTracking() { return UpdateValue(E::kTracking); }
  LinkUpsert& SetDomain(std::string v) { return SetValue(E::kDomain, std::move(v)); }
  LinkUpsert& UpdateDomain() { return UpdateValue(E::kDomain); }
  LinkUpsert& SetOwnerTenant(std::string v) { return SetValue(E::kOwnerTenant, std::move(v)); }
  LinkUpsert& UpdateOwnerTenant() { return UpdateValue(E::kOwnerTenant); }
  LinkUpsert& ClearOwnerTenant() { return ClearValue(E::kOwnerTenant); }
  LinkUpsert& SetCreatedBy(std::string v) { return SetValue(E::kCreatedBy, std::move(v)); }
  LinkUpsert& UpdateCreatedBy() { return UpdateValue(E::kCreatedBy); }
  LinkUpsert& ClearCreatedBy() { return ClearValue(E::kCreatedBy); }
  LinkUpsert& SetRef(std::string v) { return SetValue(E::kRef, std::move(v)); }
  LinkUpsert& UpdateRef() { return UpdateValue(E::kRef); }
  LinkUpsert& ClearRef() { return ClearValue(E::kRef); }
  LinkUpsert& SetSource(std::string v) { return SetValue(E::kSource, std::move(v)); }
  LinkUpsert& UpdateSource() { return UpdateValue(E::kSource); }
  LinkUpsert& ClearSource() { return ClearValue(E::kSource); }
};

// An insert of one link with a conflict clause.
class LinkUpsertOne : public UpsertOneBuilder<LinkEntity> {
 public:
  using UpsertOneBuilder::UpsertOneBuilder;
  using E = LinkEntity;

  LinkUpsertOne& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  LinkUpsertOne& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  LinkUpsertOne& SetCode(std::string v) { return SetValue(E::kCode, std::move(v)); }
  LinkUpsertOne& UpdateCode() { return UpdateValue(E::kCode); }
  LinkUpsertOne& SetTargetURL(std::string v) { return SetValue(E::kTargetURL, std::move(v)); }
  LinkUpsertOne& UpdateTargetURL() { return UpdateValue(E::kTargetURL); }
  LinkUpsertOne& SetTitle(std::string v) { return SetValue(E::kTitle, std::move(v)); }
  LinkUpsertOne& UpdateTitle() { return UpdateValue(E::kTitle); }
  LinkUpsertOne& ClearTitle() { return ClearValue(E::kTitle); }
  LinkUpsertOne& SetExpiresAt(Time v) { return SetValue(E::kExpiresAt, v); }
  LinkUpsertOne& UpdateExpiresAt() { return UpdateValue(E::kExpiresAt); }
  LinkUpsertOne& ClearExpiresAt() { return ClearValue(E::kExpiresAt); }
  LinkUpsertOne& SetFallbackURL(std::string v) { return SetValue(E::kFallbackURL, std::move(v)); }
  LinkUpsertOne& UpdateFallbackURL() { return UpdateValue(E::kFallbackURL); }
  LinkUpsertOne& ClearFallbackURL() { return ClearValue(E::kFallbackURL); }
  LinkUpsertOne& SetTracking(link::Tracking v) { return SetValue(E::kTracking, std::move(v)); }
  LinkUpsertOne& UpdateTracking() { return UpdateValue(E::kTracking); }
  LinkUpsertOne& SetDomain(std::string v) { return SetValue(E::kDomain, std::move(v)); }
  LinkUpsertOne& UpdateDomain() { return UpdateValue(E::kDomain); }
  LinkUpsertOne& SetOwnerTenant(std::string v) { return SetValue(E::kOwnerTenant, std::move(v)); }
  LinkUpsertOne& UpdateOwnerTenant() { return UpdateValue(E::kOwnerTenant); }
  LinkUpsertOne& ClearOwnerTenant() { return ClearValue(E::kOwnerTenant); }
  LinkUpsertOne& SetCreatedBy(std::string v) { return SetValue(E::kCreatedBy, std::move(v)); }
  LinkUpsertOne& UpdateCreatedBy() { return UpdateValue(E::kCreatedBy); }
  LinkUpsertOne& ClearCreatedBy() { return ClearValue(E::kCreatedBy); }
  LinkUpsertOne& SetRef(std::string v) { return SetValue(E::kRef, std::move(v)); }
  LinkUpsertOne& UpdateRef() { return UpdateValue(E::kRef); }
  LinkUpsertOne& ClearRef() { return ClearValue(E::kRef); }
  LinkUpsertOne& SetSource(std::string v) { return SetValue(E::kSource, std::move(v)); }
  LinkUpsertOne& UpdateSource() { return UpdateValue(E::kSource); }
  LinkUpsertOne& ClearSource() { return ClearValue(E::kSource); }
};

// An insert of several links with a conflict clause.
class LinkUpsertBulk : public UpsertBulkBuilder<LinkEntity> {
 public:
  using UpsertBulkBuilder::UpsertBulkBuilder;
  using E = LinkEntity;

  LinkUpsertBulk& SetUpdateTime(Time v) { return SetValue(E::kUpdateTime, v); }
  LinkUpsertBulk& UpdateUpdateTime() { return UpdateValue(E::kUpdateTime); }
  LinkUpsertBulk& SetCode(std::string v) { return SetValue(E::kCode, std::move(v)); }
  LinkUpsertBulk& UpdateCode() { return UpdateValue(E::kCode); }
  LinkUpsertBulk& SetTargetURL(std::string v) { return SetValue(E::kTargetURL, std::move(v)); }
  LinkUpsertBulk& UpdateTargetURL() { return UpdateValue(E::kTargetURL); }
  LinkUpsertBulk& SetTitle(std::string v) { return SetValue(E::kTitle, std::move(v)); }
  LinkUpsertBulk& UpdateTitle() { return UpdateValue(E::kTitle); }
  LinkUpsertBulk& ClearTitle() { return ClearValue(E::kTitle); }
  LinkUpsertBulk& SetExpiresAt(Time v) { return SetValue(E::kExpiresAt, v); }
  LinkUpsertBulk& UpdateExpiresAt() { return UpdateValue(E::kExpiresAt); }
  LinkUpsertBulk& ClearExpiresAt() { return ClearValue(E::kExpiresAt); }
  LinkUpsertBulk& SetFallbackURL(std::string v) { return SetValue(E::kFallbackURL, std::move(v)); }
  LinkUpsertBulk& UpdateFallbackURL() { return UpdateValue(E::kFallbackURL); }
  LinkUpsertBulk& ClearFallbackURL() { return ClearValue(E::kFallbackURL); }
  LinkUpsertBulk& SetTracking(link::Tracking v) { return SetValue(E::kTracking, std::move(v)); }
  LinkUpsertBulk& UpdateTracking() { return UpdateValue(E::kTracking); }
  LinkUpsertBulk& SetDomain(std::string v) { return SetValue(E::kDomain, std::move(v)); }
  LinkUpsertBulk& UpdateDomain() { return UpdateValue(E::kDomain); }
  LinkUpsertBulk& SetOwnerTenant(std::string v) { return SetValue(E::kOwnerTenant, std::move(v)); }
  LinkUpsertBulk& UpdateOwnerTenant() { return UpdateValue(E::kOwnerTenant); }
  LinkUpsertBulk& ClearOwnerTenant() { return ClearValue(E::kOwnerTenant); }
  LinkUpsertBulk& SetCreatedBy(std::string v) { return SetValue(E::kCreatedBy, std::move(v)); }
  LinkUpsertBulk& UpdateCreatedBy() { return UpdateValue(E::kCreatedBy); }
  LinkUpsertBulk& ClearCreatedBy() { return ClearValue(E::kCreatedBy); }
  LinkUpsertBulk& SetRef(std::string v) { return SetValue(E::kRef, std::move(v)); }
  LinkUpsertBulk& UpdateRef() { return UpdateValue(E::kRef); }
  LinkUpsertBulk& ClearRef() { return ClearValue(E::kRef); }
  LinkUpsertBulk& SetSource(std::string v) { return SetValue(E::kSource, std::move(v)); }
  LinkUpsertBulk& UpdateSource() { return UpdateValue(E::kSource); }
  LinkUpsertBulk& ClearSource() { return ClearValue(E::kSource); }
};

// The read builder of links.
class LinkQuery : public QueryBuilder<LinkEntity> {
 public:
  using QueryBuilder::QueryBuilder;
};

// A grouped read of links.
class LinkGroupBy : public GroupByBuilder<LinkEntity> {
 public:
  using GroupByBuilder::GroupByBuilder;
};

// A read of chosen columns of links.
class LinkSelect : public SelectBuilder<LinkEntity> {
 public:
  using SelectBuilder::SelectBuilder;
};

// Updates every link that matches its predicates.
class LinkUpdate : public UpdateBuilder<LinkEntity> {
 public:
  using UpdateBuilder::UpdateBuilder;
  using E = LinkEntity;

  LinkUpdate& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  LinkUpdate& SetCode(std::string v) { return Set(E::kCode, std::move(v)); }
  LinkUpdate& SetNillableCode(const std::optional<std::string>& v) {
    return SetNillable(E::kCode, v);
  }
  LinkUpdate& SetTargetURL(std::string v) { return Set(E::kTargetURL, std::move(v)); }
  LinkUpdate& SetNillableTargetURL(const std::optional<std::string>& v) {
    return SetNillable(E::kTargetURL, v);
  }
  LinkUpdate& SetTitle(std::string v) { return Set(E::kTitle, std::move(v)); }
  LinkUpdate& SetNillableTitle(const std::optional<std::string>& v) {
    return SetNillable(E::kTitle, v);
  }
  LinkUpdate& ClearTitle() { return Clear(E::kTitle); }
  LinkUpdate& SetExpiresAt(Time v) { return Set(E::kExpiresAt, v); }
  LinkUpdate& SetNillableExpiresAt(const std::optional<Time>& v) {
    return SetNillable(E::kExpiresAt, v);
  }
  LinkUpdate& ClearExpiresAt() { return Clear(E::kExpiresAt); }
  LinkUpdate& SetFallbackURL(std::string v) { return Set(E::kFallbackURL, std::move(v)); }
  LinkUpdate& SetNillableFallbackURL(const std::optional<std::string>& v) {
    return SetNillable(E::kFallbackURL, v);
  }
  LinkUpdate& ClearFallbackURL() { return Clear(E::kFallbackURL); }
  LinkUpdate& SetTracking(link::Tracking v) { return Set(E::kTracking, std::move(v)); }
  LinkUpdate& SetNillableTracking(const std::optional<link::Tracking>& v) {
    return SetNillable(E::kTracking, v);
  }
  LinkUpdate& SetDomain(std::string v) { return Set(E::kDomain, std::move(v)); }
  LinkUpdate& SetNillableDomain(const std::optional<std::string>& v) {
    return SetNillable(E::kDomain, v);
  }
  LinkUpdate& SetOwnerTenant(std::string v) { return Set(E::kOwnerTenant, std::move(v)); }
  LinkUpdate& SetNillableOwnerTenant(const std::optional<std::string>& v) {
    return SetNillable(E::kOwnerTenant, v);
  }
  LinkUpdate& ClearOwnerTenant() { return Clear(E::kOwnerTenant); }
  LinkUpdate& SetCreatedBy(std::string v) { return Set(E::kCreatedBy, std::move(v)); }
  LinkUpdate& SetNillableCreatedBy(const std::optional<std::string>& v) {
    return SetNillable(E::kCreatedBy, v);
  }
  LinkUpdate& ClearCreatedBy() { return Clear(E::kCreatedBy); }
  LinkUpdate& SetRef(std::string v) { return Set(E::kRef, std::move(v)); }
  LinkUpdate& SetNillableRef(const std::optional<std::string>& v) {
    return SetNillable(E::kRef, v);
  }
  LinkUpdate& ClearRef() { return Clear(E::kRef); }
  LinkUpdate& SetSource(std::string v) { return Set(E::kSource, std::move(v)); }
  LinkUpdate& SetNillableSource(const std::optional<std::string>& v) {
    return SetNillable(E::kSource, v);
  }
  LinkUpdate& ClearSource() { return Clear(E::kSource); }
};

// Updates one link by id and gives it back as stored afterwards.
class LinkUpdateOne : public UpdateOneBuilder<LinkEntity> {
 public:
  using UpdateOneBuilder::UpdateOneBuilder;
  using E = LinkEntity;

  LinkUpdateOne& SetUpdateTime(Time v) { return Set(E::kUpdateTime, v); }
  LinkUpdateOne& SetCode(std::string v) { return Set(E::kCode, std::move(v)); }
  LinkUpdateOne& SetNillableCode(const std::optional<std::string>& v) {
    return SetNillable(E::kCode, v);
  }
  LinkUpdateOne& SetTargetURL(std::string v) { return Set(E::kTargetURL, std::move(v)); }
  LinkUpdateOne& SetNillableTargetURL(const std::optional<std::string>& v) {
    return SetNillable(E::kTargetURL, v);
  }
  LinkUpdateOne& SetTitle(std::string v) { return Set(E::kTitle, std::move(v)); }
  LinkUpdateOne& SetNillableTitle(const std::optional<std::string>& v) {
    return SetNillable(E::kTitle, v);
  }
  LinkUpdateOne& ClearTitle() { return Clear(E::kTitle); }
  LinkUpdateOne& SetExpiresAt(Time v) { return Set(E::kExpiresAt, v); }
  LinkUpdateOne& SetNillableExpiresAt(const std::optional<Time>& v) {
    return SetNillable(E::kExpiresAt, v);
  }
  LinkUpdateOne& ClearExpiresAt() { return Clear(E::kExpiresAt); }
  LinkUpdateOne& SetFallbackURL(std::string v) { return Set(E::kFallbackURL, std::move(v)); }
  LinkUpdateOne& SetNillableFallbackURL(const std::optional<std::string>& v) {
    return SetNillable(E::kFallbackURL, v);
  }
  LinkUpdateOne& ClearFallbackURL() { return Clear(E::kFallbackURL); }
  LinkUpdateOne& SetTracking(link::Tracking v) { return Set(E::kTracking, std::move(v)); }
  LinkUpdateOne& SetNillableTracking(const std::optional<link::Tracking>& v) {
    return SetNillable(E::kTracking, v);
  }
  LinkUpdateOne& SetDomain(std::string v) { return Set(E::kDomain, std::move(v)); }
  LinkUpdateOne& SetNillableDomain(const std::optional<std::string>& v) {
    return SetNillable(E::kDomain, v);
  }
  LinkUpdateOne& SetOwnerTenant(std::string v) { return Set(E::kOwnerTenant, std::move(v)); }
  LinkUpdateOne& SetNillableOwnerTenant(const std::optional<std::string>& v) {
    return SetNillable(E::kOwnerTenant, v);
  }
  LinkUpdateOne& ClearOwnerTenant() { return Clear(E::kOwnerTenant); }
  LinkUpdateOne& SetCreatedBy(std::string v) { return Set(E::kCreatedBy, std::move(v)); }
  LinkUpdateOne& SetNillableCreatedBy(const std::optional<std::string>& v) {
    return SetNillable(E::kCreatedBy, v);
  }
  LinkUpdateOne& ClearCreatedBy() { return Clear(E::kCreatedBy); }
  LinkUpdateOne& SetRef(std::string v) { return Set(E::kRef, std::move(v)); }
  LinkUpdateOne& SetNillableRef(const std::optional<std::string>& v) {
    return SetNillable(E::kRef, v);
  }
  LinkUpdateOne& ClearRef() { return Clear(E::kRef); }
  LinkUpdateOne& SetSource(std::string v) { return Set(E::kSource, std::move(v)); }
  LinkUpdateOne& SetNillableSource(const std::optional<std::string>& v) {
    return SetNillable(E::kSource, v);
  }
  LinkUpdateOne& ClearSource() { return Clear(E::kSource); }
};

// Removes every link that matches its predicates.
class LinkDelete : public DeleteBuilder<LinkEntity> {
 public:
  using DeleteBuilder::DeleteBuilder;
};

// Removes one link by id.
class LinkDeleteOne : public DeleteOneBuilder<LinkEntity> {
 public:
  using DeleteOneBuilder::DeleteOneBuilder;
};

// The per-entity client of links.
class LinkClient : public EntityClient<LinkEntity> {
 public:
  using EntityClient::EntityClient;
};

inline LinkUpdateOne Link::Update() const { return LinkClient(config).UpdateOne(*this); }
inline Link& Link::Unwrap() { return detail::RecordUnwrap<LinkEntity>(*this); }
inline std::string Link::String() const { return detail::RecordString<LinkEntity>(*this); }
inline std::string Link::JSON() const { return detail::RecordJSON<LinkEntity>(*this); }

}  // namespace zv::store

#include "store/client.h"
