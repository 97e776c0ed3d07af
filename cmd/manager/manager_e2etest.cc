// The built manager program run as a child process: its command line, exit codes, one-shot
// modes, start-up failures and a signal-driven shutdown, against a throwaway database.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/version.h"
#include "internal/manager/tokens/tokens.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace zv::manager {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::IsOk;

// A path that cannot be opened gives an empty string, not an error, so a caller may poll a file
// that the child process has yet to create.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the manager program; no request of it may have held an I/O thread.
class Child : public testutil::Child {
 public:
  Child(std::vector<std::string> args, std::map<std::string, std::string> env,
        const std::string& input = "")
      : testutil::Child(ZV_MANAGER_BINARY, std::move(args), std::move(env), input) {}
  // The check sits in the destructor so that every test that starts a Child makes it without
  // asking. It reads the whole standard error, so a blocked I/O thread at any moment of the run
  // fails the test, even when all its own expectations held.
  ~Child() { EXPECT_THAT(testutil::FiberHolds(Stderr()), IsEmpty()); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

// The status line of a plain GET over loopback, "" when the request fails.
std::string HTTPGetStatus(int port, const std::string& path, const std::string& header = "") {
  // The request asks for Connection: close because the reply is read until the server ends the
  // connection; on a kept-alive one the read loop would wait for more bytes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header + "\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Without a line end find returns npos and substr gives back all that was read, so a refused
  // connection yields "".
  return got.substr(0, got.find("\r\n"));
}

// Each row is one run of the program. Standard output is compared exactly, which is why the help
// rows expect it empty: usage goes to standard error. The last row shows the precedence of the
// modes: Main tests -version before the others, so no password is read and no token is minted.
TEST(ManagerCommandLine, UsageVersionAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;      // exact standard output
    std::string err_has;  // part of standard error
  };
  const Case kCases[] = {
      {{"-h"}, 0, "", "-bootstrap-token"},
      {{"-help"}, 0, "", "with -import-yourls: print the report as JSON"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-bootstrap-token"}, 2, "", "flag needs an argument: -bootstrap-token"},
      {{"-version"}, 0, "zelvani-manager " + std::string(kVersion) + "\n", ""},
      {{"-version", "-bootstrap-token", "x", "-hash-password"},
       0,
       "zelvani-manager " + std::string(kVersion) + "\n",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A broken configuration shows that none of these reads it.
    Child p(c.args, {{"CONFIG_PATH", "/nonexistent/manager.yaml"}});
    EXPECT_EQ(p.Wait(), c.code);
    EXPECT_EQ(p.Stdout(), c.out);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.err_has));
    // Asking for help also prints the usage but exits with 0; code 2 is kept for an unknown flag
    // or a missing argument, where the usage follows the message.
    if (c.code == 2) {
      EXPECT_THAT(p.Stderr(), HasSubstr("Usage of manager:"));
    }
  }
}

// Feeds passwords through standard input that is not a terminal. The program takes the first line,
// strips trailing carriage returns and then applies the minimum of 8 bytes; a refusal must leave
// standard output empty, so that a script capturing it gets no half result.
TEST(ManagerCommandLine, HashPassword) {
  struct Case {
    std::string input;
    std::string password;  // what the hash must verify; empty when refused
  };
  // The rows sit on the limits. "1234567\r" is 8 bytes when read but 7 once the carriage return is
  // gone, so it is refused. With 65536 letters the line feed is met before the size test and the
  // password passes; with 65537 the last letter finds the line already full.
  const Case kCases[] = {
      {"abcdefgh\r\n", "abcdefgh"},
      {"no line feed at all", "no line feed at all"},
      {"first line\nsecond line\n", "first line"},
      {" blanks stay \n", " blanks stay "},
      {"abcdef\n", ""},
      {"", ""},
      {"1234567\r\n", ""},
      {std::string(size_t{64} * 1024, 'p') + "\n", std::string(size_t{64} * 1024, 'p')},
      {std::string(64 * 1024 + 1, 'p') + "\n", ""},
  };
  for (const Case& c : kCases) {
    // Cut to 20 characters, since two of the inputs are over 64 KiB long and would flood the
    // failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    // The path does not exist, so a run that succeeds also shows that hashing needs no
    // configuration.
    Child p({"-hash-password"}, {{"CONFIG_PATH", "/nonexistent/manager.yaml"}}, c.input);
    int code = p.Wait();
    if (c.password.empty()) {
      EXPECT_EQ(code, 1);
      EXPECT_THAT(p.Stdout(), IsEmpty());
      // The size only picks the expected message: among the refused inputs just one is longer than
      // 1000 bytes, and it fails in reading rather than on the minimum length.
      EXPECT_THAT(p.Stderr(), HasSubstr(c.input.size() > 1000
                                            ? "hash-password: read password: input longer than "
                                              "65536 bytes"
                                            : "hash-password: password must be at least 8 "
                                              "characters"));
      continue;
    }
    EXPECT_EQ(code, 0) << p.Stderr();
    // The hash is printed with one line feed, which has to come off before Verify parses the text.
    std::string out = p.Stdout();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    out.pop_back();
    // The encoded hash carries its salt, so the test verifies the password against it instead of
    // comparing it with a fixed text.
    EXPECT_THAT(out, StartsWith("$argon2id$v=19$"));
    auto ok = tokens::Verify(c.password, out);
    ASSERT_THAT(ok, IsOk());
    EXPECT_TRUE(*ok);
  }
}

// Whether the terminal of `fd` echoes what is typed.
bool Echoes(int fd) {
  // Settings that cannot be read count as no echo, so a broken descriptor cannot pass for a
  // terminal that was put right.
  termios t{};
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Runs the program on a pseudo-terminal, because it switches the echo only when standard input is
// a terminal. The test keeps the slave side open too and reads the settings there, as both
// processes share one terminal. For each signal it waits until the echo is off, sends the signal,
// and then expects the echo back and a process that died of that very signal.
TEST(ManagerCommandLine, HashPasswordPutsTheEchoBackWhenInterrupted) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // grantpt and unlockpt have to precede the opening of the slave side.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied at once, because ptsname returns a buffer that a later call overwrites.
    const std::string slave_name = ptsname(master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // A terminal that did not echo to begin with would make the wait below succeed without the
    // program having done anything.
    ASSERT_TRUE(Echoes(slave));
    char tmpl[] = "/tmp/zv-manager-pty.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string err = dir + "/stderr";
    // A plain fork is used so that the slave side can become descriptor 0. The paths are built
    // beforehand, which leaves only system calls between fork and execv; that matters when the
    // parent may have other threads.
    pid_t pid = fork();
    if (pid == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(slave, 0);
      // Both output streams go to the file, where the prompt, written to standard error, can be
      // polled.
      dup2(e, 1);
      dup2(e, 2);
      char* argv[] = {const_cast<char*>(ZV_MANAGER_BINARY), const_cast<char*>("-hash-password"),
                      nullptr};
      execv(argv[0], argv);
      // Reached only when execv fails. Without it the forked copy would carry on as a second run
      // of the tests.
      _exit(127);
    }
    bool off = false;
    // Waits up to 600 times 50 ms, about 30 s. The prompt alone is too early a sign, because the
    // program prints it before it touches the terminal. The echo goes off after both signal
    // handlers are installed, so once it is off the signal is sure to meet them.
    for (int i = 0; i < 600 && !off; ++i) {
      off = ReadFile(err).find("Password: ") != std::string::npos && !Echoes(slave);
      if (!off) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(off) << ReadFile(err);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // The handler restores the default action and raises the signal again, so the parent must see
    // a death by signal and not an ordinary exit code.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    // The test's own slave descriptor has kept the terminal alive past the child's end, so this
    // reads the settings the child left behind.
    EXPECT_TRUE(Echoes(slave));
    close(slave);
    close(master);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
}

// Each row makes loading the configuration fail in another way: a missing file, broken YAML, or a
// bad value from the environment. All of them must end with code 2, which sets them apart from
// start-up failures, which end with 1.
TEST(ManagerCommandLine, ConfigurationErrorsExitTwo) {
  char tmpl[] = "/tmp/zv-manager-cfg.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/bad.yaml") << "listen: [unclosed\n";
  // Valid as it stands, so the rows that use it fail through their environment variable alone.
  // Nothing connects to the address, because loading fails first.
  std::ofstream(dir + "/ok.yaml") << "database:\n  url: postgresql://127.0.0.1:1/x\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string err_has;
  };
  // The environment is applied on top of the file, and its values are held to the same checks. The
  // row with "LDAP" shows that the mode is matched by case.
  const Case kCases[] = {
      {{{"CONFIG_PATH", dir + "/missing.yaml"}}, "config: read config " + dir + "/missing.yaml"},
      {{{"CONFIG_PATH", dir + "/bad.yaml"}}, "config: parse config " + dir + "/bad.yaml"},
      {{{"CONFIG_PATH", dir + "/ok.yaml"}, {"ZV_LOG_LEVEL", "loud"}},
       "config: log.level must be debug|info|warn|error, got \"loud\""},
      {{{"CONFIG_PATH", dir + "/ok.yaml"}, {"ZV_FANOUT_NODE_TIMEOUT", "soon"}},
       "config: ZV_FANOUT_NODE_TIMEOUT: "},
      {{{"CONFIG_PATH", dir + "/ok.yaml"}, {"ZV_AUTH_MODE", "LDAP"}},
       "config: auth.mode must be off|static|ldap, got \"LDAP\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err_has);
    Child p({}, c.env);
    EXPECT_EQ(p.Wait(), 2);
    // The message must be the very first output: the configuration is loaded before the logger is
    // made, so no log record can precede it.
    EXPECT_THAT(p.Stderr(), StartsWith(c.err_has));
    EXPECT_THAT(p.Stdout(), IsEmpty());
  }
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

// These configurations load, so the process gets as far as its first log record and fails while
// the application is being built. That is exit code 1 and a "startup" record, in contrast to the
// plain "config:" line of the test above.
TEST(ManagerStartup, FailuresExitOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err_has;
  };
  const Case kCases[] = {
      {{{"ZV_DATABASE_URL", "postgresql://postgres@127.0.0.1:1/x"}}, "ping db: "},
      {{{"ZV_DATABASE_URL", "postgresql://postgres@127.0.0.1:1/x"},
        {"ZV_DATABASE_DRIVER", "sqlite3"}},
       "database.driver sqlite3 is test-only; use postgres"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err_has);
    auto env = c.env;
    env["CONFIG_PATH"] = "";
    // With a one-shot mode chosen, a start-up that wrongly succeeded would still end and fail the
    // test on its exit code, instead of serving on while Wait blocks.
    Child p({"-bootstrap-token", "never"}, env);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("zelvani-manager starting"));
    EXPECT_THAT(p.Stderr(), HasSubstr("\"msg\":\"startup\""));
    EXPECT_THAT(p.Stderr(), HasSubstr(c.err_has));
    EXPECT_THAT(p.Stdout(), IsEmpty());
  }
}

// Tests that reach one database from two sides: through the program, run with Env(), and through
// pool(), which plays an operator or another process. The program makes the tables, not the
// fixture, so a test that inserts rows itself must first let the program run once; a
// -bootstrap-token run serves for that.
class ManagerDatabaseTest : public testutil::DatabaseTest {
 protected:
  // Each test starts from empty tables (once a run of manager has made them).
  void SetUp() override {
    DatabaseTest::SetUp();
    // to_regclass gives null for a missing table where a plain reference would raise an error, so
    // the block does nothing on a database that has not been migrated.
    ASSERT_THAT(pool().Exec(ctx(),
                            "DO $$ BEGIN IF to_regclass('links') IS NOT NULL THEN "
                            "TRUNCATE links, nodes, click_aggs, api_tokens, audit_events; "
                            "END IF; END $$"),
                IsOk());
  }
  std::map<std::string, std::string> Env() const {
    // Port 0 lets the system choose a free port, so several managers can run side by side; tests
    // learn the real address from the "serving" log record.
    return {{"CONFIG_PATH", ""}, {"ZV_DATABASE_URL", url()}, {"ZV_LISTEN", "127.0.0.1:0"}};
  }
  // The text of a new all-scopes token, "" after a failure.
  std::string AdminToken() {
    // This run also creates the tables, so callers may insert rows directly afterwards.
    Child boot({"-bootstrap-token", "admin"}, Env());
    EXPECT_EQ(boot.Wait(), 0) << boot.Stderr();
    std::string text = boot.Stdout();
    if (!text.empty()) text.pop_back();
    return text;
  }
  // The address at which a manager run with text logs serves, "" when it does not.
  static std::string Serve(Child& p) {
    // Needs ZV_LOG_FORMAT=text in the environment of the run: the default records are JSON and do
    // not contain this form of the message.
    EXPECT_TRUE(p.WaitForStderr("msg=serving")) << p.Stderr();
    std::smatch m;
    // The match results point into the searched text, so it is kept in a variable that lives as
    // long as they are used.
    std::string err = p.Stderr();
    EXPECT_TRUE(std::regex_search(err, m, std::regex("addr=(127\\.0\\.0\\.1:\\d+)"))) << err;
    // A failed search leaves no groups. The empty address lets the caller stop with an ASSERT,
    // which this function, having a result, cannot do itself.
    return m.size() > 1 ? m[1].str() : std::string();
  }
  // Registers the node edge-1 at `dsn` behind the manager's back, as an operator's SQL would.
  Result<int64_t> AddNode(const std::string& dsn) {
    return pool().Exec(ctx(),
                       "INSERT INTO nodes (create_time, update_time, name, dsn) "
                       "VALUES (now(), now(), 'edge-1', $1)",
                       {dsn});
  }
};

// Follows one bootstrap token through all the places it leaves a trace: standard output, the log,
// its row and the audit trail. The import flag names a missing file and the run still exits with
// 0, because the token mode is handled first and returns before the import is looked at.
TEST_F(ManagerDatabaseTest, BootstrapTokenIsStoredAndAudited) {
  Child p({"-bootstrap-token", "first admin", "-import-yourls", "/nonexistent.json"}, Env());
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  std::string out = p.Stdout();
  // A match of the whole output, so nothing but the token and one line feed may be printed: "zv_"
  // and 32 characters, 35 in all.
  ASSERT_TRUE(std::regex_match(out, std::regex("zv_[A-Za-z0-9_-]{32}\n"))) << out;
  std::string text = out.substr(0, out.size() - 1);
  EXPECT_THAT(p.Stderr(),
              HasSubstr(R"("msg":"bootstrap token created","id":1,"name":"first admin",)"
                        R"("scopes":["links:read","links:write","tokens:admin",)"
                        R"("nodes:admin"]})"));

  auto rows = pool().Query(ctx(), "SELECT hash, scopes::text FROM api_tokens WHERE name = $1",
                           {"first admin"});
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1);
  auto hash = (*rows)[0].String(0);
  ASSERT_THAT(hash, IsOk());
  // The row holds a hash and not the token, so the only way to tie it to the printed text is to
  // verify one against the other.
  auto ok = tokens::Verify(text, *hash);
  ASSERT_THAT(ok, IsOk());
  EXPECT_TRUE(*ok);
  // The same four scopes as in the log record, but the database's text form has a space after each
  // comma.
  EXPECT_EQ((*rows)[0].Text(1), R"(["links:read", "links:write", "tokens:admin", "nodes:admin"])");
  // Exactly one event, with "bootstrap" as its actor, since no signed-in user or token stands
  // behind a command-line run.
  auto events = pool().Query(ctx(), "SELECT actor FROM audit_events WHERE action = 'token.create'");
  ASSERT_THAT(events, IsOk());
  ASSERT_EQ(events->size(), 1);
  EXPECT_EQ((*events)[0].Text(0), "bootstrap");

