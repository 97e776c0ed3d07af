/*
 * Makes and drops the throwaway databases and roles of the tests, each with one statement sent to
 * the server that the environment names. Create picks a unique name, has the server make the
 * database and then opens a pool on it; the object's destructor drops it again. The fixture keeps
 * one database per suite in static members: the suite's set-up either makes it or stores the error
 * text, and each test's set-up fails with that text when there is no database.
 */
#include "internal/testutil/testutil.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "fmt/format.h"

namespace zv::testutil {
namespace {

constexpr auto kAdminTimeout = std::chrono::minutes(5);

// Runs one statement on the server's own database, on a connection of its own.
Result<void> AdminExec(const std::string& server, const std::string& sql) {
  ZV_ASSIGN_OR_RETURN(auto pool, pg::NewPool(server, {.max_open = 1, .max_idle = 1}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kAdminTimeout);
  auto r = pool->Exec(ctx, sql);
  cancel();
  if (!r.ok()) return r.error();
  return Ok();
}

// Keeps lower-case letters, digits and '_', lowers capitals and skips the rest, so "Store-Test"
// gives "storetest". The process id, the counter and the random number keep names apart between
// processes, calls and machines sharing one server.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::string clean;
  for (char c : prefix) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      clean += c;
    } else if (c >= 'A' && c <= 'Z') {
      clean += static_cast<char>(c - 'A' + 'a');
    }
    // At most 24 characters of the prefix are kept, so the whole name stays below the 63 bytes at
    // which PostgreSQL cuts identifiers and the unique tail is not lost.
    if (clean.size() >= 24) break;
  }
  std::random_device rd;
  return fmt::format("zvtest_{}_{}_{}_{:08x}", clean, getpid(), counter++, rd());
}

}  // namespace

Result<std::string> ServerURL() {
  const char* url = std::getenv("ZV_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    return Errorf(
        "ZV_TEST_DATABASE_URL is not set: these tests need a PostgreSQL server "
        "(scripts/test starts one)");
  }
  return std::string(url);
}

Result<std::string> PoolerURL(const std::string& url) {
  const char* pooler = std::getenv("ZV_TEST_PGBOUNCER_URL");
  if (pooler == nullptr || *pooler == '\0') {
    return Errorf(
        "ZV_TEST_PGBOUNCER_URL is not set: these tests need pgbouncer in transaction mode in "
        "front of the test server (scripts/test starts one)");
  }
  ZV_ASSIGN_OR_RETURN(pg::ConnInfo via, pg::ParseConnInfo(pooler));
  ZV_ASSIGN_OR_RETURN(pg::ConnInfo info, pg::ParseConnInfo(url));
  // Only host and port come from the pooler's URL; database, user and the other settings stay
  // those of `url`.
  return info.With("host", via.Get("host")).With("port", via.Get("port")).URL();
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(std::string_view prefix) {
  ZV_ASSIGN_OR_RETURN(std::string server, ServerURL());
  ZV_ASSIGN_OR_RETURN(pg::ConnInfo info, pg::ParseConnInfo(server));
  std::string name = UniqueName(prefix);
  if (auto r = AdminExec(server, "CREATE DATABASE " + pg::QuoteIdent(name)); !r.ok()) {
    return WrapErrorf(r.error(), "create test database on {}: {}", info.Redacted(),
                      r.error().message());
  }
  std::string url = info.With("dbname", name).URL();
  // The object takes charge of the database before the pool is opened, so if NewPool fails, its
  // destructor still drops the database.
  std::unique_ptr<TestDatabase> db(new TestDatabase(server, name, url));
  ZV_ASSIGN_OR_RETURN(db->pool_, pg::NewPool(url));
  return db;
}

Result<std::unique_ptr<LimitedRole>> LimitedRole::Create(int limit) {
  ZV_ASSIGN_OR_RETURN(std::string server, ServerURL());
  std::string name = UniqueName("role");
  ZV_TRY(AdminExec(server, fmt::format("CREATE ROLE {} LOGIN CONNECTION LIMIT {}",
                                       pg::QuoteIdent(name), limit)));
  return std::unique_ptr<LimitedRole>(new LimitedRole(std::move(server), std::move(name)));
}

LimitedRole::~LimitedRole() {
  if (auto r = AdminExec(server_, "DROP ROLE IF EXISTS " + pg::QuoteIdent(name_)); !r.ok()) {
    ADD_FAILURE() << "drop test role " << name_ << ": " << r.error().message();
  }
}

std::string LimitedRole::URLFor(const std::string& url) const {
  auto info = pg::ParseConnInfo(url);
  return info.ok() ? info->With("user", name_).URL() : url;
}

Result<std::unique_ptr<pg::Pool>> TestDatabase::NewPool(pg::PoolOptions opts) const {
  return pg::NewPool(url_, opts);
}

Result<void> TestDatabase::Drop() {
  if (dropped_) return Ok();
  // Set before the attempt, so a drop that failed is reported once and not tried again by the
  // destructor.
  dropped_ = true;
  if (pool_) pool_->Close();
  // FORCE ends sessions that other pools still hold; without it the server refuses to drop a
  // database in use.
  return AdminExec(server_, "DROP DATABASE IF EXISTS " + pg::QuoteIdent(name_) + " WITH (FORCE)");
}

TestDatabase::~TestDatabase() {
  if (auto r = Drop(); !r.ok()) {
    ADD_FAILURE() << "drop test database " << name_ << ": " << r.error().message();
  }
}

std::unique_ptr<TestDatabase> DatabaseTest::db_;
std::string DatabaseTest::setup_error_;

void DatabaseTest::SetUpTestSuite() {
  setup_error_.clear();
  auto db = TestDatabase::Create(::testing::UnitTest::GetInstance()->current_test_suite()->name());
  if (!db.ok()) {
    setup_error_ = db.error().message();
    return;
  }
  db_ = std::move(db).value();
}

void DatabaseTest::TearDownTestSuite() { db_.reset(); }

void DatabaseTest::SetUp() {
  // A fatal failure here makes gtest skip the test's body, so db() is not dereferenced while null.
  if (!db_) FAIL() << "no test database: " << setup_error_;
}

Context DatabaseTest::ctx() {
  // The cancel function is dropped on purpose: the deadline alone ends the context.
  return WithTimeout(Context::Background(), kAdminTimeout).first;
}

}  // namespace zv::testutil
