#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "internal/base/result.h"

namespace zv::api::detail {

// Opens `acceptor` on "host:port" and listens: ":port" for every address (IPv6 and IPv4, or
// IPv4 alone where there is no IPv6), a host by name or address ("[::1]" in brackets), a port
// by number or service name. Errors: "listen <address>: <cause>".
Result<void> Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address);

}  // namespace zv::api::detail