  // A name the token service refuses prints nothing and stores nothing.
  Child blank({"-bootstrap-token", "   "}, Env());
  EXPECT_EQ(blank.Wait(), 1);
  EXPECT_THAT(blank.Stdout(), IsEmpty());
  EXPECT_THAT(blank.Stderr(), HasSubstr("\"msg\":\"bootstrap token\""));
  auto count = pool().Query(ctx(), "SELECT count(*) FROM api_tokens");
  ASSERT_THAT(count, IsOk());
  // The one row is that of the first run, so the refused name left nothing behind.
  EXPECT_EQ((*count)[0].Text(0), "1");
}

// The plain life of a server: start, answer probes and API calls, stop on SIGTERM with exit code
// 0. The API is asked twice for the same resource, without and with the token, so that the 200 can
// be put down to the token.
TEST_F(ManagerDatabaseTest, ServesUntilSigtermThenExitsZero) {
  auto env = Env();
  Child boot({"-bootstrap-token", "e2e"}, env);
  ASSERT_EQ(boot.Wait(), 0) << boot.Stderr();
  std::string token = boot.Stdout();
  ASSERT_FALSE(token.empty());
  // The line feed must go, or it would end the Authorization header line too early.
  token.pop_back();

  env["ZV_LOG_FORMAT"] = "text";
  // An empty -import-yourls counts as absent: the server starts.
  Child p({"-import-yourls", ""}, env);
  ASSERT_TRUE(p.WaitForStderr("msg=serving")) << p.Stderr();
  std::smatch m;
  std::string err = p.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("addr=127\\.0\\.0\\.1:(\\d+)"))) << err;
  int port = std::stoi(m[1]);
  EXPECT_EQ(HTTPGetStatus(port, "/healthz"), "HTTP/1.1 200 OK");
  // Unlike /healthz, this answer depends on the database: the readiness check pings the pool.
  EXPECT_EQ(HTTPGetStatus(port, "/readyz"), "HTTP/1.1 200 OK");
  EXPECT_EQ(HTTPGetStatus(port, "/api/v1/links"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(HTTPGetStatus(port, "/api/v1/links", "Authorization: Bearer " + token + "\r\n"),
            "HTTP/1.1 200 OK");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // The 30 s are the limit that Main hands to Serve for draining the connections.
  EXPECT_THAT(p.Stderr(), HasSubstr("msg=\"shutting down\" timeout=30s"));
  EXPECT_THAT(p.Stdout(), IsEmpty());
}

// The application starts normally here and only the binding of the address fails. The failure must
// therefore be logged as "serve" and not as "startup", though both exit with 1.
TEST_F(ManagerDatabaseTest, ListenAddressInUseIsAServeFailure) {
  // Keeps its port taken until the test ends, so the manager meets an occupied address for its
  // whole run.
  testutil::LoopbackListener held;
  auto env = Env();
  std::string addr = "127.0.0.1:" + std::to_string(held.port());
  env["ZV_LISTEN"] = addr;
  Child p({}, env);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("\"msg\":\"serve\""));
  EXPECT_THAT(p.Stderr(), HasSubstr("\"err\":\"listen " + addr + ": "));
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset variable, which a std::string cannot be built from. Callers
  // see unset and empty alike.
  return v == nullptr ? "" : v;
}

