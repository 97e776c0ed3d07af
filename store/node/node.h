#pragma once

// The names of the nodes table and the predicates on redirect nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "store/order.h"
#include "store/predicate/predicate.h"

namespace zv::store::node {

inline constexpr std::string_view Label = "node";
inline constexpr std::string_view Table = "nodes";

// The 9 columns in table order (also what a query selects when it names none).
const std::vector<std::string_view>& Columns();
// Whether `name` is exactly one of the columns (case-sensitive).
bool ValidColumn(std::string_view name);

// An ordering step of a query of nodes (made with store::Asc and store::Desc).
using OrderOption = store::OrderOption;

predicate::Node ID(int64_t id);
// name = v: the reads by name, the health write and the delete by name.
predicate::Node Name(std::string v);
// enabled = v: the nodes the fan-out engine and the aggregator work through.
predicate::Node Enabled(bool v);
predicate::Node NameIn(std::vector<std::string> names);
predicate::Node LastSeenLT(Time t);
predicate::Node Or(std::vector<predicate::Node> ps);
predicate::Node And(std::vector<predicate::Node> ps);
predicate::Node Not(predicate::Node p);

}  // namespace zv::store::node
