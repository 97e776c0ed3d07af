#include "internal/manager/api/http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <vector>

namespace zv::api::detail {
namespace {

namespace http = boost::beast::http;

// Whether `s` is a token (a coding's or a parameter's name).
bool IsToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&kMarks](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kMarks.find(c) != kMarks.npos;
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The status that a request with this header is refused with before anything of its body is
// read, 0 when its framing and Host are sound. A body whose length cannot be told for sure
// must not be read at all: a peer that frames it otherwise would see a different next
// request. So 400 for an HTTP/1.1 request without Host and for any with more than one, and
// for Transfer-Encoding in an HTTP/1.0 request, beside Content-Length, or with chunked
// applied other than once and last (or with parameters); 501 for a coding other than
// chunked, which this server does not decode.
unsigned FramingFault(const http::fields& f, int version) {
  const size_t hosts = f.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return 400;
  if (hosts == 1) {
    const auto host = f[http::field::host];
    if (!ValidHostField(std::string_view(host.data(), host.size()))) return 400;
  }
  auto [first, last] = f.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  if (version < 11 || f.count(http::field::content_length) > 0) return 400;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const size_t comma = list.find(',');
      // Empty members of a list are allowed and mean nothing.
      if (std::string_view c = TrimSpace(list.substr(0, comma)); !c.empty()) codings.push_back(c);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  bool unknown = false;
  for (size_t i = 0; i < codings.size(); ++i) {
    const size_t semi = codings[i].find(';');
    const std::string_view name = TrimSpace(codings[i].substr(0, semi));
    if (!IsToken(name)) return 400;
    if (boost::beast::iequals(name, "chunked")) {
      if (i + 1 != codings.size() || semi != std::string_view::npos) return 400;
    } else {
      unknown = true;
    }
  }
  if (unknown) return 501;
  return codings.empty() ? 400 : 0;
}

bool ValidHostField(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const bool literal =
        std::all_of(host.begin() + 1, host.begin() + static_cast<ptrdiff_t>(close), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        });
    if (!literal) return false;
    name = {};
    host.remove_prefix(close + 1);
    if (!host.empty() && host.front() != ':') return false;
  } else {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    // A registered name's letters, digits and marks; no comma (two values joined), no '@'
    // (credentials), no space, slash or other delimiter.
    constexpr std::string_view kMarks = "-._~!$&'()*+;=%";
    if (name.empty()) return false;
    for (char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && kMarks.find(c) == kMarks.npos) {
        return false;
      }
    }
  }
  if (host.empty()) return true;
  // ":" and a port, which may be empty.
  const std::string_view port = host.substr(1);
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool ValidTargetBytes(std::string_view target) {
  return std::none_of(target.begin(), target.end(),
                      [](char c) { return c == '#' || static_cast<unsigned char>(c) >= 0x80; });
}

bool TargetPath(std::string_view target, std::string* out) {
  if (target.empty() || target.front() != '/') {
    // Absolute form: "http://host/path?q".
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  out->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c != '%') {
      *out += c;
      continue;
    }
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (i + 2 >= target.size()) return false;
    int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace zv::api::detail
