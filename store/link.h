/*
 * Gives the columns of links typed methods that forward to the engine, each passing that column's
 * descriptor from LinkEntity. LinkMutation works on the pending change, LinkSetters serves the
 * create and update builders, and LinkUpsertSetters serves conflict clauses. Both setter templates
 * take the final class as Self and return Self&, so a chain of calls keeps the concrete builder
 * type. The classes after them add no members of their own: they fix the entity and inherit the
 * constructors. A new column needs its methods in the mutation and, where the operation allows it,
 * in both templates.
 */
#pragma once

// The Link family: the record of one row of links and the builders of the Link store, as
// thin façades over the generic engine (store/engine.h). Include "store/client.h" to use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "store/engine.h"
#include "store/link/link.h"
#include "store/link_record.h"
#include "store/predicate/predicate.h"
#include "store/schema/schema.h"

namespace zv::store {

// The pending change of links that every Link builder carries.
class LinkMutation : public MutationT<LinkEntity> {
 public:
  using MutationT::MutationT;
  using E = LinkEntity;

  // The mutation takes a create time whatever the operation is. The limit to creates sits on the
  // builders, in LinkSetters, so code that holds a mutation directly is not stopped by the
  // compiler.
  void SetCreateTime(Time v) { Set(E::kCreateTime, v); }
  std::optional<Time> CreateTime() const { return Get(E::kCreateTime); }
  // Takes a context and returns a Result because getting the earlier value can fail, unlike the
  // plain getter of the pending one. Check the Result before using the value.
  Result<Time> OldCreateTime(const Context& ctx) const { return Old(ctx, E::kCreateTime); }
  // Each column has a Reset, but only the ones that may be emptied also have a Clear. The two are
  // separate engine calls, so do not use one in place of the other.
  void ResetCreateTime() { Reset(E::kCreateTime); }
  void SetUpdateTime(Time v) { Set(E::kUpdateTime, v); }
  std::optional<Time> UpdateTime() const { return Get(E::kUpdateTime); }
  Result<Time> OldUpdateTime(const Context& ctx) const { return Old(ctx, E::kUpdateTime); }
  void ResetUpdateTime() { Reset(E::kUpdateTime); }
  // Taken by value and moved on: a caller that passes a temporary or moves its string in pays for
  // no copy. The same holds for the other string setters.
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
  // A plain string even though the title can be cleared, so the type gives the caller no separate
  // state for a title that was absent. Compare OldExpiresAt, which has one.
  Result<std::string> OldTitle(const Context& ctx) const { return Old(ctx, E::kTitle); }
  void ResetTitle() { Reset(E::kTitle); }
  void ClearTitle() { Clear(E::kTitle); }
  // Needed beside the getter: a single optional cannot tell a cleared column from an untouched one
  // when it is empty.
  bool TitleCleared() const { return Cleared(E::kTitle); }
  void SetExpiresAt(Time v) { Set(E::kExpiresAt, v); }
  std::optional<Time> ExpiresAt() const { return Get(E::kExpiresAt); }
  // Two levels to unwrap: a failed Result means the old value could not be had, while a successful
  // one holding nullopt means there was no expiry. Testing only the outer level and then
  // dereferencing twice is undefined behaviour for a link without expiry.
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
  // The type stays qualified with link:: because plain Tracking inside this class names the getter
  // below. The value is set as a whole; no method here changes just a part of it.
  void SetTracking(link::Tracking v) { Set(E::kTracking, std::move(v)); }
  std::optional<link::Tracking> Tracking() const { return Get(E::kTracking); }
  Result<link::Tracking> OldTracking(const Context& ctx) const { return Old(ctx, E::kTracking); }
  void ResetTracking() { Reset(E::kTracking); }
  // Domain has no Clear, and neither have code, target URL, tracking and the two times: a change
  // can give them another value but cannot empty them through this class.
  void SetDomain(std::string v) { Set(E::kDomain, std::move(v)); }
  std::optional<std::string> Domain() const { return Get(E::kDomain); }
  Result<std::string> OldDomain(const Context& ctx) const { return Old(ctx, E::kDomain); }
  void ResetDomain() { Reset(E::kDomain); }
  void SetOwnerTenant(std::string v) { Set(E::kOwnerTenant, std::move(v)); }
  std::optional<std::string> OwnerTenant() const { return Get(E::kOwnerTenant); }
  // Keeps a missing owner apart from an empty string: nullopt for the first, an engaged optional
  // holding "" for the second. OldRef does the same.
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
  // Like the title, fallback URL and creator, the old source comes back as a plain string although
  // the column can be cleared.
  Result<std::string> OldSource(const Context& ctx) const { return Old(ctx, E::kSource); }
  void ResetSource() { Reset(E::kSource); }
  void ClearSource() { Clear(E::kSource); }
  bool SourceCleared() const { return Cleared(E::kSource); }
};

// The setters of links' columns, written once for the create and the two updates; the
// create sets what an insert may leave to its defaults, the updates what they may clear.
template <class Base, class Self>
class LinkSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = LinkEntity;
  // Chooses which setters exist for a builder. With Self = LinkCreate it is true; with LinkUpdate
  // or LinkUpdateOne it is false, so methods marked "requires kCreate" cannot be called there and
  // a misuse fails at compile time. Only the type's name is compared, so this works while Self is
  // still incomplete, as it is when this base is instantiated.
  static constexpr bool kCreate = std::is_same_v<Self, LinkCreate>;

