// The built zv program against a real manager on loopback over a throwaway PostgreSQL
// database, and against a small local HTTP peer for answers the manager never gives.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/version.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace zv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::IsOk;

// mkdtemp overwrites the six X's in place, so the template must be a writable array and not a
// string literal. The returned pointer refers to that array; converting it to std::string copies
// the path before the array goes out of scope.
std::string TempDir() {
  char tmpl[] = "/tmp/zv-e2e.XXXXXX";
  return mkdtemp(tmpl);
}

// The single quotes keep the shell from splitting or expanding the path, which holds as long as
// `dir` contains no single quote itself. The result of rm is dropped on purpose: a failed clean-up
// does not fail a test.
void RemoveAll(const std::string& dir) { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

// What one finished run left behind. The initial -1 lies outside the 0 to 255 of exit statuses, so
// an Outcome that was not filled in cannot pass for a success.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs `program` with only the given environment (plus PATH and the sanitizers' settings),
// `input` as standard input, and waits for it to end (killing it after two minutes).
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   std::map<std::string, std::string> env, const std::string& input = "") {
  testutil::Child child(program, args, std::move(env), input);
  Outcome o;
  // The wait comes before both reads: Stdout and Stderr can also be asked while the child runs
  // (StartManager does so) and then hold just what has arrived so far.
  o.code = child.Wait(std::chrono::minutes(2));
  o.out = child.Stdout();
  o.err = child.Stderr();
  return o;
}

