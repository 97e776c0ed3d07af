#pragma once

// A bare HTTP server for the benchmarks to measure the manager's server against: one
// io_context per thread, one coroutine per connection, the same answer to every request.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace zv::bench {

namespace net = boost::asio;

class BareServer {
 public:
  // On 127.0.0.1, a port of its own; `threads` I/O threads (one per core when 0), started
  // from the calling thread (whose CPUs they may run on).
  explicit BareServer(size_t threads = 0)
      : ios_(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
        acceptor_(ios_[0]) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = std::to_string(acceptor_.local_endpoint().port());
    net::co_spawn(ios_[0], Accept(), net::detached);
    for (auto& io : ios_) {
      guards_.push_back(net::make_work_guard(io));
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~BareServer() {
    for (auto& io : ios_) io.stop();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  const std::string& port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + port_; }

 private:
  using tcp = net::ip::tcp;
  static constexpr auto& kAwait = net::use_awaitable;

  net::awaitable<void> Accept() {
    for (size_t next = 0;; next = (next + 1) % ios_.size()) {
      tcp::socket s = co_await acceptor_.async_accept(ios_[next], kAwait);
      auto ex = s.get_executor();
      net::co_spawn(ex, Session(std::move(s)), net::detached);
    }
  }
  static net::awaitable<void> Session(tcp::socket s) {
    namespace http = boost::beast::http;
    boost::beast::tcp_stream stream(std::move(s));
    boost::beast::flat_buffer buf;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buf, req, kAwait);
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"status":"ok"})";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, kAwait);
        if (!res.keep_alive()) break;
      }
    } catch (const std::exception&) {
    }
  }

  std::vector<net::io_context> ios_;
  tcp::acceptor acceptor_;
  std::string port_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::jthread> threads_;
};

}  // namespace zv::bench
