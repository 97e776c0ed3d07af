#pragma once

// The store fixture: a migrated store client on a throwaway database, either for one object
// (StoreDatabase, e.g. per test or in a benchmark) or for a whole test suite (StoreTest),
// and the few writes tests make through it. The write helpers throw ErrorException on
// failure, so that a broken set-up stops the test at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/testutil/testutil.h"
#include "store/client.h"
#include "store/errors.h"

namespace zv::testutil {

// The background context, for set-up steps.
inline const Context& bg() {  // NOLINT(readability-identifier-naming): short, used by every test
  static const Context ctx = Context::Background();
  return ctx;
}

// One text field of each record a listing gave, in its order; none when the listing failed.
template <typename R>
std::vector<std::string> FieldOfEach(const Result<std::vector<R>>& records, std::string R::*field) {
  std::vector<std::string> out;
  if (records.ok()) {
    out.reserve(records->size());
    for (const R& r : *records) out.push_back(r.*field);
  }
  return out;
}

// Expects `r` to be the store's refusal of the field `field`, with exactly the text `text`.
template <typename T>
void ExpectInvalid(const Result<T>& r, std::string_view field, std::string_view text) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
  const auto* v = As<store::ValidationError>(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Name, field);
}

// The value of `r`, or throws its error.
template <typename T>
T Must(Result<T> r) {
  if (!r.ok()) throw ErrorException(r.error());
  return std::move(r).value();
}
inline void Must(const Result<void>& r) {
  if (!r.ok()) throw ErrorException(r.error());
}

// A store client over `pool` with the schema created.
Result<store::Client> MigratedClient(std::shared_ptr<pg::Pool> pool);

// A client on `pool` that counts in *n the statements it sends, for tests that show a
// refusal reached no database.
store::Client CountingClient(std::shared_ptr<pg::Pool> pool, int* n);

// Creates the link (domain "zv.example"; with `expires_at`, fallback
// "https://fallback.example/") or changes the target URL of the existing one.
void AddLink(const store::Client& c, std::string_view code, std::string_view target,
             std::optional<Time> expires_at = std::nullopt);
void DeleteLink(const store::Client& c, std::string_view code);
void AddNode(const store::Client& c, std::string_view name, std::string_view dsn);
store::Node GetNode(const store::Client& c, std::string_view name);
void SetNode(const store::Client& c, std::string_view name, std::string_view dsn, bool enabled);
void RemoveNode(const store::Client& c, std::string_view name);

// What a full read of click_aggs gives for the counter rows of the window from `start` on,
// as the statistics have always read it: each stored day with its sum ("<RFC 3339 day>=<sum>",
// by day), and the ten codes with the largest sums ("<code>=<sum>", largest first, equal sums
// by code in byte order).
struct FullClickTotals {
  std::vector<std::string> days;
  std::vector<std::string> top;
};
FullClickTotals ReadFullClickTotals(const store::Client& c, Time start);

// Expects the running totals (store/click_totals.h) of each window of `days` days ending today
// to equal the full read.
void ExpectClickTotalsExact(const store::Client& c,
                            const std::vector<int>& days = {1, 2, 30, 365, 3650});

// A migrated throwaway database of its own, dropped with the object.
class StoreDatabase {
 public:
  // Throws when the database cannot be made or migrated.
  explicit StoreDatabase(std::string_view prefix = "store");
  ~StoreDatabase();
  StoreDatabase(const StoreDatabase&) = delete;
  StoreDatabase& operator=(const StoreDatabase&) = delete;

  store::Client& client() { return *client_; }
  TestDatabase& db() { return *db_; }

  void AddLink(std::string_view code, std::string_view target,
               std::optional<Time> expires_at = std::nullopt) {
    testutil::AddLink(*client_, code, target, expires_at);
  }
  void DeleteLink(std::string_view code) { testutil::DeleteLink(*client_, code); }
  void AddNode(std::string_view name, std::string_view dsn) {
    testutil::AddNode(*client_, name, dsn);
  }
  store::Node GetNode(std::string_view name) { return testutil::GetNode(*client_, name); }
  void SetNode(std::string_view name, std::string_view dsn, bool enabled) {
    testutil::SetNode(*client_, name, dsn, enabled);
  }
  void RemoveNode(std::string_view name) { testutil::RemoveNode(*client_, name); }
  std::string Health(std::string_view name) { return GetNode(name).health; }
  bool Seen(std::string_view name) { return GetNode(name).last_seen.has_value(); }

 private:
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<store::Client> client_;
};

// A fixture giving the suite one migrated client on its throwaway database; every table is
// emptied before each test.
class StoreTest : public DatabaseTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static store::Client& client() { return *client_; }
  static pg::Pool& store_pool() { return *pool_; }

  static inline std::shared_ptr<pg::Pool> pool_;
  static inline std::unique_ptr<store::Client> client_;
  static inline Result<void> migrated_ = Ok();
};

// StoreTest with a second client on the suite's pool, counting_, that counts in statements_
// the statements it sends (zero again before each test), for tests that show a refusal
// reached no database.
class CountingStoreTest : public StoreTest {
 protected:
  static void SetUpTestSuite() {
    StoreTest::SetUpTestSuite();
    if (pool_) counting_ = std::make_unique<store::Client>(CountingClient(pool_, &statements_));
  }
  static void TearDownTestSuite() {
    counting_.reset();
    StoreTest::TearDownTestSuite();
  }
  void SetUp() override {
    StoreTest::SetUp();
    statements_ = 0;
  }

  static inline std::unique_ptr<store::Client> counting_;
  static inline int statements_ = 0;
};

}  // namespace zv::testutil
