#pragma once

#include <string_view>

namespace zv {

// The release that both programs report, set once by the build from the project's version.
extern const std::string_view kVersion;

}  // namespace zv
