// scripts/run itself, in throwaway mode with a data folder and a port of its own: what its
// first run prints is enough to sign in to the console and to use zv, a second run's import
// joins the running database and leaves the serving manager running, and the redirect-node
// schema in the repository makes a node that syncs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/http_client.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace zv::manager {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Child;

const std::string kScript = std::string(ZV_SOURCE_DIR) + "/scripts/run";
const std::string kNodeSQL = std::string(ZV_SOURCE_DIR) + "/scripts/redirect-node.sql";

// The first group of `re` in `text`, "" when it does not match.
std::string Find(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

int FreePort() {
  // A loopback port nobody listens on, found as the scripts find theirs.
  testutil::Child probe(
      "/bin/bash",
      {"-c", "source '" + std::string(ZV_SOURCE_DIR) + "/scripts/lib.sh' && zv_free_port"}, {});
  EXPECT_EQ(probe.Wait(), 0);
  return std::atoi(probe.Stdout().c_str());
}

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-run-e2e.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The cluster's user (postgres, when root runs the script) must get into the folder.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The script's environment: a throwaway data folder of the test's own and the build tree
  // that holds this test (already built, so the script only checks it).
  std::map<std::string, std::string> Env() const {
    return {{"ZV_RUN_THROWAWAY", "1"},
            {"ZV_RUN_PGDIR", dir_ + "/data"},
            {"ZV_BUILD_DIR", ZV_BUILD_TREE},
            {"ZV_SKIP_INSTALL", "1"}};
  }
  std::unique_ptr<Child> Run(std::vector<std::string> args,
                             std::map<std::string, std::string> env) const {
    args.insert(args.begin(), kScript);
    return std::make_unique<Child>("/bin/bash", std::move(args), std::move(env));
  }

  std::string dir_;
};

TEST_F(RunScriptTest, RefusesAConfigurationTheRunUserCannotRead) {
  std::string secret = dir_ + "/secret.yaml";
  WriteFile(secret, "auth:\n  mode: off\n", 0);
  auto env = Env();
  env["CONFIG_PATH"] = secret;
  auto run = Run({}, env);
  EXPECT_EQ(run->Wait(std::chrono::minutes(5)), 1);
  EXPECT_THAT(run->Stderr(), ContainsRegex("cannot read CONFIG_PATH=" + secret + ".*chmod"));
  EXPECT_THAT(run->Stdout(), Not(HasSubstr("listening")));
  EXPECT_THAT(run->Stdout(), Not(HasSubstr("postgres:")));
}

