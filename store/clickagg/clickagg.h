#pragma once

// The names of the click_aggs table, its source enumeration and the predicates on click
// aggregates.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "store/order.h"
#include "store/predicate/predicate.h"
#include "store/value.h"

namespace zv::store::clickagg {

inline constexpr std::string_view Label = "click_agg";
inline constexpr std::string_view Table = "click_aggs";

// The 9 columns in table order (also what a query selects when it names none).
const std::vector<std::string_view>& Columns();
// Whether `name` is exactly one of the columns (case-sensitive).
bool ValidColumn(std::string_view name);

// Where a count came from: a node's per-day counter or its per-event log.
class Source : public StringEnum<Source> {
 public:
  static constexpr std::string_view kTypeName = "clickagg.Source";
  using StringEnum::StringEnum;
};
inline const Source SourceCounter{"counter"};
inline const Source SourceEvent{"event"};

// No error for "counter" and "event"; anything else fails with
// "clickagg: invalid enum value for source field: %q".
Result<void> SourceValidator(const Source& s);

// An ordering step of a query of click aggregates (made with store::Asc and store::Desc).
using OrderOption = store::OrderOption;

predicate::ClickAgg ID(int64_t id);
predicate::ClickAgg Code(std::string v);
predicate::ClickAgg CodeIn(std::vector<std::string> codes);
predicate::ClickAgg NodeEQ(std::string v);
// day >= t: the first day of a statistics window.
predicate::ClickAgg DayGTE(Time t);
predicate::ClickAgg DayLT(Time t);
predicate::ClickAgg SourceEQ(Source v);
predicate::ClickAgg Or(std::vector<predicate::ClickAgg> ps);
predicate::ClickAgg And(std::vector<predicate::ClickAgg> ps);
predicate::ClickAgg Not(predicate::ClickAgg p);

}  // namespace zv::store::clickagg
