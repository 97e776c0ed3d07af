/*
 * Turns a Principal into a signed three-part token, turns such a token back into a Principal, and
 * carries its text in cookies. Issue serialises the claims, joins them to a fixed header and
 * appends the MAC from Sign; Verify recomputes that MAC over the received text before it reads a
 * claim. Cookie builds the text behind both SetCookie and ClearCookie. ReadCookie only extracts a
 * value, so its result still has to go through Verify. No method changes the manager, and copies
 * of it share one key object.
 */
#include "internal/manager/auth/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <cmath>

#include "internal/base/base64.h"
#include "internal/base/strings.h"

namespace zv::auth {
namespace json = boost::json;
namespace http = boost::beast::http;

// Copies of a manager hold this through a shared_ptr, so the bytes are wiped once, when the last
// copy goes. OPENSSL_cleanse is used because a plain memset just before destruction may be
// optimised away.
struct SessionManager::Key {
  explicit Key(std::string s) : bytes(std::move(s)) {}
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::string bytes;
};

namespace {

// Written into each issued token byte for byte. Verify does not compare against it: it parses the
// header it receives and looks at alg alone.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

Error SessionError(std::string_view why) { return Errorf("session: {}", why); }

// Floor rounds down on both sides of the epoch: 1700000000.999 gives 1700000000, and half a second
// before the epoch gives -1.
int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// A numeric claim as seconds (fractions allowed); nullopt when absent or null.
Result<std::optional<double>> NumericClaim(const json::object& claims, std::string_view name) {
  // Boost.JSON keeps whole numbers as int64, those too large for it as uint64, and fractions as
  // double, so each kind needs its own branch. A string or boolean is an error, not an absent
  // claim.
  auto it = claims.find(name);
  if (it == claims.end() || it->value().is_null()) return std::optional<double>();
  const json::value& v = it->value();
  if (v.is_int64()) return std::optional<double>(static_cast<double>(v.as_int64()));
  if (v.is_uint64()) return std::optional<double>(static_cast<double>(v.as_uint64()));
  if (v.is_double() && std::isfinite(v.as_double())) return std::optional<double>(v.as_double());
  return SessionError("token is malformed: could not decode claim " + std::string(name));
}

// Absent and null both read as empty text, so a null sub ends up at the missing-subject check in
// Verify; any other type is an error here.
Result<std::string> StringClaim(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) {
    return SessionError("token is malformed: could not decode claim " + std::string(name));
  }
  return std::string(it->value().as_string());
}

// A claim text as valid UTF-8, each invalid byte replaced by U+FFFD: the JSON writer copies
// bytes as they are, and a token whose claims are not UTF-8 would be refused by Verify.
std::string ClaimText(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows from one to three, so the 8 spare bytes cover four replacements
  // before the string has to grow.
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The width tells a bad byte from a genuine U+FFFD in the input, which is three bytes wide and
    // is copied unchanged.
    if (r == kRuneError && width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  return out;
}

// Ticks are microseconds. Near 1.7e9 seconds a double steps by about 0.00000024, fine enough to
// keep neighbouring microseconds apart in the expiry comparison.
double SecondsOf(Time t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

bool ValidCookieValueByte(char c) {
  // The cast makes bytes from 0x80 up compare as large values instead of negative ones where char
  // is signed. Blanks and commas pass.
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

SessionManager::SessionManager(std::string secret, Duration ttl, bool secure)
    : key_(std::make_shared<const Key>(std::move(secret))), ttl_(ttl), secure_(secure) {}

SessionManager NewSessionManager(std::string secret, Duration ttl, bool secure) {
  return SessionManager(std::move(secret), ttl, secure);
}

// Returns the raw 32-byte HMAC-SHA256, or an empty string when OpenSSL fails. Callers must check
// the length before they use the result.
std::string SessionManager::Sign(std::string_view signing_input) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_->bytes.data(), static_cast<int>(key_->bytes.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &len) == nullptr) {
    return {};
  }
  // The length is passed explicitly because a MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Result<std::string> SessionManager::Issue(const Principal& p, Time now) const {
  // A Boost.JSON object serialises in insertion order, so the order of these assignments fixes the
  // token text; moving one changes the MAC as well.
  json::object claims;
  if (!p.Name.empty()) claims["name"] = ClaimText(p.Name);
  if (!p.Email.empty()) claims["email"] = ClaimText(p.Email);
  if (p.Admin) claims["adm"] = true;
  if (!p.UID.empty()) claims["sub"] = ClaimText(p.UID);
  // The sum is made before the fraction is cut: issued at 1700000000.999 with a ttl of 12 hours,
  // exp is 1700043200 and iat is 1700000000.
  claims["exp"] = UnixSeconds(now + std::chrono::duration_cast<std::chrono::microseconds>(ttl_));
  claims["iat"] = UnixSeconds(now);
  std::string input = EncodeBase64URL(kHeader) + "." + EncodeBase64URL(json::serialize(claims));
  std::string mac = Sign(input);
  // Stops an empty MAC from Sign here, so that no token leaves without a signature.
  if (mac.size() != 32) return Errorf("session: signing failed");
  return input + "." + EncodeBase64URL(mac);
}

Result<Principal> SessionManager::Verify(std::string_view token, Time now) const {
  // Exactly two dots are required. Empty segments pass this step: a text ending in its second dot
  // has an empty signature, which the length check refuses later.
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return SessionError("token is malformed: token contains an invalid number of segments");
  }
  std::string_view header_part = token.substr(0, dot1);
  std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_part = token.substr(dot2 + 1);

  // The algorithm is settled before the MAC is looked at, and the claims are read only once
  // the MAC holds.
  auto header_bytes = DecodeBase64URL(header_part);
  if (!header_bytes.ok()) return SessionError("token is malformed: could not base64 decode header");
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through ec instead of throwing, so malformed input
  // stays an ordinary error result.
  json::value header = json::parse(*header_bytes, ec);
  if (ec || !header.is_object())
    return SessionError("token is malformed: could not JSON decode header");
  const json::value* alg = header.as_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    return SessionError("token is unverifiable: signing method (alg) is unspecified");
  }
  // The token does not get to choose the algorithm: only this exact, case-sensitive name goes on
  // to the MAC, which is HMAC-SHA256 whatever the header says.
  if (alg->as_string() != "HS256") {
    return SessionError(fmt::format("token is unverifiable: signing method {} is invalid",
                                    std::string_view(alg->as_string())));
  }

