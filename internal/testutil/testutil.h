#pragma once

// Shared test support: throwaway PostgreSQL databases on the server that ZV_TEST_DATABASE_URL
// names, a gtest fixture giving each test suite one of them, and matchers for Result.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pg/pg.h"

namespace zv::testutil {

// The server URL from ZV_TEST_DATABASE_URL; an error when it is unset or empty.
Result<std::string> ServerURL();

// `url`, a database on the server of ZV_TEST_DATABASE_URL, reached through the pooler in
// transaction mode that ZV_TEST_PGBOUNCER_URL names (its host and port in place of the
// server's); an error when that is unset.
Result<std::string> PoolerURL(const std::string& url);

// A database made for a test, with a unique name ("zvtest_<prefix>_<pid>_<n>_<random>"), on
// the server of ZV_TEST_DATABASE_URL. Destroying it drops the database, closing whatever
// connections are still open on it. Thread-compatible.
class TestDatabase {
 public:
  // Creates the database; `prefix` (letters, digits, '_') helps tell databases apart.
  static Result<std::unique_ptr<TestDatabase>> Create(std::string_view prefix = "t");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A postgresql:// URL of this database (the server's URL with the database replaced).
  const std::string& url() const { return url_; }
  // A pool on the database, made with the database; closed before the drop.
  pg::Pool& pool() { return *pool_; }
  // A further pool on the database, with other bounds.
  Result<std::unique_ptr<pg::Pool>> NewPool(pg::PoolOptions opts = {}) const;
  // Drops the database now (the destructor then does nothing).
  Result<void> Drop();
  // Leaves the database on the server when the object goes (for a look at it afterwards).
  void Keep() { dropped_ = true; }

 private:
  TestDatabase(std::string server, std::string name, std::string url)
      : server_(std::move(server)), name_(std::move(name)), url_(std::move(url)) {}
  std::string server_;
  std::string name_;
  std::string url_;
  std::unique_ptr<pg::Pool> pool_;
  bool dropped_ = false;
};

// A login role made for a test on the server of ZV_TEST_DATABASE_URL, which may hold at most
// `limit` connections at once: the server refuses it another (SQLSTATE 53300) as it does
// past max_connections. Dropped with the object; drop first what it was given to own.
class LimitedRole {
 public:
  static Result<std::unique_ptr<LimitedRole>> Create(int limit);
  ~LimitedRole();
  LimitedRole(const LimitedRole&) = delete;
  LimitedRole& operator=(const LimitedRole&) = delete;

  const std::string& name() const { return name_; }
  // A postgresql:// URL of `url`'s database (one of the server's) logging in as the role.
  std::string URLFor(const std::string& url) const;

 private:
  LimitedRole(std::string server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  std::string server_;
  std::string name_;
};

// A fixture giving the test suite one throwaway database, made before its first test and
// dropped after its last. Without ZV_TEST_DATABASE_URL (or a reachable server) every test of
// the suite fails; none is skipped.
class DatabaseTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;

  static TestDatabase& db() { return *db_; }
  static pg::Pool& pool() { return db_->pool(); }
  static const std::string& url() { return db_->url(); }
  // A context for one step of a test: gives up after 5 minutes so a hang fails instead of
  // stalling the run.
  static Context ctx();

 private:
  static std::unique_ptr<TestDatabase> db_;
  static std::string setup_error_;
};

namespace detail {
template <typename T>
const Error* ErrorOf(const Result<T>& r) {
  return r.ok() ? nullptr : &r.error();
}
inline const Error* ErrorOf(const Error& e) { return &e; }
}  // namespace detail

// Matches a Result (of any T, or void) that holds a value.
MATCHER(IsOk, negation ? "is an error" : "is ok") {
  if (arg.ok()) return true;
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return false;
}

// Matches a failed Result (or an Error) whose chain contains the sentinel `target`.
MATCHER_P(ErrorIs, target, "fails with \"" + ::zv::Error(target).message() + "\"") {
  const ::zv::Error* e = ::zv::testutil::detail::ErrorOf(arg);
  if (e == nullptr) {
    *result_listener << "which is ok";
    return false;
  }
  *result_listener << "which failed with \"" << e->message() << "\"";
  return ::zv::Is(*e, target);
}

}  // namespace zv::testutil

// `lhs = value of expr`, or fails the test with its error.
#define ZV_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ZV_ASSERT_OK_AND_ASSIGN_IMPL_(ZV_CONCAT_(zv_assert_result_, __LINE__), lhs, expr)
#define ZV_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)                  \
  auto tmp = (expr); /* NOLINT(bugprone-macro-parentheses): a name */  \
  ASSERT_TRUE((tmp).ok()) << #expr << ": " << (tmp).error().message(); \
  lhs = std::move(tmp).value() /* NOLINT(bugprone-macro-parentheses): a declaration */

namespace zv {

// gtest printers, so failed expectations show the error's text.
inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(\"" << e.message() << "\")"; }
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "ok";
  } else {
    *os << "Error(\"" << r.error().message() << "\")";
  }
}

}  // namespace zv
