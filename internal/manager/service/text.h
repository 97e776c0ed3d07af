#pragma once

#include <string>
#include <string_view>

namespace zv::service::detail {

// `s` with ASCII upper-case letters lowered.
std::string Lower(std::string_view s);

}  // namespace zv::service::detail
