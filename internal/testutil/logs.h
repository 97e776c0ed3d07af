#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace zv::testutil {

// The lines of a log (JSON or text records) that report a fiber which kept an I/O thread of
// the HTTP server past its limit: each one a request that blocked where it had to wait
// through internal/base/fiber.h. The end-to-end suites fail on any.
inline std::vector<std::string> FiberHolds(std::string_view log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(at, end - at);
    if (line.find("\"msg\":\"fiber held its I/O thread\"") != std::string_view::npos ||
        line.find("msg=\"fiber held its I/O thread\"") != std::string_view::npos) {
      out.emplace_back(line);
    }
    at = end + 1;
  }
  return out;
}

// Keeps every record of the loggers it makes, one line each (JSON unless told otherwise),
// for checks on messages and on secrets that must not leak. Thread-safe; must outlive the
// loggers.
class LogCapture {
 public:
  log::Logger Logger(log::Format format = log::Format::kJSON,
                     log::Level level = log::Level::kDebug) {
    return log::Logger(log::Options{level, format, {}}, [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The lines that contain `part`, in the order written.
  std::vector<std::string> With(std::string_view part) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view part) { return !With(part).empty(); }
  // The JSON records whose "msg" is `msg`, in the order written.
  std::vector<boost::json::object> Records(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (const auto& l : All()) {
      boost::json::object o = boost::json::parse(l).as_object();
      if (o.at("msg").as_string() == msg) out.push_back(std::move(o));
    }
    return out;
  }
  std::vector<std::string> All() {
    MutexLock lock(mu_);
    return lines_;
  }
  // Every line written, each ending in a newline, as one text.
  std::string Text() {
    MutexLock lock(mu_);
    std::string out;
    for (const auto& l : lines_) out.append(l).push_back('\n');
    return out;
  }

 private:
  StdMutex mu_;
  std::vector<std::string> lines_ ZV_GUARDED_BY(mu_);
};

}  // namespace zv::testutil
