#pragma once

// The ClickAgg record and its entity traits: the columns' handles, their names and the
// predicate type, without the builders (store/click_agg.h), for code that names columns only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "store/clickagg/clickagg.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/detail/record.h"
#include "store/predicate/predicate.h"
#include "store/runtime.h"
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
  static constexpr auto kHooks = &Hooks::ClickAgg;
  static constexpr auto kInters = &Inters::ClickAgg;
  // A node's pull or an imported link can carry more rows than one statement takes
  // parameters for; the bulk sends one array per column instead.
  static constexpr bool kBulkAsArrays = true;

  static constexpr Field<&ClickAgg::id> kID{0, "id"};
  static constexpr Field<&ClickAgg::code> kCode{1, "code"};
  static constexpr Field<&ClickAgg::day> kDay{2, "day"};
  static constexpr Field<&ClickAgg::node> kNode{3, "node"};
  static constexpr Field<&ClickAgg::source> kSource{4, "source"};
  static constexpr Field<&ClickAgg::country> kCountry{5, "country"};
  static constexpr Field<&ClickAgg::referrer> kReferrer{6, "referrer"};
  static constexpr Field<&ClickAgg::count> kCount{7, "count"};
  static constexpr Field<&ClickAgg::updated_at> kUpdatedAt{8, "updated_at"};
  // Every column once, in column order.
  static constexpr std::tuple kColumns{kID,      kCode,     kDay,   kNode,     kSource,
                                       kCountry, kReferrer, kCount, kUpdatedAt};
};

static_assert(detail::HandlesInOrder<ClickAggEntity>(), "each handle at its own position");

// The runtime description of the entity, defined in store/click_agg.cc.
template <>
const detail::EntityInfo& detail::Info<ClickAggEntity>();

namespace clickagg {
// The column names, from the handles.
inline constexpr std::string_view FieldID = ClickAggEntity::kID.column;
inline constexpr std::string_view FieldCode = ClickAggEntity::kCode.column;
inline constexpr std::string_view FieldDay = ClickAggEntity::kDay.column;
inline constexpr std::string_view FieldNode = ClickAggEntity::kNode.column;
inline constexpr std::string_view FieldSource = ClickAggEntity::kSource.column;
inline constexpr std::string_view FieldCountry = ClickAggEntity::kCountry.column;
inline constexpr std::string_view FieldReferrer = ClickAggEntity::kReferrer.column;
inline constexpr std::string_view FieldCount = ClickAggEntity::kCount.column;
inline constexpr std::string_view FieldUpdatedAt = ClickAggEntity::kUpdatedAt.column;
}  // namespace clickagg

}  // namespace zv::store
