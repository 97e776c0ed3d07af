#pragma once

// The names of the links table, its tracking level and the predicates on links.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "store/order.h"
#include "store/predicate/predicate.h"
#include "store/value.h"

namespace zv::store::link {

inline constexpr std::string_view Label = "link";
inline constexpr std::string_view Table = "links";

// The 14 columns in table order (also what a query selects when it names none).
const std::vector<std::string_view>& Columns();
// Whether `name` is exactly one of the columns (case-sensitive).
bool ValidColumn(std::string_view name);

// The tracking level of a link: "none", "counter" or "full".
class Tracking : public StringEnum<Tracking> {
 public:
  static constexpr std::string_view kTypeName = "link.Tracking";
  using StringEnum::StringEnum;
};
inline const Tracking TrackingNone{"none"};
inline const Tracking TrackingCounter{"counter"};
inline const Tracking TrackingFull{"full"};
inline const Tracking DefaultTracking = TrackingFull;

// No error for the three levels; anything else fails with
// "link: invalid enum value for tracking field: %q".
Result<void> TrackingValidator(const Tracking& t);

// An ordering step of a query of links (made with store::Asc and store::Desc).
using OrderOption = store::OrderOption;

predicate::Link ID(int64_t id);
predicate::Link IDIn(std::vector<int64_t> ids);
predicate::Link Code(std::string v);
predicate::Link CodeIn(std::vector<std::string> codes);
predicate::Link Ref(std::string v);
predicate::Link Domain(std::string v);
predicate::Link TrackingEQ(Tracking v);
predicate::Link CodeContainsFold(std::string v);
predicate::Link TitleContainsFold(std::string v);
predicate::Link TargetURLContainsFold(std::string v);
predicate::Link ExpiresAtIsNil();
predicate::Link ExpiresAtNotNil();
predicate::Link ExpiresAtEQ(Time t);
predicate::Link ExpiresAtLT(Time t);
predicate::Link RefIsNil();
predicate::Link Or(std::vector<predicate::Link> ps);
predicate::Link And(std::vector<predicate::Link> ps);
predicate::Link Not(predicate::Link p);

}  // namespace zv::store::link
