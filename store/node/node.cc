/*
 * Builds the predicates that select nodes, each pairing a column handle of the entity with a
 * comparison or joining finished predicates. The list of column names comes from the entity's
 * handles, while the check of a single name asks the schema declaration, where an unknown name
 * gives nullptr.
 */
#include "store/node/node.h"

#include "store/node_record.h"
#include "store/schema/schema.h"

namespace zv::store::node {

const std::vector<std::string_view>& Columns() { return detail::ColumnNames<NodeEntity>(); }

bool ValidColumn(std::string_view name) { return schema::Node().Column(name) != nullptr; }

namespace {
using P = predicate::Node;
using E = NodeEntity;
}  // namespace

P ID(int64_t id) { return predicate::EQ(E::kID, id); }
P Name(std::string v) { return predicate::EQ(E::kName, std::move(v)); }
P Enabled(bool v) { return predicate::EQ(E::kEnabled, v); }
P NameIn(std::vector<std::string> names) { return predicate::In(E::kName, std::move(names)); }
P LastSeenLT(Time t) { return predicate::LT(E::kLastSeen, t); }
P Or(std::vector<P> ps) { return predicate::Or<P>(std::move(ps)); }
P And(std::vector<P> ps) { return predicate::And<P>(std::move(ps)); }
P Not(P p) { return predicate::Not<P>(std::move(p)); }

}  // namespace zv::store::node
