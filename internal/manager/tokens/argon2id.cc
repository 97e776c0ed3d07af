#include "internal/manager/tokens/argon2id.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/fiber.h"
#include "internal/base/sync.h"
#include "internal/manager/tokens/tokens.h"

namespace zv::tokens {
namespace {

// The work area of the parameters Hash writes (64 MiB); larger areas are not pooled.
constexpr size_t kPooledBytes = size_t{65536} * 1024;
// How long a derivation waits for a slot. Far shorter than a request's deadline: a queue
// that does not move within it is a flood, and its callers are better answered at once.
constexpr std::chrono::seconds kSlotWait(2);

struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Slots and pooled buffers. A buffer is mapped and faulted in once, the first time more
// derivations run at once than there are buffers, and kept for the life of the process.
class WorkAreaPool {
 public:
  WorkAreaPool() {
    unsigned n = std::thread::hardware_concurrency();
    limit_ = n == 0 ? 1 : n;
  }

  // Waits for a slot while `ctx` lives, kSlotWait at most; gives a pooled buffer (possibly
  // empty when mapping failed), the context's error, or ErrBusy.
  Result<Buffer> Acquire(const Context& ctx) {
    UniqueMutexLock lock(mu_);
    if (!ctx.WaitUntil(cv_, lock, std::chrono::steady_clock::now() + kSlotWait,
                       [&]() ZV_REQUIRES(mu_) { return active_ < limit_; })) {
      ZV_TRY(ctx.Err());
      return WrapErrorf(ErrBusy(), "tokens: argon2id: no derivation slot free within {}s",
                        kSlotWait.count());
    }
    ++active_;
    if (!free_.empty()) {
      Buffer b = free_.back();
      free_.pop_back();
      return b;
    }
    lock.unlock();
    return MapBuffer();
  }

  void Release(Buffer b) {
    {
      MutexLock lock(mu_);
      --active_;
      if (b.data != nullptr) free_.push_back(b);
    }
    cv_.notify_one();
  }

 private:
  static Buffer MapBuffer() {
    void* p = mmap(nullptr, kPooledBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return {};
    return {static_cast<uint8_t*>(p), kPooledBytes};
  }

  StdMutex mu_;
  std::condition_variable_any cv_;
  unsigned limit_ = 1;
  unsigned active_ ZV_GUARDED_BY(mu_) = 0;
  std::vector<Buffer> free_ ZV_GUARDED_BY(mu_);
};

WorkAreaPool& Pool() {
  static WorkAreaPool* pool = new WorkAreaPool();  // never destroyed: buffers live with the process
  return *pool;
}

// libargon2's allocation callbacks carry no user pointer; the buffer for the derivation running
// on this thread is handed over here. libargon2 allocates and frees on the calling thread.
thread_local Buffer tls_buffer;

int Allocate(uint8_t** memory, size_t bytes) {
  if (tls_buffer.data != nullptr && bytes <= tls_buffer.size) {
    *memory = tls_buffer.data;
    return ARGON2_OK;
  }
  *memory = static_cast<uint8_t*>(std::malloc(bytes));
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void Free(uint8_t* memory, size_t /*bytes*/) {
  if (memory != nullptr && memory == tls_buffer.data) return;
  std::free(memory);
}

}  // namespace

const Error& ErrResourceExhausted() {
  static const Error e("tokens: out of memory or threads");
  return e;
}

const Error& ErrBusy() {
  static const Error e("tokens: every derivation slot busy");
  return e;
}

namespace {

Result<std::string> Derive(const Context& ctx, std::string_view secret, std::string_view salt,
                           const Argon2Params& params, size_t key_len) {
  std::string key(key_len, '\0');
  std::string pwd(secret);  // libargon2 takes a non-const pointer
  std::string salt_copy(salt);

  argon2_context actx{};
  actx.out = reinterpret_cast<uint8_t*>(key.data());
  actx.outlen = static_cast<uint32_t>(key.size());
  actx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  actx.pwdlen = static_cast<uint32_t>(pwd.size());
  actx.salt = reinterpret_cast<uint8_t*>(salt_copy.data());
  actx.saltlen = static_cast<uint32_t>(salt_copy.size());
  actx.t_cost = params.passes;
  actx.m_cost = params.memory_kib;
  actx.lanes = params.lanes;
  actx.threads = params.lanes;
  actx.version = ARGON2_VERSION_13;
  actx.allocate_cbk = Allocate;
  actx.free_cbk = Free;
  actx.flags = ARGON2_DEFAULT_FLAGS;

  WorkAreaPool& pool = Pool();
  ZV_ASSIGN_OR_RETURN(Buffer buffer, pool.Acquire(ctx));
  tls_buffer = buffer;
  int rc = argon2_ctx(&actx, Argon2_id);
  tls_buffer = {};
  pool.Release(buffer);
  // The secret's copy is wiped by libargon2 only with ARGON2_FLAG_CLEAR_PASSWORD; do it here.
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) {
    return WrapErrorf(ErrResourceExhausted(), "tokens: argon2id: {}", argon2_error_message(rc));
  }
  if (rc != ARGON2_OK) return Errorf("tokens: argon2id: {}", argon2_error_message(rc));
  return key;
}

}  // namespace

// A derivation takes the CPU for tens of milliseconds: never on a fiber's thread.
Result<std::string> DeriveArgon2id(const Context& ctx, std::string_view secret,
                                   std::string_view salt, const Argon2Params& params,
                                   size_t key_len) {
  return fiber::Blocking([&] { return Derive(ctx, secret, salt, params, key_len); });
}

}  // namespace zv::tokens
