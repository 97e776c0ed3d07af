#pragma once

#include <memory>

#include "internal/base/context.h"

namespace zv::manager {

// Captures SIGINT and SIGTERM for the whole process: the first one cancels the context;
// later ones are absorbed while the capture lives. Must be made before any other thread
// starts, so that every thread inherits the blocked signals. Destroying it releases the
// capture.
class SignalContext {
 public:
  virtual ~SignalContext() = default;
  virtual const Context& ctx() const = 0;
};

std::unique_ptr<SignalContext> NewSignalContext();

}  // namespace zv::manager
