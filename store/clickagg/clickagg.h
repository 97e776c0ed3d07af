#pragma once

// The names of the click_aggs table and its source enumeration.

#include <string_view>

#include "store/value.h"

namespace zv::store::clickagg {

inline constexpr std::string_view Label = "click_agg";
inline constexpr std::string_view Table = "click_aggs";

// Where a count came from: a node's per-day counter or its per-event log.
class Source : public StringEnum<Source> {
 public:
  static constexpr std::string_view kTypeName = "clickagg.Source";
  using StringEnum::StringEnum;
};
inline const Source SourceCounter{"counter"};
inline const Source SourceEvent{"event"};

}  // namespace zv::store::clickagg