// A loopback HTTP peer that answers every request with one fixed response (or, with an
// empty response, never answers) and keeps the requests it read.
class Peer {
 public:
  // The thread starts in the constructor's body, when the listener, the mutex and the request list
  // already exist, since Serve uses them at once. The port is known by then too, so url() is
  // usable as soon as the constructor returns.
  explicit Peer(std::string response) : response_(std::move(response)) {
    thread_ = std::jthread([this](const std::stop_token& st) { Serve(st); });
  }
  ~Peer() {
    // Without the stop request the join would wait forever, because Serve loops until it sees one.
    // The join is done here so that Serve has ended before the members it works on are destroyed.
    thread_.request_stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // Hands out a copy made under the lock, so a test can index and keep it while the thread goes on
  // adding requests. Two calls give two separate copies.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time: accept, read one request, record it, answer, close. A
  // connection is not reused for a second request, so each entry of requests_ stands for one
  // connection.
  void Serve(const std::stop_token& st) {
    // Connections of a peer that stays silent. They are kept open until the stop, because closing
    // one would end the client's wait at once and its time-out would not be reached.
    std::vector<int> held;
    while (!st.stop_requested()) {
      pollfd p{listener_.fd(), POLLIN, 0};
      // Waits at most 50 ms for a connection, then looks at the stop token again; a bare accept
      // would block the destructor's join. A time-out (0) and an error (-1) both lead back to the
      // loop's condition.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[65536];
      // Headers, then as much body as Content-Length says.
      while (true) {
        // npos until the blank line that ends the headers has arrived, however the bytes are split
        // over reads. The loop then knows how long the request is: with `end` at 200 and a
        // Content-Length of 40 it needs 200 + 4 + 40 = 244 bytes.
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::smatch m;
          size_t want = 0;
          // The search sees the headers alone, so a body that happens to contain "Content-Length:
          // 9" cannot change the count. The match refers into `head`, which therefore has to live
          // until m[1] has been read. Header names may come in any case, hence icase.
          std::string head = req.substr(0, end);
          if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
            want = std::stoul(m[1]);
          }
          // Without a Content-Length `want` stays 0 and the request is complete at the blank line,
          // as with a GET.
          if (req.size() >= end + 4 + want) break;
        }
        ssize_t n = read(c, buf, sizeof buf);
        // The client closed its side or the read failed: whatever has arrived is still recorded
        // below, so a test can see a request that was cut short.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // The request is recorded before a byte of the answer goes out. Once zv has got its answer
        // and ended, the request is therefore sure to be in the list. The inner block gives the
        // lock back before the possibly long write.
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      if (response_.empty()) {
        held.push_back(c);
        continue;
      }
      size_t off = 0;
      // A single write may take just a part of a long answer, such as the one of 9 MiB in
      // AnswersTheManagerNeverGives; `off` marks where the next write goes on.
      while (off < response_.size()) {
        ssize_t n = write(c, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // The close is part of the answer. For the response that announces 100 bytes and carries 8,
      // it is what tells the client that the other 92 will not come.
      close(c);
    }
    for (int c : held) close(c);
  }

  // Empty means: accept and read, but do not answer. It is set before the thread starts and not
  // changed after that, so it is read without the lock.
  std::string response_;
  testutil::LoopbackListener listener_{8};
  // Guards requests_, which the serving thread appends to and the test's thread copies.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// `status` is the code with its reason phrase, such as "404 Not Found"; zv shows the phrase when
// the body has no usable error. The length is counted in bytes, and "Connection: close" agrees
// with Serve, which closes after one answer.
std::string HTTPResponse(const std::string& status, const std::string& type,
                         const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The usage text in full, compared byte for byte, so a changed command or flag has to be changed
// here as well. The options of the create line are what CreateUsage builds from kLinkFields, in
// that table's order: a new row with a flag there adds one "[--flag VALUE]" here.
std::string UsageText() {
  return "zv \u2014 zelvani short-link CLI (https://\u2026/api/v1)\n"
         "usage: zv [--json] <command> [args]\n"
         "config: ZV_URL, ZV_TOKEN, ZV_DOMAIN env; else ~/.config/zelvani/zv.yaml (url, token, "
         "domain); else ~/.config/zelvani/admin-token\n"
         "commands:\n"
         "  zv bulk-create  FILE|- (one target URL per line) [--tracking \u2026] [--domain D]\n"
         "  zv create       URL [--code C] [--title T] [--domain D] [--tracking "
         "none|counter|full] [--expires RFC3339|+24h] [--fallback URL] [--ref R] [--source S]\n"
         "  zv delete       CODE (irreversible \u2014 prefer expire)\n"
         "  zv expire       CODE\n"
         "  zv get          CODE\n"
         "  zv list         [--q TEXT] [--ref R] [--limit N] [--offset N] [--sort "
         "createTime|code|expiresAt] [--order asc|desc]\n"
         "  zv me           \u2014 who the token is\n"
         "  zv nodes        list | register --name N (DSN on stdin) [--cert-cn CN] | sync NAME\n"
         "  zv stats        [CODE] [--days N]\n"
         "  zv tokens       list | create --name N --scopes a,b | revoke ID\n";
}

// One manager for the whole suite, serving on a loopback port over the suite's database,
// and an all-scopes token made with -bootstrap-token.
class ZvTest : public testutil::DatabaseTest {
 public:
  // Started by the first test, once DatabaseTest::SetUp has the database.
  static void StartManager() {
    // Port 0 lets the system pick a free port, so that runs side by side do not collide; the port
    // actually taken is read from the log further down.
    std::map<std::string, std::string> env{
        {"CONFIG_PATH", ""}, {"ZV_DATABASE_URL", url()}, {"ZV_LISTEN", "127.0.0.1:0"}};
    // A first, short run of the manager makes the token and ends. It uses the same database as the
    // serving run below, which is why the token is valid there.
    Outcome boot = RunProgram(ZV_MANAGER_BINARY, {"-bootstrap-token", "admin"}, env);
    ASSERT_EQ(boot.code, 0) << boot.err;
    // The program prints the token and a newline; the newline is cut off, since the token goes
    // into an environment variable and is compared with a header.
    token_ = boot.out.substr(0, boot.out.size() - 1);

    // The pattern below reads key=value log lines, so the serving run has to log in the text
    // format.
    env["ZV_LOG_FORMAT"] = "text";
    manager_ = std::make_unique<testutil::Child>(ZV_MANAGER_BINARY, std::vector<std::string>{},
                                                 std::move(env));
    const std::regex serving("msg=serving .*addr=127\\.0\\.0\\.1:(\\d+)");
    std::smatch m;
    // Up to 600 looks 100 ms apart, about a minute. Each look searches the whole log so far, so a
    // line that was half written at one look is found at the next. The match refers into `text`
    // and is used before that string ends with the iteration.
    for (int i = 0; i < 600; ++i) {
      std::string text = manager_->Stderr();
      if (std::regex_search(text, m, serving)) {
        manager_url_ = "http://127.0.0.1:" + m[1].str();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // FAIL leaves just this function. manager_url_ is then still empty, which SetUp checks, and
    // the next test tries the start again.
    FAIL() << "manager did not start: " << manager_->Stderr();
  }
  // The manager is stopped before the base class's tear-down, as it works on the suite's database.
  // manager_ is null when no test got as far as starting it.
  static void TearDownTestSuite() {
    if (manager_) {
      manager_->Signal(SIGTERM);
      // The log is complete only when the process has ended, so the wait must stand before the
      // check of Stderr.
      manager_->Wait();
      // No request of the suite may have held an I/O thread of the manager.
      EXPECT_THAT(testutil::FiberHolds(manager_->Stderr()), IsEmpty());
      manager_.reset();
    }
    // An empty address is what makes SetUp start a manager, so a repeated run of the suite in one
    // process gets a new one.
    manager_url_.clear();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A failed ASSERT in the base class's SetUp returns from that function alone and not from this
    // one, so the failure has to be asked for. The check after StartManager has the same reason.
    if (HasFatalFailure()) return;
    if (manager_url_.empty()) StartManager();
    ASSERT_FALSE(manager_url_.empty());
    // A new folder for each test, so that configuration files written by one are not read by zv in
    // another.
    home_ = TempDir();
  }
  void TearDown() override { RemoveAll(home_); }

  // zv with an empty home, the manager's address and the admin token, and `extra` on top.
  Outcome Zv(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra = {}, const std::string& input = "") {
    // The time zone is fixed because zv prints local times; tests about zones override TZ through
    // `extra`.
    std::map<std::string, std::string> env{
        {"HOME", home_}, {"ZV_URL", manager_url_}, {"ZV_TOKEN", token_}, {"TZ", "UTC"}};
    // `extra` wins over the defaults above. An empty value counts as unset for zv, since main's
    // lookup gives "" for both; {"ZV_TOKEN", ""} thus takes the default token away.
    for (auto& [k, v] : extra) env[k] = v;
    return RunProgram(ZV_BINARY, args, env, input);
  }

  // Static because googletest builds a new fixture object for every test, while the manager, its
  // address and the token have to last for the whole suite.
  static std::string token_;
  static std::string manager_url_;
  static std::unique_ptr<testutil::Child> manager_;
  std::string home_;
};
std::string ZvTest::token_;
std::string ZvTest::manager_url_;
std::unique_ptr<testutil::Child> ZvTest::manager_;

// Runs a table of command lines that must end without creating anything, and checks exit code and
// both output streams of each. The real manager stands behind them, so a command wrongly sent on
// would leave a row that the counts at the end find.
TEST_F(ZvTest, UsageErrorsAndLocalChecks) {
  struct Case {
    std::vector<std::string> args;
    // 2 for a wrong command line or an input refused locally, 1 for a failure in carrying the
    // command out (a file that cannot be opened, a line that is too long, an error of the
    // manager), 0 for help and version.
    int code;
    std::string out;
    std::string err;  // the whole of standard error, or its start when it ends in "…"
    std::string input = "";
  };
  const std::string u = UsageText();
  // main looks for help words before anything else and takes the first match, so "--version
  // --help" prints the version and a title of "help" prints the usage. "-help" is not among those
  // words: as a command it is unknown, and after "list" the flag parser answers it.
  const Case kCases[] = {
      {{}, 2, "", u},
      {{"--json"}, 2, "", u},
      {{"bogus"}, 2, "", "zv: unknown command \"bogus\"\n" + u},
      {{"-help"}, 2, "", "zv: unknown command \"-help\"\n" + u},
      {{"create"}, 2, "", "usage: zv create URL [flags]\n"},
      {{"create", "https://a", "https://b"}, 2, "", "usage: zv create URL [flags]\n"},
      {{"create", "ftp://x"}, 2, "", "zv: target must be an absolute http(s) URL\n"},
      {{"create", "https://x", "--expires", "tomorrow"},
       2,
       "",
       "zv: --expires: want RFC3339 or +duration: parse time \"tomorrow\"…"},
      {{"create", "https://x", "--bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\nUsage of create:\n…"},
      // A value flag without its value, last or before another flag; nothing is created.
      {{"create", "https://x", "--title"},
       2,
       "",
       "flag needs an argument: -title\nUsage of create:\n…"},
      {{"create", "--tracking", "full", "https://x", "-code"},
       2,
       "",
       "flag needs an argument: -code\nUsage of create:\n…"},
      {{"list", "--limit"}, 2, "", "flag needs an argument: -limit\nUsage of list:\n…"},
      {{"tokens", "create", "--name"},
       2,
       "",
       "flag needs an argument: -name\nUsage of tokens create:\n…"},
      {{"get"}, 2, "", "usage: zv get CODE\n"},
      {{"expire", "a", "b"}, 2, "", "usage: zv expire CODE\n"},
      {{"delete"}, 2, "", "usage: zv delete CODE\n"},
      {{"list", "--limit", "abc"},
       2,
       "",
       "invalid value \"abc\" for flag -limit: parse error\nUsage of list:\n…"},
      {{"list", "-help"}, 2, "", "Usage of list:\n…"},
      {{"stats", "a", "b"}, 2, "", "usage: zv stats [CODE] [--days N]\n"},
      {{"bulk-create"}, 2, "", "usage: zv bulk-create FILE|-\n"},
      {{"bulk-create", "/nonexistent/urls"},
       1,
       "",
       "zv: open /nonexistent/urls: No such file or directory\n"},
      {{"bulk-create", "-"}, 2, "", "zv: no URLs\n", "# only a comment\n\n   \n"},
      {{"bulk-create", "-"},
       1,
       "",
       "zv: read standard input: line longer than 65536 bytes\n",
       "https://example.com/" + std::string(70000, 'a') + "\n"},
      {{"tokens"}, 2, "", "usage: zv tokens list | create --name N --scopes a,b | revoke ID\n"},
      {{"tokens", "bogus"}, 2, "", "zv: unknown tokens subcommand \"bogus\"\n"},
      {{"tokens", "create", "--scopes", "links:read"}, 2, "", "zv: --name is required\n"},
      {{"tokens", "revoke"}, 2, "", "usage: zv tokens revoke ID\n"},
      {{"nodes"},
       2,
       "",
       "usage: zv nodes list | register --name N (DSN on stdin) [--cert-cn CN] | sync NAME\n"},
      {{"nodes", "bogus"}, 2, "", "zv: unknown nodes subcommand \"bogus\"\n"},
      {{"nodes", "sync"}, 2, "", "usage: zv nodes sync NAME\n"},
      {{"nodes", "register"},
       2,
       "",
       "zv: --name is required; the DSN is read from stdin (never argv)\n"},
      {{"nodes", "register", "--name", "n1"}, 2, "", "zv: DSN expected on stdin\n", " \n\t"},
      {{"nodes", "register", "--name", "n1"},
       2,
       "",
       "zv: DSN longer than 4096 bytes\n",
       "host=127.0.0.1 options=" + std::string(4090, 'x')},
      // Help words anywhere, even as a flag's value; nothing is created.
      {{"create", "https://x", "--title", "help"}, 0, u, ""},
      {{"--version", "--help"}, 0, "zv " + std::string(kVersion) + "\n", ""},
      {{"--help", "--version"}, 0, u, ""},
      // Errors of the manager.
      {{"get", "nope"}, 1, "", "zv: link not found: nope (404 not_found, request …"},
      {{"stats", "--days", "0"},
       1,
       "",
       "zv: days must be an integer in 1..3650 (400 bad_request, request …"},
  };
  for (const Case& c : kCases) {
    // Names the arguments of the failing row, which the line number of a shared loop could not
    // tell.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Zv(c.args, {}, c.input);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    // The mark takes three bytes in UTF-8, hence its size() and not 1 in the cut. "Usage of
    // list:\n…" is compared up to the newline and the flag list after it is left open. The usage
    // text has the same mark in its middle but does not end in it, so it is compared whole.
    const std::string ell = "\u2026";
    if (c.err.size() >= ell.size() && c.err.ends_with(ell)) {
      EXPECT_THAT(o.err, StartsWith(c.err.substr(0, c.err.size() - ell.size())));
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // Counts the whole table and not just the targets used above, so it also presumes that no link
  // was there when the test began. The same goes for the nodes below.
  auto links = pool().Query(ctx(), "SELECT count(*) FROM links");
  ASSERT_THAT(links, IsOk());
  EXPECT_EQ((*links)[0].Text(0), "0");
  auto nodes = pool().Query(ctx(), "SELECT count(*) FROM nodes");
  ASSERT_THAT(nodes, IsOk());
  EXPECT_EQ((*nodes)[0].Text(0), "0");
}

TEST_F(ZvTest, ConfigurationFromTheHomeFolder) {
  // Empty values take away the address and the token that Zv would set, so that zv has to find
  // them in the files under the home folder.
  std::map<std::string, std::string> no_env{{"ZV_URL", ""}, {"ZV_TOKEN", ""}};
  // No command is given either, but the configuration is loaded before the command is looked at:
  // the answer is the missing token and not the usage text.
  Outcome none = Zv({}, no_env);
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "zv: no API token: set ZV_TOKEN, or token: in ~/.config/zelvani/zv.yaml, or "
            "~/.config/zelvani/admin-token\n");
  // Help and version need no token.
  EXPECT_EQ(Zv({"--version"}, no_env).code, 0);

  ASSERT_EQ(std::system(("mkdir -p '" + home_ + "/.config/zelvani'").c_str()), 0);
  std::string file = home_ + "/.config/zelvani/zv.yaml";
  // The two slashes must be removed from the address for the request to reach the manager, and a
  // "token:" without a value must count as none, so that the search goes on to admin-token.
  std::ofstream(file) << "url: " << manager_url_ << "//\ntoken:\n";
  // Sets the mode whatever the umask is, so the warning about a readable file is sure to be due.
  chmod(file.c_str(), 0644);
  // The newline after the token has to be trimmed by zv. The unnamed stream is destroyed at the
  // end of the statement, which writes the file out before zv starts.
  std::ofstream(home_ + "/.config/zelvani/admin-token") << token_ << "\n";
  Outcome me = Zv({"me"}, no_env);
  EXPECT_EQ(me.code, 0) << me.err;
  EXPECT_EQ(me.err, "zv: warning: .config/zelvani/zv.yaml is group/world readable; chmod 600 it\n");
  EXPECT_EQ(me.out,
            "admin (token) scopes: links:read links:write tokens:admin nodes:admin; auth mode: "
            "off\n");

  // Rewriting keeps the file's mode 0644, yet the errors of this run and the next begin with "zv:
  // parse": a file that does not parse gives its error without the permission warning.
  std::ofstream(file) << "url: [\n";
  Outcome bad = Zv({"me"}, no_env);
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, StartsWith("zv: parse .config/zelvani/zv.yaml: line "));
  EXPECT_THAT(bad.out, IsEmpty());

  // A quoted text left open is no token, though yaml-cpp alone would take it as one.
  std::ofstream(file) << "token: \"no end\n";
  Outcome open = Zv({"me"}, no_env);
  EXPECT_EQ(open.code, 2);
  EXPECT_EQ(open.err,
            "zv: parse .config/zelvani/zv.yaml: line 2: found unexpected end of stream while "
            "scanning a quoted scalar\n");
  EXPECT_THAT(open.out, IsEmpty());
}

TEST_F(ZvTest, LinkLifecycleInTextAndJSON) {
  // Flags after the positional argument; the second run with the same ref finds the first.
  Outcome first = Zv({"create", "https://example.com/life", "--ref", "life-1", "--title", "Life",
                      "--expires", "+720h", "--source", "e2e"});
  ASSERT_EQ(first.code, 0) << first.err;
  std::smatch m;
  // The code is made by the manager, so it is read from the output and used by every later step.
  // The match refers into first.out.
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("^code: +(\\S+)\n"))) << first.out;
  std::string code = m[1];
  // The blanks show the column rule: the widest label, "tracking:", has 9 characters, plus 2 makes
  // 11, so "target:" with its 7 is followed by 4.
  EXPECT_THAT(first.out, HasSubstr("\ntarget:    https://example.com/life\ntitle:     Life\n"
                                   "tracking:  full\nstatus:    active\nexpires:   "));
  EXPECT_THAT(first.out, HasSubstr("\nref:       life-1\nsource:    e2e\ncreated:   "));
  EXPECT_THAT(first.out, HasSubstr(" by admin\n"));
  auto row = pool().Query(ctx(),
                          "SELECT round(extract(epoch FROM expires_at - now()) / 3600) FROM links "
                          "WHERE code = $1",
                          {code});
  ASSERT_THAT(row, IsOk());
  // The lifetime left is a little under 720 hours by the time of the query; rounding to whole
  // hours absorbs up to half an hour of delay.
  EXPECT_EQ((*row)[0].Text(0), "720");

  Outcome again = Zv({"create", "--ref", "life-1", "https://example.com/other"});
  ASSERT_EQ(again.code, 0) << again.err;
  // The ref decides and not the target: the second run names another URL and still gets the first
  // link's code, with a heading that says so.
  EXPECT_THAT(again.out, StartsWith("existing link for ref (unchanged):\ncode:      " + code));

  // JSON mode anywhere: the raw answer re-indented, its newline kept, one more added.
  for (const auto& args : {std::vector<std::string>{"--json", "get", code},
                           std::vector<std::string>{"get", code, "--json"}}) {
    Outcome j = Zv(args);
    EXPECT_EQ(j.code, 0);
    EXPECT_THAT(j.out, StartsWith("{\n  \"code\": \"" + code + "\",\n  \"shortURL\": "));
    EXPECT_TRUE(j.out.ends_with("\"\n}\n\n")) << j.out;
  }

  // Times in the local zone.
  Outcome utc = Zv({"get", code}, {{"TZ", "UTC"}});
  Outcome ist = Zv({"get", code}, {{"TZ", "Asia/Kolkata"}});
  std::regex created("created:   (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d) by");
  std::smatch mu, mi;
  ASSERT_TRUE(std::regex_search(utc.out, mu, created)) << utc.out;
  ASSERT_TRUE(std::regex_search(ist.out, mi, created)) << ist.out;
  // Turns a printed time into minutes. timegm reads the text as UTC, so the zone of the test
  // process itself does not matter, and as the date is included a zone shift past midnight still
  // comes out right.
  auto minutes = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%d %H:%M", &tm);
    return timegm(&tm) / 60;
  };
  // India is 5 h 30 min ahead of UTC: 5 * 60 + 30 = 330. The same instant is printed twice, so the
  // difference is exact.
  EXPECT_EQ(minutes(mi[1]) - minutes(mu[1]), 330);

  Outcome list = Zv({"list", "--ref", "life-1"});
  EXPECT_EQ(list.code, 0);
  // Four blanks after CODE mean a column of 8, that is a generated code of 6 characters plus 2. A
  // change of the manager's code length shows up here.
  EXPECT_THAT(list.out, StartsWith("CODE    SHORT"));
  EXPECT_THAT(list.out, HasSubstr("https://example.com/life  until "));
  EXPECT_TRUE(list.out.ends_with("\n1 of 1 (offset 0)\n")) << list.out;

  Outcome exp = Zv({"expire", code});
  EXPECT_EQ(exp.code, 0);
  EXPECT_EQ(exp.out, "expired " + code + " (https://zv.link/" + code + ")\n");
  // Expiring an expired link again succeeds with the same output, whereas a second delete, further
  // down, fails because the link is gone.
  EXPECT_EQ(Zv({"expire", code}).out, exp.out);
  EXPECT_THAT(Zv({"get", code}).out, HasSubstr("\nstatus:    EXPIRED\n"));

  Outcome stats = Zv({"stats", code, "--days", "7"});
  EXPECT_EQ(stats.code, 0) << stats.err;
  // The whole output: with no clicks the day, referrer and country blocks are left out, since
  // their printers skip empty lists.
  EXPECT_EQ(stats.out, code + ": 0 clicks in 7 days\n");
  // Without a code the figures cover all links, over 30 days by default. The expired link still
  // counts, and the 1 presumes that no other link is stored.
  EXPECT_EQ(Zv({"stats"}).out, "1 links, 0 clicks in 30 days\n");

  Outcome del = Zv({"delete", code});
  EXPECT_EQ(del.code, 0);
  EXPECT_EQ(del.out, "deleted " + code + "\n");
  EXPECT_EQ(Zv({"delete", code}).code, 1);

  // A code that begins with "-" works as it is, and after "--" with stats.
  ASSERT_EQ(Zv({"create", "https://example.com/dash", "--code", "-dash"}).code, 0);
  EXPECT_EQ(Zv({"get", "-dash"}).code, 0);
  EXPECT_EQ(Zv({"stats", "--", "-dash"}).out, "-dash: 0 clicks in 30 days\n");
  Outcome jdel = Zv({"delete", "-dash", "--json"});
  EXPECT_EQ(jdel.code, 0);
  // delete's JSON form is one compact line, unlike the re-indented answer of get.
  EXPECT_EQ(jdel.out, "{\"deleted\":\"-dash\"}\n");
}

TEST_F(ZvTest, BulkCreate) {
  // Each line has its own trap: a comment, a CRLF ending, an empty line, blanks around a target,
  // and a last line without a newline. Three targets remain, of which the manager refuses one.
  std::string input =
      "# targets\n"
      "https://example.com/b1\r\n"
      "\n"
      "   ftp://example.com/bad   \n"
      "https://example.com/b3";
  Outcome text = Zv({"bulk-create", "-", "--source", "bulk"}, {}, input);
  // One refused target makes the exit code 1, but the targets after it are still created.
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_TRUE(
      std::regex_match(text.out, std::regex("ok   \\S+  https://example\\.com/b1\n"
                                            "FAIL   ftp://example\\.com/bad: validation: [^\n]+\n"
                                            "ok   \\S+  https://example\\.com/b3\n"
                                            "2 ok, 1 failed\n")))
      << text.out;
  auto rows = pool().Query(ctx(), "SELECT count(*) FROM links WHERE source = 'bulk'");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)[0].Text(0), "2");

  std::string file = home_ + "/urls.txt";
  std::ofstream(file) << input;
  Outcome json = Zv({"--json", "bulk-create", file});
  // In JSON mode the exit code is 0 although one target failed; a script has to read "failed" from
  // the answer. In the text form the same input gave 1.
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"ok\": 2,\n  \"failed\": 1\n}\n\n"));
}

