/*
 * Lowers a copy of the text byte by byte.
 */
#include "internal/manager/service/text.h"

namespace zv::service::detail {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Other bytes, UTF-8 sequences included, stay unchanged whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zv::service::detail
