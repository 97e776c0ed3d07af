#pragma once

// The store's tests use the shared store fixture under their own namespace.

#include "internal/testutil/store.h"

namespace zv::store {

using testutil::CountingClient;
using testutil::CountingStoreTest;
using testutil::StoreTest;

}  // namespace zv::store
