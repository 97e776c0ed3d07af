/*
 * Builds a single tree from the embedded files on first use, then shares it.
 */
#include "web/embedded.h"
#include "web/web.h"

namespace zv::web {

const Tree& FS() {
  static const Tree tree = [] {
    std::span<const File> files = detail::EmbeddedFiles();
    return Tree(std::vector<File>(files.begin(), files.end()));
  }();
  return tree;
}

}  // namespace zv::web
