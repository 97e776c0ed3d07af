#include "internal/manager/api/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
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
std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "19\r\nConnection: close\r\n\r\n408 Request Timeout";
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
           const ServerOptions& o, BufferBudget& budget)
    : socket(std::move(s)),
      timer(socket.get_executor()),
      peer_key(std::move(peer)),
      io_index(i),
      proxied(from_proxy),
      probe(probing),
      // Never kNotWaiting: the clock's ticks since its epoch are well past zero.
      waiting_since(std::max<int64_t>(SteadyClock::now().time_since_epoch().count(), 1)),
      opts_(o),
      budget_(budget),
      watch_done_(socket.get_executor()) {}

void Conn::Wait(SteadyClock::time_point at) {
  timer_at = at;
  timer.expires_at(at);  // a wait for an earlier setting ends as cancelled
  timer.async_wait([self = shared_from_this(), at](error_code ec) {
    if (ec || self->timer_at != at) return;  // set anew meanwhile, or stopped
    self->timer_at = SteadyClock::time_point::max();
    self->Tick();
  });
}

void Conn::Tick() {
  const SteadyClock::time_point now = SteadyClock::now();
  error_code ignored;
  if (deadline != SteadyClock::time_point::max() && now >= deadline) {
    socket.close(ignored);
    return;
  }
  if (pace_check_ != SteadyClock::time_point::max() && now >= pace_check_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - pace_from_);
    if (phase_bytes.load(std::memory_order_relaxed) * 1000 <
        kMinPaceBytesPerSecond * elapsed.count()) {
      slow = true;
      StopPace();
      // A reader is woken to answer 408; a writer has no answer left to give.
      if (pace_reading_) {
        socket.cancel(ignored);
      } else {
        socket.close(ignored);
      }
      return;
    }
    pace_check_ = now + std::chrono::seconds(1);
  }
  const SteadyClock::time_point next = std::min(deadline, pace_check_);
  if (next != SteadyClock::time_point::max()) Wait(next);
}

void Conn::StartPace(bool reading) {
  pace_reading_ = reading;
  pace_from_ = SteadyClock::now();
  pace_check_ = pace_from_ + kPaceGrace;
  if (pace_check_ < timer_at) Wait(pace_check_);
}

bool Conn::EnterPhase() {
  int64_t now = std::max<int64_t>(SteadyClock::now().time_since_epoch().count(), 1);
  int64_t cur = waiting_since.load();
  do {
    if (cur == kEvicted) return false;
  } while (!waiting_since.compare_exchange_weak(cur, now));
  phase_bytes.store(0, std::memory_order_relaxed);
  return true;
}

bool Conn::Reserve(size_t bytes) {
  if (bytes <= kFreeBufferBytes + reserved_) return true;
  // In steps, so that a request that grows takes from the budget now and then, not per read.
  constexpr size_t kStep = 64 << 10;
  const size_t more = (bytes - kFreeBufferBytes - reserved_ + kStep - 1) / kStep * kStep;
  // The client that the admission counts the connection under (a proxy's as the client its
  // latest request named).
  if (reserved_ == 0) reserved_key_ = host;
  if (!budget_.TakeOrGiveBack(reserved_key_, more, reserved_)) {
    reserved_ = 0;  // the request is refused: what it held went back with the refusal
    return false;
  }
  reserved_ += more;
  return true;
}

bool Conn::SkipEmptyLines() {
  for (;;) {
    const std::string_view b(static_cast<const char*>(buf.data().data()), buf.size());
    const size_t n = b.starts_with("\r\n") ? 2 : b.starts_with("\n") ? 1 : 0;
    if (n == 0) return true;
    // A few are a client's slip; an endless run of them is no request.
    skipped_ += n;
    if (skipped_ > kMaxEmptyLineBytes) return false;
    buf.consume(n);
  }
}