  auto sig = DecodeBase64URL(sig_part);
  if (!sig.ok()) return SessionError("token is malformed: could not base64 decode signature");
  // The MAC covers the first two segments as received, not a re-serialised form, so claim order
  // and spacing do not matter. Lengths are compared before CRYPTO_memcmp, which reads want.size()
  // bytes from both sides and takes the same time wherever they differ.
  std::string want = Sign(token.substr(0, dot2));
  // A MAC that could not be computed is empty; it must not match an empty signature.
  if (want.size() != 32 || sig->size() != want.size() ||
      CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return SessionError("token signature is invalid: signature is invalid");
  }

  auto claims_bytes = DecodeBase64URL(claims_part);
  if (!claims_bytes.ok()) return SessionError("token is malformed: could not base64 decode claim");
  json::value claims_value = json::parse(*claims_bytes, ec);
  if (ec || !claims_value.is_object()) {
    return SessionError("token is malformed: could not JSON decode claim");
  }
  const json::object& claims = claims_value.as_object();

  // The types of all three time claims are checked before any value, so a token with a text iat is
  // reported as malformed even when it has also expired.
  ZV_ASSIGN_OR_RETURN(std::optional<double> exp, NumericClaim(claims, "exp"));
  ZV_ASSIGN_OR_RETURN(std::optional<double> nbf, NumericClaim(claims, "nbf"));
  ZV_ASSIGN_OR_RETURN(std::optional<double> iat, NumericClaim(claims, "iat"));
  (void)iat;  // read for its type only; the issue time is not checked
  if (!exp)
    return SessionError(
        "token has invalid claims: token is missing required claim: exp claim is required");
  double now_s = SecondsOf(now);
  // There is no leeway. With exp 1700043200 the token passes one microsecond earlier and fails at
  // that instant, whereas nbf lets its own instant through.
  if (!(now_s < *exp)) return SessionError("token has invalid claims: token is expired");
  if (nbf && now_s < *nbf) return SessionError("token has invalid claims: token is not valid yet");

  Principal p;
  ZV_ASSIGN_OR_RETURN(p.UID, StringClaim(claims, "sub"));
  ZV_ASSIGN_OR_RETURN(p.Name, StringClaim(claims, "name"));
  ZV_ASSIGN_OR_RETURN(p.Email, StringClaim(claims, "email"));
  // Absent or null leaves Admin false. A number or text such as "true" is refused rather than
  // converted.
  if (const json::value* adm = claims.if_contains("adm"); adm != nullptr && !adm->is_null()) {
    if (!adm->is_bool()) return SessionError("token is malformed: could not decode claim adm");
    p.Admin = adm->as_bool();
  }
  // Keeps the rule that a Principal has a UID. Issue does not check it, so a token made for an
  // empty UID fails here.
  if (p.UID.empty()) return SessionError("missing subject");
  return p;
}

std::string SessionManager::Cookie(std::string_view value, bool clear) const {
  // The value goes in unquoted and unescaped, which suits the base64url characters and dots of a
  // token from Issue.
  std::string out = fmt::format("{}={}; Path=/", kSessionCookie, value);
  if (clear) {
    out += "; Max-Age=0";
  } else if (int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
             secs > 0) {
    // Whole seconds, cut towards zero: 5430.5 s gives 5430. A ttl under one second writes no
    // Max-Age at all, since Max-Age=0 would delete the cookie.
    out += fmt::format("; Max-Age={}", secs);
  }
  out += "; HttpOnly";
  if (secure_) out += "; Secure";
  out += "; SameSite=Strict";
  return out;
}

void SessionManager::SetCookie(http::fields& response, std::string_view token) const {
  // insert adds a field where set would replace, so other Set-Cookie headers of the response stay.
  response.insert(http::field::set_cookie, CookieText(token));
}

void SessionManager::ClearCookie(http::fields& response) const {
  response.insert(http::field::set_cookie, ClearCookieText());
}

std::optional<std::string> SessionManager::ReadCookie(const http::fields& request) {
  // Beast keeps fields of one name together in the order they were added, even when other headers
  // arrived between them.
  auto [first, last] = request.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      // Cookie pairs are separated by optional blanks: spaces and tabs only.
      std::string_view part = Trim(line.substr(0, semi), " \t");
      // The rest is advanced before any continue below, so a skipped pair cannot stall the loop.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // Without "=", eq is npos and the whole part is the name; a bare cookie name then has an
      // empty value.
      std::string_view name = part.substr(0, eq);
      if (name != kSessionCookie) continue;
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      // The size test keeps a single quote mark from serving as both ends; it stays in the value
      // and fails the byte check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && ValidCookieValueByte(c);
      if (!valid) continue;  // an unreadable cookie counts as not sent
      // An empty first match ends the search, unlike an invalid one, which is passed over:
      // "zv_session=; zv_session=tok2" gives nothing.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace zv::auth
