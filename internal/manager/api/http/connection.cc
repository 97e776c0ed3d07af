#include "internal/manager/api/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

namespace zv::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

// A connection's read buffer that grew past this is shrunk once its request is read.
constexpr size_t kKeptBufferBytes = 64 << 10;

// A parse failure of the message itself gets 400; a peer that went away gets nothing.
bool Malformed(const error_code& e) {
  return e.category() == http::make_error_code(http::error::bad_method).category() &&
         e != http::error::end_of_stream && e != http::error::partial_message;
}

// Whether `hp` has its header in, or with `whole` the whole message.
bool Parsed(const RequestParser& hp, bool whole) {
  return whole ? hp.is_done() : hp.is_header_done();
}

std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n431 Request Header "
    "Fields Too Large";
std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "19\r\nConnection: close\r\n\r\n501 Not Implemented";
std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "15\r\nConnection: close\r\n\r\n400 Bad Request";

}  // namespace

const std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string PeerHost(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

Conn::Conn(tcp::socket s, std::string peer, size_t i, bool from_proxy, bool probing,
           const ServerOptions& o)
    : socket(std::move(s)),
      timer(socket.get_executor()),
      peer_key(std::move(peer)),
      io_index(i),
      proxied(from_proxy),
      probe(probing),
      // Never kNotWaiting: the clock's ticks since its epoch are well past zero.
      waiting_since(std::max<int64_t>(SteadyClock::now().time_since_epoch().count(), 1)),
      opts_(o),
      watch_done_(socket.get_executor()) {}

void Conn::Wait(SteadyClock::time_point at) {
  timer_at = at;
  timer.expires_at(at);  // a wait for an earlier setting ends as cancelled
  timer.async_wait([self = shared_from_this(), at](error_code ec) {
    if (ec || self->timer_at != at) return;  // set anew meanwhile, or stopped
    self->timer_at = SteadyClock::time_point::max();
    if (self->deadline == SteadyClock::time_point::max()) return;
    if (SteadyClock::now() < self->deadline) {
      self->Wait(self->deadline);
      return;
    }
    error_code ignored;
    self->socket.close(ignored);
  });
}

awaitable<bool> Conn::ReadRequest(SteadyClock::time_point accepted, RequestParser& hp,
                                  Request& req) {
  error_code ec;
  SteadyClock::time_point t0 = SteadyClock::now();
  // Until the header is in, the admission may choose the connection to close (a new one
  // has been waiting since its accept).
  if (!first) waiting_since.store(std::max<int64_t>(t0.time_since_epoch().count(), 1));
  if (buf.size() == 0) {
    idle = true;
    if (!first) {
      ExpiresAt(t0 + std::chrono::duration_cast<SteadyClock::duration>(opts_.idle_timeout));
    } else {
      ExpiresAt(accepted + std::min(opts_.read_header_timeout, opts_.read_timeout));
    }
    if (watching_) {
      // Ends as the read of WatchPeer does, which has the next bytes or the end.
      watch_done_.expires_at(SteadyClock::time_point::max());
      error_code woken;
      co_await watch_done_.async_wait(redirect_error(use_awaitable, woken));
    }
    if (watch_error_) {
      ec = std::exchange(watch_error_, error_code());
    } else if (buf.size() == 0) {
      const size_t n =
          co_await socket.async_read_some(buf.prepare(16384), redirect_error(use_awaitable, ec));
      buf.commit(n);
    }
    idle = false;
    if (ec) co_return false;
    t0 = first ? accepted : SteadyClock::now();
  }
  first = false;

  hp.header_limit(static_cast<std::uint32_t>(opts_.max_header_bytes));
  hp.body_limit(boost::none);
  ExpiresAt(t0 + std::min(opts_.read_header_timeout, opts_.read_timeout));
  ec = co_await Parse(hp, /*whole=*/false);
  // Chosen to make room meanwhile: what arrived at the same moment is dropped with it.
  if (waiting_since.exchange(kNotWaiting) == kEvicted) co_return false;
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await AnswerAndClose(kHeaderTooLarge);
    } else if (hp.refused == 501) {
      co_await AnswerAndClose(kNotImplemented);
    } else if (Malformed(ec)) {
      co_await AnswerAndClose(kBadRequest);
    }
    co_return false;
  }

  if (!hp.is_done()) {
    if (beast::iequals(hp.fields[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, hp.version};
      ExpiresAfter(opts_.write_timeout);
      co_await http::async_write(socket, cont, redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    ExpiresAt(t0 + opts_.read_timeout);
    ec = co_await Parse(hp, /*whole=*/true);
    if (ec) {
      if (Malformed(ec)) co_await AnswerAndClose(kBadRequest);
      co_return false;
    }
  }

  req.method = hp.method;
  req.target = hp.target;
  if (!TargetPath(req.target, &req.path)) {
    co_await AnswerAndClose(kBadRequest);
    co_return false;
  }
  req.header = std::move(hp.fields);
  req.body = std::move(hp.body);
  req.body_too_large = hp.too_large;
  req.remote_addr = remote;
  if (buf.size() == 0 && buf.capacity() > kKeptBufferBytes) buf.shrink_to_fit();
  // The handler's own time is bounded by its deadline, not by the connection's.
  ExpiresAt(SteadyClock::time_point::max());
  co_return true;
}

void Conn::WatchPeer(CancelFunc cancel) {
  if (watching_ || buf.size() > 0) return;
  watch_cancel_ = std::move(cancel);
  watching_ = true;
  socket.async_read_some(buf.prepare(16384), [self = shared_from_this()](error_code ec, size_t n) {
    self->watching_ = false;
    self->buf.commit(n);
    if (ec) {
      self->watch_error_ = ec;
      self->watch_cancel_();
    }
    self->watch_done_.cancel();
  });
}

awaitable<error_code> Conn::Parse(RequestParser& hp, bool whole) {
  if (Parsed(hp, whole)) co_return error_code();
  error_code ec;
  for (;;) {
    if (buf.size() > 0) {
      const size_t used = hp.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (Parsed(hp, whole)) co_return error_code();
      if (!ec && used > 0) continue;  // a part was complete: parse the rest
      ec = {};
    }
    const size_t size = beast::read_size(buf, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    const size_t n =
        co_await socket.async_read_some(buf.prepare(size), redirect_error(use_awaitable, ec));
    buf.commit(n);
    if (ec == asio::error::eof) {
      if (!hp.got_some()) co_return http::error::end_of_stream;
      ec = {};
      hp.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

void Conn::Prepare(const RequestParser& hp, ResponseWriter& w, bool closing) {
  http::response<http::empty_body> res;
  res.version(hp.version);
  res.result(w.status() != 0 ? w.status() : 200);
  static_cast<http::fields&>(res) = std::move(w.header());
  keep = hp.keep_alive() && !closing && !probe;
  res.keep_alive(keep);
  const unsigned st = res.result_int();
  bool with_body = false;
  if (st < 200 || st == 204 || st == 304) {
    res.erase(http::field::content_length);
  } else if (hp.verb == http::verb::head) {
    res.content_length(w.bytes());
  } else {
    res.content_length(w.bytes());
    with_body = true;
  }
  head.clear();
  head += "HTTP/";
  head += static_cast<char>('0' + res.version() / 10);
  head += '.';
  head += static_cast<char>('0' + res.version() % 10);
  head += ' ';
  head += static_cast<char>('0' + st / 100);
  head += static_cast<char>('0' + st / 10 % 10);
  head += static_cast<char>('0' + st % 10);
  head += ' ';
  head += res.reason();
  head += "\r\n";
  for (const auto& f : res) {
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  head += "\r\n";
  // A small body joins the header block, so that the answer leaves as one segment.
  constexpr size_t kJoined = 16 << 10;
  body = with_body ? std::string_view(w.body()) : std::string_view();
  if (body.size() <= kJoined) {
    head += body;
    body = {};
  }
  sent = 0;
}

void Conn::SendNow() {
  MutexLock lock(send_mu);
  if (!socket.is_open()) return;
  std::array<iovec, 2> iov = {iovec{head.data(), head.size()},
                              iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = body.empty() ? 1 : 2;
  const ssize_t n = ::sendmsg(socket.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  // A failure is the I/O thread's to meet again and handle.
  if (n > 0) sent = static_cast<size_t>(n);
}

awaitable<bool> Conn::WriteAnswer() {
  error_code ec;
  const size_t total = head.size() + body.size();
  if (sent < total) {
    std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(body)};
    if (sent < head.size()) {
      out[0] += sent;
    } else {
      out[0] = asio::const_buffer();
      out[1] += sent - head.size();
    }
    // Counted from here: the handler's own time is bounded by its deadline, not by this.
    ExpiresAfter(opts_.write_timeout);
    co_await asio::async_write(socket, out, redirect_error(use_awaitable, ec));
  }
  body = {};
  if (head.capacity() > kKeptBufferBytes) head = std::string();
  co_return !ec && keep;
}

awaitable<void> Conn::AnswerAndClose(std::string_view canned) {
  error_code ec;
  ExpiresAfter(opts_.write_timeout);
  co_await asio::async_write(socket, asio::buffer(canned.data(), canned.size()),
                             redirect_error(use_awaitable, ec));
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16384];
  size_t drained = 0;
  ExpiresAfter(std::chrono::seconds(1));
  while (!ec && drained < (8u << 20)) {
    drained +=
        co_await socket.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
  }
}

}  // namespace zv::api::detail
