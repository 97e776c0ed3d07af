#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zv::tokens {

// Argon2id parameters as a hash text carries them.
struct Argon2Params {
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
};

// Derives a key of `key_len` bytes with Argon2id (version 0x13, no secret key, no associated
// data). Work areas of up to 64 MiB come from a process-wide pool of pre-faulted buffers, so a
// derivation does not pay for mapping and faulting its memory; larger ones are allocated for
// the call. At most as many derivations run at once as the host has cores; further callers
// wait for a slot while `ctx` lives, two seconds at most, and get its error when it ends
// first or an error wrapping ErrBusy() when no slot came free. A derivation that cannot get
// its memory or threads fails with an error wrapping ErrResourceExhausted(). The
// parameters must already be within the bounds Verify enforces. Thread-safe.
Result<std::string> DeriveArgon2id(const Context& ctx, std::string_view secret,
                                   std::string_view salt, const Argon2Params& params,
                                   size_t key_len);

}  // namespace zv::tokens
