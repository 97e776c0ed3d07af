#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "internal/base/log.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/service_fixture_test.h"
#include "internal/testutil/nodes.h"

namespace zv::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::IsOk;

const std::string kFixture = ZV_IMPORTER_TESTDATA "/export.json";

// The southbound side as start-up will hand it over: the fan-out engine running on the
// loop's thread.
class EngineFanout final : public Fanout {
 public:
  explicit EngineFanout(fanout::Engine& e) : e_(e) {}
  void Run(const Context& ctx) override {
    ++runs;
    (void)e_.Run(ctx);
  }
  const Notification& Started() const override { return e_.Started(); }
  Result<void> Refresh(const Context& ctx) override { return e_.Refresh(ctx); }
  Result<void> Wait(const Context& ctx) override { return e_.Wait(ctx); }

  std::atomic<int> runs{0};

 private:
  fanout::Engine& e_;
};

class EngineNotifier final : public service::Notifier {
 public:
  explicit EngineNotifier(fanout::Engine& e) : e_(e) {}
  void LinkChanged(std::string_view code) override { e_.LinkChanged(code); }

 private:
  fanout::Engine& e_;
};

class RunFileTest : public service::ServiceTest {
 protected:
  RunFileTest()
      : links_(service::NewLinks(client(), std::nullopt, 0)),
        logger_(
            log::Options{.level = log::Level::kDebug, .format = log::Format::kText, .clock = {}},
            &logs_) {}

  Result<int> Run(const FileParams& p, Fanout* f = nullptr) {
    return RunFile(ctx(), p, out_, client(), links_, f, logger_);
  }

  service::Links links_;
  std::ostringstream out_;
  std::ostringstream logs_;
  log::Logger logger_;
};

TEST_F(RunFileTest, DryRunStartsNoLoopAndWritesNothing) {
  store::Client cat_client = client();
  fanout::EntCatalog cat(cat_client);
  auto engine = fanout::New(cat, nodeclient::Dial, logger_, {});
  EngineFanout f(*engine);
  auto code = Run({kFixture, false, {.DryRun = true}}, &f);
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(f.runs, 0);
  EXPECT_THAT(out_.str(),
              StartsWith("DRY RUN https://old.example: 8 links \u2192 created 4, skipped 0 "
                         "(already present), invalid 4; history rows: 4 counter, 2 event\n"
                         "  warning: \"bad key\": keyword is not a valid code (skipped)\n"));
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(logs_.str(), "");
}

TEST_F(RunFileTest, WithoutALoopImportsAndWritesJSON) {
  const std::string clean = testing::TempDir() + "/clean.json";
  std::ofstream(clean) << R"({"site":"s<1>","links":[{"keyword":"a","url":"https://x/a"}]})";
  auto code = Run({clean, true, {}});
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(out_.str(),
            "{\n  \"links\": 1,\n  \"created\": 1,\n  \"skipped\": 0,\n  \"invalid\": 0,\n"
            "  \"counterRows\": 0,\n  \"eventRows\": 0,\n  \"dryRun\": false\n}\n");
  EXPECT_EQ(LinkCount(), 1);
}

TEST_F(RunFileTest, FailuresWriteNoReport) {
  const std::string bad = testing::TempDir() + "/bad.json";
  std::ofstream(bad) << R"({"links":[{"keyword":"a","url":"https://x/a"},{"keyword":"b"}]})";
  const std::string stops = testing::TempDir() + "/stops.json";
  std::ofstream(stops) << R"({"links":[{"keyword":"a","url":"https://x/a"},
                                       {"keyword":"api","url":"https://x/b"}]})";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"/nonexistent/export.json", "open /nonexistent/export.json: No such file or directory"},
      {bad, "importer: link 1: keyword and url are required"},
      {stops, "\"api\": validation: code: reserved keyword"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto code = Run({c.path, false, {}});
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().message(), c.want);
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(LinkCount(), 1);  // "a" of the stopped import stays
}

TEST_F(RunFileTest, ImportedLinksReachTheNodes) {
  auto node = testutil::FakeNode::New();
  ASSERT_THAT(node, IsOk());
  ASSERT_THAT(client().Node.Create().SetName("edge-1").SetDsn((*node)->dsn()).Save(ctx()), IsOk());
  store::Client cat_client = client();
  fanout::EntCatalog cat(cat_client);
  auto engine = fanout::New(cat, nodeclient::Dial, logger_, {});
  links_.SetNotifier(std::make_shared<EngineNotifier>(*engine));
  EngineFanout f(*engine);

  auto code = Run({kFixture, false, {}}, &f);
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(f.runs, 1);
  auto codes = (*node)->Codes();
  ASSERT_THAT(codes, IsOk());
  EXPECT_THAT(*codes, ElementsAre("/good", "/nocreated", "/plain", "/spaced"));
  EXPECT_THAT(out_.str(), StartsWith("IMPORTED https://old.example: 8 links"));
  EXPECT_THAT(logs_.str(), ::testing::Not(HasSubstr("WARN")));
}

// A loop that never starts its engine: the start wait runs out, the refresh fails; both are
// only logged and the import goes on.
class StalledLoop final : public Fanout {
 public:
  explicit StalledLoop(fanout::Engine& e) : e_(e) {}
  void Run(const Context& ctx) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)ctx.Wait(cv, lock, [] { return false; });
    ended = true;
  }
  const Notification& Started() const override { return e_.Started(); }
  Result<void> Refresh(const Context& ctx) override { return e_.Refresh(ctx); }
  Result<void> Wait(const Context& ctx) override { return e_.Wait(ctx); }

  std::atomic<bool> ended{false};

 private:
  fanout::Engine& e_;
};

TEST_F(RunFileTest, StalledLoopIsOnlyAWarning) {
  store::Client cat_client = client();
  fanout::EntCatalog cat(cat_client);
  auto engine = fanout::New(cat, nodeclient::Dial, logger_, {});
  StalledLoop loop(*engine);
  auto code = Run({kFixture, false, {}}, &loop);
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 3);
  EXPECT_TRUE(loop.ended);
  EXPECT_EQ(LinkCount(), 4);
  EXPECT_THAT(logs_.str(), HasSubstr("node refresh before import"));
  EXPECT_THAT(logs_.str(), HasSubstr("fanout: Run not started"));
}

}  // namespace
}  // namespace zv::importer