awaitable<bool> Conn::ReadHeader(SteadyClock::time_point accepted, RequestParser& hp,
                                 Request& req) {
  error_code ec;
  SteadyClock::time_point t0 = SteadyClock::now();
  // Until its handler runs, the admission may choose the connection to close (a new one
  // has been waiting since its accept).
  if (!first && !EnterPhase()) co_return false;
  skipped_ = 0;
  if (!SkipEmptyLines()) {
    co_await AnswerAndClose(kBadRequest);
    co_return false;
  }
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
  header_bytes_ = 0;
  line_read_ = false;
  line_looked_ = 0;
  ExpiresAt(t0 + std::min(opts_.read_header_timeout, opts_.read_timeout));
  ec = co_await Parse(hp, /*whole=*/false);
  if (ec) {
    if (ec == http::error::buffer_overflow) {
      co_await AnswerAndClose(kBusyAnswer);
    } else if (ec == http::error::header_limit) {
      co_await AnswerAndClose(kHeaderTooLarge);
    } else if (hp.refused == 501) {
      co_await AnswerAndClose(kNotImplemented);
    } else if (Malformed(ec)) {
      co_await AnswerAndClose(kBadRequest);
    }
    co_return false;
  }
  req.method = hp.method;
  req.target = hp.target;
  if (!TargetPath(req.target, &req.path)) {
    co_await AnswerAndClose(kBadRequest);
    co_return false;
  }
  // A trailer adds nothing to these: the parser drops its fields.
  req.header = std::move(hp.fields);
  req.remote_addr = remote;
  read_from_ = t0;
  co_return true;
}

awaitable<bool> Conn::ReadBody(RequestParser& hp, Request& req) {
  error_code ec;
  if (!hp.is_done()) {
    if (beast::iequals(req.header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, hp.version};
      ExpiresAfter(opts_.write_timeout);
      co_await http::async_write(socket, cont, redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    if (!EnterPhase()) co_return false;
    phase_bytes.store(static_cast<int64_t>(buf.size()), std::memory_order_relaxed);
    StartPace(/*reading=*/true);
    ExpiresAt(read_from_ + opts_.read_timeout);
    ec = co_await Parse(hp, /*whole=*/true);
    StopPace();
    // Past what is read and dropped of a body too large: the handler refuses it as it stands,
    // and the connection closes after the answer instead of reading the rest.
    if (ec == http::error::body_limit && hp.cut) ec = {};
    if (ec) {
      if (ec == http::error::buffer_overflow) {
        co_await AnswerAndClose(kBusyAnswer);
      } else if (slow) {
        co_await AnswerAndClose(kRequestTimeout);
      } else if (Malformed(ec)) {
        co_await AnswerAndClose(kBadRequest);
      }
      co_return false;
    }
  }
  req.body = std::move(hp.body);
  req.body_too_large = hp.too_large;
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
    if (ec) self->watch_error_ = ec;
    if (ec == asio::error::eof) {
      // Closed for sending only, as far as can be told: the answer may still be read. A
      // reset from here on is an error on the socket.
      self->socket.async_wait(tcp::socket::wait_error, [self](error_code wait_ec) {
        if (!wait_ec) self->watch_cancel_();
      });
    } else if (ec) {
      self->watch_cancel_();
    }
    self->watch_done_.cancel();
  });
}

