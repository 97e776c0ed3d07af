#pragma once

// A test fixture with one migrated store client on the suite's throwaway database.

#include <memory>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"
#include "store/client.h"

namespace zv::store {

// A client on `pool` that counts in *n the statements it sends, for tests that show a
// refusal reached no database.
inline Client CountingClient(std::shared_ptr<pg::Pool> pool, int* n) {
  return NewClient({Driver(NewPgDriver(std::move(pool))), Debug(),
                    Log([n](const std::vector<std::string>&) { ++*n; })});
}

class StoreTest : public testutil::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    migrated_ = Error("no test database");
    auto pool = db().NewPool();
    if (!pool.ok()) {
      migrated_ = pool.error();
      return;
    }
    pool_ = std::shared_ptr<pg::Pool>(std::move(pool).value());
    client_ = std::make_unique<Client>(NewClient({Driver(NewPgDriver(pool_))}));
    migrated_ = client_->Schema.Create(ctx());
  }
  static void TearDownTestSuite() {
    if (client_) (void)client_->Close();
    client_.reset();
    pool_.reset();
    DatabaseTest::TearDownTestSuite();
  }
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(client_ != nullptr);
    ASSERT_THAT(migrated_, testutil::IsOk());
    ASSERT_THAT(pool_->Exec(ctx(), "TRUNCATE links, nodes, click_aggs, api_tokens, audit_events"),
                testutil::IsOk());
  }

  static Client& client() { return *client_; }
  static pg::Pool& store_pool() { return *pool_; }

  static inline std::shared_ptr<pg::Pool> pool_;
  static inline std::unique_ptr<Client> client_;
  static inline Result<void> migrated_ = Ok();
};

}  // namespace zv::store
