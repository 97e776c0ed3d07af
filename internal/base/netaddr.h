#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// An IP address in its 16-byte form, IPv4 as IPv4-mapped IPv6, so that one comparison covers
// both families.
struct IPAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;  // written as IPv4 (an IPv4-mapped IPv6 text is not)
};

// An IPv4 or IPv6 address text without port, brackets or zone; nullopt for anything else.
std::optional<IPAddress> ParseIP(std::string_view text);

// An address and the length of its prefix over the 16-byte form.
struct IPNetwork {
  IPAddress addr;
  int bits = 128;
  // Whether `a` lies in the network; an IPv4 address also matches its IPv4-mapped network.
  bool Contains(const IPAddress& a) const;
};

// A single address ("10.0.0.1", "::1") or a network in CIDR form ("10.0.0.0/8",
// "2001:db8::/32"); nullopt when `text` is neither or its prefix length is out of range.
std::optional<IPNetwork> ParseNetwork(std::string_view text);

// The key under which per-client limits count a client at address `host` (no port): an IPv4
// or IPv4-mapped address as its dotted text, an IPv6 address as its /64 ("2001:db8:1:2::/64"),
// since one IPv6 client commonly holds a whole /64; a text that is no address as it stands.
std::string ClientKey(std::string_view host);

}  // namespace zv
