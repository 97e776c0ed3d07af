/*
 * Proves that Serve returns an error once its shutdown timeout has run out, even though a handler
 * pays no attention to cancellation. Serve runs on a thread of its own; the test learns the port
 * from the captured log, parks one request in the handler, cancels the context and joins the
 * thread. The handler is released only after that, so its end cannot be what let Serve return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cmd/manager/app.h"
#include "internal/base/sync.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"

namespace zv::manager {
namespace {

using namespace std::chrono_literals;

TEST(Serve, ReturnsAtTheShutdownDeadlineWhileAHandlerIgnoresCancellation) {
  // Shared with the handler, which outlives Serve.
  struct State {
    Notification entered, release, finished;
    std::atomic<bool> handler_done = false;
  };
  auto st = std::make_shared<State>();
  Notification& entered = st->entered;
  std::atomic<bool>& handler_done = st->handler_done;
  api::Handler stubborn = [st](api::ResponseWriter& w, api::Request&) {
    st->entered.Notify();
    // Waits for the test, not for the request's context.
    (void)st->release.Wait(Context::Background());
    w.Write("late");
    st->handler_done = true;
    st->finished.Notify();
  };
  testutil::LogCapture lines;
  log::Logger logger = lines.Logger(log::Format::kJSON, log::Level::kInfo);
  auto [ctx, stop] = WithCancel(Context::Background());
  std::optional<Result<void>> served;
  auto router = std::make_shared<api::Router>();
  router->Handle("", "/*", api::Lane::kWorker, stubborn);
  std::jthread serving([&, c = ctx] { served = Serve(c, "127.0.0.1:0", router, logger, 200ms); });
  // The matches point into text, so text must stay unchanged from the successful search until m[1]
  // has been read.
  std::smatch m;
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = lines.Text();
    if (std::regex_search(text, m, std::regex("\"addr\":\"(127\\.0\\.0\\.1:\\d+)\""))) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(m.empty()) << text;
  api::testclient::Conn c(m[1]);
  c.SendRaw("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Without this wait the stop could come before the request reaches the handler, and the shutdown
  // would have nothing to wait for.
  ASSERT_TRUE(entered.Wait(Context::Background()).ok());

  stop();
  serving.join();
  // Serve came back with the deadline's error while the handler still ran.
  EXPECT_FALSE(handler_done);
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(served->ok());
  EXPECT_THAT(served->error().message(), ::testing::StartsWith("shutdown: "));
  EXPECT_THAT(lines.Text(), ::testing::HasSubstr("\"msg\":\"shutting down\""));
  st->release.Notify();
  EXPECT_TRUE(st->finished.Wait(Context::Background()).ok());
}

}  // namespace
}  // namespace zv::manager
