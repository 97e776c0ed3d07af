#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zv {

// Base64 without padding, in the standard alphabet (A-Z a-z 0-9 + /) or the URL-safe one
// (A-Z a-z 0-9 - _). Decoding is strict: it refuses "=", characters outside the alphabet,
// white space, a length that no encoding has, and unused low bits that are not zero, so that
// every byte string has exactly one accepted text.
std::string EncodeBase64Std(std::string_view data);
std::string EncodeBase64URL(std::string_view data);
Result<std::string> DecodeBase64Std(std::string_view text);
Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace zv
