#include "internal/manager/health/health.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace zv::health {

void Live(api::ResponseWriter& w, api::Request&) { detail::Write(w, 200, "ok", ""); }

namespace {

constexpr auto kReadyWithin = std::chrono::seconds(3);

// The readiness check under way, if any: callers that come while it runs wait for its
// result instead of starting one of their own, so that a flood of probes costs one check
// (and one database connection) at a time.
class OneCheckAtATime {
 public:
  explicit OneCheckAtATime(Check check) : check_(std::move(check)) {}

  // The result of the check under way, or of one started now; the context's error when it
  // ends before that check does.
  Result<void> Run(const Context& ctx) {
    std::shared_ptr<Round> round;
    bool leader = false;
    {
      MutexLock lock(mu_);
      if (!current_) {
        current_ = std::make_shared<Round>();
        leader = true;
      }
      round = current_;
    }
    if (leader) {
      Result<void> r = check_(ctx);
      {
        MutexLock lock(mu_);
        round->result = r;
        current_.reset();
      }
      round->done.Notify();
      return r;
    }
    ZV_TRY(round->done.Wait(ctx));
    MutexLock lock(mu_);
    return round->result;
  }

 private:
  struct Round {
    Notification done;
    Result<void> result = Ok();  // guarded by the checker's mu_; set before done is notified
  };

  const Check check_;
  StdMutex mu_;
  std::shared_ptr<Round> current_ ZV_GUARDED_BY(mu_);
};

}  // namespace

api::Handler Ready(Check check, log::Logger logger) {
  auto checks = check ? std::make_shared<OneCheckAtATime>(std::move(check)) : nullptr;
  return [checks, logger = std::move(logger)](api::ResponseWriter& w, api::Request& req) {
    if (!checks) return detail::Write(w, 200, "ok", "");
    auto [ctx, cancel] = WithTimeout(req.ctx, kReadyWithin);
    Result<void> r = checks->Run(ctx);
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
  // Written field by field: probes come often, and a document built to be serialized would
  // cost several allocations of every answer for the same two keys.
  JSONWriter o;
  o.BeginObject();
  o.Key("status");
  o.String(status_text);
  if (!error_text.empty()) {
    o.Key("error");
    o.String(error_text);
  }
  o.EndObject();
  w.header().set(http::field::content_type, "application/json");
  w.header().set(http::field::cache_control, "no-store");
  w.WriteHeader(status);
  w.Write(std::move(o).Finish());
}

}  // namespace detail
}  // namespace zv::health
