/*
 * Decides from text alone whether a listen address is loopback and whether a proxy entry parses;
 * Config::Validate relies on both answers. IsLoopback first splits off the host, then compares it
 * with the exact name localhost, then tries it as an IP literal. No name is looked up, so any
 * other host name counts as not loopback.
 */
#include <optional>
#include <string_view>

#include "internal/base/netaddr.h"
#include "internal/manager/config/config.h"

namespace zv::config {
namespace {

// Host and port of "host:port" or "[host]:port"; nullopt when the address does not split.
std::optional<std::string_view> SplitHost(std::string_view address) {
  // The last colon is taken, so "::1:8090" gives host "::1", which the unbracketed branch then
  // refuses.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    // In "[::1]8090" the bracket closes at 4 but the last colon is at 2, so there is no port.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  std::string_view port = address.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

bool IsLoopbackIP(std::string_view host) {
  std::optional<IPAddress> a = ParseIP(host);
  if (!a) return false;
  // 127.0.0.0/8, written as IPv4 or IPv4-mapped, and ::1.
  static const std::optional<IPNetwork> kLoopV4 = ParseNetwork("127.0.0.0/8");
  static const std::optional<IPNetwork> kLoopV6 = ParseNetwork("::1");
  return kLoopV4->Contains(*a) || kLoopV6->Contains(*a);
}

}  // namespace

bool IsLoopback(std::string_view address) {
  auto host = SplitHost(address);
  if (!host) return false;
  if (*host == "localhost") return true;
  return IsLoopbackIP(*host);
}

bool ValidProxyEntry(std::string_view text) { return ParseNetwork(text).has_value(); }

}  // namespace zv::config
