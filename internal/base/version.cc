#include "internal/base/version.h"

namespace zv {

// ZV_VERSION is defined for this file alone, so a new release recompiles only this file.
const std::string_view kVersion = ZV_VERSION;

}  // namespace zv
