#pragma once

// The Link record and its entity traits: the columns' handles, their names and the
// predicate type, without the builders (store/link.h), for code that names columns only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/detail/record.h"
#include "store/link/link.h"
#include "store/predicate/predicate.h"
#include "store/runtime.h"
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
  static constexpr auto kHooks = &Hooks::Link;
  static constexpr auto kInters = &Inters::Link;

  static constexpr Field<&Link::id> kID{0, "id"};
  static constexpr Field<&Link::create_time> kCreateTime{1, "create_time"};
  static constexpr Field<&Link::update_time> kUpdateTime{2, "update_time"};
  static constexpr Field<&Link::code> kCode{3, "code"};
  static constexpr Field<&Link::target_url> kTargetURL{4, "target_url"};
  static constexpr Field<&Link::title> kTitle{5, "title"};
  static constexpr Field<&Link::expires_at> kExpiresAt{6, "expires_at"};
  static constexpr Field<&Link::fallback_url> kFallbackURL{7, "fallback_url"};
  static constexpr Field<&Link::tracking> kTracking{8, "tracking"};
  static constexpr Field<&Link::domain> kDomain{9, "domain"};
  static constexpr Field<&Link::owner_tenant> kOwnerTenant{10, "owner_tenant"};
  static constexpr Field<&Link::created_by> kCreatedBy{11, "created_by"};
  static constexpr Field<&Link::ref> kRef{12, "ref"};
  static constexpr Field<&Link::source> kSource{13, "source"};
  // Every column once, in column order.
  static constexpr std::tuple kColumns{
      kID,          kCreateTime, kUpdateTime, kCode,        kTargetURL, kTitle, kExpiresAt,
      kFallbackURL, kTracking,   kDomain,     kOwnerTenant, kCreatedBy, kRef,   kSource};
};

static_assert(detail::HandlesInOrder<LinkEntity>(), "each handle at its own position");

// The runtime description of the entity, defined in store/link.cc.
template <>
const detail::EntityInfo& detail::Info<LinkEntity>();

namespace link {
// The column names, from the handles.
inline constexpr std::string_view FieldID = LinkEntity::kID.column;
inline constexpr std::string_view FieldCreateTime = LinkEntity::kCreateTime.column;
inline constexpr std::string_view FieldUpdateTime = LinkEntity::kUpdateTime.column;
inline constexpr std::string_view FieldCode = LinkEntity::kCode.column;
inline constexpr std::string_view FieldTargetURL = LinkEntity::kTargetURL.column;
inline constexpr std::string_view FieldTitle = LinkEntity::kTitle.column;
inline constexpr std::string_view FieldExpiresAt = LinkEntity::kExpiresAt.column;
inline constexpr std::string_view FieldFallbackURL = LinkEntity::kFallbackURL.column;
inline constexpr std::string_view FieldTracking = LinkEntity::kTracking.column;
inline constexpr std::string_view FieldDomain = LinkEntity::kDomain.column;
inline constexpr std::string_view FieldOwnerTenant = LinkEntity::kOwnerTenant.column;
inline constexpr std::string_view FieldCreatedBy = LinkEntity::kCreatedBy.column;
inline constexpr std::string_view FieldRef = LinkEntity::kRef.column;
inline constexpr std::string_view FieldSource = LinkEntity::kSource.column;
}  // namespace link

}  // namespace zv::store
