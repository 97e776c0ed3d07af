#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/pg/pg.h"
#include "store/api_token_record.h"
#include "store/sql.h"

namespace zv::service::detail {

// A token's row as read for a verified text, with the check of it that a request answered from
// memory sends along with its statements (that the row is still live and as read): the check's
// text and parameters, the row's values, are made once with the row and shared, unchanged, by
// every such request; each request keeps only its own outcome. Immutable.
struct KnownRow {
  store::ApiToken token;
  std::string key;  // of the text it was read for
  pg::Precheck::Statement still_live;
  store::sql::Statement alone;  // the check's text, to be sent on its own
};

// What the token service remembers of presented texts, keyed by the SHA-256 of the text (never
// the text itself): the id and stored hash of the token a text was verified against, and the
// texts that matched no live token, for a short time; with a verified text, the token's row as
// last read. Both tables are bounded and drop their oldest entry first (the verified one per
// shard). It also lets one request at a time run the derivations for a given text while later
// requests with the same text wait for its outcome. Every authenticated request looks its text
// up among the verified ones, so that table is split into shards, each with a mutex of its
// own, and an entry is an immutable value that a lookup shares rather than copies; the refused
// texts and the generation have one mutex. Thread-safe.
class TokenCache {
 public:
  struct Options {
    size_t max_verified = 4096;
    size_t max_refused = 4096;
    std::chrono::nanoseconds refused_for = std::chrono::seconds(10);
  };
  explicit TokenCache(Options o);

  // The key of a presented text, held in place: a lookup costs no allocation for it.
  class Key {
   public:
    std::string_view view() const { return {bytes_.data(), size_}; }
    std::string str() const { return std::string(view()); }

   private:
    friend class TokenCache;
    std::array<char, 32> bytes_{};
    size_t size_ = 0;
  };
  static Key KeyOf(std::string_view text);

  struct Verified {
    int64_t id = 0;
    std::string hash;
    // The token's row as it was last read for this text; null until then.
    std::shared_ptr<const KnownRow> row;
  };
  // The entry of `key`, shared: it never changes once made (SetRow replaces it).
  std::shared_ptr<const Verified> FindVerified(std::string_view key);
  void PutVerified(const std::string& key, Verified v);
  // Keeps `row` as the last read of the token that the entry names, when it still names it.
  void SetRow(const std::string& key, std::shared_ptr<const KnownRow> row);
  // Forgets the entry when it still names token `id`.
  void DropVerified(const std::string& key, int64_t id);

  // Whether the text was refused less than refused_for ago.
  bool Refused(const std::string& key, SteadyTime now);
  // Remembers a refusal unless refusals were cleared after `generation` was read.
  void PutRefused(const std::string& key, SteadyTime now, uint64_t generation);
  // Forgets every refusal (a token was created) and moves the generation on.
  void ClearRefused();
  uint64_t Generation();

  // The right to search for one key: while a request holds it, later requests with the
  // same key wait here for its outcome (and should look the key up again once they hold
  // it). The context's error when it ends first.
  Result<LockGuard> LockKey(const Context& ctx, const std::string& key);
  // The same right when no request holds it now; nothing, without waiting, when one does.
  std::optional<LockGuard> TryLockKey(const std::string& key);

 private:
  struct KeyHash {
    using is_transparent = void;
    uint64_t seed;
    size_t operator()(std::string_view k) const;
  };
  template <class V>
  struct Table {
    struct Entry {
      V value;
      std::list<std::string>::iterator pos;
    };
    explicit Table(uint64_t seed) : map(16, KeyHash{seed}) {}
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> map;
    std::list<std::string> order;  // oldest first
    void Put(const std::string& key, V v, size_t max);
    void Erase(typename decltype(map)::iterator it);
  };
  struct Refusal {
    SteadyTime until;
  };

  // Of the verified texts: one of kShards, chosen by a seeded hash of the key.
  static constexpr size_t kShards = 16;
  struct Shard {
    explicit Shard(uint64_t seed) : verified(seed) {}
    StdMutex mu;
    Table<std::shared_ptr<const Verified>> verified ZV_GUARDED_BY(mu);
  };
  Shard& ShardOf(std::string_view key);

  const Options opts_;
  const size_t max_per_shard_;
  const KeyHash shard_hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
  StdMutex mu_;
  Table<Refusal> refused_ ZV_GUARDED_BY(mu_);
  uint64_t generation_ ZV_GUARDED_BY(mu_) = 0;
  KeyedLocks<std::string> searching_;
};

}  // namespace zv::service::detail
