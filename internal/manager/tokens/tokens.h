#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zv::tokens {

// The four API scopes, in their standard order.
inline constexpr std::string_view kScopeLinksRead = "links:read";
inline constexpr std::string_view kScopeLinksWrite = "links:write";
inline constexpr std::string_view kScopeTokensAdmin = "tokens:admin";
inline constexpr std::string_view kScopeNodesAdmin = "nodes:admin";
std::vector<std::string> AllScopes();

// A new API token text: "zv_" and 32 URL-safe Base64 characters of 24 random bytes. The
// first 8 bytes are the token's lookup key (LookupKey), the other 16 its secret.
Result<std::string> Mint();

// The key by which a token text names its stored row: for a text of Mint's form, its first 8
// bytes as 11 unpadded URL-safe Base64 characters; nothing for a text of any other form.
// Knowing a key gives nothing: only the text's hash confirms the secret that follows it.
std::optional<std::string> LookupKey(std::string_view text);

// The stored form of a secret: "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>" with a fresh
// 16-byte salt and a 32-byte key, both unpadded standard Base64 (97 characters in all).
Result<std::string> Hash(std::string_view secret);
Result<std::string> Hash(const Context& ctx, std::string_view secret);

// Whether `secret` matches `hash_text`. A readable text and a wrong secret give false; a text
// that cannot be read, or whose parameters lie outside the bounds below, gives an error. The
// comparison of keys takes constant time. Errors never quote the secret or the hash.
// Derivations share a limit of one per core: a caller waits for its turn two seconds at
// most (ErrBusy) and only while `ctx` lives (the context's error). Errors wrapping
// ErrResourceExhausted() or ErrBusy() and the context's error say nothing about the secret;
// callers must not read them as a mismatch.
Result<bool> Verify(std::string_view secret, std::string_view hash_text);
Result<bool> Verify(const Context& ctx, std::string_view secret, std::string_view hash_text);

// The cause of a derivation that could not get its memory or threads.
const Error& ErrResourceExhausted();  // "tokens: out of memory or threads"
// The cause of a derivation that found no slot free within its wait.
const Error& ErrBusy();  // "tokens: every derivation slot busy"

// Checks the form and parameters of a hash text without deriving anything (used at start-up
// for configured password hashes). The error is the one Verify would give.
Result<void> CheckHash(std::string_view hash_text);

// The SHA-256 of `text`, 32 raw bytes: the key under which a verified token text is
// remembered, so that the text itself is never kept.
std::string Digest(std::string_view text);

// Whether `scope` is one of `scopes`, byte for byte.
bool HasScope(const std::vector<std::string>& scopes, std::string_view scope);

// Bounds on the parameters of a hash text, checked before any derivation so that a text
// typed into the configuration cannot make a verification take unbounded memory or time.
inline constexpr uint32_t kMaxMemoryKiB = 262144;  // 256 MiB
inline constexpr uint32_t kMaxPasses = 16;
inline constexpr uint32_t kMaxLanes = 16;
inline constexpr size_t kMinSaltBytes = 8;
inline constexpr size_t kMaxSaltBytes = 64;
inline constexpr size_t kMinKeyBytes = 4;
inline constexpr size_t kMaxKeyBytes = 64;

}  // namespace zv::tokens
