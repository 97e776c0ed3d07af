/*
 * Splits the address at its last colon, resolves a non-empty host, settles the port, then opens,
 * configures, binds and listens. The socket steps share one error code, so the first failure skips
 * the rest. An empty host tries the IPv6 wildcard, then IPv4.
 */
#include "internal/manager/api/http/listen.h"

#include <boost/asio/ip/v6_only.hpp>
#include <exception>

namespace zv::api::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

Result<void> Listen(tcp::acceptor& acceptor, const std::string& address) {
  auto fail = [&address](const std::string& cause) {
    return Errorf("listen {}: {}", address, cause);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no address for host");
    // Only the first result is tried, even when the host resolves to several.
    ep = results.begin()->endpoint();
  }
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    // For "80x" stoul reads 2 of 3 characters, so the port is refused.
    if (used != port.size() || p > 65535) return fail("invalid port " + port);
  } catch (const std::exception&) {
    // A service name: the resolver took it above.
    if (host.empty()) return fail("invalid port " + port);
    p = ep.port();
  }
  ep.port(static_cast<unsigned short>(p));

  auto open = [&acceptor, &ec](const tcp::endpoint& e) {
    ec = {};
    acceptor.open(e.protocol(), ec);
    // Must come before bind, which fixes the address families served.
    if (!ec && e.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(e, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The IPv4 attempt could not open an acceptor that is still open.
    if (ec && acceptor.is_open()) {
      error_code ignored;
      acceptor.close(ignored);
    }
  };
  open(ep);
  // Any failure leads here, even a busy port; the second attempt's error replaces the first.
  if (ec && host.empty()) open(tcp::endpoint(tcp::v4(), ep.port()));  // no IPv6 here
  if (ec) return fail(ec.message());
  return Ok();
}

}  // namespace zv::api::detail
