#pragma once

// What the three parts of the configuration reader share: the file's decoder, the
// environment's overrides and the integer syntax that both accept.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/manager/config/config.h"

namespace zv::config::detail {

// The YAML text onto `c`: present keys replace values, absent and null ones keep them, unknown
// keys are ignored. Errors "line N: ..." (duplicate keys, wrong kinds, bad values).
Result<void> DecodeYAML(const std::string& text, Config& c);

// The ZV_ environment overrides onto `c`, in their fixed order; unset and empty variables
// change nothing. Error "<VARIABLE>: <parser's message>", the later variables not applied.
Result<void> ApplyEnv(Config& c, const Getenv& getenv);

// A decimal integer with an optional sign; out-of-range values are refused.
Result<int64_t> ParseInt(std::string_view s);

// true, True, TRUE, yes, Yes, YES, on, On, ON, or the same forms of false, no and off.
Result<bool> ParseBool(std::string_view s);

}  // namespace zv::config::detail
