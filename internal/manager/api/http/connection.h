#pragma once

#include <algorithm>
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
#include <unordered_map>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/manager/api/http/request_parser.h"

namespace zv::api::detail {

using SteadyClock = std::chrono::steady_clock;

// 503 with Retry-After, for what the server cannot take in now; the connection closes after.
extern const std::string_view kBusyAnswer;

// The least pace of a request body and of an answer: after the grace, the bytes of the phase
// so far must be at least kMinPaceBytesPerSecond for each second since it began, or the
// connection closes (a body with 408). A header has its own bound, read_header_timeout.
inline constexpr int64_t kMinPaceBytesPerSecond = 256;
inline constexpr std::chrono::seconds kPaceGrace{3};

// "host:port" of an endpoint, "[host]:port" for IPv6, an IPv4-mapped address as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);
// The client address of a connection, without port (IPv4-mapped as IPv4).
std::string PeerHost(const boost::asio::ip::tcp::socket& s);

// Bytes shared by every connection for what it holds of a request beyond kFreeBufferBytes
// (ServerOptions::max_buffered_bytes), of which one client key may hold at most a 32nd (and
// at least enough for one request of the largest body kept), so that a few clients cannot
// take it all. Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(size_t bytes)
      : left_(bytes), per_client_(std::max(bytes / 32, kMaxBodyBytes + (kMaxBodyBytes >> 1))) {}
  // Takes `n` more bytes for `key`, beside the `holding` that the caller has of them; false,
  // taking nothing and giving those back in the same step, when fewer are left to it. A
  // caller refused is refused for good, and what it held is at once another's: two callers
  // that cross the bound together are not both refused where room was for one.
  bool TakeOrGiveBack(const std::string& key, size_t n, size_t holding) {
    MutexLock lock(mu_);
    size_t& held = held_[key];
    if (n > left_ || held + n > per_client_) {
      left_ += holding;
      held -= holding;
      if (held == 0) held_.erase(key);
      return false;
    }
    left_ -= n;
    held += n;
    return true;
  }
  void Give(const std::string& key, size_t n) {
    if (n == 0) return;
    MutexLock lock(mu_);
    left_ += n;
    if (auto it = held_.find(key); it != held_.end() && (it->second -= n) == 0) held_.erase(it);
  }

 private:
  StdMutex mu_;
  size_t left_ ZV_GUARDED_BY(mu_);
  const size_t per_client_;
  std::unordered_map<std::string, size_t> held_ ZV_GUARDED_BY(mu_);
};

// How many bytes of empty lines may come before a request line.
inline constexpr size_t kMaxEmptyLineBytes = 64;

// What each connection may hold of a request without drawing on the budget.
inline constexpr size_t kFreeBufferBytes = 16 << 10;