 public:
  // The this-> is required here and below: Base depends on a template parameter, so an unqualified
  // Set would not be looked up in it. What the engine's Set returns must bind to Self&, or
  // chaining breaks.
  Self& SetCreateTime(Time v) requires kCreate { return this->Set(E::kCreateTime, v); }
  // The optional goes to the engine as it is, without a check here, so callers need no "if" around
  // the call.
  Self& SetNillableCreateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kCreateTime, v);
  }
  // Open to all three builders, unlike the create time, which an update builder cannot set.
  Self& SetUpdateTime(Time v) { return this->Set(E::kUpdateTime, v); }
  // Only on creates: an update that holds an optional time must unwrap it itself and call
  // SetUpdateTime.
  Self& SetNillableUpdateTime(const std::optional<Time>& v) requires kCreate {
    return this->SetNillable(E::kUpdateTime, v);
  }
  Self& SetCode(std::string v) { return this->Set(E::kCode, std::move(v)); }
  // The reverse of the time columns: the optional form is for updates only. A create offers just
  // SetCode, so its caller must have a definite code in hand; the target URL follows the same
  // rule.
  Self& SetNillableCode(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kCode, v);
  }
  Self& SetTargetURL(std::string v) { return this->Set(E::kTargetURL, std::move(v)); }
  Self& SetNillableTargetURL(const std::optional<std::string>& v) requires(!kCreate) {
    return this->SetNillable(E::kTargetURL, v);
  }
  Self& SetTitle(std::string v) { return this->Set(E::kTitle, std::move(v)); }
  // Available to creates and updates alike. Passing "" makes an engaged optional with an empty
  // string, which is not the same argument as std::nullopt.
  Self& SetNillableTitle(const std::optional<std::string>& v) {
    return this->SetNillable(E::kTitle, v);
  }
  // Clearing is for updates only; a create that wants no title simply leaves out the setter.
  Self& ClearTitle() requires(!kCreate) { return this->Clear(E::kTitle); }
  Self& SetExpiresAt(Time v) { return this->Set(E::kExpiresAt, v); }
  Self& SetNillableExpiresAt(const std::optional<Time>& v) {
    return this->SetNillable(E::kExpiresAt, v);
  }
  Self& ClearExpiresAt() requires(!kCreate) { return this->Clear(E::kExpiresAt); }
  Self& SetFallbackURL(std::string v) { return this->Set(E::kFallbackURL, std::move(v)); }
  Self& SetNillableFallbackURL(const std::optional<std::string>& v) {
    return this->SetNillable(E::kFallbackURL, v);
  }
  Self& ClearFallbackURL() requires(!kCreate) { return this->Clear(E::kFallbackURL); }
  Self& SetTracking(link::Tracking v) { return this->Set(E::kTracking, std::move(v)); }
  // Tracking may be left open on any builder, but there is no ClearTracking beside it; domain
  // below is the same.
  Self& SetNillableTracking(const std::optional<link::Tracking>& v) {
    return this->SetNillable(E::kTracking, v);
  }
  Self& SetDomain(std::string v) { return this->Set(E::kDomain, std::move(v)); }
  Self& SetNillableDomain(const std::optional<std::string>& v) {
    return this->SetNillable(E::kDomain, v);
  }
  Self& SetOwnerTenant(std::string v) { return this->Set(E::kOwnerTenant, std::move(v)); }
  Self& SetNillableOwnerTenant(const std::optional<std::string>& v) {
    return this->SetNillable(E::kOwnerTenant, v);
  }
  // Separate from SetOwnerTenant(""), which passes an empty string as a value instead of asking
  // for the column to be cleared.
  Self& ClearOwnerTenant() requires(!kCreate) { return this->Clear(E::kOwnerTenant); }
  Self& SetCreatedBy(std::string v) { return this->Set(E::kCreatedBy, std::move(v)); }
  Self& SetNillableCreatedBy(const std::optional<std::string>& v) {
    return this->SetNillable(E::kCreatedBy, v);
  }
  Self& ClearCreatedBy() requires(!kCreate) { return this->Clear(E::kCreatedBy); }
  Self& SetRef(std::string v) { return this->Set(E::kRef, std::move(v)); }
  Self& SetNillableRef(const std::optional<std::string>& v) {
    return this->SetNillable(E::kRef, v);
  }
  Self& ClearRef() requires(!kCreate) { return this->Clear(E::kRef); }
  Self& SetSource(std::string v) { return this->Set(E::kSource, std::move(v)); }
  Self& SetNillableSource(const std::optional<std::string>& v) {
    return this->SetNillable(E::kSource, v);
  }
  Self& ClearSource() requires(!kCreate) { return this->Clear(E::kSource); }
};

// The column actions of Link upserts, written once for the update set and the two inserts
// that carry a conflict clause.
template <class Base, class Self>
class LinkUpsertSetters : public Base {
 public:
  using Base::Base;

