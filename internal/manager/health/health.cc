#include "internal/manager/health/health.h"

#include <boost/json/object.hpp>
#include <chrono>

#include "internal/base/log.h"
#include "internal/manager/api/rest/json.h"

namespace zv::health {

void Live(api::ResponseWriter& w, api::Request&) { detail::Write(w, 200, "ok", ""); }

api::Handler Ready(Check check, log::Logger logger) {
  return [check, logger](api::ResponseWriter& w, api::Request& req) {
    if (!check) return detail::Write(w, 200, "ok", "");
    auto [ctx, cancel] = WithTimeout(req.ctx, std::chrono::seconds(3));
    Result<void> r = check(ctx);
    cancel();
    if (!r.ok()) {
      // The cause names sockets and databases: it goes to the log, not to anonymous callers.
      logger.Warn("not ready", {{"err", r.error()}});
      return detail::Write(w, 503, "not ready", "database unreachable");
    }
    detail::Write(w, 200, "ok", "");
  };
}

namespace detail {

void Write(api::ResponseWriter& w, unsigned status, std::string_view status_text,
           std::string_view error_text) {
  namespace http = boost::beast::http;
  boost::json::object o;
  o["status"] = status_text;
  if (!error_text.empty()) o["error"] = error_text;
  w.header().set(http::field::content_type, "application/json");
  w.header().set(http::field::cache_control, "no-store");
  w.WriteHeader(status);
  w.Write(api::EncodeJSON(o));
}

}  // namespace detail
}  // namespace zv::health
