/*
 * Tests loading from end to end, then Validate and IsLoopback on their own. The fixture supplies a
 * temporary folder for the YAML file and a map in place of the process environment, so Load runs
 * its real sequence of defaults, file, overrides and validation under controlled input. Error
 * cases are tables whose texts are compared in full, with one exception for YAML syntax errors, so
 * rewording a message in the loader means changing the table too.
 */
#include "internal/manager/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/testutil/malformed_yaml.h"

namespace zv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Env = std::map<std::string, std::string>;

// Gives each test its own folder, made before the test body and removed with its contents
// afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several test processes run at the
    // same time and share the temporary directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zvcfg-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file under a fixed name and returns its path for CONFIG_PATH. A second call in the
  // same test replaces the earlier text, which the table loops rely on.
  std::string WriteFile(const std::string& text) {
    std::string path = (dir_ / "manager.yaml").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file.
    std::ofstream(path) << text;
    return path;
  }

  // Makes a Getenv that answers from a map. The lambda owns the map, so the result stays usable
  // after the caller's argument is gone.
  static Getenv EnvOf(Env env) {
    return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // An absent name gives nullopt while a name mapped to "" gives an empty string; the tests
      // need both, as with CONFIG_PATH.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  std::filesystem::path dir_;
};

// Exactly 32 bytes, the shortest session secret that Validate accepts.
const std::string kSecret(32, 's');

TEST_F(ConfigTest, DefaultsApplyWithoutAFile) {
  // CONFIG_PATH unset or empty: the default path is used and may be missing.
  for (const Env& env : {Env{{"ZV_DATABASE_URL", "postgres://db"}},
                         Env{{"ZV_DATABASE_URL", "postgres://db"}, {"CONFIG_PATH", ""}}}) {
    // The default path is absolute and can't be redirected to the test folder, so a real file
    // there would change the values checked below.
    if (std::filesystem::exists("/etc/zelvani/manager.yaml")) GTEST_SKIP() << "host has a config";
    auto c = Load(EnvOf(env));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->listen, ":8090");
    EXPECT_EQ(c->database.driver, "postgres");
    EXPECT_EQ(c->database.url, "postgres://db");
    EXPECT_TRUE(c->database.prepared_statements);
    EXPECT_EQ(c->log.level, "info");
    EXPECT_EQ(c->log.format, "json");
    EXPECT_EQ(c->public_scheme, "https");
    EXPECT_EQ(c->fanout.reconcile_every, hours(1));
    EXPECT_EQ(c->fanout.aggregate_every, minutes(5));
    EXPECT_EQ(c->fanout.aggregate_days, 3);
    EXPECT_EQ(c->fanout.node_timeout, seconds(10));
    EXPECT_EQ(c->auth.mode, "off");
    EXPECT_EQ(c->auth.session_ttl, hours(12));
    EXPECT_FALSE(c->auth.allow_static_remote);
    EXPECT_TRUE(c->auth.static_users.empty());
    EXPECT_TRUE(c->trusted_proxies.empty());
  }
}