// One connection: its socket, its time-outs, the reading of its requests and the writing of
// its answers. Its coroutine and everything it touches run on the I/O thread of its socket's
// io_context; other threads reach it only by posting to that context, or through the members
// that the admission's lock guards (Admission).
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(boost::asio::ip::tcp::socket s, std::string peer, size_t i, bool from_proxy, bool probing,
       const ServerOptions& o, BufferBudget& budget);
  ~Conn() { Unreserve(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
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
  // While its handler does not run (from its accept, through reading a request, and from
  // the end of the handler through writing the answer and waiting for the next request),
  // since when the phase under way began (steady clock ticks); kNotWaiting while a handler
  // runs, kEvicted once the admission has chosen to close it to make room. Set by its own
  // thread; the admission claims a victim by swapping in kEvicted, so every change of phase
  // goes through EnterPhase.
  static constexpr int64_t kNotWaiting = 0;
  static constexpr int64_t kEvicted = -1;
  std::atomic<int64_t> waiting_since;
  // Bytes read or written in the phase under way: with waiting_since, its pace, which the
  // admission weighs.
  std::atomic<int64_t> phase_bytes = 0;
  // The peer fell below the minimum pace of a body or an answer (MinPace).
  bool slow = false;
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

  // A new phase of the connection begins (see waiting_since); false when the admission has
  // chosen it to close.
  bool EnterPhase();
  // The handler begins: false when the admission chose the connection to close first. What
  // the request held of the budget is the handler's from here on.
  bool EnterHandler() {
    Unreserve();
    return waiting_since.exchange(kNotWaiting) != kEvicted;
  }

  // Waits for the next request and reads its header into `hp` and `req` (method, target,
  // path, fields, peer); false when the connection is to close (what needed an answer has
  // had it). `accepted` is when the connection was, which its first request's time-outs
  // count from.
  boost::asio::awaitable<bool> ReadHeader(SteadyClock::time_point accepted, RequestParser& hp,
                                          Request& req);
  // Reads the body of the request whose header ReadHeader read, at the minimum pace
  // (MinPace); false as for ReadHeader.
  boost::asio::awaitable<bool> ReadBody(RequestParser& hp, Request& req);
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
  // that a peer that goes away (a reset) is noticed at once: it calls `cancel`, which
  // cancels the request's context, and the statements that the handler waits for end
  // instead of holding their pooled connections to the deadline. The end of the stream is
  // no such sign: a peer that has sent its request may close its sending side and still
  // read the answer, so it is only kept (the connection closes after the answer) and a
  // reset after it is watched for. What the read brings, the start of a next request or the
  // end, is the next ReadHeader's. Nothing is watched while the buffer holds the start of a
  // next request.
  void WatchPeer(CancelFunc cancel);
  // The request has ended: a hang-up from now on cancels nothing.
  void Unwatch() { watch_cancel_ = CancelFunc(); }

 private:
  void Wait(SteadyClock::time_point at);
  // The timer's work when it fires: the deadline, then the pace.
  void Tick();
  // From now on, after a grace, the phase's bytes must keep up with the minimum pace (see
  // MinPace); `reading`: a body, whose reader is then woken to answer 408, rather than an
  // answer, whose connection just closes.
  void StartPace(bool reading);
  void StopPace() { pace_check_ = SteadyClock::time_point::max(); }
  // Feeds `hp` what the buffer holds, reading more as needed, until the header (or with
  // `whole` the message) is complete; the end of the stream before a message begins is
  // end_of_stream, within one partial_message. A chunk-size line longer than
  // kMaxChunkLineBytes, or a trailer that would take the request past the header limit, is
  // bad_chunk before it is buffered whole.
  boost::asio::awaitable<boost::system::error_code> Parse(RequestParser& hp, bool whole);
  // Whether the connection may hold `bytes` of its request, drawing on the budget for what
  // lies beyond kFreeBufferBytes.
  bool Reserve(size_t bytes);
  void Unreserve() { budget_.Give(reserved_key_, std::exchange(reserved_, 0)); }
  // Drops the empty lines that may come before a request line; false past
  // kMaxEmptyLineBytes of them.
  bool SkipEmptyLines();
  // Once the buffer holds the request line: HTTP/1.2 to 1.9 made HTTP/1.1 in it. Looks for
  // the line's end only in what came since it last looked, so that a line sent without end
  // costs its bytes once.
  void ServeMinorVersionsAsOne();
  // How many bytes the buffer may hold that the parser keeps unconsumed in a chunked body:
  // a chunk-size line's bound, or for the last chunk what the header block left of the
  // header limit.
  size_t ChunkLineBound() const;

  const ServerOptions& opts_;
  BufferBudget& budget_;
  size_t reserved_ = 0;       // taken from budget_
  std::string reserved_key_;  // for this client key
  // The bytes of the current request's header block, which its trailer counts against.
  size_t header_bytes_ = 0;
  bool line_read_ = false;               // the request line has been seen whole
  size_t line_looked_ = 0;               // of the buffer, looked through for its end so far
  size_t skipped_ = 0;                   // bytes of empty lines before the current request
  SteadyClock::time_point read_from_{};  // when the current request's reading began
  // When the pace is next checked (max: not checked), and since when it counts.
  SteadyClock::time_point pace_check_ = SteadyClock::time_point::max();
  SteadyClock::time_point pace_from_{};
  bool pace_reading_ = false;
  // The read of WatchPeer: whether it waits, how it ended when it ended with an error (kept
  // for the next ReadHeader), and a timer whose wait it ends as it does.
  bool watching_ = false;
  boost::system::error_code watch_error_;
  CancelFunc watch_cancel_;
  boost::asio::steady_timer watch_done_;
};

}  // namespace zv::api::detail
