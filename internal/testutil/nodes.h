#pragma once

// Fake redirect nodes for tests: each one a throwaway database (TestDatabase) with the tables
// the node protocol uses, and ways to make the node refuse connections, hang, or fail its
// statements.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/pg/pg.h"
#include "internal/testutil/testutil.h"

namespace zv::testutil {

// One row of a fake node's `redirections`, NULLs kept apart from empty texts.
struct NodeRedirection {
  std::string code;
  std::string target_url;
  std::optional<Time> expires_at;
  std::optional<std::string> fallback_url;
  std::string tracking;
  Time mtime;
};

class FakeNode {
 public:
  // Session defaults of the node database (ALTER DATABASE ... SET); empty keeps the server's.
  struct Options {
    std::string datestyle;
    std::string timezone;
    std::string client_encoding;
  };

  // Creates the database and its tables. Fails when ZV_TEST_DATABASE_URL is unset.
  static Result<std::unique_ptr<FakeNode>> New(Options opts);
  static Result<std::unique_ptr<FakeNode>> New() { return New(Options{}); }
  // Drops the database, closing every session on it.
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  const std::string& database() const;
  // A key=value connection string to the node.
  const std::string& dsn() const { return dsn_; }
  // The same node as a postgresql:// URL.
  std::string url() const;
  // The node's connection string with a port nobody listens on: connections are refused.
  std::string refusing_dsn() const;
  // The node's connection string with `key` set to `value` (a password, a bad database).
  std::string dsn_with(std::string_view key, std::string value) const;

  // The harness's own connection to the node (it runs with ISO dates in UTC).
  pg::Pool& db();
  Result<int64_t> Exec(std::string_view sql, const pg::Params& params = {});

  // Every row of `redirections`, ordered by code.
  Result<std::vector<NodeRedirection>> Redirections();
  // The codes of `redirections`, ordered by code.
  Result<std::vector<std::string>> Codes();
  Result<void> AddCounter(std::string_view code, Day day, int64_t count);
  Result<void> AddEvent(std::string_view code, Time ts, const std::optional<std::string>& country,
                        const std::optional<std::string>& referrer, int times = 1);

  // Another session takes every node table in ACCESS EXCLUSIVE mode, so statements on them
  // wait until Release (or their deadline).
  Result<void> Hang();
  void Release();
  // Every write to `redirections` fails with "node refuses writes" until Heal.
  Result<void> FailWrites();
  Result<void> Heal();

 private:
  FakeNode() = default;

  std::unique_ptr<TestDatabase> db_;
  pg::ConnInfo info_;
  std::string dsn_;
  std::unique_ptr<pg::Tx> hang_;
};

}  // namespace zv::testutil