TEST_F(RunScriptTest, FirstRunServesSignInAndZvAndAnImportLeavesItServing) {
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto env = Env();
  env["ZV_LISTEN"] = addr;
  auto first = Run({}, env);
  // However the test ends, the first run is asked to stop as Ctrl-C would, so that it stops
  // its cluster and removes its folder.
  struct Stop {
    Child& run;
    ~Stop() {
      run.Signal(SIGTERM);
      (void)run.Wait();
    }
  } stop{*first};
  ASSERT_TRUE(first->WaitForStdout("export ZV_TOKEN", std::chrono::minutes(5)))
      << first->Stdout() << first->Stderr();
  const std::string out = first->Stdout();
  // The address is announced once manager listens, after the set-up lines.
  ASSERT_THAT(out, HasSubstr("manager: listening on " + addr + "\n"));
  EXPECT_LT(out.find("API token"), out.find("manager: listening on "));

  const std::string password =
      Find(out, R"(console sign-in \(shown once\): user admin, password (\S+))");
  const std::string token = Find(out, R"(API token \(shown once\): (zv_\S+))");
  const std::string zv_url = Find(out, R"(export ZV_URL=(\S+))");
  const std::string token_file = Find(out, R"re(export ZV_TOKEN="\$\(cat (\S+)\)")re");
  const std::string zv = Find(out, R"(zv: (\S+), in another shell)");
  ASSERT_GE(password.size(), 16u) << out;
  ASSERT_FALSE(token.empty()) << out;
  EXPECT_EQ(zv_url, "http://" + addr);
  EXPECT_EQ(ReadFile(token_file), token + "\n");
  // Only the password's hash is kept.
  const std::string config = ReadFile(dir_ + "/data/manager.yaml");
  EXPECT_THAT(config, HasSubstr("$argon2id$"));
  EXPECT_THAT(config, Not(HasSubstr(password)));

  auto login =
      api::testclient::Do(addr, "POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                          R"({"username":"admin","password":")" + password + R"("})");
  EXPECT_EQ(login.status, 200u) << login.body;
  EXPECT_THAT(std::string(login.header["Set-Cookie"]), ::testing::StartsWith("zv_session="));

  const std::map<std::string, std::string> zv_env = {
      {"ZV_URL", zv_url},
      {"ZV_TOKEN", ReadFile(token_file).substr(0, token.size())},
      {"HOME", dir_}};
  auto zv_run = [&](std::vector<std::string> args, const std::string& input = "") {
    auto c = std::make_unique<Child>(zv, std::move(args), zv_env, input);
    EXPECT_EQ(c->Wait(), 0) << c->Stdout() << c->Stderr();
    return c->Stdout();
  };
  EXPECT_THAT(zv_run({"me"}), HasSubstr("admin (token)"));

  // A second run while the first serves: a one-shot import against the running database,
  // with a configuration of the caller's own that names no listen address (static sign-in
  // needs the loopback default) and an export only root can read.
  const std::string own = dir_ + "/own.yaml";
  WriteFile(own,
            "auth:\n  mode: static\n  session_secret: 0123456789abcdef0123456789abcdef\n"
            "  static: []\n",
            0644);
  const std::string export_path = dir_ + "/export.json";
  WriteFile(export_path, R"({"site": "https://old.example", "links": [
      {"keyword": "alpha", "url": "https://example.com/a"},
      {"keyword": "beta", "url": "https://example.com/b"}]})",
            0600);
  auto import_env = Env();
  import_env["CONFIG_PATH"] = own;
  auto second = Run({"-import-yourls", export_path}, import_env);
  EXPECT_EQ(second->Wait(std::chrono::minutes(5)), 0) << second->Stdout() << second->Stderr();
  EXPECT_THAT(second->Stdout(),
              HasSubstr("IMPORTED https://old.example: 2 links \u2192 created 2"));

  // The other one-shot mode: a further token, printed, that the serving manager takes.
  auto minted = Run({"-bootstrap-token", "ci"}, Env());
  EXPECT_EQ(minted->Wait(std::chrono::minutes(5)), 0) << minted->Stderr();
  const std::string ci_token = Find(minted->Stdout(), R"((zv_\S+))");
  EXPECT_NE(ci_token, token);
  auto me = api::testclient::Do(addr, "GET", "/api/v1/auth/me",
                                "Authorization: Bearer " + ci_token + "\r\n");
  EXPECT_EQ(me.status, 200u) << me.body;

  auto links =
      api::testclient::Do(addr, "GET", "/api/v1/links", "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(links.status, 200u) << links.body;
  EXPECT_THAT(links.body, HasSubstr("\"code\":\"alpha\""));
  EXPECT_THAT(links.body, HasSubstr("\"code\":\"beta\""));

  // A fresh database with the repository's node schema (applied twice: it may be run again)
  // is a node that takes the catalog and answers the pull.
  ZV_ASSERT_OK_AND_ASSIGN(auto node, testutil::TestDatabase::Create("node"));
  for (int i = 0; i < 2; ++i) {
    Child psql("/usr/bin/env",
               {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", kNodeSQL, node->url()}, {});
    EXPECT_EQ(psql.Wait(), 0) << psql.Stderr();
  }
  zv_run({"nodes", "register", "--name", "edge-1"}, node->url());
  EXPECT_THAT(zv_run({"nodes", "sync", "edge-1"}), HasSubstr("pulled 1 nodes (0 failed)"));
  EXPECT_THAT(zv_run({"nodes", "list"}), ContainsRegex("edge-1 +true +ok"));
  std::string codes;
  for (int i = 0; i < 300 && codes != "/alpha,/beta"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = node->pool().Query(Context::Background(),
                                "SELECT coalesce(string_agg(code, ',' ORDER BY code), '') "
                                "FROM redirections");
    ASSERT_THAT(r, testutil::IsOk());
    codes = std::string((*r)[0].Text(0));
  }
  EXPECT_EQ(codes, "/alpha,/beta");

  // Ctrl-C's twin ends the run that started the cluster, and its throwaway folder with it.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 143) << first->Stderr();
  EXPECT_NE(access((dir_ + "/data").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zv::manager
