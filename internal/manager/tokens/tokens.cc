/*
 * Mints random API tokens, derives the short key that finds a token's row, and turns secrets into
 * Argon2id hash texts that can be checked later. Hash writes its salt and cost parameters into the
 * text, and Verify reads them back through Parse, so a stored hash carries what its check needs.
 * Parse applies the bounds before DeriveArgon2id is called, as that function expects, and
 * CheckHash runs the same Parse alone. Verify reports a failure as an error and keeps false for a
 * mismatch.
 */
#include "internal/manager/tokens/tokens.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdint>

#include "internal/base/base64.h"
#include "internal/manager/tokens/argon2id.h"

namespace zv::tokens {
namespace {

// These costs apply to new hashes only: Verify reads them from the stored text, so changing them
// leaves older hashes verifiable. They must stay within the bounds Parse enforces, or Hash would
// write texts that Verify refuses.
constexpr Argon2Params kDefaultParams{65536, 1, 4};
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kTokenBytes = 24;
constexpr size_t kLookupKeyBytes = 8;
constexpr std::string_view kTokenPrefix = "zv_";
constexpr size_t kTokenChars = 32;  // 24 bytes in unpadded Base64

const Error& ErrBadHashFormat() {
  static const Error e("tokens: bad hash format");
  return e;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Errorf("tokens: random source: {}", buf);
  }
  return out;
}

// Splits at each '$' into views of the caller's text and keeps empty pieces, so a text without '$'
// comes back as one piece.
std::vector<std::string_view> SplitDollar(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('$', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Reads "<label><decimal integer>" at the front of `s`, with an optional sign.
Result<int64_t> ScanField(std::string_view& s, std::string_view label) {
  if (s.substr(0, label.size()) != label) return Errorf("tokens: bad hash parameters");
  s.remove_prefix(label.size());
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes no sign for an unsigned type, so a second sign, as in "+-5", fails. The
  // INT64_MAX limit lets the value be negated without overflow.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > static_cast<uint64_t>(INT64_MAX)) {
    return Errorf("tokens: bad hash parameters");
  }
  // Leaves the text at the next label: "m=65536,t=1,p=4" becomes ",t=1,p=4".
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

struct ParsedHash {
  Argon2Params params;
  std::string salt;
  std::string key;
};

Result<ParsedHash> Parse(std::string_view hash_text) {
  std::vector<std::string_view> parts = SplitDollar(hash_text);
  // The leading '$' makes six pieces: an empty one, then algorithm, version, parameters, salt and
  // key.
  if (parts.size() != 6 || parts[1] != "argon2id") return ErrBadHashFormat();
  std::string_view p = parts[3];
  ZV_ASSIGN_OR_RETURN(int64_t m, ScanField(p, "m="));
  ZV_ASSIGN_OR_RETURN(int64_t t, ScanField(p, ",t="));
  ZV_ASSIGN_OR_RETURN(int64_t lanes, ScanField(p, ",p="));
  // Anything after the third number is ignored, as the scanning pattern does.

  if (t < 1 || t > kMaxPasses || lanes < 1 || lanes > kMaxLanes || m > kMaxMemoryKiB ||
      m < 8 * lanes) {
    return Errorf("tokens: hash parameters out of range");
  }
  ParsedHash out;
  // The bounds above make these casts exact: m lies between 8 * lanes, which is at least 8, and
  // 262144, so negative numbers are shut out too.
  out.params = {static_cast<uint32_t>(m), static_cast<uint32_t>(t), static_cast<uint32_t>(lanes)};
  auto salt = DecodeBase64Std(parts[4]);
  if (!salt.ok()) return Wrap(salt.error(), "tokens: bad hash salt");
  auto key = DecodeBase64Std(parts[5]);
  if (!key.ok()) return Wrap(key.error(), "tokens: bad hash key");
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  if (out.salt.size() < kMinSaltBytes || out.salt.size() > kMaxSaltBytes) {
    return Errorf("tokens: hash salt length out of range");
  }
  if (out.key.size() < kMinKeyBytes || out.key.size() > kMaxKeyBytes) {
    return Errorf("tokens: hash key length out of range");
  }
  return out;
}

}  // namespace

std::vector<std::string> AllScopes() {
  return {std::string(kScopeLinksRead), std::string(kScopeLinksWrite),
          std::string(kScopeTokensAdmin), std::string(kScopeNodesAdmin)};
}

Result<std::string> Mint() {
  ZV_ASSIGN_OR_RETURN(std::string raw, RandomBytes(kTokenBytes));
  // The prefix must equal kTokenPrefix, or LookupKey would refuse minted tokens.
  return "zv_" + EncodeBase64URL(raw);
}

std::optional<std::string> LookupKey(std::string_view text) {
  if (!text.starts_with(kTokenPrefix) || text.size() != kTokenPrefix.size() + kTokenChars) {
    return std::nullopt;
  }
  // 32 characters carry exactly 24 bytes, with no bits left over: every text of this form
  // has one key, and no two forms share one.
  auto raw = DecodeBase64URL(text.substr(kTokenPrefix.size()));
  if (!raw.ok() || raw->size() != kTokenBytes) return std::nullopt;
  // Encoded anew, not cut from the text: 11 characters carry 66 bits and 8 bytes only 64, so the
  // text's 11th character also holds two bits of the secret.
  return EncodeBase64URL(std::string_view(*raw).substr(0, kLookupKeyBytes));
}

Result<std::string> Hash(std::string_view secret) { return Hash(Context::Background(), secret); }

Result<std::string> Hash(const Context& ctx, std::string_view secret) {
  ZV_ASSIGN_OR_RETURN(std::string salt, RandomBytes(kSaltBytes));
  ZV_ASSIGN_OR_RETURN(std::string key,
                      DeriveArgon2id(ctx, secret, salt, kDefaultParams, kKeyBytes));
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kDefaultParams.memory_kib,
                     kDefaultParams.passes, kDefaultParams.lanes, EncodeBase64Std(salt),
                     EncodeBase64Std(key));
}

Result<bool> Verify(std::string_view secret, std::string_view hash_text) {
  return Verify(Context::Background(), secret, hash_text);
}

Result<bool> Verify(const Context& ctx, std::string_view secret, std::string_view hash_text) {
  ZV_ASSIGN_OR_RETURN(ParsedHash h, Parse(hash_text));
  ZV_ASSIGN_OR_RETURN(std::string derived,
                      DeriveArgon2id(ctx, secret, h.salt, h.params, h.key.size()));
  // CRYPTO_memcmp reads this many bytes from both buffers, so the lengths must agree first.
  if (derived.size() != h.key.size()) return false;
  return CRYPTO_memcmp(derived.data(), h.key.data(), derived.size()) == 0;
}

Result<void> CheckHash(std::string_view hash_text) {
  // A text that passes here can still fail in Verify when the derivation gets no memory or slot.
  ZV_TRY(Parse(hash_text));
  return Ok();
}

std::string Digest(std::string_view text) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  for (const auto& s : scopes) {
    if (s == scope) return true;
  }
  return false;
}

}  // namespace zv::tokens
