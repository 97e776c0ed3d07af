#pragma once

#include <string>
#include <string_view>

namespace zv::service::detail {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// `s` with ASCII upper-case letters lowered.
std::string Lower(std::string_view s);

}  // namespace zv::service::detail
