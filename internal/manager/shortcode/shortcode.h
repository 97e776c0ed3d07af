#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zv::shortcode {

// The 62 characters a drawn code is made of; a random byte selects one by its value modulo 62.
inline constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Draws random codes. Built once and then only read, so New may run on many threads at once.
struct Generator {
  // Characters per code; 0 or less means 6.
  int Length = 0;
  // Codes never returned, compared exactly as drawn.
  std::unordered_set<std::string> Reserved;
  // Whether a code is taken; absent means every code outside Reserved is free. Its error ends
  // New unchanged.
  std::function<Result<bool>(const Context&, std::string_view)> Exists;

  // A code that is neither reserved nor taken, after at most 100 draws; then
  // "shortcode: exhausted attempts at length N". A failing random source is given unchanged.
  Result<std::string> New(const Context& ctx) const;
};

// Whether `code` may be used as a caller's own code: 1 to 64 bytes of ASCII letters, digits,
// "_" and "-". The error says why ("shortcode: length must be 1..64",
// "shortcode: invalid char 'x'"). Reserved words are not looked at.
Result<void> Valid(std::string_view code);

// The words that are never stored as codes, in any mix of case.
const std::vector<std::string>& ReservedWords();
// Whether `code`, lower-cased, is one of ReservedWords().
bool IsReservedWord(std::string_view code);

namespace detail {
// `n` characters of kAlphabet chosen by bytes of the secure random source.
Result<std::string> RandomBase62(size_t n);
}  // namespace detail

}  // namespace zv::shortcode