// Sign-in through the back end that the configuration names, as start-up builds it: the
// session cookie is Secure but for static users on a loopback address, and a directory the
// manager cannot use answers 503 with its log records and no audit event.
TEST_F(ManagerDatabaseTest, SignsInThroughTheConfiguredBackEnd) {
  const std::string ldap_url = EnvOr("ZV_TEST_LDAP_URL"), admin_dn = EnvOr("ZV_TEST_LDAP_ADMIN_DN"),
                    admin_pw = EnvOr("ZV_TEST_LDAP_ADMIN_PASSWORD"),
                    base = EnvOr("ZV_TEST_LDAP_BASE");
  // A missing directory server fails the test rather than skipping it, so a run cannot pass
  // without the ldap rows.
  ASSERT_FALSE(ldap_url.empty() || admin_dn.empty() || admin_pw.empty() || base.empty())
      << "this test needs a slapd: set ZV_TEST_LDAP_* (scripts/test starts one)";
  const std::string dir =
      std::filesystem::temp_directory_path() / ("zv-signin-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The process id and the time make the subtree unique, so concurrent runs, or one that left its
  // entries behind, do not clash on a shared server.
  const std::string root = "ou=signin" + std::to_string(getpid()) + "-" +
                           std::to_string(std::time(nullptr)) + "," + base;
  // Entries are added in file order, and a directory takes an entry only under an existing parent,
  // so the organizational unit comes first. Ada is a member of both groups, which is what makes
  // her an administrator in the expected session.
  std::ofstream(dir + "/entries.ldif") << fmt::format(
      "dn: {0}\nobjectClass: organizationalUnit\nou: signin\n\n"
      "dn: uid=ada,{0}\nobjectClass: inetOrgPerson\nuid: ada\ncn: Ada\n"
      "sn: Ada\ndisplayName: Ada Lovelace\nmail: ada@example.org\n"
      "userPassword: ada-secret\n\n"
      "dn: cn=users,{0}\nobjectClass: groupOfNames\ncn: users\n"
      "member: uid=ada,{0}\n\n"
      "dn: cn=admins,{0}\nobjectClass: groupOfNames\ncn: admins\n"
      "member: uid=ada,{0}\n",
      root);
  const std::string ldap_args =
      fmt::format("-x -H '{}' -D '{}' -w '{}'", ldap_url, admin_dn, admin_pw);
  ASSERT_EQ(std::system(("ldapadd " + ldap_args + " -f " + dir + "/entries.ldif >" + dir +
                         "/ldapadd.log 2>&1")
                            .c_str()),
            0)
      << ReadFile(dir + "/ldapadd.log");

  auto hash = tokens::Hash("alice-secret");
  ASSERT_THAT(hash, IsOk());
  const std::string secret = "  session_secret: 0123456789abcdef0123456789abcdef\n";
  const std::string static_auth = "auth:\n  mode: static\n" + secret +
                                  "  static:\n    - username: alice\n      password_hash: '" +
                                  *hash + "'\n      admin: true\n";
  const std::string ldap_auth = "auth:\n  mode: ldap\n" + secret + "  ldap:\n    url: " + ldap_url +
                                "\n    bind_dn: " + admin_dn + "\n    bind_password: " + admin_pw +
                                "\n    user_base: " + root + "\n    users_group_dn: cn=users," +
                                root + "\n    admins_group_dn: cn=admins," + root + "\n";
  // An empty bind_password leaves the one in the file; any other replaces it through the
  // environment. The audit field is the whole expected trail, written as actor, action and target,
  // and is empty when no event may be written.
  struct Case {
    std::string name, config, bind_password, user, password;
    unsigned status;
    std::string body, cookie_attrs, audit;
    std::vector<std::string> logs;
  };
  // The first two rows listen on the same loopback address and differ in Secure only because
  // BuildAuth ties its absence to static users. Max-Age=43200 is 12 times 3600 seconds, the
  // session lifetime when the configuration sets none.
  const Case kCases[] = {
      {"static on loopback",
       static_auth,
       "",
       "alice",
       "alice-secret",
       200,
       R"({"kind":"session","username":"alice","name":"alice","admin":true,)"
       R"("scopes":["links:read","links:write","tokens:admin","nodes:admin"],"authMode":"static"})"
       "\n",
       "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
       "alice auth.login alice",
       {}},
      {"ldap on loopback",
       ldap_auth,
       "",
       "ada",
       "ada-secret",
       200,
       R"({"kind":"session","username":"ada","name":"Ada Lovelace","email":"ada@example.org",)"
       R"("admin":true,"scopes":["links:read","links:write","tokens:admin","nodes:admin"],)"
       R"("authMode":"ldap"})"
       "\n",
       "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict",
       "ada auth.login ada",
       {}},
      {"ldap, service bind refused",
       ldap_auth,
       "not-the-password",
       "ada",
       "ada-secret",
       503,
       "",
       "",
       "",
       {R"x(msg="ldap service bind failed (check ZV_LDAP_BIND_PASSWORD)")x",
        R"(msg="login backend unavailable" err="authentication backend unavailable: service bind")"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the manager starts and reads it.
    std::ofstream(dir + "/manager.yaml") << c.config;
    auto env = Env();
    env["CONFIG_PATH"] = dir + "/manager.yaml";
    env["ZV_LOG_FORMAT"] = "text";
    if (!c.bind_password.empty()) env["ZV_LDAP_BIND_PASSWORD"] = c.bind_password;
    Child p({}, env);
    ASSERT_TRUE(p.WaitForStderr("msg=serving")) << p.Stderr();
    // The tables exist once the manager has migrated them.
    ASSERT_THAT(pool().Exec(ctx(), "TRUNCATE audit_events"), IsOk());
    std::smatch m;
    std::string err = p.Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("addr=(127\\.0\\.0\\.1:\\d+)"))) << err;
    auto r = api::testclient::Do(
        m[1], "POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
        R"({"username":")" + c.user + R"(","password":")" + c.password + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      std::string cookie(r.header["Set-Cookie"]);
      ASSERT_THAT(cookie, StartsWith("zv_session=ey"));
      // The value of the cookie changes with each sign-in, so only what follows the first
      // semicolon is compared.
      EXPECT_EQ(cookie.substr(cookie.find(';')), c.cookie_attrs);
    } else {
      EXPECT_THAT(r.body, HasSubstr(R"("code":"auth_unavailable")"));
      // A failed sign-in must not hand out any session cookie.
      EXPECT_EQ(r.header.count("Set-Cookie"), 0u);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    // Checked after the process has ended, when no more records can follow. The wrong bind
    // password must not turn up in them either.
    for (const std::string& line : c.logs) EXPECT_THAT(p.Stderr(), HasSubstr(line));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("not-the-password")));
    // string_agg over no rows gives null; coalesce turns that into the empty text which the 503
    // row expects.
    auto events = pool().Query(
        ctx(),
        "SELECT coalesce(string_agg(actor || ' ' || action || ' ' || target, ','), '') "
        "FROM audit_events");
    ASSERT_THAT(events, IsOk());
    // The table was emptied after this row's manager started, so events of earlier rows cannot
    // show up here.
    EXPECT_EQ((*events)[0].Text(0), c.audit);
  }
  (void)std::system(("ldapdelete -r " + ldap_args + " '" + root + "' >/dev/null 2>&1").c_str());
  std::filesystem::remove_all(dir);
}

