#pragma once

#include <span>

#include "web/web.h"

namespace zv::web::detail {

// The files that the build found in the console's output folder, sorted by path; none when
// the console was not built. Defined in the generated source.
std::span<const File> EmbeddedFiles();

}  // namespace zv::web::detail
