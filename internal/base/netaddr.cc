/*
 * Turns address texts into a common 16-byte form and answers questions about it. ParseIP does the
 * conversion for ParseNetwork and ClientKey; ParseNetwork moves an IPv4 prefix length onto that
 * form, so Contains compares bytes without asking for the family.
 */
#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zv {

std::optional<IPAddress> ParseIP(std::string_view text) {
  const std::string s(text);
  IPAddress a;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    // Bytes 0 to 9 are already zero from the initializer, which completes the mapped prefix.
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, v4, 4);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  const int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
  // Also keeps a 128-bit prefix from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::optional<IPNetwork> ParseNetwork(std::string_view text) {
  std::string_view addr = text;
  std::optional<int> prefix;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops quietly at the first non-digit, so the end check refuses "8x". A negative
    // number passes here and fails the range check below.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    prefix = n;
  }
  std::optional<IPAddress> a = ParseIP(addr);
  if (!a) return std::nullopt;
  const int max_bits = a->v4 ? 32 : 128;
  if (prefix && (*prefix < 0 || *prefix > max_bits)) return std::nullopt;
  return IPNetwork{*a, (a->v4 ? 96 : 0) + prefix.value_or(max_bits)};
}

std::string ClientKey(std::string_view host) {
  std::optional<IPAddress> a = ParseIP(host);
  if (!a) return std::string(host);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a->bytes.data(), kMapped, sizeof kMapped) == 0) {
    // The dotted quad as inet_ntop writes it, put together by hand: most requests key by
    // one, and the library's formatting goes through printf.
    std::string out;
    out.reserve(15);
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      char digits[3];
      out.append(digits,
                 static_cast<size_t>(
                     std::to_chars(digits, digits + sizeof digits, a->bytes[i]).ptr - digits));
    }
    return out;
  }
  char out[INET6_ADDRSTRLEN];
  // Clearing the lower half gives all addresses of one /64 the same text.
  std::memset(a->bytes.data() + 8, 0, 8);
  inet_ntop(AF_INET6, a->bytes.data(), out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace zv
