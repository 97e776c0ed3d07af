#pragma once

// The manager's router and server as start-up builds them, on a throwaway database and a
// loopback port of their own, for the suites that flood them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/manager/app.h"
#include "internal/base/sync.h"
#include "internal/testutil/flood.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/testutil.h"

namespace zv::manager {

using namespace std::chrono_literals;
using api::testclient::Conn;
using api::testclient::Reply;
using api::testclient::ResidentBytes;
using testutil::IsOk;

class ManagerTest : public testutil::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Both ends of every flood connection live in this process.
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);

    config::Config cfg = config::Default();
    cfg.database.url = url();
    auto app = NewApp(ctx(), cfg, logger_);
    ASSERT_THAT(app, IsOk());
    app_ = std::move(app).value();
    std::ostringstream token;
    ASSERT_THAT(app_->BootstrapToken(ctx(), "probe", token), IsOk());
    bearer_ = "Authorization: Bearer " + token.str().substr(0, token.str().size() - 1) + "\r\n";

    auto [serve_ctx, stop] = WithCancel(Context::Background());
    stop_ = stop;
    serving_ = std::jthread(
        [this, c = serve_ctx] { (void)Serve(c, "127.0.0.1:0", app_->router, logger_, 5s); });
    Eventually([this] {
      std::smatch m;
      std::string text = Lines();
      std::regex_search(text, m, std::regex("\"addr\":\"(127\\.0\\.0\\.1:\\d+)\""));
      if (!m.empty()) addr_ = m[1];
      return !m.empty();
    });
    ASSERT_FALSE(addr_.empty()) << Lines();
    // The token's first use derives keys; later ones are answered from memory.
    ASSERT_EQ(Get("/api/v1/auth/me", bearer_).status, 200u);
  }

  void TearDown() override {
    stop_();
    if (serving_.joinable()) serving_.join();
    if (app_) (void)app_->Close();
  }

  // One request on a connection of its own from `source`.
  Reply Get(const std::string& path, const std::string& headers = "",
            const std::string& source = "127.0.0.1") {
    Conn c(addr_, source);
    c.SendRaw("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    return c.Read();
  }

  // Polls `done` until it holds or `within` has passed (a bound for a loaded machine, not a
  // figure the test checks); whether it held.
  template <class F>
  static bool Eventually(F done, std::chrono::seconds within = 30s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string Lines() {
    MutexLock lock(mu_);
    return lines_;
  }

  // Every record but the access records, which the floods make by the thousand: what the
  // test keeps must not weigh on the memory it measures.
  StdMutex mu_;
  std::string lines_ ZV_GUARDED_BY(mu_);
  log::Logger logger_ = log::Logger(log::Options{log::Level::kInfo, log::Format::kJSON, {}},
                                    [this](std::string_view line) {
                                      if (line.find(R"("msg":"request")") != line.npos) return;
                                      MutexLock lock(mu_);
                                      lines_.append(line).push_back('\n');
                                    });
  std::unique_ptr<App> app_;
  std::string bearer_;
  std::string addr_;
  CancelFunc stop_;
  std::jthread serving_;
};

}  // namespace zv::manager