TEST_F(ZvTest, TokensAndScopes) {
  // A blank after the comma stays part of the scope, which the manager refuses.
  Outcome blank = Zv({"tokens", "create", "--name", "ci", "--scopes", "links:read, links:write"});
  EXPECT_EQ(blank.code, 1);
  EXPECT_THAT(blank.err, StartsWith("zv: validation: "));

  Outcome made = Zv({"tokens", "create", "--scopes", "links:read", "--name", "reader"});
  ASSERT_EQ(made.code, 0) << made.err;
  std::smatch m;
  // regex_match covers the whole output, so nothing but these two lines may be printed. The number
  // and the plaintext are captured here because the token is shown this one time.
  ASSERT_TRUE(std::regex_match(
      made.out, m,
      std::regex("token (\\d+) \"reader\" created; plaintext \\(shown ONCE\\):\n(zv_\\S+)\n")))
      << made.out;
  std::string id = m[1], reader = m[2];

  // Not used yet: "-" under LAST USED.
  Outcome list = Zv({"tokens", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_THAT(list.out, StartsWith("ID  NAME    SCOPES"));
  EXPECT_TRUE(std::regex_search(
      list.out,
      std::regex("\n" + id +
                 " +reader +links:read +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d +- +active\n")))
      << list.out;
  // Plaintext tokens begin with "zv_", as the pattern above has it, so this catches any of them in
  // the list, the admin's included.
  EXPECT_THAT(list.out, Not(HasSubstr("zv_")));

  Outcome denied = Zv({"create", "https://example.com/x"}, {{"ZV_TOKEN", reader}});
  EXPECT_EQ(denied.code, 1);
  EXPECT_THAT(denied.err, StartsWith("zv: token lacks scope links:write (403 forbidden, request "));
  // An error must not repeat the token that was sent, since standard error often ends up in logs.
  EXPECT_THAT(denied.err, Not(HasSubstr(reader)));

  // Revoking twice gives the same success, so the command can be repeated. It prints its text line
  // even with --json.
  for (int i = 0; i < 2; ++i) {
    Outcome rev = Zv({"tokens", "revoke", id, "--json"});
    EXPECT_EQ(rev.code, 0) << rev.err;
    EXPECT_EQ(rev.out, "revoked token " + id + "\n");
  }
  EXPECT_THAT(Zv({"tokens", "list"}).out, HasSubstr("revoked\n"));
  EXPECT_EQ(Zv({"me"}, {{"ZV_TOKEN", reader}}).code, 1);
}

TEST_F(ZvTest, NodesRegisterListAndSync) {
  ZV_ASSERT_OK_AND_ASSIGN(auto node, testutil::FakeNode::New());
  // The blanks and the newline around the DSN must be trimmed: the row read back below has to
  // equal node->dsn() exactly.
  Outcome reg = Zv({"nodes", "register", "--name", "edge-1"}, {}, "  " + node->dsn() + "\n");
  ASSERT_EQ(reg.code, 0) << reg.err;
  EXPECT_EQ(reg.out, "registered node edge-1 (enabled=true)\n");
  auto dsn = pool().Query(ctx(), "SELECT dsn FROM nodes WHERE name = 'edge-1'");
  ASSERT_THAT(dsn, IsOk());
  EXPECT_EQ((*dsn)[0].Text(0), node->dsn());

  Outcome sync = Zv({"nodes", "sync", "edge-1"});
  EXPECT_EQ(sync.code, 0) << sync.err;
  // "1 nodes" is the node registered above, so the pattern presumes that it is the only one. The
  // number of rows is left open.
  EXPECT_TRUE(std::regex_match(
      sync.out, std::regex("reconciled; pulled 1 nodes \\(0 failed\\), \\d+ rows\n")))
      << sync.out;
  Outcome list = Zv({"nodes", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_THAT(list.out, StartsWith("NAME    ENABLED  HEALTH  LAST SEEN\nedge-1  true     "));
  // The list is made for reading on a screen, and the DSN, which may carry a password, must not
  // appear in it.
  EXPECT_THAT(list.out, Not(HasSubstr(node->dsn())));
  EXPECT_EQ(Zv({"nodes", "sync", "nope"}).code, 1);
}

TEST_F(ZvTest, AnswersTheManagerNeverGives) {
  struct Case {
    std::string response;
    std::vector<std::string> args;
    std::string err;  // start of standard error
  };
  // The manager's own message is shown only when the body has both "error" and "code"; the HTML
  // body and the 500 without a code fall back to the reason phrase and "http_error". The last row
  // sends 9 << 20 = 9437184 bytes, above the limit of 8388608.
  const Case kCases[] = {
      {HTTPResponse("502 Bad Gateway", "text/html", "<html><body>bad gateway</body></html>"),
       {"me"},
       "zv: Bad Gateway (502 http_error)\n"},
      {HTTPResponse("404 Not Found", "application/json",
                    "{\"error\":\"link not found: x\",\"code\":\"not_found\"}\n"),
       {"get", "x"},
       "zv: link not found: x (404 not_found)\n"},
      {HTTPResponse("500 Internal Server Error", "application/json", "{\"error\":\"x\"}"),
       {"get", "x"},
       "zv: Internal Server Error (500 http_error)\n"},
      {HTTPResponse("200 OK", "application/json", "not json"),
       {"get", "x"},
       "zv: decode response: "},
      // A success without the record it should carry.
      {HTTPResponse("200 OK", "application/json", ""),
       {"get", "x"},
       "zv: decode response: empty answer\n"},
      {HTTPResponse("201 Created", "application/json", ""),
       {"create", "https://example.com/"},
       "zv: decode response: empty answer\n"},
      {HTTPResponse("200 OK", "application/json", ""),
       {"tokens", "list"},
       "zv: decode response: empty answer\n"},
      {HTTPResponse("200 OK", "application/json", "{\"code\":5}"),
       {"get", "x"},
       "zv: decode response: field \"code\": expected string, got number\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":",
       {"get", "x"},
       "zv: transfer closed with "},
      {HTTPResponse("200 OK", "application/json", std::string(9 << 20, ' ')),
       {"me"},
       "zv: read response body: answer larger than 8388608 bytes\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    Peer peer(c.response);
    Outcome o = Zv(c.args, {{"ZV_URL", peer.url()}});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, StartsWith(c.err));
    // Checked for every row: the token goes out with each request, and no kind of failure may
    // bring it into the message.
    EXPECT_THAT(o.err, Not(HasSubstr(token_)));
    EXPECT_THAT(o.out, IsEmpty());
  }

  // A 204 without a body to a command that reads a record is a success, and so is an empty
  // 200 to the commands that read none.
  Peer empty("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(Zv({"me"}, {{"ZV_URL", empty.url()}}).code, 0);
  Peer bare(HTTPResponse("200 OK", "application/json", ""));
  Outcome del = Zv({"delete", "x"}, {{"ZV_URL", bare.url()}});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "deleted x\n");
  Outcome rev = Zv({"tokens", "revoke", "7"}, {{"ZV_URL", bare.url()}});
  EXPECT_EQ(rev.code, 0) << rev.err;
  EXPECT_EQ(rev.out, "revoked token 7\n");
}

TEST_F(ZvTest, RequestsOnTheWire) {
  // The member "extra" is unknown to zv and must be ignored, so that a newer manager can add
  // fields.
  Peer peer(HTTPResponse("200 OK", "application/json",
                         "{\"links\":[],\"total\":0,\"limit\":0,\"offset\":0,\"extra\":1}\n"));
  // Three slashes at the end of the address must not show in the request line, which has to begin
  // with /api. The limit of 0 is sent as given and not treated as unset.
  Outcome o = Zv({"list", "--q", "a b&c", "--limit", "0"}, {{"ZV_URL", peer.url() + "///"}});
  EXPECT_EQ(o.code, 0) << o.err;
  // An empty table still prints its heading, each column as wide as its title plus 2.
  EXPECT_EQ(o.out, "CODE  SHORT  TARGET  STATUS  CREATED\n0 of 0 (offset 0)\n");
  // ASSERT and not EXPECT, because the next line indexes the list.
  ASSERT_EQ(peer.requests().size(), 1);
  std::string req = peer.requests()[0];
  // The parameters come in alphabetical order, with the defaults of flags that were not given. In
  // the query a blank becomes "+" and "&" becomes %26; unescaped, the "&" would begin another
  // parameter.
  EXPECT_THAT(req, StartsWith("GET /api/v1/links?limit=0&offset=0&order=desc&q=a+b%26c&sort="
                              "createTime HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nAuthorization: Bearer " + token_ + "\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nX-Requested-With: "));
  EXPECT_THAT(req, HasSubstr("\r\nAccept: application/json\r\n"));
  // A GET carries no body, so it must not announce a type for one.
  EXPECT_THAT(req, Not(HasSubstr("Content-Type")));

  Peer post(HTTPResponse("201 Created", "application/json", "{}"));
  Outcome c = Zv({"create", "https://example.com/é", "--code", "a/b", "--domain", "d.example"},
                 {{"ZV_URL", post.url()}, {"ZV_DOMAIN", "env.example"}});
  EXPECT_EQ(c.code, 0) << c.err;
  ASSERT_EQ(post.requests().size(), 1);
  req = post.requests()[0];
  // The POST goes to the collection; the body checked below leaves out empty fields such as title
  // and tracking, and the flag's domain wins over the one from the environment.
  EXPECT_THAT(req, StartsWith("POST /api/v1/links HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_TRUE(
      req.ends_with("\r\n\r\n{\"targetURL\":\"https://example.com/é\",\"code\":\"a/"
                    "b\",\"domain\":\"d.example\"}\n"))
      << req;

  // The configured domain is the default of --domain; a code is one escaped path segment.
  Peer get(HTTPResponse("200 OK", "application/json", "{}"));
  Zv({"get", "a/b c"}, {{"ZV_URL", get.url()}});
  Zv({"bulk-create", "-"}, {{"ZV_URL", get.url()}, {"ZV_DOMAIN", "env.example"}},
     "https://example.com/1\n");
  ASSERT_EQ(get.requests().size(), 2);
  // In a path a blank is %20 and not the "+" of the query. The slash must become %2F, or the code
  // "a/b c" would be read as two path segments.
  EXPECT_THAT(get.requests()[0], StartsWith("GET /api/v1/links/a%2Fb%20c HTTP/1.1\r\n"));
  EXPECT_TRUE(get.requests()[1].ends_with(
      "{\"create\":[{\"targetURL\":\"https://example.com/1\",\"domain\":\"env.example\"}]}\n"))
      << get.requests()[1];
}

TEST_F(ZvTest, RefusedAndSilentPeers) {
  // Taken, then let go: nobody listens there.
  std::string port = std::to_string(testutil::LoopbackListener().port());
  Outcome refused = Zv({"me"}, {{"ZV_URL", "http://127.0.0.1:" + port}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, StartsWith("zv: Failed to connect to 127.0.0.1 port " + port));

  // Any scheme but HTTP has to be refused: libcurl itself can read file addresses, which would
  // turn a local file into an answer. The wording of the error is left open.
  Outcome not_http = Zv({"me"}, {{"ZV_URL", "file:///etc"}});
  EXPECT_EQ(not_http.code, 1);
  EXPECT_THAT(not_http.err, StartsWith("zv: "));
  EXPECT_THAT(not_http.out, IsEmpty());

  Peer silent("");
  // Bounded by the 15 s time-out of a request, not the run's 30 s deadline.
  Outcome late = Zv({"me"}, {{"ZV_URL", silent.url()}});
  EXPECT_EQ(late.code, 1);
  // The pattern stops after "15" because the message gives milliseconds, such as 15001, which vary
  // from run to run.
  EXPECT_THAT(late.err, StartsWith("zv: Operation timed out after 15"));
}

TEST_F(ZvTest, ExpiriesGoOutInTheirZoneAndTheEpochIsATime) {
  // On the wire: a duration in the local zone, a given time in its own.
  Peer peer(HTTPResponse("201 Created", "application/json", "{\"code\":\"x\"}"));
  const std::map<std::string, std::string> kolkata{{"ZV_URL", peer.url()}, {"TZ", "Asia/Kolkata"}};
  ASSERT_EQ(Zv({"create", "https://example.com/", "--expires", "+720h"}, kolkata).code, 0);
  ASSERT_EQ(
      Zv({"create", "https://example.com/", "--expires", "2030-01-02T03:04:05+02:00"}, kolkata)
          .code,
      0);
  ASSERT_EQ(
      Zv({"create", "https://example.com/", "--expires", "2030-01-02T03:04:05.5Z"}, kolkata).code,
      0);
  ASSERT_EQ(peer.requests().size(), 3);
  // The date depends on the clock, so only its form is checked, with an optional fraction. The
  // fixed part is the offset +05:30, which shows that the duration was turned into a time of the
  // local zone.
  EXPECT_TRUE(std::regex_search(
      peer.requests()[0], std::regex(R"(\r\n\r\n\{"targetURL":"https://example.com/","expiresAt":)"
                                     R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+05:30"\}\n$)")))
      << peer.requests()[0];
  EXPECT_TRUE(
      peer.requests()[1].ends_with("\r\n\r\n{\"targetURL\":\"https://example.com/"
                                   "\",\"expiresAt\":\"2030-01-02T03:04:05+02:00\"}\n"))
      << peer.requests()[1];
  EXPECT_TRUE(peer.requests()[2].ends_with("\"expiresAt\":\"2030-01-02T03:04:05.5Z\"}\n"))
      << peer.requests()[2];

  // The manager takes the zoned instant; zv shows it in the local zone.
  Outcome made = Zv({"create", "https://example.com/zoned", "--code", "zoned", "--expires",
                     "2030-01-02T03:04:05+02:00"},
                    {{"TZ", "Asia/Kolkata"}});
  ASSERT_EQ(made.code, 0) << made.err;
  // 03:04:05 at +02:00 is 01:04:05 UTC and, 5 h 30 min later, 06:34:05 in Kolkata; the seconds are
  // not printed.
  EXPECT_THAT(made.out, HasSubstr("\nstatus:    active\nexpires:   2030-01-02 06:34\ncreated:   "));
  // The comparison is made by the database, between two instants, so the time zone of the session
  // cannot affect it. "t" is PostgreSQL's text for true.
  auto row = pool().Query(
      ctx(), "SELECT expires_at = '2030-01-02T01:04:05Z' FROM links WHERE code = 'zoned'");
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ((*row)[0].Text(0), "t");

  // The Unix epoch is a time like any other.
  Outcome epoch = Zv({"create", "https://example.com/epoch", "--code", "epoch", "--expires",
                      "1970-01-01T00:00:00Z"});
  ASSERT_EQ(epoch.code, 0) << epoch.err;
  Outcome got = Zv({"get", "epoch"});
  // FmtTime prints "-" for kZeroTime alone. Code that took a count of 0 seconds for an absent time
  // would lose this line or show "-".
  EXPECT_THAT(got.out, HasSubstr("\nstatus:    EXPIRED\nexpires:   1970-01-01 00:00\ncreated:   "));
  Outcome list = Zv({"list", "--q", "epoch"});
  // The link has an expiry and is expired; PrintLinks asks for `expired` first, so the list says
  // that and not "until 1970-01-01 00:00".
  EXPECT_THAT(list.out, HasSubstr("https://example.com/epoch  expired  "));
  for (const char* code : {"zoned", "epoch"}) EXPECT_EQ(Zv({"delete", code}).code, 0);
}

TEST_F(ZvTest, ServerTextReachesTheTerminalEscaped) {
  const std::string link =
      R"({"code":"c\u001b[2J","shortURL":"https://s.example/c","targetURL":"https://t.example/\u0007",)"
      R"("title":"\u001b]0;owned\u0007 title\u009b","tracking":"full","expired":false,)"
      R"("createTime":"2026-01-02T03:04:05Z","createdBy":"ad\tmin"})";
  Peer one(HTTPResponse("200 OK", "application/json", link));
  Outcome text = Zv({"get", "x"}, {{"ZV_URL", one.url()}});
  EXPECT_EQ(text.code, 0) << text.err;
  // The escaped tab in the last line matters for the layout too: Table splits cells at tabs, so a
  // raw one in a value would open a further column.
  EXPECT_EQ(text.out,
            "code:      c\\x1b[2J\n"
            "short:     https://s.example/c\n"
            "target:    https://t.example/\\a\n"
            "title:     \\x1b]0;owned\\a title\\u009b\n"
            "tracking:  full\n"
            "status:    active\n"
            "created:   2026-01-02 03:04 by ad\\tmin\n");
  // JSON mode passes the answer on as it came (its escapes are JSON's).
  Outcome json = Zv({"get", "x", "--json"}, {{"ZV_URL", one.url()}});
  EXPECT_THAT(json.out, HasSubstr("\"title\": \"\\u001b]0;owned\\u0007 title\\u009b\""));

  Peer stats(HTTPResponse(
      "200 OK", "application/json",
      R"({"code":"c","clicks":3,"days":7,"byDay":[],"byReferrer":[{"key":"https://r.example/\u001b[31m","count":3}],"byCountry":[]})"));
  Outcome s = Zv({"stats", "c", "--days", "7"}, {{"ZV_URL", stats.url()}});
  // The count is padded to 8 places after 2 blanks, which makes 9 blanks before the 3.
  // "countries:" is missing because its list is empty.
  EXPECT_EQ(s.out, "c: 3 clicks in 7 days\nreferrers:\n         3  https://r.example/\\x1b[31m\n");

  Peer refused(HTTPResponse("404 Not Found", "application/json",
                            R"({"error":"link not found: \u001b[2J","code":"not_found"})"));
  Outcome e = Zv({"get", "x"}, {{"ZV_URL", refused.url()}});
  EXPECT_EQ(e.code, 1);
  // Error texts come from the server as well, so they need the same escaping on standard error.
  EXPECT_EQ(e.err, "zv: link not found: \\x1b[2J (404 not_found)\n");
}

// A link stored by another writer with a target that reorders the text after it and a title
// holding what the API refuses (C1 controls and DEL).
TEST_F(ZvTest, StoredControlsAndReorderingReachTheTerminalEscaped) {
  // The link is created with plain values and then changed in the database directly, since the API
  // would refuse such a title.
  ASSERT_EQ(Zv({"create", "https://example.com/rtl", "--code", "rtl"}).code, 0);
  // In a U&'...' literal PostgreSQL reads a backslash and four hex digits as a code point: \202E
  // is the right-to-left override and the "gpj" after it is ordinary text. The doubled backslashes
  // are C++'s.
  ASSERT_THAT(pool().Exec(ctx(),
                          "UPDATE links SET target_url = U&'https://example.com/\\202Egpj.exe', "
                          "title = U&'nel\\0085 csi\\009B31m del\\007F' WHERE code = 'rtl'"),
              IsOk());
  const std::string target = "https://example.com/\u202egpj.exe";
  const std::string title = "nel\u0085 csi\u009b31m del\x7f";
  const std::string raw[] = {"\u202e", "\u0085", "\u009b", "\x7f"};

  Outcome got = Zv({"get", "rtl"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("\ntarget:    https://example.com/\\u202egpj.exe\n"));
  EXPECT_THAT(got.out, HasSubstr("\ntitle:     nel\\u0085 csi\\u009b31m del\\x7f\n"));
  Outcome list = Zv({"list", "--q", "rtl"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("  https://example.com/\\u202egpj.exe  "));

  // The JSON form escapes them and still reads as the same texts.
  Outcome json = Zv({"--json", "get", "rtl"});
  EXPECT_EQ(json.code, 0) << json.err;
  for (const Outcome* o : {&got, &list, &json}) {
    for (const std::string& r : raw) EXPECT_THAT(o->out, Not(HasSubstr(r))) << o->out;
  }
  boost::system::error_code ec;
  // Parsing the printed form again shows that the escapes changed the spelling and not the value.
  // The newlines after the object are white space, which the parser accepts.
  boost::json::value v = boost::json::parse(json.out, ec);
  ASSERT_FALSE(ec) << json.out;
  EXPECT_EQ(v.at("targetURL").as_string(), target);
  EXPECT_EQ(v.at("title").as_string(), title);
  EXPECT_EQ(Zv({"delete", "rtl"}).code, 0);
}

}  // namespace
}  // namespace zv::cli