// Polls `pred` for up to a minute.
template <typename Pred>
bool Eventually(Pred pred) {
  // The 600 pauses of 100 ms make up the minute; the time that pred itself takes comes on top.
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Proves each path of the southbound loop by its effect: links reach the node at the start, clicks
// come back from the node, and a later row reaches it by a timer. The link and the node are in the
// tables before the serving manager starts, so the first step needs no request and no timer.
TEST_F(ManagerDatabaseTest, SouthboundLoopReconcilesAndPullsOnItsTimers) {
  ZV_ASSERT_OK_AND_ASSIGN(auto node, testutil::FakeNode::New());
  ASSERT_THAT(node->AddCounter("/hello", DayOf(Now()), 7), IsOk());
  // A run that only migrates the schema, so that the rows below can go in first.
  Child migrate({"-bootstrap-token", "migrate"}, Env());
  ASSERT_EQ(migrate.Wait(), 0) << migrate.Stderr();
  // The parameter is used twice, as a column value and inside a concatenation; the casts give it
  // one type in both places.
  const char* kAddLink =
      "INSERT INTO links (create_time, update_time, code, target_url) "
      "VALUES (now(), now(), $1::text, 'https://example.com/' || $1::text)";
  ASSERT_THAT(pool().Exec(ctx(), kAddLink, {"hello"}), IsOk());
  ASSERT_THAT(AddNode(node->dsn()), IsOk());

  auto env = Env();
  // Both timers are set to a second so that their ticks fall well within the waiting time of
  // Eventually.
  env["ZV_FANOUT_RECONCILE_EVERY"] = "1s";
  env["ZV_FANOUT_AGGREGATE_EVERY"] = "1s";
  Child p({}, env);
  // A failed read of the node counts as an empty list, so polling goes on. The node keeps codes
  // with a leading slash: "hello" in the links table is "/hello" there.
  auto codes = [&] {
    auto c = node->Codes();
    return c.ok() ? *c : std::vector<std::string>{};
  };
  // The initial refresh and full reconcile.
  EXPECT_TRUE(Eventually([&] { return codes() == std::vector<std::string>{"/hello"}; }))
      << p.Stderr();
  // The pull on the aggregate tick, well before the 10 s timer.
  EXPECT_TRUE(Eventually([&] {
    // sum() gives one row even over an empty table, with null in it, so it is the value 7 and not
    // the row count that shows that the clicks have arrived.
    auto r = pool().Query(ctx(), "SELECT sum(count) FROM click_aggs WHERE code = 'hello'");
    return r.ok() && r->size() == 1 && (*r)[0].Text(0) == "7";
  })) << p.Stderr();
  // A link written behind the manager's back reaches the node on a reconcile tick.
  ASSERT_THAT(pool().Exec(ctx(), kAddLink, {"later"}), IsOk());
  EXPECT_TRUE(Eventually([&] {
    return codes() == std::vector<std::string>{"/hello", "/later"};
  })) << p.Stderr();

  // SIGINT has to lead to the same orderly end as the SIGTERM used elsewhere.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_THAT(p.Stderr(), HasSubstr("\"msg\":\"aggregated\",\"nodes\":1,\"failed\":0"));
}

// With the database's connections taken by another client, requests under load wait for the
// manager's pooled connections instead of failing; a database that stops is answered 503
// with Retry-After, for a balancer in front to try another manager.
TEST_F(ManagerDatabaseTest, RequestsWaitForPooledConnectionsAndAStoppedDatabaseIs503) {
  // The role may hold 8 connections in all, while 16 clients send 20 requests each. There are thus
  // more clients than connections even before the other client takes its share.
  constexpr int kLimit = 8, kClients = 16, kRequests = 20;
  ZV_ASSERT_OK_AND_ASSIGN(auto role, testutil::LimitedRole::Create(kLimit));
  ZV_ASSERT_OK_AND_ASSIGN(auto own, testutil::TestDatabase::Create("connlimit"));
  // The manager connects as the limited role and creates its tables with it, so that role must own
  // the database.
  ASSERT_THAT(pool().Exec(ctx(), "ALTER DATABASE " + pg::QuoteIdent(own->name()) + " OWNER TO " +
                                     pg::QuoteIdent(role->name())),
              IsOk());
  const std::string as_role = role->URLFor(own->url());
  std::map<std::string, std::string> env = {
      {"CONFIG_PATH", ""}, {"ZV_DATABASE_URL", as_role}, {"ZV_LISTEN", "127.0.0.1:0"}};
  Child boot({"-bootstrap-token", "load"}, env);
  ASSERT_EQ(boot.Wait(), 0) << boot.Stderr();
  std::string token = boot.Stdout();
  ASSERT_FALSE(token.empty());
  token.pop_back();
  env["ZV_LOG_FORMAT"] = "text";
  Child p({}, env);
  ASSERT_TRUE(p.WaitForStderr("msg=serving")) << p.Stderr();
  std::smatch m;
  std::string err = p.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("addr=(127\\.0\\.0\\.1:\\d+)"))) << err;
  const std::string addr = m[1];
  // Each client from an address of its own, within the per-address rate limit.
  auto get = [&](const std::string& source) {
    api::testclient::Conn c(addr, source);
    c.SendRaw(
        "GET /api/v1/links HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n");
    return c.Read();
  };
  ASSERT_EQ(get("127.0.0.2").status, 200u);  // the manager has a pooled connection now

  // Another client takes what the role may still have.
  ZV_ASSERT_OK_AND_ASSIGN(auto other,
                          pg::NewPool(as_role, {.max_open = kLimit, .max_idle = kLimit}));
  std::vector<std::unique_ptr<pg::Tx>> taken;
  // Each open transaction pins one connection, and the query proves that it works. The loop ends
  // when the role's limit refuses another one or the attempt runs into its 2 s.
  while (true) {
    auto [c, cancel] = WithTimeout(ctx(), std::chrono::seconds(2));
    auto tx = other->Begin(c);
    if (!tx.ok() || !(*tx)->Query(c, "SELECT 1").ok()) break;
    taken.push_back(std::move(tx).value());
  }
  ASSERT_FALSE(taken.empty());
  // At least one was taken and fewer than 8, so the manager still holds a connection of its own.
  // Without that, the load below could not be answered at all.
  ASSERT_LT(taken.size(), size_t{kLimit});

  std::mutex mu;
  std::map<unsigned, int> statuses;  // 0: no answer
  {
    // The threads join at the end of this block, so the map can be read after it without the lock.
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, source = "127.0.0." + std::to_string(10 + i)] {
        for (int k = 0; k < kRequests; ++k) {
          unsigned status = 0;
          try {
            // A connection closed unanswered throws and leaves the status at 0, so it is counted
            // too and spoils the comparison below.
            status = get(source).status;
          } catch (const std::exception&) {
          }
          std::lock_guard lock(mu);
          ++statuses[status];
        }
      });
    }
  }
  // Comparing the whole map demands 320 answers with 200 and no other key.
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{200, kClients * kRequests}}));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("handler error")));
  // The transactions go back before the pool that they came from is closed.
  taken.clear();
  other->Close();

  // The database stops: its sessions end and it takes no new ones.
  ASSERT_THAT(pool().Exec(ctx(), "ALTER DATABASE " + pg::QuoteIdent(own->name()) +
                                     " ALLOW_CONNECTIONS false"),
              IsOk());
  // New sessions are barred before the old ones are ended; the other way round, the manager could
  // connect again in between. The 5000 ms make the call wait for each session to be gone, so the
  // next request finds no connection still alive.
  ASSERT_THAT(pool().Query(ctx(),
                           "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                           "WHERE datname = $1",
                           {own->name()}),
              IsOk());
  api::testclient::Reply down = get("127.0.0.3");
  EXPECT_EQ(down.status, 503u) << down.body;
  EXPECT_EQ(down.header["Retry-After"], "1");
  EXPECT_THAT(down.body, HasSubstr(R"("error":"service unavailable","code":"unavailable")"));
  // The process itself is well, so its health probe must stay at 200 while API calls answer 503.
  EXPECT_EQ(HTTPGetStatus(std::stoi(addr.substr(addr.find(':') + 1)), "/healthz"),
            "HTTP/1.1 200 OK");
  p.Signal(SIGTERM);
  (void)p.Wait();
}

