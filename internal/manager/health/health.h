#pragma once

#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"

namespace zv::health {

// The readiness test: Ok when the manager can serve.
using Check = std::function<Result<void>(const Context& ctx)>;

// 200 {"status":"ok"}.
void Live(api::ResponseWriter& w, api::Request& req);

// The readiness answer: 200 {"status":"ok"} without a check or when it passes within 3 s of
// the request's context; otherwise 503 {"status":"not ready","error":"database unreachable"},
// with the check's own error logged at warn. At most one check runs at a time: requests that
// come while one runs share its result.
api::Handler Ready(Check check, log::Logger logger = log::Default());

namespace detail {
// Writes {"status":...,"error":...} (error left out when empty) as a JSON answer.
void Write(api::ResponseWriter& w, unsigned status, std::string_view status_text,
           std::string_view error_text);
}  // namespace detail

}  // namespace zv::health
