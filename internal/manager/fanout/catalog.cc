/*
 * Turns an error into a node's health text; "error: " takes 7 of the 200 bytes.
 */
#include "internal/manager/fanout/catalog.h"

#include "internal/base/strings.h"

namespace zv::fanout {

std::string ErrorHealth(const Error& err) {
  constexpr size_t kMaxHealthBytes = 200;
  std::string text = "error: " + err.message();
  return std::string(TruncateUTF8(text, kMaxHealthBytes));
}

}  // namespace zv::fanout
