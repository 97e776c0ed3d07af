/*
 * Draws random short codes and checks codes that callers choose themselves. Generator::New takes a
 * candidate from RandomBase62, drops it if Reserved holds it, then asks Exists, and starts over
 * until a code passes or the attempts run out. New looks only at its own Reserved set, so the list
 * in ReservedWords() has no effect on it unless copied there.
 */
#include "internal/manager/shortcode/shortcode.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zv::shortcode {
namespace {
constexpr int kDefaultLength = 6;
constexpr int kMaxAttempts = 100;
// Valid's error text spells this limit out as 64, so change both together.
constexpr size_t kMaxCodeBytes = 64;
}  // namespace

namespace detail {

Result<std::string> RandomBase62(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Errorf("shortcode: random source: {}", buf);
  }
  // A plain modulo: the first eight characters come out slightly more often, which does not
  // matter for codes that are checked for collisions anyway.
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return out;
}

}  // namespace detail

Result<std::string> Generator::New(const Context& ctx) const {
  int length = Length > 0 ? Length : kDefaultLength;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ZV_ASSIGN_OR_RETURN(std::string code, detail::RandomBase62(static_cast<size_t>(length)));
    // Tested before Exists, which therefore never sees a reserved code; a skipped draw still uses
    // up an attempt.
    if (Reserved.count(code) != 0) continue;
    if (Exists) {
      ZV_ASSIGN_OR_RETURN(bool taken, Exists(ctx, code));
      if (taken) continue;
    }
    return code;
  }
  return Errorf("shortcode: exhausted attempts at length {}", length);
}

Result<void> Valid(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeBytes) {
    return Errorf("shortcode: length must be 1..64");
  }
  // Decodes whole characters so that the error quotes a two-byte "é" intact, not half of it.
  while (!code.empty()) {
    auto [r, width] = DecodeRune(code);
    bool ok = (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
              r == '_' || r == '-';
    if (!ok) return Errorf("shortcode: invalid char {}", QuoteRune(r));
    code.remove_prefix(width);
  }
  return Ok();
}

const std::vector<std::string>& ReservedWords() {
  // Keep entries in lower case: IsReservedWord folds only its argument, so an entry with a capital
  // would never match.
  static const std::vector<std::string> words = {
      "api",    "admin",   "assets", "dashboard", "expand", "health", "healthz", "links", "login",
      "logout", "metrics", "nodes",  "ready",     "readyz", "static", "stats",   "tokens"};
  return words;
}

bool IsReservedWord(std::string_view code) {
  std::string lower(code);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& w : ReservedWords()) {
    if (w == lower) return true;
  }
  return false;
}

}  // namespace zv::shortcode
