/*
 * Signs in through the LDAP back end against a live slapd, using the real dialer, and checks what
 * each kind of success and failure looks like to the caller and in the log. The suite's set-up
 * loads a subtree of people and groups with ldapadd and keeps its coordinates in static members
 * that the tests share; the tear-down deletes the subtree. Cfg and Backend build a back end on
 * that data, and a test bends one setting to provoke a failure. The tests at the end that use
 * plain TEST need no directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "internal/manager/auth/ldap.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/loopback.h"

namespace zv::auth {
namespace {

using std::chrono::milliseconds;

// Hostile ambient settings, in place before libldap first reads its environment: the
// dialer's own options must win over them (a wrong CA still fails, referrals stay off).
const bool kAmbient = [] {
  // Dial sets an option on the handle against each of these: certificate demand, TLS 1.2 as
  // minimum, no CA directory, referrals off, and a network time-out of at most 60 s. A test that
  // starts to fail after one of those calls is removed points here.
  setenv("LDAPTLS_REQCERT", "never", 1);
  setenv("LDAPTLS_PROTOCOL_MIN", "3.1", 1);
  setenv("LDAPTLS_CACERTDIR", "/nonexistent", 1);
  setenv("LDAPREFERRALS", "on", 1);
  setenv("LDAPNETWORK_TIMEOUT", "3600", 1);
  return true;
}();

// Unset and empty both come back as "", so one empty() check covers both; a caller that must tell
// them apart has to ask getenv itself.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns the status of std::system, which is 0 when the command ran and succeeded; callers that
// care compare with 0.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

using Captured = testutil::LogCapture;

// A TCP port that accepts connections (through the kernel's backlog) and never answers.
using SilentServer = testutil::LoopbackListener;

// Each run gets its own subtree under the server's base, so runs do not meet.
class LDAPTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters to TearDownTestSuite, which
  // tells from the pointers still null how far this got.
  static void SetUpTestSuite() {
    url_ = new std::string(Env("ZV_TEST_LDAP_URL"));
    ldaps_url_ = new std::string(Env("ZV_TEST_LDAPS_URL"));
    ca_ = new std::string(Env("ZV_TEST_LDAP_CA"));
    admin_dn_ = new std::string(Env("ZV_TEST_LDAP_ADMIN_DN"));
    admin_pw_ = new std::string(Env("ZV_TEST_LDAP_ADMIN_PASSWORD"));
    std::string base = Env("ZV_TEST_LDAP_BASE");
    // A failed ASSERT returns from here with root_ and tmp_ still null, so the tear-down then
    // deletes nothing.
    ASSERT_FALSE(url_->empty() || ldaps_url_->empty() || ca_->empty() || base.empty() ||
                 admin_dn_->empty() || admin_pw_->empty())
        << "the ldap tests need a slapd: set ZV_TEST_LDAP_* (scripts/test starts one)";
    tmp_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("zvldap-" + std::to_string(getpid())));
    std::filesystem::create_directories(*tmp_);
    // Process id and start time together keep apart runs that share one server, also when a
    // process id comes round again.
    root_ = new std::string("ou=run" + std::to_string(getpid()) + "-" +
                            std::to_string(std::time(nullptr)) + "," + base);
    const std::string& r = *root_;
    std::string ldif = "dn: " + r + "\nobjectClass: organizationalUnit\nou: run\n\n";
    // ldapadd adds entries in file order and a parent must exist before its children, so the root
    // and these three units come ahead of the people and groups.
    for (const char* ou : {"people", "other", "groups"}) {
      ldif += fmt::format("dn: ou={},{}\nobjectClass: organizationalUnit\nou: {}\n\n", ou, r, ou);
    }
    // The password is the uid plus "-secret", as in ada-secret. A blank line ends an LDIF record,
    // so extra must be empty or end in a newline; the template's last newline then makes the blank
    // line.
    auto person = [&](std::string ou, std::string uid, std::string cn, std::string extra) {
      ldif += fmt::format(
          "dn: uid={1},ou={0},{2}\nobjectClass: inetOrgPerson\nuid: {1}\ncn: {3}\nsn: {3}\n"
          "userPassword: {1}-secret\n{4}\n",
          ou, uid, r, cn, extra);
    };
    // Ada alone has a displayName and a mail address, so she shows those attributes being read
    // while bob shows the fallbacks.
    person("people", "ada", "Ada", "displayName: Ada Lovelace\nmail: ada@example.org\n");
    person("people", "bob", "Bob", "");
    person("people", "carol", "Carol", "");
    person("people", "twin", "Twin", "");
    person("other", "twin", "Twin", "");
    person("people", "trip", "Trip", "");
    person("other", "trip", "Trip", "");
    // The third match for uid trip. It sits in the groups unit under a cn, since both uid=trip
    // names are taken by people and other.
    ldif += fmt::format(
        "dn: cn=trip,ou=groups,{0}\nobjectClass: inetOrgPerson\nuid: trip\ncn: trip\nsn: t\n\n", r);
    auto group = [&](const std::string& cn, const std::vector<std::string>& members) {
      // The cn value stops at the first space, giving "team" for "team (a*b)"; without a space,
      // find returns npos and the whole name is used.
      ldif += fmt::format("dn: cn={},ou=groups,{}\nobjectClass: groupOfNames\ncn: {}\n", cn, r,
                          cn.substr(0, cn.find(' ')));
      for (const auto& m : members) ldif += "member: " + m + "\n";
      ldif += "\n";
    };
    auto dn = [&](std::string ou, std::string uid) {
      return fmt::format("uid={},ou={},{}", uid, ou, r);
    };
    // Carol is left out on purpose: she exists and has a valid password, yet must be refused.
    // Every twin and trip entry is a member, so the group condition does not thin out the
    // duplicates.
    group("users",
          {dn("people", "ada"), dn("people", "bob"), dn("people", "twin"), dn("other", "twin"),
           dn("people", "trip"), dn("other", "trip"), "cn=trip,ou=groups," + r});
    group("admins", {dn("people", "ada")});
    group("team (a*b)", {dn("people", "bob")});
    std::string file = (*tmp_ / "entries.ldif").string();
    std::ofstream(file) << ldif;
    ASSERT_EQ(Shell(fmt::format("ldapadd -x -H {} -D {} -w {} -f {} >{}/ldapadd.log 2>&1",
                                ShellQuote(*url_), ShellQuote(*admin_dn_), ShellQuote(*admin_pw_),
                                ShellQuote(file), tmp_->string())),
              0)
        << "ldapadd failed; see " << tmp_->string() << "/ldapadd.log";
  }

  static void TearDownTestSuite() {
    // Set-up may have stopped early, hence the null checks. The -r flag removes the children along
    // with the root, and the command's result is ignored.
    if (root_ != nullptr && url_ != nullptr && !url_->empty()) {
      Shell(fmt::format("ldapdelete -r -x -H {} -D {} -w {} {} >/dev/null 2>&1", ShellQuote(*url_),
                        ShellQuote(*admin_dn_), ShellQuote(*admin_pw_), ShellQuote(*root_)));
    }
    if (tmp_ != nullptr) std::filesystem::remove_all(*tmp_);
  }

  // A CA certificate of its own, which signed nothing the directory shows.
  static std::string OtherCA(const std::string& name) {
    // The name must differ between callers, because the certificate and key files of all tests
    // share one directory.
    std::string file = (*tmp_ / (name + ".pem")).string();
    EXPECT_EQ(Shell(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN={}' "
                                "-keyout {}/{}.key -out {} >/dev/null 2>&1",
                                name, tmp_->string(), name, file)),
              0);
    return file;
  }

  // The fields are filled by position, so the order here must follow the declaration of
  // LDAPConfig. The directory's admin serves as the service account.
  static config::LDAPConfig Cfg(const std::string& url) {
    return {url,
            *admin_dn_,
            *admin_pw_,
            *root_,
            "cn=users,ou=groups," + *root_,
            "cn=admins,ou=groups," + *root_};
  }
  // An empty ca means the suite's own CA. RealDialer must not be handed an empty path here, or it
  // would turn to SSL_CERT_FILE or the system's bundle.
  static LDAP Backend(const config::LDAPConfig& cfg, Captured& logs, const std::string& ca = "") {
    return NewLDAP(cfg, logs.Logger(), RealDialer({ca.empty() ? *ca_ : ca}));
  }

  static std::string* url_;
  static std::string* ldaps_url_;
  static std::string* ca_;
  static std::string* admin_dn_;
  static std::string* admin_pw_;
  static std::string* root_;
  static std::filesystem::path* tmp_;
};
std::string* LDAPTest::url_ = nullptr;
std::string* LDAPTest::ldaps_url_ = nullptr;
std::string* LDAPTest::ca_ = nullptr;
std::string* LDAPTest::admin_dn_ = nullptr;
std::string* LDAPTest::admin_pw_ = nullptr;
std::string* LDAPTest::root_ = nullptr;
std::filesystem::path* LDAPTest::tmp_ = nullptr;

// Checks the kind of error, that the public prefix stands at the very start, and that suffix
// occurs somewhere in the message, not necessarily at its end.
bool IsBackendFailure(const Result<Principal>& r, std::string_view suffix) {
  return !r.ok() && Is(r.error(), ErrBackendUnavailable()) &&
         r.error().message().rfind("authentication backend unavailable: ", 0) == 0 &&
         r.error().message().find(suffix) != std::string::npos;
}

// A wrong password, an unknown user, a user outside the group and a duplicate uid are all held to
// this same error, so the caller cannot tell them apart.
bool IsInvalid(const Result<Principal>& r) {
  return !r.ok() && r.error().SameAs(ErrInvalidCredentials());
}

TEST_F(LDAPTest, SignsInOverPlainAndTLS) {
  for (const std::string* url : {url_, ldaps_url_}) {
    SCOPED_TRACE(*url);
    Captured logs;
    LDAP ldap = Backend(Cfg(*url), logs);
    const Context ctx = Context::Background();

    auto ada = ldap.Login(ctx, "ada", "ada-secret");
    ASSERT_TRUE(ada.ok()) << ada.error().message();
    EXPECT_EQ(*ada, (Principal{"ada", "Ada Lovelace", "ada@example.org", true}));

    // No displayName: the name is the uid. Not in the admins' group.
    auto bob = ldap.Login(ctx, "bob", "bob-secret");
    ASSERT_TRUE(bob.ok()) << bob.error().message();
    EXPECT_EQ(*bob, (Principal{"bob", "bob", "", false}));

    // Each refusal below is the user's fault or the entry's, not the directory's, so none may
    // surface as a backend failure.
    EXPECT_TRUE(IsInvalid(ldap.Login(ctx, "ada", "wrong")));
    EXPECT_TRUE(IsInvalid(ldap.Login(ctx, "carol", "carol-secret")));  // outside the users group
    EXPECT_TRUE(IsInvalid(ldap.Login(ctx, "nobody", "x")));
    EXPECT_TRUE(IsInvalid(ldap.Login(ctx, "twin", "twin-secret")));  // two matching entries
    EXPECT_TRUE(logs.Has("ldap user not found or not in users group"));
    EXPECT_FALSE(logs.Has(*admin_pw_));
  }
}

TEST_F(LDAPTest, ThreeMatchesAreABackendFailure) {
  // The size limit of two makes the directory end the search with a size-limit result after
  // two entries; a partial answer must not look like "two entries".
  Captured logs;
  LDAP ldap = Backend(Cfg(*url_), logs);
  auto r = ldap.Login(Context::Background(), "trip", "trip-secret");
  EXPECT_TRUE(IsBackendFailure(r, ": search")) << (r.ok() ? "ok" : r.error().message());
  EXPECT_TRUE(logs.Has("ldap search failed"));
  // Two routes lead to this text: the server's own result code, read by ParseResult, or Search's
  // check when a third entry arrives with two already held. Both report LDAP_SIZELIMIT_EXCEEDED.
  EXPECT_TRUE(logs.Has("Size limit exceeded"));
}

TEST_F(LDAPTest, EscapesTheGroupInTheFilter) {
  Captured logs;
  config::LDAPConfig cfg = Cfg(*url_);
  // Parentheses and stars have a meaning in a filter. Escaped, this name reads team \28a\2ab\29
  // and matches literally. Bob is its one member, so ada's refusal below shows that the group
  // condition still applies.
  cfg.users_group_dn = "cn=team (a*b),ou=groups," + *root_;
  LDAP ldap = Backend(cfg, logs);
  auto bob = ldap.Login(Context::Background(), "bob", "bob-secret");
  ASSERT_TRUE(bob.ok()) << bob.error().message();
  EXPECT_TRUE(IsInvalid(ldap.Login(Context::Background(), "ada", "ada-secret")));
}

TEST_F(LDAPTest, ServiceBindFailureIsABackendFailure) {
  Captured logs;
  config::LDAPConfig cfg = Cfg(*url_);
  // The directory rejects the service account here although ada's password is right, so the user
  // must not be told that her credentials are wrong.
  cfg.bind_password = "not-the-password";
  LDAP ldap = Backend(cfg, logs);
  auto r = ldap.Login(Context::Background(), "ada", "ada-secret");
  EXPECT_TRUE(IsBackendFailure(r, ": service bind")) << (r.ok() ? "ok" : r.error().message());
  EXPECT_TRUE(logs.Has("ldap service bind failed (check ZV_LDAP_BIND_PASSWORD)"));
  EXPECT_FALSE(logs.Has("not-the-password"));
  EXPECT_EQ(r.error().message().find("not-the-password"), std::string::npos);
}

TEST_F(LDAPTest, DialFailuresAreBackendFailures) {
  SilentServer silent;
  std::string other_ca = OtherCA("other-ca");
  struct Case {
    std::string name, url, ca, want;
  };
  // An empty ca selects the suite's CA. The silent server completes the TCP connect, so that case
  // hangs in the TLS handshake until Dial's watchdog shuts the socket down; the bad scheme is
  // turned away before libldap is called.
  const Case kCases[] = {
      {"wrong CA", *ldaps_url_, other_ca, "ldap: connect"},
      {"refused", "ldap://127.0.0.1:1", "", "Can't contact LDAP server"},
      {"TLS to a silent server", "ldaps://127.0.0.1:" + std::to_string(silent.port()), "",
       "ldap: connect"},
      {"bad scheme", "http://127.0.0.1:1", "", "ldap: url must begin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Captured logs;
    LDAP ldap = Backend(Cfg(c.url), logs, c.ca);
    // Dial takes the smaller of 60 s and the context's remaining time, so the silent case ends
    // after about 1.5 s.
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1500));
    auto r = ldap.Login(ctx, "ada", "ada-secret");
    cancel();
    EXPECT_TRUE(IsBackendFailure(r, c.want)) << (r.ok() ? "ok" : r.error().message());
    EXPECT_TRUE(logs.Has("ldap dial failed"));
  }
}

TEST_F(LDAPTest, AWrongCAFailsTheDial) {
  std::string other_ca = OtherCA("other-ca2");
  auto conn = RealDialer({other_ca})(Context::Background(), *ldaps_url_);
  ASSERT_FALSE(conn.ok());
  // A failed handshake is a connect failure at dial time, with libldap's diagnostic text.
  const std::string& msg = conn.error().message();
  // LdapError adds the parenthesis only when there is diagnostic text, so matching up to "(" also
  // proves that the text is not empty.
  EXPECT_EQ(msg.rfind("ldap: connect " + *ldaps_url_ + ": Can't contact LDAP server (", 0), 0u)
      << msg;
}

TEST_F(LDAPTest, TrustsTheCAFileThatTheEnvironmentNames) {
  // The back end as start-up builds it, without a CA of its own: a directory with a private
  // CA is reached once SSL_CERT_FILE names that CA, and only then.
  std::string other_ca = OtherCA("other-ca3");
  const std::string saved = Env("SSL_CERT_FILE");
  // Recorded apart from the value, because Env gives "" for an unset variable too and the restore
  // must know whether to set or unset.
  const bool had = std::getenv("SSL_CERT_FILE") != nullptr;
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool signs_in;
  };
  const Case kCases[] = {
      {"the directory's CA", *ca_, true},
      {"another CA", other_ca, false},
      {"unset: the system's bundle", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // RealDialer reads SSL_CERT_FILE when the dialer is made, not at each dial, so the variable
    // has to be in place before the back end is built.
    if (c.file) {
      setenv("SSL_CERT_FILE", c.file->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    Captured logs;
    LDAP ldap = NewLDAP(Cfg(*ldaps_url_), logs.Logger());
    auto r = ldap.Login(Context::Background(), "ada", "ada-secret");
    if (c.signs_in) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      EXPECT_TRUE(IsBackendFailure(r, "ldap: connect")) << (r.ok() ? "ok" : r.error().message());
    }
  }
  // The environment belongs to the whole process, so later tests need the old state back. The loop
  // uses EXPECT, not ASSERT, so a failed check cannot skip this.
  if (had) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(LDAPTest, ASilentDirectoryIsBoundedByTheDeadline) {
  SilentServer silent;
  Captured logs;
  LDAP ldap = Backend(Cfg("ldap://127.0.0.1:" + std::to_string(silent.port())), logs);
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(500));
  auto r = ldap.Login(ctx, "ada", "ada-secret");
  cancel();
  EXPECT_TRUE(IsBackendFailure(r, ": service bind")) << (r.ok() ? "ok" : r.error().message());

  // Cancellation ends the wait as well.
  auto [cctx, ccancel] = WithCancel(Context::Background());
  // This context has no deadline, so the bind would get the default 10 s; Await looks at the
  // context between slices of 100 ms and sees the cancellation soon after 200 ms.
  std::thread t([c = ccancel] {
    std::this_thread::sleep_for(milliseconds(200));
    c();
  });
  auto r2 = ldap.Login(cctx, "ada", "ada-secret");
  t.join();
  EXPECT_TRUE(IsBackendFailure(r2, ": service bind")) << (r2.ok() ? "ok" : r2.error().message());
}

// Wraps the real connection and drops it just before the user bind, as a directory that goes
// away mid-sign-in would.
class DroppingConn final : public LDAPConn {
 public:
  explicit DroppingConn(std::unique_ptr<LDAPConn> inner) : inner_(std::move(inner)) {}
  Result<void> Bind(std::string_view dn, std::string_view pw) override {
    // The service bind comes before any search and passes through. After a search the connection
    // is closed first, and RealConn then answers the bind with LDAP_SERVER_DOWN. A later Close is
    // harmless, as closing twice returns Ok.
    if (searched_) (void)inner_->Close();
    return inner_->Bind(dn, pw);
  }
  Result<std::vector<LDAPEntry>> Search(const LDAPSearchRequest& req) override {
    searched_ = true;
    return inner_->Search(req);
  }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<LDAPConn> inner_;
  bool searched_ = false;
};

TEST_F(LDAPTest, AnOutageDuringTheUserBindIsABackendFailure) {
  Captured logs;
  std::atomic<int> dials{0};
  LDAPDialer real = RealDialer({*ca_});
  // Captures dials and real by reference; both are declared before ldap and so outlive it.
  LDAPDialer dropping = [&](const Context& ctx,
                            std::string_view url) -> Result<std::unique_ptr<LDAPConn>> {
    ++dials;
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<LDAPConn> c, real(ctx, url));
    return std::unique_ptr<LDAPConn>(std::make_unique<DroppingConn>(std::move(c)));
  };
  LDAP ldap = NewLDAP(Cfg(*url_), logs.Logger(), dropping);
  auto r = ldap.Login(Context::Background(), "ada", "ada-secret");
  EXPECT_TRUE(IsBackendFailure(r, ": user bind")) << (r.ok() ? "ok" : r.error().message());

  // Refused forms never reach the directory.
  int before = dials.load();
  // An empty password needs refusing up front: a simple bind with a name and no password is an
  // unauthenticated bind, which a server may answer with success. The unchanged dial count shows
  // that these three were decided locally.
  EXPECT_TRUE(IsInvalid(ldap.Login(Context::Background(), "ada", "")));
  EXPECT_TRUE(IsInvalid(ldap.Login(Context::Background(), "Ada", "x")));
  EXPECT_TRUE(IsInvalid(ldap.Login(Context::Background(), "a*)(uid=*", "x")));
  EXPECT_EQ(dials.load(), before);
}

TEST(LDAPConfig, WarnsAboutPlainRemoteURLs) {
  struct Case {
    std::string url;
    bool warn;
  };
  const Case kCases[] = {
      {"ldap://dir.example.org", true}, {"ldap://10.0.0.5:389", true},
      {"ldap://127.0.0.1:389", false},  {"ldap://localhost", false},
      {"ldap://[::1]:389", false},      {"ldaps://dir.example.org", false},
  };
  for (const auto& c : kCases) {
    Captured logs;
    config::LDAPConfig cfg;
    cfg.url = c.url;
    (void)NewLDAP(cfg, logs.Logger());
    EXPECT_EQ(logs.Has("ldap url is not encrypted"), c.warn) << c.url;
  }
}

TEST(EscapeFilter, EscapesAssertionValues) {
  EXPECT_EQ(detail::EscapeFilter("plain-text_1.x"), "plain-text_1.x");
  EXPECT_EQ(detail::EscapeFilter("a(b)c*d\\e"), "a\\28b\\29c\\2ad\\5ce");
  // The length is given because a plain literal would end at the NUL byte.
  EXPECT_EQ(detail::EscapeFilter(std::string("n\0l", 3)), "n\\00l");
  // Escaping works on bytes, so the two UTF-8 bytes of one letter become two escapes.
  EXPECT_EQ(detail::EscapeFilter("caf\xc3\xa9"), "caf\\c3\\a9");
}

}  // namespace
}  // namespace zv::auth