awaitable<error_code> Conn::Parse(RequestParser& hp, bool whole) {
  if (Parsed(hp, whole)) co_return error_code();
  error_code ec;
  for (;;) {
    if (!hp.got_some() && !SkipEmptyLines()) co_return http::error::bad_line_ending;
    if (!line_read_) ServeMinorVersionsAsOne();
    if (buf.size() > 0) {
      const size_t used = hp.put(buf.data(), ec);
      buf.consume(used);
      if (!hp.is_header_done()) header_bytes_ += used;
      if (ec && ec != http::error::need_more) co_return ec;
      if (Parsed(hp, whole)) co_return error_code();
      if (!ec && used > 0) continue;  // a part was complete: parse the rest
      ec = {};
      // The parser keeps a chunk-size line, and the last chunk's trailer, whole until it ends.
      if (hp.is_header_done() && hp.chunked() && buf.size() > ChunkLineBound()) {
        co_return http::error::bad_chunk;
      }
    }
    const size_t size = beast::read_size(buf, 16384);
    if (size == 0 || !Reserve(buf.size() + size + hp.body.size())) {
      co_return http::error::buffer_overflow;
    }
    const size_t n =
        co_await socket.async_read_some(buf.prepare(size), redirect_error(use_awaitable, ec));
    buf.commit(n);
    phase_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    if (ec == asio::error::eof) {
      if (!hp.got_some()) co_return http::error::end_of_stream;
      ec = {};
      hp.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

void Conn::ServeMinorVersionsAsOne() {
  auto data = buf.data();
  char* p = static_cast<char*>(data.data());
  const std::string_view b(p, data.size());
  // The line ends at its first CR: the parser reads the version as soon as the CR has come,
  // before the LF.
  const size_t eol = b.find('\r', line_looked_ <= b.size() ? line_looked_ : 0);
  if (eol == std::string_view::npos) {
    line_looked_ = b.size();
    return;
  }
  line_read_ = true;
  // A later minor version of HTTP/1 is served as the highest that the server knows (RFC 9110
  // section 2.5), which the parser is then told the request has.
  const std::string_view line = b.substr(0, eol);
  if (line.size() > 9 && line.substr(line.size() - 9, 8) == " HTTP/1." && line.back() >= '2' &&
      line.back() <= '9') {
    p[eol - 1] = '1';
  }
}

size_t Conn::ChunkLineBound() const {
  std::string_view b(static_cast<const char*>(buf.data().data()), buf.size());
  const size_t before = b.starts_with("\r\n") ? 2 : 0;  // the end of the chunk before
  b.remove_prefix(before);
  const size_t eol = b.find("\r\n");
  const size_t zeros = std::min(b.find_first_not_of('0'), b.size());
  const bool last = zeros > 0 && (zeros == b.size() || std::isxdigit(b[zeros]) == 0);
  if (!last || eol == std::string_view::npos) return before + kMaxChunkLineBytes;
  // The last chunk's line, and after it the trailer, counted with the header block.
  const size_t left =
      opts_.max_header_bytes > header_bytes_ ? opts_.max_header_bytes - header_bytes_ : 0;
  return before + eol + 2 + left;
}

void Conn::Prepare(const RequestParser& hp, ResponseWriter& w, bool closing) {
  http::response<http::empty_body> res;
  res.version(hp.version);
  res.result(w.status() != 0 ? w.status() : 200);
  static_cast<http::fields&>(res) = std::move(w.header());
  keep = hp.keep_alive() && !closing && !probe && !hp.cut;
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
  // Until the next request's handler runs, the connection may be chosen to close again.
  waiting_since.store(std::max<int64_t>(SteadyClock::now().time_since_epoch().count(), 1));
  phase_bytes.store(0, std::memory_order_relaxed);
  if (sent < total) {
    // Counted from here: the handler's own time is bounded by its deadline, not by this. The
    // pace's first check sets the timer; the later deadline then costs nothing.
    StartPace(/*reading=*/false);
    ExpiresAfter(opts_.write_timeout);
    while (!ec && sent < total) {
      std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(body)};
      if (sent < head.size()) {
        out[0] += sent;
      } else {
        out[0] = asio::const_buffer();
        out[1] += sent - head.size();
      }
      const size_t n = co_await socket.async_write_some(out, redirect_error(use_awaitable, ec));
      sent += n;
      phase_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
    StopPace();
  }
  body = {};
  if (head.capacity() > kKeptBufferBytes) head = std::string();
  co_return !ec && keep;
}

awaitable<void> Conn::AnswerAndClose(std::string_view canned) {
  // Nothing of the request is kept while the answer goes out and the rest is drained.
  Unreserve();
  error_code ec;
  ExpiresAfter(opts_.write_timeout);
  co_await asio::async_write(socket, asio::buffer(canned.data(), canned.size()),
                             redirect_error(use_awaitable, ec));
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16384];
  size_t drained = 0;
  ExpiresAfter(std::chrono::seconds(1));
  // Enough of what a client sent on to let it read the answer before the close; a client
  // that sends without end is cut off with a reset instead.
  while (!ec && drained < (256u << 10)) {
    drained +=
        co_await socket.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
  }
}

}  // namespace zv::api::detail