TEST_F(ConfigTest, ReadsTheFileThenTheEnvironment) {
  // The file has to pass Validate as well: static mode is accepted because the listen address is
  // loopback and the secret has 32 bytes. The unknown key must be ignored, and the ldap section
  // may stay incomplete because its keys are required only in ldap mode.
  std::string path = WriteFile(R"(
listen: 127.0.0.1:9000
database:
  url: postgres://file
  prepared_statements: off
log: {level: debug}
fanout:
  node_timeout: 30s
unknown_key: {whatever: [1, 2]}
auth:
  mode: static
  session_secret: )" + kSecret +
                               R"(
  session_ttl: 1h30m
  static:
    - username: ada
      name: Ada
      email: ada@example.org
      password_hash: $argon2id$x
      admin: true
    - username: bob
  ldap:
    url: ldaps://dir
trusted_proxies: [10.0.0.0/8, "::1"]
)");
  // Mixes the layers: the empty ZV_LOG_LEVEL must leave the file's debug in place, ZV_LOG_FORMAT
  // must replace a default, and "+7" shows that a leading plus sign is accepted for an integer.
  auto c = Load(EnvOf({{"CONFIG_PATH", path},
                       {"ZV_LOG_LEVEL", ""},
                       {"ZV_LOG_FORMAT", "text"},
                       {"ZV_FANOUT_AGGREGATE_DAYS", "+7"},
                       {"ZV_LDAP_BIND_PASSWORD", "pw"}}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->listen, "127.0.0.1:9000");
  EXPECT_EQ(c->database.url, "postgres://file");
  EXPECT_FALSE(c->database.prepared_statements);
  EXPECT_EQ(c->log.level, "debug");  // an empty variable changes nothing
  EXPECT_EQ(c->log.format, "text");
  EXPECT_EQ(c->fanout.node_timeout, seconds(30));
  EXPECT_EQ(c->fanout.reconcile_every, hours(1));  // the rest of the mapping keeps defaults
  EXPECT_EQ(c->fanout.aggregate_every, minutes(5));
  EXPECT_EQ(c->fanout.aggregate_days, 7);
  // The file's 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(c->auth.session_ttl, minutes(90));
  ASSERT_EQ(c->auth.static_users.size(), 2u);
  EXPECT_EQ(c->auth.static_users[0].username, "ada");
  EXPECT_EQ(c->auth.static_users[0].password_hash, "$argon2id$x");
  EXPECT_TRUE(c->auth.static_users[0].admin);
  EXPECT_EQ(c->auth.static_users[1].username, "bob");
  // The second entry gives only a username, so admin keeps its initial false and takes nothing
  // over from the entry before it.
  EXPECT_FALSE(c->auth.static_users[1].admin);
  EXPECT_EQ(c->auth.ldap.url, "ldaps://dir");
  // The password comes from the environment and the url from the file: an override sets one field
  // and leaves its neighbours in the section alone.
  EXPECT_EQ(c->auth.ldap.bind_password, "pw");
  EXPECT_EQ(c->trusted_proxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  // Loads the same file again; its "off" gives way to "yes" from the environment, which also shows
  // two spellings of a boolean.
  auto named = Load(EnvOf({{"CONFIG_PATH", path}, {"ZV_DATABASE_PREPARED_STATEMENTS", "yes"}}));
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_TRUE(named->database.prepared_statements);
}

TEST_F(ConfigTest, ReportsFileErrorsWithPathAndLine) {
  struct Case {
    std::string name, yaml, error;  // error: the text after "parse config <path>: "
  };
  // Each text pins the line, the dotted key path and the reason. For a duplicate key the line is
  // that of the second use, and the first use is named at the end. The integer case has twenty
  // digits, beyond the 64-bit limit of about 9.2e18.
  const Case kCases[] = {
      {"duplicate key", "listen: a:1\ndatabase: {url: x}\nlisten: b:2\n",
       "line 3: mapping key \"listen\" already defined at line 1"},
      {"duplicate nested key", "database:\n  url: x\n  url: y\n",
       "line 3: mapping key \"url\" already defined at line 2"},
      {"sequence for text", "listen: [a, b]\n",
       "line 1: listen: expected a scalar, got a sequence"},
      {"scalar for mapping", "database: x\n", "line 1: database: expected a mapping, got a scalar"},
      {"mapping for list", "auth:\n  static: {a: 1}\n",
       "line 2: auth.static: expected a sequence, got a mapping"},
      {"bad user entry", "auth:\n  static:\n    - x\n",
       "line 3: auth.static[0]: expected a mapping, got a scalar"},
      {"bad bool", "auth:\n  allow_static_remote: maybe\n",
       "line 2: auth.allow_static_remote: invalid boolean \"maybe\""},
      {"bad duration", "fanout:\n  node_timeout: soon\n",
       "line 2: fanout.node_timeout: time: invalid duration \"soon\""},
      {"duration overflow", "fanout:\n  node_timeout: 9999999999h\n",
       "line 2: fanout.node_timeout: time: invalid duration \"9999999999h\": out of range"},
      {"integer overflow", "fanout:\n  aggregate_days: 99999999999999999999\n",
       "line 2: fanout.aggregate_days: integer \"99999999999999999999\" out of range"},
      {"not a mapping", "- a\n- b\n", "line 1: config: expected a mapping, got a sequence"},
      {"syntax", "listen: [a\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile(c.yaml);
    // The database URL is supplied so that a missing one can't be the cause of a failure; the file
    // alone has to be refused.
    auto r = Load(EnvOf({{"CONFIG_PATH", path}, {"ZV_DATABASE_URL", "x"}}));
    ASSERT_FALSE(r.ok());
    std::string prefix = "parse config " + path + ": ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
    // An empty error means that only the prefix is checked, as for the syntax case, whose
    // remaining text is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), prefix + c.error);
    }
  }
}

TEST_F(ConfigTest, RefusesWhatAStrictReaderRefuses) {
  // The malformed texts come from a shared helper, each with the complete message expected after
  // the prefix.
  for (const auto& m : testutil::MalformedYAMLCases()) {
    SCOPED_TRACE(m.name);
    std::string path = WriteFile(m.text);
    auto r = Load(EnvOf({{"CONFIG_PATH", path}, {"ZV_DATABASE_URL", "x"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "parse config " + path + ": " + m.error);
  }
}

TEST_F(ConfigTest, NullValuesKeepDefaults) {
  // Both "listen:" with nothing after it and "~" are null in YAML. If null were stored as an empty
  // string, listen would be empty and Validate would refuse the load.
  std::string path = WriteFile("listen:\nfanout: ~\ndatabase:\n  url: x\n");
  auto c = Load(EnvOf({{"CONFIG_PATH", path}}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->listen, ":8090");
  EXPECT_EQ(c->fanout.node_timeout, seconds(10));
}

TEST_F(ConfigTest, MissingExplicitFileFails) {
  // The file is never created. Since the path is given explicitly, ENOENT is an error here, unlike
  // with the default path.
  std::string path = (dir_ / "absent.yaml").string();
  auto r = Load(EnvOf({{"CONFIG_PATH", path}, {"ZV_DATABASE_URL", "x"}}));
  ASSERT_FALSE(r.ok());
  // The path appears twice because Load puts "read config <path>" in front of the message that
  // ReadFile made for the failed open.
  EXPECT_EQ(r.error().message(),
            "read config " + path + ": open " + path + ": No such file or directory");

  // A folder where the file should be is an error, not an empty configuration.
  std::string folder = dir_.string();
  // Opening a folder read-only succeeds, and it is the read that fails. That is why the inner text
  // begins with "read" and not "open".
  auto d = Load(EnvOf({{"CONFIG_PATH", folder}, {"ZV_DATABASE_URL", "x"}}));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read config " + folder + ": read " + folder + ": Is a directory");
}

TEST_F(ConfigTest, EnvironmentErrorsStopAtTheVariable) {
  std::string path = WriteFile("database: {url: x}\n");
  struct Case {
    Env env;
    std::string error;
  };
  // The first case sets two bad variables; ApplyEnv handles the node timeout before the session
  // lifetime, so only the former is reported. A leading space makes a duration or an integer
  // invalid. The values 0 and -2 parse well and are stopped later by Validate, so their message
  // names the configuration key instead of the variable.
  const Case kCases[] = {
      {{{"ZV_FANOUT_NODE_TIMEOUT", "soon"}, {"ZV_SESSION_TTL", "also bad"}},
       "ZV_FANOUT_NODE_TIMEOUT: time: invalid duration \"soon\""},
      {{{"ZV_SESSION_TTL", " 1h"}}, "ZV_SESSION_TTL: time: invalid duration \" 1h\""},
      {{{"ZV_FANOUT_AGGREGATE_DAYS", "three"}},
       "ZV_FANOUT_AGGREGATE_DAYS: invalid integer \"three\""},
      {{{"ZV_FANOUT_AGGREGATE_DAYS", " 3"}}, "ZV_FANOUT_AGGREGATE_DAYS: invalid integer \" 3\""},
      {{{"ZV_FANOUT_AGGREGATE_DAYS", "99999999999999999999"}},
       "ZV_FANOUT_AGGREGATE_DAYS: integer \"99999999999999999999\" out of range"},
      {{{"ZV_FANOUT_AGGREGATE_DAYS", "0"}}, "fanout.aggregate_days must be >= 1"},
      {{{"ZV_FANOUT_AGGREGATE_DAYS", "-2"}}, "fanout.aggregate_days must be >= 1"},
      {{{"ZV_DATABASE_PREPARED_STATEMENTS", "unnamed"}},
       "ZV_DATABASE_PREPARED_STATEMENTS: invalid boolean \"unnamed\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    // The table is const and the file's path is known only at run time, so the path is added to a
    // copy.
    Env env = c.env;
    env["CONFIG_PATH"] = path;
    auto r = Load(EnvOf(env));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Everything else is applied in order, as it is.
  auto c = Load(EnvOf({{"CONFIG_PATH", path},
                       {"ZV_LISTEN", "localhost:1"},
                       {"ZV_DATABASE_DRIVER", "sqlite3"},
                       {"ZV_DATABASE_URL", "postgres://env"},
                       {"ZV_PUBLIC_SCHEME", "http"},
                       {"ZV_AUTH_MODE", "ldap"},
                       {"ZV_SESSION_SECRET", kSecret},
                       {"ZV_LDAP_URL", "ldap://127.0.0.1"},
                       {"ZV_FANOUT_RECONCILE_EVERY", "2m"},
                       {"ZV_FANOUT_AGGREGATE_EVERY", "1.5h"},
                       {"ZV_SESSION_TTL", "90s"},
                       {"ZV_TRUSTED_PROXIES", "10.1.2.3, 192.168.0.0/16"}}));
  // Getting as far as the ldap rule shows that the other overrides were parsed and passed the
  // earlier checks, including the secret length and both proxy entries. ApplyEnv has no variable
  // for bind_dn, user_base or the group names, so the environment alone can't complete an ldap
  // setup.
  ASSERT_FALSE(c.ok());  // ldap lacks its other keys
  EXPECT_EQ(c.error().message(),
            "auth.ldap requires url, bind_dn, bind_password, user_base, users_group_dn, "
            "admins_group_dn");
}

// Each case changes one valid configuration and expects the first broken rule, or none. Validate
// is called directly, with no file or environment involved.
TEST(Validate, ChecksTheRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // empty: valid
  };
  // A complete ldap setup, from which the cases below spoil a single value so that no other rule
  // can answer first.
  auto ldap_full = [](Config& c) {
    c.auth.mode = "ldap";
    c.auth.session_secret = kSecret;
    // The values are assigned by position, so this list depends on the order of the fields in
    // LDAPConfig.
    c.auth.ldap = {"ldaps://d", "cn=svc", "pw", "dc=x", "cn=users", "cn=admins"};
  };
  const Case kCases[] = {
      {"defaults with url", [](Config&) {}, ""},
      {"no url",
       [](Config& c) {
         // Both required values are missing, which fixes that the URL is checked before the listen
         // address.
         c.database.url.clear();
         c.listen.clear();
       },
       "database.url is required"},
      {"no listen", [](Config& c) { c.listen.clear(); }, "listen is required"},
      {"driver", [](Config& c) { c.database.driver = "mysql"; },
       "database.driver must be postgres or sqlite3, got \"mysql\""},
      {"sqlite3 passes", [](Config& c) { c.database.driver = "sqlite3"; }, ""},
      {"level", [](Config& c) { c.log.level = "INFO"; },
       "log.level must be debug|info|warn|error, got \"INFO\""},
      {"format", [](Config& c) { c.log.format = "xml"; },
       "log.format must be json|text, got \"xml\""},
      {"scheme", [](Config& c) { c.public_scheme = "ftp"; },
       "public_scheme must be https|http, got \"ftp\""},
      {"zero period", [](Config& c) { c.fanout.aggregate_every = Duration::zero(); },
       "fanout.reconcile_every, aggregate_every and node_timeout must be > 0"},
      {"negative timeout", [](Config& c) { c.fanout.node_timeout = -seconds(1); },
       "fanout.reconcile_every, aggregate_every and node_timeout must be > 0"},
      {"days", [](Config& c) { c.fanout.aggregate_days = 0; },
       "fanout.aggregate_days must be >= 1"},
      {"proxy", [](Config& c) { c.trusted_proxies = {"10.0.0.0/33"}; },
       "trusted_proxies: \"10.0.0.0/33\" is not an IP address or CIDR network"},
      {"mode in capitals", [](Config& c) { c.auth.mode = "LDAP"; },
       "auth.mode must be off|static|ldap, got \"LDAP\""},
      {"off ignores the rest", [](Config& c) { c.auth.session_secret = "short"; }, ""},
      {"short secret",
       [](Config& c) {
         // The ldap section is empty too, but the secret is checked first, so its message is the
         // one expected.
         c.auth.mode = "ldap";
         c.auth.session_secret = "short";
       },
       "auth.session_secret must be at least 32 bytes when auth.mode=ldap"},
      {"zero ttl",
       [&](Config& c) {
         ldap_full(c);
         c.auth.session_ttl = Duration::zero();
       },
       "auth.session_ttl must be > 0"},
      {"sub-second ttl",
       [&](Config& c) {
         ldap_full(c);
         // Half a second is above zero and passes the first lifetime rule; only the whole-second
         // rule catches it.
         c.auth.session_ttl = std::chrono::milliseconds(500);
       },
       "auth.session_ttl must be at least 1s"},
      {"static on default listen",
       [](Config& c) {
         // The listen address stays at the default ":8090". Its host is empty, and IsLoopback
         // answers false for that.
         c.auth.mode = "static";
         c.auth.session_secret = kSecret;
       },
       "auth.mode=static is dev-only: listen \":8090\" is not loopback (set "
       "auth.allow_static_remote to override)"},
      {"static remote allowed",
       [](Config& c) {
         c.auth.mode = "static";
         c.auth.session_secret = kSecret;
         c.auth.allow_static_remote = true;
       },
       ""},
      {"ldap missing key",
       [&](Config& c) {
         // One empty key out of six is enough to fail.
         ldap_full(c);
         c.auth.ldap.admins_group_dn.clear();
       },
       "auth.ldap requires url, bind_dn, bind_password, user_base, users_group_dn, "
       "admins_group_dn"},
      {"ldap complete", ldap_full, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts from fresh defaults, so no change leaks into the next. The defaults lack
    // only a database URL, which is added here to make them valid.
    Config cfg = Default();
    cfg.database.url = "postgres://x";
    c.change(cfg);
    auto r = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Static mode must work without the override for an IPv4 address, the name localhost and a
  // bracketed IPv6 address.
  for (const char* listen : {"127.0.0.1:8090", "localhost:8090", "[::1]:8090"}) {
    Config cfg = Default();
    cfg.database.url = "x";
    cfg.auth.mode = "static";
    cfg.auth.session_secret = kSecret;
    cfg.listen = listen;
    EXPECT_TRUE(cfg.Validate().ok()) << listen;
  }
}

TEST(IsLoopback, JudgesHostAndPort) {
  struct Case {
    std::string address;
    bool want;
  };
  const Case kCases[] = {
      {"127.0.0.1:8090", true},
      {"127.9.8.7:1", true},
      {"localhost:8090", true},
      {"[::1]:8090", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"localhost:", true},
      {":8090", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"0.0.0.0:8090", false},
      {"[::]:8090", false},
      {"LOCALHOST:1", false},
      {"localhost.localdomain:1", false},
      {"::1:8090", false},
      {"[::1]8090", false},
      {"128.0.0.1:1", false},
      {"127.000.0.1:1", false},
      {"[::ffff:10.0.0.1]:1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsLoopback(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace zv::config
