#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace zv::testutil {

// Keeps every record of the loggers it makes, one line each (JSON unless told otherwise),
// for checks on messages and on secrets that must not leak. Thread-safe; must outlive the
// loggers.
class LogCapture {
 public:
  log::Logger Logger(log::Format format = log::Format::kJSON) {
    return log::Logger(log::Options{log::Level::kDebug, format, {}}, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The lines that contain `part`, in the order written.
  std::vector<std::string> With(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view part) { return !With(part).empty(); }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace zv::testutil
