/*
 * Judges URLs and host names without decoding them. ParseURL works through views of the caller's
 * text, cutting the fragment, the scheme and the query off in turn, then hands the authority to
 * CheckHost and looks at the path for escapes only; just the scheme and host are copied out.
 * ValidHostName is a separate, stricter grammar for a bare name with an optional port and does not
 * go through ParseURL.
 */
#include "internal/base/url.h"

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zv {
namespace {

// Plain ASCII ranges, so the answer depends on neither the locale nor the signedness of char.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" must start a two-digit hexadecimal escape.
Result<void> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first and keeps the two reads inside the text: "%4" at the end is
    // refused without looking past it.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
    }
    // Steps over the two digits; the loop's own increment steps over the "%".
    i += 2;
  }
  return Ok();
}

// The ASCII characters a host name may hold besides letters and digits: the unreserved and
// sub-delimiter characters, ':' before a port, the brackets of an IPv6 literal and '%' of
// an escape. Non-ASCII bytes (international names) pass.
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// The set of HostChar without the brackets, which belong only to an IPv6 literal.
bool UserinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
}

// ":" followed by digits only (an empty port is allowed, as in "host:").
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A bracketed literal has colons of its own, so its port is looked for after the "]": "[::1]:80"
// leaves ":80". Otherwise the last colon starts the port. An empty host passes, and callers that
// need one must check for it.
Result<void> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port {} after host", Quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port {} after host", Quote(port));
  }
  for (char c : host) {
    if (!HostChar(c)) return Errorf("invalid character {} in host name", Quote({&c, 1}));
  }
  return CheckEscapes(host);
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Error("invalid control character in URL");
  }
  if (!ValidUTF8(raw)) return Error("invalid UTF-8 in URL");

  std::string_view rest = raw;
  // The fragment goes first, because a "?", "/" or ":" after "#" is not a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    ZV_TRY(CheckEscapes(rest.substr(hash + 1)));
    rest = rest.substr(0, hash);
  }

  ParsedURL out;
  // Looks for a scheme: the scan ends at the first character that cannot be part of one. "a/b:c"
  // stops at "/" and has none; "1a:b" stops at once, since a scheme cannot begin with a digit, and
  // its colon is refused further down.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        out.scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query is kept as it is; only the authority and the path are looked at.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last "@" ends the userinfo. An earlier one stays inside it and is refused, as "@" is not
    // in the userinfo set.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!UserinfoChar(c)) return Error("invalid userinfo");
      }
      ZV_TRY(CheckEscapes(authority.substr(0, at)));
      host = authority.substr(at + 1);
    }
    ZV_TRY(CheckHost(host));
    out.host = std::string(host);
  } else if (out.scheme.empty()) {
    // Without a scheme or authority, a colon before the first slash would make the text look like
    // it had a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  ZV_TRY(CheckEscapes(rest));
  return out;
}

// "http:/x" parses without error but has no authority, so the empty host makes it false.
bool IsAbsoluteHTTPURL(std::string_view s) {
  auto u = ParseURL(s);
  return u.ok() && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

namespace {

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  while (!label.empty()) {
    auto [r, w] = DecodeRune(label);
    if (r < 0x80) {
      char c = static_cast<char>(r);
      // The width tells a broken byte, decoded as kRuneError with width 1, from a replacement
      // character that was really in the text.
      if (!IsAlpha(c) && !IsDigit(c) && c != '-') return false;
    } else if ((r == kRuneError && w == 1) || !IsPrintRune(r)) {
      return false;
    }
    label.remove_prefix(w);
  }
  return true;
}

}  // namespace

bool ValidHostName(std::string_view s) {
  std::string_view host = s;
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    std::string_view port = s.substr(colon + 1);
    // Five digits at most keep n at 99999 or less, so the sum cannot overflow before the range
    // check.
    if (port.empty() || port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (!IsDigit(c)) return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    size_t dot = host.find('.');
    if (!ValidLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    // After a final dot nothing is left, and the next round refuses the empty label, so "example."
    // is not valid.
    host.remove_prefix(dot + 1);
  }
}

}  // namespace zv