 protected:
  using E = LinkEntity;

 public:
  // The create time has no action in this template, so these setters cannot alter it when an
  // insert meets an existing row.
  Self& SetUpdateTime(Time v) { return this->SetValue(E::kUpdateTime, v); }
  // Names the column alone, with no value from the caller, whereas SetUpdateTime supplies an
  // explicit one. The other Set and Update pairs differ in the same way.
  Self& UpdateUpdateTime() { return this->UpdateValue(E::kUpdateTime); }
  Self& SetCode(std::string v) { return this->SetValue(E::kCode, std::move(v)); }
  Self& UpdateCode() { return this->UpdateValue(E::kCode); }
  Self& SetTargetURL(std::string v) { return this->SetValue(E::kTargetURL, std::move(v)); }
  Self& UpdateTargetURL() { return this->UpdateValue(E::kTargetURL); }
  Self& SetTitle(std::string v) { return this->SetValue(E::kTitle, std::move(v)); }
  Self& UpdateTitle() { return this->UpdateValue(E::kTitle); }
  // No constraint is needed, unlike in LinkSetters: each class built on this template describes a
  // change to a row that already exists, where clearing makes sense.
  Self& ClearTitle() { return this->ClearValue(E::kTitle); }
  Self& SetExpiresAt(Time v) { return this->SetValue(E::kExpiresAt, v); }
  Self& UpdateExpiresAt() { return this->UpdateValue(E::kExpiresAt); }
  Self& ClearExpiresAt() { return this->ClearValue(E::kExpiresAt); }
  Self& SetFallbackURL(std::string v) { return this->SetValue(E::kFallbackURL, std::move(v)); }
  Self& UpdateFallbackURL() { return this->UpdateValue(E::kFallbackURL); }
  Self& ClearFallbackURL() { return this->ClearValue(E::kFallbackURL); }
  // There are no optional forms in this template, so a caller with an optional value must test it
  // before adding the action.
  Self& SetTracking(link::Tracking v) { return this->SetValue(E::kTracking, std::move(v)); }
  Self& UpdateTracking() { return this->UpdateValue(E::kTracking); }
  Self& SetDomain(std::string v) { return this->SetValue(E::kDomain, std::move(v)); }
  Self& UpdateDomain() { return this->UpdateValue(E::kDomain); }
  Self& SetOwnerTenant(std::string v) { return this->SetValue(E::kOwnerTenant, std::move(v)); }
  Self& UpdateOwnerTenant() { return this->UpdateValue(E::kOwnerTenant); }
  Self& ClearOwnerTenant() { return this->ClearValue(E::kOwnerTenant); }
  Self& SetCreatedBy(std::string v) { return this->SetValue(E::kCreatedBy, std::move(v)); }
  Self& UpdateCreatedBy() { return this->UpdateValue(E::kCreatedBy); }
  Self& ClearCreatedBy() { return this->ClearValue(E::kCreatedBy); }
  Self& SetRef(std::string v) { return this->SetValue(E::kRef, std::move(v)); }
  Self& UpdateRef() { return this->UpdateValue(E::kRef); }
  Self& ClearRef() { return this->ClearValue(E::kRef); }
  Self& SetSource(std::string v) { return this->SetValue(E::kSource, std::move(v)); }
  Self& UpdateSource() { return this->UpdateValue(E::kSource); }
  // Clear exists here for the same columns as in LinkSetters; keep the two lists in step when a
  // column becomes clearable.
  Self& ClearSource() { return this->ClearValue(E::kSource); }
};

// Inserts one link.
class LinkCreate : public LinkSetters<CreateBuilder<LinkEntity>, LinkCreate> {
 public:
  using LinkSetters::LinkSetters;
};

// Inserts several links in one statement.
class LinkCreateBulk : public CreateBulkBuilder<LinkEntity> {
 public:
  using CreateBulkBuilder::CreateBulkBuilder;
};

// The update set of a link upsert's conflict clause.
class LinkUpsert : public LinkUpsertSetters<UpsertSet<LinkEntity>, LinkUpsert> {
 public:
  using LinkUpsertSetters::LinkUpsertSetters;
};

// An insert of one link with a conflict clause.
class LinkUpsertOne : public LinkUpsertSetters<UpsertOneBuilder<LinkEntity>, LinkUpsertOne> {
 public:
  using LinkUpsertSetters::LinkUpsertSetters;
};

// An insert of several links with a conflict clause.
class LinkUpsertBulk : public LinkUpsertSetters<UpsertBulkBuilder<LinkEntity>, LinkUpsertBulk> {
 public:
  using LinkUpsertSetters::LinkUpsertSetters;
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
class LinkUpdate : public LinkSetters<UpdateBuilder<LinkEntity>, LinkUpdate> {
 public:
  using LinkSetters::LinkSetters;
};

// Updates one link by id and gives it back as stored afterwards.
class LinkUpdateOne : public LinkSetters<UpdateOneBuilder<LinkEntity>, LinkUpdateOne> {
 public:
  using LinkSetters::LinkSetters;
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

}  // namespace zv::store
