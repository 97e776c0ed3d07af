#pragma once

// The length limits of link columns that the service checks, the REST bodies declare and the
// console's forms enforce; the one place they are written.

#include <cstddef>

namespace zv::store::schema {

// links.ref and links.source: at most this many bytes.
inline constexpr size_t kMaxLinkRefBytes = 200;
inline constexpr size_t kMaxLinkSourceBytes = 64;
// links.title: at most this many bytes.
inline constexpr size_t kMaxLinkTitleBytes = 2048;

}  // namespace zv::store::schema