// Holds a request half sent across the SIGTERM, completes it during the drain, and expects the new
// link on the node once the process has exited. That depends on the order in Main: serving ends
// first, then the pending pushes are flushed, and only then is the southbound loop stopped.
TEST_F(ManagerDatabaseTest, AChangeCommittedWhileDrainingReachesTheNodesBeforeExit) {
  ZV_ASSERT_OK_AND_ASSIGN(auto node, testutil::FakeNode::New());
  Child boot({"-bootstrap-token", "e2e"}, Env());
  ASSERT_EQ(boot.Wait(), 0) << boot.Stderr();
  std::string token = boot.Stdout();
  token.pop_back();
  // Registered before the serving manager starts, so its first reconcile finds the node.
  ASSERT_THAT(AddNode(node->dsn()), IsOk());
  auto env = Env();
  env["ZV_LOG_FORMAT"] = "text";
  Child p({}, env);
  ASSERT_TRUE(p.WaitForStderr("msg=serving")) << p.Stderr();
  std::smatch m;
  std::string err = p.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("addr=127\\.0\\.0\\.1:(\\d+)"))) << err;
  const int port = std::stoi(m[1]);
  auto codes = [&] {
    auto c = node->Codes();
    return c.ok() ? *c : std::vector<std::string>{};
  };
  // The node's worker runs once the initial reconcile has reached it.
  ASSERT_TRUE(p.WaitForStderr("msg=\"reconciled node\"")) << p.Stderr();

  // A raw socket, because the test has to pause between the headers and the body.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // would end the whole test program.
  auto send_all = [fd](std::string_view data) {
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  // A create whose body is still on its way when the signal comes. Its 100 Continue shows
  // that the server has read the headers: the connection is busy, not idle.
  const std::string body = R"({"targetURL":"https://example.com/d","code":"drained"})";
  ASSERT_TRUE(send_all(
      "POST /api/v1/links HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  char buf[4096];
  std::string got;
  // The interim answer has no body, so the first blank line is its end. A closed connection fails
  // the assertion instead of looping.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = read(fd, buf, sizeof buf);
    ASSERT_GT(k, 0);
    got.append(buf, static_cast<size_t>(k));
  }
  ASSERT_THAT(got, StartsWith("HTTP/1.1 100 Continue"));
  p.Signal(SIGTERM);
  // The body must wait for this record. Sent earlier, the change could be committed before the
  // drain began and the test would prove nothing about it.
  ASSERT_TRUE(p.WaitForStderr("msg=\"shutting down\"")) << p.Stderr();
  ASSERT_TRUE(send_all(body)) << p.Stderr();
  // The interim answer is dropped, so that the check below looks at the final status line.
  got.clear();
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 201 Created"));

  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // Pushed before the process ended, not on some later start.
  EXPECT_EQ(codes(), std::vector<std::string>{"/drained"}) << p.Stderr();
}

// Changes answered by a manager that dies before it pushes them reach every node through the
// other manager, which reads them back from the audit trail; a manager that starts later
// reconciles what it finds. The nodes are registered behind the first manager's back after
// it started, so it has no worker that could push anything itself.
TEST_F(ManagerDatabaseTest, ChangesOfAKilledManagerReachEveryNode) {
  // Two nodes, so that a change which reaches just one of them is noticed.
  ZV_ASSERT_OK_AND_ASSIGN(auto edge1, testutil::FakeNode::New());
  ZV_ASSERT_OK_AND_ASSIGN(auto edge2, testutil::FakeNode::New());
  // Also creates the tables that the nodes are inserted into below.
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  auto env = Env();
  env["ZV_LOG_FORMAT"] = "text";
  const std::string auth =
      "Authorization: Bearer " + admin + "\r\nContent-Type: application/json\r\n";
  auto call = [&](const std::string& at, const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return api::testclient::Do(at, method, target, auth, body).status;
  };
  using Rows = std::map<std::string, std::string>;  // code -> target on a node
  auto rows = [](testutil::FakeNode& n) {
    Rows out;
    auto r = n.Redirections();
    // A node that cannot be read gives an empty map, which does not match any expected state here,
    // so the caller polls again.
    if (r.ok()) {
      for (const auto& row : *r) out[row.code] = row.target_url;
    }
    return out;
  };
  // Both nodes must match within the same round. The maps are compared whole, so a deleted link
  // that lingers on a node fails as surely as a new one that is missing.
  auto on_every_node = [&](const Rows& want, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (rows(*edge1) == want && rows(*edge2) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  Child first({}, env);
  const std::string at_first = Serve(first);
  ASSERT_FALSE(at_first.empty());
  ASSERT_THAT(pool().Exec(ctx(),
                          "INSERT INTO nodes (create_time, update_time, name, dsn) "
                          "VALUES (now(), now(), 'edge-1', $1), (now(), now(), 'edge-2', $2)",
                          {edge1->dsn(), edge2->dsn()}),
              IsOk());
  // Started after the nodes were registered, so this manager, unlike the first, finds them and can
  // push to them.
  Child second({}, env);
  const std::string at_second = Serve(second);
  ASSERT_FALSE(at_second.empty());
  for (const char* code : {"kept", "gone", "ends"}) {
    ASSERT_EQ(
        call(at_second, "POST", "/api/v1/links",
             fmt::format(R"({{"targetURL":"https://example.com/{}","code":"{}"}})", code, code)),
        201u);
  }
  // Waits for this common state first, so that whatever changes on the nodes later stems from the
  // first manager.
  ASSERT_TRUE(on_every_node({{"/ends", "https://example.com/ends"},
                             {"/gone", "https://example.com/gone"},
                             {"/kept", "https://example.com/kept"}},
                            std::chrono::seconds(30)))
      << second.Stderr();

  // Every writer of links on the first manager, then SIGKILL right after the last answer.
  Rows want = {{"/ends", "https://example.com/ends"}, {"/kept", "https://example.com/changed"}};
  // The loop adds new0 to new9. Together with the bulk call, the PATCH and the expiry this covers
  // creating, deleting, changing and ending a link; "gone" is left out of the expected rows from
  // the start because the bulk call deletes it.
  for (int i = 0; i < 10; ++i) {
    const std::string code = fmt::format("new{}", i);
    ASSERT_EQ(
        call(at_first, "POST", "/api/v1/links",
             fmt::format(R"({{"targetURL":"https://example.com/{}","code":"{}"}})", code, code)),
        201u);
    want["/" + code] = "https://example.com/" + code;
  }
  ASSERT_EQ(call(at_first, "POST", "/api/v1/links:bulk",
                 R"({"create":[{"targetURL":"https://example.com/b1","code":"bulk1"}],)"
                 R"("delete":["gone"]})"),
            200u);
  want["/bulk1"] = "https://example.com/b1";
  ASSERT_EQ(call(at_first, "PATCH", "/api/v1/links/kept",
                 R"({"targetURL":"https://example.com/changed"})"),
            200u);
  ASSERT_EQ(call(at_first, "POST", "/api/v1/links/ends/expire"), 200u);
  first.Signal(SIGKILL);
  // Death by SIGKILL is reported as 128 plus the signal number, 137. The signal cannot be caught,
  // so the flush that Main makes after serving does not run.
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);

  EXPECT_TRUE(on_every_node(want, std::chrono::seconds(5))) << second.Stderr();
  // It listened for the first one's notices (no failure to listen was logged).
  EXPECT_THAT(second.Stderr(), Not(HasSubstr("change notices")));
  auto on_edge2 = edge2->Redirections();
  ASSERT_THAT(on_edge2, IsOk());
  // The maps compare targets only, and an expired link keeps its target. This is what shows that
  // the expiry came through, and to "/ends" alone.
  for (const auto& row : *on_edge2) {
    EXPECT_EQ(row.expires_at.has_value(), row.code == "/ends") << row.code;
  }

  // Changes of a manager that dies while no other runs: the next one to start has them.
  second.Signal(SIGKILL);
  EXPECT_EQ(second.Wait(), 128 + SIGKILL);
  // Deleted by SQL, so no manager has written an audit event for it. The third one can find the
  // difference only by comparing the links with what the nodes hold.
  ASSERT_THAT(pool().Exec(ctx(), "DELETE FROM links WHERE code = 'new0'"), IsOk());
  want.erase("/new0");
  Child third({}, env);
  ASSERT_FALSE(Serve(third).empty());
  EXPECT_TRUE(on_every_node(want, std::chrono::seconds(5))) << third.Stderr();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), 0) << third.Stderr();
}

// Goes through the exit codes of the import: 0 for a clean file, 3 when some links are invalid, 1
// when the import could not be done. The runs build on each other, since links() counts the rows
// that all of them have left so far.
TEST_F(ManagerDatabaseTest, ImportYOURLS) {
  char tmpl[] = "/tmp/zv-manager-import.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/export.json";
  // One of the two keywords holds a blank and an exclamation mark, which makes that link invalid;
  // the other link is good.
  std::ofstream(path) << R"({"site": "https://old.example", "exported_at": "2024-05-01T12:00:00Z",
    "links": [
      {"keyword": "good", "url": "https://example.com/good", "title": "Good",
       "created": "2024-01-01 10:00:00", "clicks": 3, "log": []},
      {"keyword": "bad key!", "url": "https://example.com/bad", "title": "",
       "created": "2024-01-01 10:00:00", "clicks": 0, "log": []}
    ]})";
  const std::string clean_path = dir + "/clean.json";
  std::ofstream(clean_path) << R"({"site":"s","links":[{"keyword":"c","url":"https://x/c"}]})";
  auto links = [&] {
    auto n = pool().Query(ctx(), "SELECT count(*) FROM links");
    EXPECT_THAT(n, IsOk());
    return n.ok() ? std::string((*n)[0].Text(0)) : "";
  };

  Child dry({"-import-yourls", path, "-dry-run"}, Env());
  EXPECT_EQ(dry.Wait(), 3) << dry.Stderr();
  EXPECT_THAT(dry.Stdout(),
              StartsWith("DRY RUN https://old.example: 2 links \u2192 created 1, skipped 0 "
                         "(already present), invalid 1; history rows: "));
  EXPECT_THAT(dry.Stdout(), HasSubstr("\n  warning: "));
  // The dry run reported one link as created, yet the table, which the run's start-up has made, is
  // still empty.
  EXPECT_EQ(links(), "0");

  // A tracking level that the link service refuses stops a dry run as it stops a real one.
  for (bool dry_run : {true, false}) {
    std::vector<std::string> args = {"-import-yourls", path, "-import-tracking", "loud"};
    if (dry_run) args.push_back("-dry-run");
    Child bad_level(args, Env());
    // An error of the whole import, hence 1, although the same file also holds the invalid link
    // that would give 3.
    EXPECT_EQ(bad_level.Wait(), 1);
    EXPECT_THAT(bad_level.Stderr(), HasSubstr("\"msg\":\"import-yourls\""));
    EXPECT_THAT(bad_level.Stdout(), IsEmpty());
    EXPECT_EQ(links(), "0");
  }

  Child clean({"-import-yourls", clean_path}, Env());
  EXPECT_EQ(clean.Wait(), 0) << clean.Stderr();
  EXPECT_THAT(clean.Stdout(), StartsWith("IMPORTED s: 1 links"));
  EXPECT_EQ(links(), "1");

  Child real({"-import-yourls", path, "-json"}, Env());
  EXPECT_EQ(real.Wait(), 3) << real.Stderr();
  EXPECT_THAT(real.Stdout(), HasSubstr("\"created\": 1"));
  // One link from the clean file and the good one of the export: an invalid link does not keep its
  // valid neighbours out.
  EXPECT_EQ(links(), "2");

  // An empty -bootstrap-token counts as absent, so the run gets to the import and fails there on
  // the missing file.
  Child missing({"-import-yourls", dir + "/missing.json", "-bootstrap-token", ""}, Env());
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_THAT(missing.Stderr(), HasSubstr("\"msg\":\"import-yourls\""));

  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

// Two managers on one database. Junk texts of the right form from four client addresses cost
// the second, freshly started manager nothing but a read, so the first use there of each of
// five tokens it has not seen gets in while they keep coming; a token revoked on the first
// manager is refused on the second at its next request, one minted before tokens named their
// rows included.
TEST_F(ManagerDatabaseTest, TokensNameTheirRowsOnEveryManager) {
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  auto env = Env();
  env["ZV_LOG_FORMAT"] = "text";
  auto bearer = [](const std::string& text) { return "Authorization: Bearer " + text + "\r\n"; };
  Child first({}, env);
  const std::string at_first = Serve(first);
  ASSERT_FALSE(at_first.empty());

  struct Made {
    std::string id, text;
  };
  std::vector<Made> made;
  for (int i = 0; i < 21; ++i) {
    auto r = api::testclient::Do(at_first, "POST", "/api/v1/tokens",
                                 bearer(admin) + "Content-Type: application/json\r\n",
                                 fmt::format(R"({{"name":"bot-{}","scopes":["links:read"]}})", i));
    ASSERT_EQ(r.status, 201u) << r.body;
    std::smatch m;
    // The raw string has a delimiter of its own because the pattern contains a parenthesis
    // followed by a quote, which would end a plain one.
    ASSERT_TRUE(std::regex_search(
        r.body, m, std::regex(R"re("id":(\d+).*"token":"(zv_[A-Za-z0-9_-]{32})")re")))
        << r.body;
    made.push_back({m[1], m[2]});
  }
  // Started only after all tokens were minted, so it has not met any of their texts.
  Child second({}, env);
  const std::string at_second = Serve(second);
  ASSERT_FALSE(at_second.empty());
  auto me = [&](const std::string& text) {
    return api::testclient::Do(at_second, "GET", "/api/v1/auth/me", bearer(text)).status;
  };

  // Three junk texts a second from each address, for 15 s, while no keyless token is live.
  std::atomic<int> junk_sent = 0, junk_refused = 0;
  std::vector<unsigned> other_statuses;
  std::mutex mu;
  {
    std::vector<std::jthread> trickle;
    for (int a = 2; a <= 5; ++a) {
      trickle.emplace_back([&, a] {
        const std::string source = fmt::format("127.0.0.{}", a);
        for (int n = 0; n < 45; ++n) {
          unsigned status = 0;  // no answer
          try {
            api::testclient::Conn c(at_second, source);
            // Two digits for the address and 30 for the counter make 32 characters after "zv_",
            // the form of a real token, and no text is sent twice.
            c.SendRaw(
                fmt::format("GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                            "zv_{:02d}{:030d}\r\nConnection: close\r\n\r\n",
                            a, n));
            status = c.Read().status;
          } catch (const std::exception&) {
          }
          ++junk_sent;
          if (status == 401) {
            ++junk_refused;
          } else {
            std::lock_guard l(mu);
            other_statuses.push_back(status);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(333));
        }
      });
    }
    // The first use of five tokens, spread over the trickle.
    for (int i = 0; i < 5; ++i) {
      // Five steps of 2 s end after some 10 s, while the junk is still coming. The indexes used
      // are 1, 4, 7, 10 and 13, so each token is new to this manager.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(me(made[3 * i + 1].text), 200u) << "token " << 3 * i + 1;
    }
  }
  // All senders have been joined by now, so the two counters are final. Equal counts mean that
  // every junk text got a 401.
  EXPECT_EQ(junk_refused, junk_sent);
  EXPECT_THAT(other_statuses, IsEmpty());

  // A token of the earlier kind: its row has no lookup key.
  const std::string old_text = "zv_" + std::string(32, 'o');
  auto old_hash = tokens::Hash(old_text);
  ASSERT_THAT(old_hash, IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(
      int64_t old_rows,
      pool().Exec(ctx(),
                  "INSERT INTO api_tokens (create_time, update_time, name, hash, scopes) "
                  "VALUES (now(), now(), 'old', $1, '[\"links:read\"]')",
                  {*old_hash}));
  ASSERT_EQ(old_rows, 1);
  auto old_id = pool().Query(ctx(), "SELECT id FROM api_tokens WHERE name = 'old'");
  ASSERT_THAT(old_id, IsOk());

  // Apart from showing that such a token still works, this makes the second manager know the text
  // before it is revoked.
  EXPECT_EQ(me(old_text), 200u);

  // Revoked on the first manager: refused on the second at once, though it knows the texts.
  for (const std::string& id : {made[1].id, std::string((*old_id)[0].Text(0))}) {
    EXPECT_EQ(api::testclient::Do(at_first, "DELETE", "/api/v1/tokens/" + id, bearer(admin)).status,
              204u);
  }
  EXPECT_EQ(me(made[1].text), 401u);
  EXPECT_EQ(me(old_text), 401u);
  // A token that was used earlier and not revoked must still get in, so the refusals above concern
  // just the revoked ones.
  EXPECT_EQ(me(made[4].text), 200u);

  // Both managers are still running at this point and must each end in good order.
  for (Child* p : {&first, &second}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  }
}

}  // namespace
}  // namespace zv::manager
