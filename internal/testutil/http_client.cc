#include "internal/testutil/http_client.h"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fstream>

namespace zv::api::testclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Conn::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
};

Conn::Conn(const std::string& addr, const std::string& source) : impl_(std::make_unique<Impl>()) {
  size_t colon = addr.rfind(':');
  tcp::resolver r(impl_->io);
  auto to = r.resolve(addr.substr(0, colon), addr.substr(colon + 1));
  if (source.empty()) {
    asio::connect(impl_->sock, to);
    return;
  }
  impl_->sock.open(tcp::v4());
  impl_->sock.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  impl_->sock.connect(*to.begin());
}

Conn::~Conn() = default;

void Conn::SendRaw(const std::string& raw) { asio::write(impl_->sock, asio::buffer(raw)); }

Reply Conn::Read(bool head) {
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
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

bool Conn::Closed() {
  char c[4096];
  boost::system::error_code ec;
  while (!ec) impl_->sock.read_some(asio::buffer(c), ec);
  return true;
}

void Conn::ShutdownWrite() { impl_->sock.shutdown(tcp::socket::shutdown_send); }

void Conn::Reset() {
  impl_->sock.set_option(asio::socket_base::linger(true, 0));
  impl_->sock.close();
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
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

std::shared_ptr<const Router> InLanes(Handler h,
                                      const std::vector<std::pair<std::string, Lane>>& lanes) {
  auto r = std::make_shared<Router>();
  for (const auto& [pattern, lane] : lanes) r->Handle("", pattern, lane, h);
  r->Handle("", "/*", Lane::kWorker, std::move(h));
  return r;
}

RunningServer::RunningServer(std::shared_ptr<const Router> router, ServerOptions opts)
    : RunningServer(NewServer(std::move(router), std::move(opts))) {}

RunningServer::RunningServer(Handler h, ServerOptions opts)
    : RunningServer(NewServer(std::move(h), std::move(opts))) {}

RunningServer::RunningServer(std::unique_ptr<Server> server) : server_(std::move(server)) {
  Result<void> l = server_->Listen("127.0.0.1:0");
  if (!l.ok()) throw ErrorException(l.error());
  addr_ = server_->Addr();
  thread_ = std::jthread([this] { served_ = server_->Serve(); });
}

RunningServer::~RunningServer() {
  if (thread_.joinable()) (void)Stop();
}

Result<void> RunningServer::Stop() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Result<void> r = server_->Shutdown(ctx);
  thread_.join();
  if (!r.ok()) return r;
  return *served_;
}

}  // namespace zv::api::testclient
