#pragma once

#include <string_view>

namespace zv::api {

// The value of X-Requested-With that the console and the command-line client send on every
// request; the server requires it on session requests that change state.
inline constexpr std::string_view kClientMarker = "zelvani";

}  // namespace zv::api
