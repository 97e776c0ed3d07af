/*
 * Talks HTTP/1.1 over a blocking Boost.Asio socket: requests go out as raw text and Beast parses
 * the answers. Do builds one request and spends a fresh Conn on it, while a caller that holds a
 * Conn can send and read repeatedly.
 */
#include "internal/manager/api/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zv::api::testclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Conn::Impl {
  // Must stay ahead of the socket, which is built from it and has to be destroyed before it.
  asio::io_context io;
  tcp::socket sock{io};
  // Keeps bytes read beyond one answer for the next Read, so pipelined answers are not lost.
  boost::beast::flat_buffer buf;
};

Conn::Conn(const std::string& addr) : impl_(new Impl) {
  size_t colon = addr.rfind(':');
  tcp::resolver r(impl_->io);
  asio::connect(impl_->sock, r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
}

Conn::~Conn() { delete impl_; }

void Conn::SendRaw(const std::string& raw) { asio::write(impl_->sock, asio::buffer(raw)); }

Reply Conn::Read(bool head) {
  http::response_parser<http::string_body> p;
  // 64 MiB; a larger body makes the read throw.
  p.body_limit(64 << 20);
  // An answer to HEAD may announce a length yet carry no body; without this the read would wait
  // for bytes that never come.
  p.skip(head);
  http::read(impl_->sock, impl_->buf, p);
  Reply out;
  auto& res = p.get();
  out.status = res.result_int();
  out.header = static_cast<const http::fields&>(res);
  out.body = res.body();
  out.keep_alive = res.keep_alive();
  return out;
}

// Discards what still arrives and returns once a read fails, end of stream included, so it blocks
// while the server keeps the connection open.
bool Conn::Closed() {
  char c[4096];
  boost::system::error_code ec;
  while (!ec) impl_->sock.read_some(asio::buffer(c), ec);
  return true;
}

Reply Do(const std::string& addr, const std::string& method, const std::string& target,
         const std::string& headers, const std::string& body) {
  Conn c(addr);
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers;
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  c.SendRaw(raw);
  return c.Read(method == "HEAD");
}

}  // namespace zv::api::testclient
