/*
 * Gives tests a ready manager database and a place to look up what was logged. Constructing
 * ManagerDB creates the database, opens a pool on it and creates the schema; its helpers then
 * write and read through the same store client that the code under test is given. Failures surface
 * as exceptions through Must, so a broken setup ends the test at once.
 */
#pragma once

// Tests of the southbound side: a migrated throwaway manager database with its store client
// and the few writes tests make to it, and a logger that keeps its records.

#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/testutil/testutil.h"
#include "store/client.h"

namespace zv::fanout {

inline const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Throws instead of using a gtest assertion, because fatal assertions work only in functions
// returning void, and these helpers return values.
template <typename T>
T Must(zv::Result<T> r) {
  if (!r.ok()) throw ErrorException(r.error());
  return std::move(r).value();
}

inline void Must(zv::Result<void> r) {
  if (!r.ok()) throw ErrorException(r.error());
}

// Log records, one JSON line each.
class Logs {
 public:
  // The sink keeps a pointer to this object, so Logs has to outlive the logger and whatever still
  // logs through it. The level is debug, so that tests can also look for debug records.
  log::Logger logger() {
    return log::Logger(log::Options{log::Level::kDebug, log::Format::kJSON, {}},
                       [this](std::string_view line) {
                         // Workers log from their own threads while the test reads, hence the lock
                         // here and in the readers, which return copies.
                         std::lock_guard lock(mu_);
                         lines_.emplace_back(line);
                       });
  }
  std::vector<std::string> With(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ManagerDB {
 public:
  ManagerDB() : client_(Open()) {}
  ~ManagerDB() { (void)client_.Close(); }
  ManagerDB(const ManagerDB&) = delete;
  ManagerDB& operator=(const ManagerDB&) = delete;

  store::Client& client() { return client_; }
  testutil::TestDatabase& db() { return *db_; }

  // Creates the link or changes its target URL.
  void AddLink(std::string_view code, std::string_view target,
               std::optional<Time> expires_at = std::nullopt) {
    const Context ctx = Context::Background();
    // An existing link is updated in place and keeps its id, and with it its position in catalog
    // order. `expires_at` is used only when the link is created.
    auto found = client_.Link.Query().Where(store::link::Code(std::string(code))).All(ctx);
    if (!Must(std::move(found)).empty()) {
      auto l = Must(client_.Link.Query().Where(store::link::Code(std::string(code))).Only(ctx));
      auto u = client_.Link.UpdateOneID(l.id);
      u.SetTargetURL(std::string(target));
      Must(u.Save(ctx));
      return;
    }
    auto c = client_.Link.Create();
    c.SetCode(std::string(code)).SetTargetURL(std::string(target)).SetDomain("zv.example");
    // Expiry and fallback come as a pair: a link added without an expiry has no fallback URL
    // either.
    if (expires_at) c.SetExpiresAt(*expires_at).SetFallbackURL("https://fallback.example/");
    Must(c.Save(ctx));
  }
  void DeleteLink(std::string_view code) {
    Must(client_.Link.Delete()
             .Where(store::link::Code(std::string(code)))
             .Exec(Context::Background()));
  }
  void AddNode(std::string_view name, std::string_view dsn) {
    Must(client_.Node.Create()
             .SetName(std::string(name))
             .SetDsn(std::string(dsn))
             .Save(Context::Background()));
  }
  store::Node GetNode(std::string_view name) {
    return Must(client_.Node.Query()
                    .Where(store::node::Name(std::string(name)))
                    .Only(Context::Background()));
  }
  // Writes both values, so a test that only switches a node off passes its present DSN again.
  void SetNode(std::string_view name, std::string_view dsn, bool enabled) {
    auto u = client_.Node.UpdateOneID(GetNode(name).id);
    u.SetDsn(std::string(dsn)).SetEnabled(enabled);
    Must(u.Save(Context::Background()));
  }
  void RemoveNode(std::string_view name) {
    Must(client_.Node.Delete()
             .Where(store::node::Name(std::string(name)))
             .Exec(Context::Background()));
  }
  std::string Health(std::string_view name) { return GetNode(name).health; }
  // A newly added node has no last-seen time; a successful health write sets it and a failed one
  // leaves it, so this stays true once the node has answered.
  bool Seen(std::string_view name) { return GetNode(name).last_seen.has_value(); }

 private:
  store::Client Open() {
    db_ = Must(testutil::TestDatabase::Create("south"));
    std::shared_ptr<pg::Pool> pool = Must(db_->NewPool());
    store::Client c = store::NewClient({store::Driver(store::NewPgDriver(std::move(pool)))});
    auto migrated = c.Schema.Create(Context::Background());
    if (!migrated.ok()) throw ErrorException(migrated.error());
    return c;
  }

  // Declared before `client_`, because Open runs in that member's initialiser and assigns this
  // one, which must already be constructed. Destruction goes the other way round: the client is
  // closed and gone before the database object is destroyed.
  std::unique_ptr<testutil::TestDatabase> db_;
  store::Client client_;
};

}  // namespace zv::fanout
