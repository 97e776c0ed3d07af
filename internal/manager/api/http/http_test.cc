#include "internal/manager/api/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/http/router.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"

namespace zv::api {
namespace {

// A step defers a verdict on the answer of the handler it wraps. The client and the access
// record get the answer that the verdict leaves: when it refuses, its refusal with the
// headers as they were when the verdict was deferred, none of the replaced answer's (also
// where it changed one of them). The verdict is asked while the request's context, deadline
// included, still runs.
TEST(DeferredVerdict, TheClientAndTheAccessRecordGetTheAnswerItLeaves) {
  struct Case {
    const char* name;
    bool refuse;
    unsigned status;
    std::string body;
  };
  const Case kCases[] = {
      {"holds", false, 201, "made"},
      {"refuses", true, 401, "refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture records;
    std::atomic<bool> asked_live = false;
    auto root = std::make_shared<Router>();
    root->Use(AccessLog(records.Logger()));
    root->Use(Deadline(std::chrono::seconds(30)));
    Middleware check = [&](Handler next) -> Handler {
      return [&, next = std::move(next)](ResponseWriter& w, Request& req) {
        w.header().set("X-Before", "kept");
        w.Defer([&](const Context& ctx) -> Handler {
          asked_live = ctx.Err().ok() && ctx.deadline().has_value();
          if (!c.refuse) return nullptr;
          return [](ResponseWriter& rw, Request&) {
            rw.header().set("WWW-Authenticate", "Bearer");
            rw.WriteHeader(401);
            rw.Write("refused");
          };
        });
        next(w, req);
      };
    };
    root->With(check).Handle("POST", "/things", Lane::kWorker, [](ResponseWriter& w, Request&) {
      w.header().set("X-Made", "yes");
      w.header().set("X-Before", "changed");
      w.WriteHeader(201);
      w.Write("made");
    });
    testclient::RunningServer s(root);

    testclient::Reply r = testclient::Do(s.addr(), "POST", "/things");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header["X-Before"], c.refuse ? "kept" : "changed");
    EXPECT_EQ(r.header["X-Made"], c.refuse ? "" : "yes");
    EXPECT_EQ(r.header["WWW-Authenticate"], c.refuse ? "Bearer" : "");
    EXPECT_TRUE(asked_live);
    auto access = records.Records("request");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0].at("status").as_int64(), c.status);
    EXPECT_EQ(access[0].at("bytes").as_int64(), static_cast<int64_t>(c.body.size()));
  }
}

}  // namespace
}  // namespace zv::api
