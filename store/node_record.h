#pragma once

// The Node record and its entity traits: the columns' handles, their names and the
// predicate type, without the builders (store/node.h), for code that names columns only.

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
#include "store/node/node.h"
#include "store/predicate/predicate.h"
#include "store/runtime.h"
#include "store/schema/schema.h"

namespace zv::store {

class Client;
class Tx;
class NodeMutation;
class NodeCreate;
class NodeCreateBulk;
class NodeUpsert;
class NodeUpsertOne;
class NodeUpsertBulk;
class NodeQuery;
class NodeGroupBy;
class NodeSelect;
class NodeUpdate;
class NodeUpdateOne;
class NodeDelete;
class NodeDeleteOne;
class NodeClient;

// One redirect node. cert_cn and health read as "" when NULL; `dsn` is the node database's
// connection string, masked in String() and never written as JSON. `config` is the
// configuration of the client that read or created it.
struct Node {
  Config config;
  int64_t id = 0;
  Time create_time{};
  Time update_time{};
  std::string name;
  std::string dsn;
  std::string cert_cn;
  bool enabled = false;
  std::optional<Time> last_seen;
  std::string health;
  SelectValues select_values;

  // A value a query selected under a name that is no field.
  Result<store::Value> Value(std::string_view column) const {
    return detail::SelectedValue(*this, column);
  }
  // An update of this row through the record's own configuration.
  NodeUpdateOne Update() const;
  // For a record read in a transaction that has ended: its queries leave the transaction.
  // Throws std::logic_error for a record read outside one.
  Node& Unwrap();
  // "Node(id=1, ..., dsn=<sensitive>, ...)".
  std::string String() const;
  // The JSON form: keys named as the columns, empty values left out, dsn never written.
  std::string JSON() const;
};

// The traits of the Node entity for the engine.
struct NodeEntity {
  using Mutation = NodeMutation;
  using Create = NodeCreate;
  using CreateBulk = NodeCreateBulk;
  using Upsert = NodeUpsert;
  using UpsertOne = NodeUpsertOne;
  using UpsertBulk = NodeUpsertBulk;
  using Query = NodeQuery;
  using GroupBy = NodeGroupBy;
  using Select = NodeSelect;
  using Update = NodeUpdate;
  using UpdateOne = NodeUpdateOne;
  using Delete = NodeDelete;
  using DeleteOne = NodeDeleteOne;
  using Client = NodeClient;
  using Record = Node;
  using Predicate = predicate::Node;
  using Root = store::Client;
  using RootTx = store::Tx;

  static const schema::Entity& Decl() { return schema::Node(); }
  static constexpr auto kHooks = &Hooks::Node;
  static constexpr auto kInters = &Inters::Node;

  static constexpr Field<&Node::id> kID{0, "id"};
  static constexpr Field<&Node::create_time> kCreateTime{1, "create_time"};
  static constexpr Field<&Node::update_time> kUpdateTime{2, "update_time"};
  static constexpr Field<&Node::name> kName{3, "name"};
  static constexpr Field<&Node::dsn> kDsn{4, "dsn"};
  static constexpr Field<&Node::cert_cn> kCertCn{5, "cert_cn"};
  static constexpr Field<&Node::enabled> kEnabled{6, "enabled"};
  static constexpr Field<&Node::last_seen> kLastSeen{7, "last_seen"};
  static constexpr Field<&Node::health> kHealth{8, "health"};
  // Every column once, in column order.
  static constexpr std::tuple kColumns{kID,     kCreateTime, kUpdateTime, kName,  kDsn,
                                       kCertCn, kEnabled,    kLastSeen,   kHealth};
};

static_assert(detail::HandlesInOrder<NodeEntity>(), "each handle at its own position");

// The runtime description of the entity, defined in store/node.cc.
template <>
const detail::EntityInfo& detail::Info<NodeEntity>();

namespace node {
// The column names, from the handles.
inline constexpr std::string_view FieldID = NodeEntity::kID.column;
inline constexpr std::string_view FieldCreateTime = NodeEntity::kCreateTime.column;
inline constexpr std::string_view FieldUpdateTime = NodeEntity::kUpdateTime.column;
inline constexpr std::string_view FieldName = NodeEntity::kName.column;
inline constexpr std::string_view FieldDsn = NodeEntity::kDsn.column;
inline constexpr std::string_view FieldCertCn = NodeEntity::kCertCn.column;
inline constexpr std::string_view FieldEnabled = NodeEntity::kEnabled.column;
inline constexpr std::string_view FieldLastSeen = NodeEntity::kLastSeen.column;
inline constexpr std::string_view FieldHealth = NodeEntity::kHealth.column;
}  // namespace node

}  // namespace zv::store
