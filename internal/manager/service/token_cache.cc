#include "internal/manager/service/token_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <utility>

#include "internal/manager/tokens/tokens.h"

namespace zv::service::detail {
namespace {

uint64_t RandomSeed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Keys are digests of texts that callers choose; a seed of our own keeps them from steering
// many keys into one bucket.
size_t TokenCache::KeyHash::operator()(std::string_view k) const {
  uint64_t x = 0;
  std::memcpy(&x, k.data(), std::min(sizeof x, k.size()));
  x ^= seed;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(x ^ (x >> 31));
}

template <class V>
void TokenCache::Table<V>::Put(const std::string& key, V v, size_t max) {
  if (auto it = map.find(key); it != map.end()) Erase(it);
  while (!order.empty() && map.size() >= max) Erase(map.find(order.front()));
  if (max == 0) return;
  order.push_back(key);
  map.emplace(key, Entry{std::move(v), std::prev(order.end())});
}

template <class V>
void TokenCache::Table<V>::Erase(typename decltype(map)::iterator it) {
  order.erase(it->second.pos);
  map.erase(it);
}

TokenCache::TokenCache(Options o)
    : opts_(o),
      max_per_shard_((o.max_verified + kShards - 1) / kShards),
      shard_hash_{RandomSeed()},
      refused_(RandomSeed()) {
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(RandomSeed()));
}

TokenCache::Shard& TokenCache::ShardOf(std::string_view key) {
  return *shards_[shard_hash_(key) % kShards];
}

// Every authenticated request takes a key, and the one-shot digest looks the algorithm up and
// makes a context for each text, which costs more than the digest itself: the algorithm is
// looked up once and each thread keeps a context; the digest is written in place, not into a
// new string. The digest is the same (tokens::Digest, which stays the fallback).
TokenCache::Key TokenCache::KeyOf(std::string_view text) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, FreeDigestContext> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  Key key;
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len > key.bytes_.size()) {
    const std::string d = tokens::Digest(text);
    key.size_ = std::min(d.size(), key.bytes_.size());
    std::memcpy(key.bytes_.data(), d.data(), key.size_);
    return key;
  }
  std::memcpy(key.bytes_.data(), digest, len);
  key.size_ = len;
  return key;
}

// The lock is held for the lookup and a reference count: the entry is shared, not copied.
std::shared_ptr<const TokenCache::Verified> TokenCache::FindVerified(std::string_view key) {
  Shard& sh = ShardOf(key);
  MutexLock lock(sh.mu);
  auto it = sh.verified.map.find(key);
  if (it == sh.verified.map.end()) return nullptr;
  return it->second.value;
}

void TokenCache::PutVerified(const std::string& key, Verified v) {
  auto entry = std::make_shared<const Verified>(std::move(v));
  Shard& sh = ShardOf(key);
  MutexLock lock(sh.mu);
  sh.verified.Put(key, std::move(entry), max_per_shard_);
}

void TokenCache::SetRow(const std::string& key, std::shared_ptr<const KnownRow> row) {
  Shard& sh = ShardOf(key);
  MutexLock lock(sh.mu);
  auto it = sh.verified.map.find(key);
  if (it != sh.verified.map.end() && it->second.value->id == row->token.id) {
    const Verified& was = *it->second.value;
    it->second.value = std::make_shared<const Verified>(Verified{was.id, was.hash, std::move(row)});
  }
}

void TokenCache::DropVerified(const std::string& key, int64_t id) {
  Shard& sh = ShardOf(key);
  MutexLock lock(sh.mu);
  auto it = sh.verified.map.find(key);
  if (it != sh.verified.map.end() && it->second.value->id == id) sh.verified.Erase(it);
}

bool TokenCache::Refused(const std::string& key, SteadyTime now) {
  MutexLock lock(mu_);
  auto it = refused_.map.find(key);
  if (it == refused_.map.end()) return false;
  if (now < it->second.value.until) return true;
  refused_.Erase(it);
  return false;
}

void TokenCache::PutRefused(const std::string& key, SteadyTime now, uint64_t generation) {
  MutexLock lock(mu_);
  if (generation != generation_) return;
  // Entries share one lifetime, so the oldest expire first.
  while (!refused_.order.empty()) {
    auto it = refused_.map.find(refused_.order.front());
    if (now < it->second.value.until) break;
    refused_.Erase(it);
  }
  refused_.Put(key, Refusal{now + opts_.refused_for}, opts_.max_refused);
}

void TokenCache::ClearRefused() {
  MutexLock lock(mu_);
  refused_.map.clear();
  refused_.order.clear();
  ++generation_;
}

uint64_t TokenCache::Generation() {
  MutexLock lock(mu_);
  return generation_;
}

Result<LockGuard> TokenCache::LockKey(const Context& ctx, const std::string& key) {
  return searching_.Lock(ctx, key);
}

std::optional<LockGuard> TokenCache::TryLockKey(const std::string& key) {
  return searching_.TryLock(key);
}

}  // namespace zv::service::detail
