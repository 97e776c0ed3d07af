#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/manager/api/http/request_parser.h"

namespace zv::api::detail {

using SteadyClock = std::chrono::steady_clock;

// 503 with Retry-After, for what the server cannot take in now; the connection closes after.
extern const std::string_view kBusyAnswer;

// "host:port" of an endpoint, "[host]:port" for IPv6, an IPv4-mapped address as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);
// The client address of a connection, without port (IPv4-mapped as IPv4).
std::string PeerHost(const boost::asio::ip::tcp::socket& s);

// One connection: its socket, its time-outs, the reading of its requests and the writing of
// its answers. Its coroutine and everything it touches run on the I/O thread of its socket's
// io_context; other threads reach it only by posting to that context, or through the members
// that the admission's lock guards (Admission).
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(boost::asio::ip::tcp::socket s, std::string peer, size_t i, bool from_proxy, bool probing,
       const ServerOptions& o);
  boost::asio::ip::tcp::socket socket;
  // Closes the socket once `deadline` has passed. Moving the deadline later costs nothing:
  // the timer stays set for the earlier time and, when it fires, waits on for the later one;
  // only a deadline earlier than the timer's sets it anew.
  boost::asio::steady_timer timer;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();  // max: none
  SteadyClock::time_point timer_at = SteadyClock::time_point::max();  // max: not waiting
  // The client key that the admission counts this connection under; empty for a proxy's
  // connection before its first request. Guarded by the admission.
  std::string host;
  const std::string peer_key;  // ClientKey of the peer itself
  const size_t io_index;       // which of the server's io_contexts runs it
  const bool proxied;          // the peer is a trusted proxy
  const bool probe;            // admitted beyond the cap for one health request
  boost::beast::flat_buffer buf;
  std::string remote;  // "host:port" of the peer
  bool first = true;   // no request read yet
  bool idle = false;   // waiting for the first byte of a request
  // While it holds no request in progress (from its accept, or from the end of an answer,
  // until the next request's header is in), since when (steady clock ticks); kNotWaiting
  // while a request is read, run or answered, kEvicted once the admission has chosen to
  // close it to make room. Set by its own thread without a lock; the admission claims a
  // victim by swapping in kEvicted.
  static constexpr int64_t kNotWaiting = 0;
  static constexpr int64_t kEvicted = -1;
  std::atomic<int64_t> waiting_since;
  // Guarded by the admission: counted among those closing; how many connections the client
  // key `host` holds (for a proxy's connection before its first request, how many such).
  bool evicted = false;
  const size_t* host_count = nullptr;
  // The answer going out: its status line and header block (reused for each answer), its
  // body (in the ResponseWriter), whether the connection stays open after it, and how many
  // of its bytes a worker has sent already.
  std::string head;
  std::string_view body;
  bool keep = false;
  size_t sent = 0;
  // Held by a worker while it writes to the socket, and by whoever closes the socket while
  // a handler may run (the shutdown at its deadline); every other close comes when no
  // handler runs for the connection.
  StdMutex send_mu;

  // The socket closes at `at` (time_point::max() for never), ending what runs on it.
  void ExpiresAt(SteadyClock::time_point at) {
    deadline = at;
    if (at < timer_at) Wait(at);
  }
  void ExpiresAfter(std::chrono::nanoseconds d) {
    ExpiresAt(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
  }
  // Stops the timer for good, as the connection ends.
  void StopTimer() {
    deadline = timer_at = SteadyClock::time_point::min();
    timer.cancel();
  }

  // Waits for the next request and reads it whole into `hp` and `req`; false when the
  // connection is to close (what needed an answer has had it). `accepted` is when the
  // connection was, which its first request's time-outs count from.
  boost::asio::awaitable<bool> ReadRequest(SteadyClock::time_point accepted, RequestParser& hp,
                                           Request& req);
  // Makes the answer of `w` to the request of `hp` ready to send: the header block as it is
  // kept, field by field in order, behind the status line; the body follows in the same
  // write. `closing`: the server closes, so the connection does after the answer. Runs where
  // the handler ran, while the connection's coroutine waits.
  void Prepare(const RequestParser& hp, ResponseWriter& w, bool closing);
  // Sends what the socket takes of the prepared answer without waiting; the I/O thread
  // writes the rest. Runs on a worker while the connection's coroutine waits for it.
  void SendNow();
  // Writes what is left of the prepared answer; false when the connection is to close.
  boost::asio::awaitable<bool> WriteAnswer();
  // Writes `canned`, then closes without resetting: the client can read the answer although
  // it has not finished sending.
  boost::asio::awaitable<void> AnswerAndClose(std::string_view canned);

  // While its handler runs, a request's connection keeps a read waiting on the socket, so
  // that a peer that hangs up (the end of the stream, or a reset) is noticed at once: it
  // calls `cancel`, which cancels the request's context, and the statements that the
  // handler waits for end instead of holding their pooled connections to the deadline.
  // What the read brings, the start of a next request or the end, is the next
  // ReadRequest's. Nothing is watched while the buffer holds the start of a next request.
  void WatchPeer(CancelFunc cancel);
  // The request has ended: a hang-up from now on cancels nothing.
  void Unwatch() { watch_cancel_ = CancelFunc(); }

 private:
  void Wait(SteadyClock::time_point at);
  // Feeds `hp` what the buffer holds, reading more as needed, until the header (or with
  // `whole` the message) is complete; the end of the stream before a message begins is
  // end_of_stream, within one partial_message.
  boost::asio::awaitable<boost::system::error_code> Parse(RequestParser& hp, bool whole);

  const ServerOptions& opts_;
  // The read of WatchPeer: whether it waits, how it ended when it ended with an error (kept
  // for the next ReadRequest), and a timer whose wait it ends as it does.
  bool watching_ = false;
  boost::system::error_code watch_error_;
  CancelFunc watch_cancel_;
  boost::asio::steady_timer watch_done_;
};

}  // namespace zv::api::detail
