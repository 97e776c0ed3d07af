#include "internal/manager/api/http/http_server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/manager/api/http/admission.h"
#include "internal/manager/api/http/connection.h"
#include "internal/manager/api/http/listen.h"
#include "internal/manager/api/http/request_parser.h"
#include "internal/sched/fiber_runner.h"
#include "internal/sched/workers.h"

namespace zv::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;
using detail::Conn;
using detail::RequestParser;
using detail::SteadyClock;
using sched::Workers;

// Answers refused before reading are few bytes; at most this many are written at once, the
// rest of a flood is closed unanswered.
constexpr size_t kMaxRefusing = 64;
// How many connections already waiting the accept loop takes at once after one it awaited.
constexpr size_t kAcceptBatch = 64;
// The most of a connection's answers that waits in the kernel unsent, beyond what the client's
// window takes in. Otherwise the send buffer grows to megabytes for a client that pipelines
// requests and reads nothing, and the server answers thousands of them before its writes stall
// and the pace check closes it; the bytes in flight to a distant client are not bounded by it.
constexpr int kUnsentBytes = 128 << 10;
// Freed memory is handed back to the system this long after connections close.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);
// The record of a fiber that kept its I/O thread past ServerOptions::fiber_hold_limit.
constexpr std::string_view kFiberHeld = "fiber held its I/O thread";

size_t IoThreads(const ServerOptions& opts) {
  if (opts.io_threads > 0) return opts.io_threads;
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

class ServerImpl final : public Server {
 public:
  // `router` null: `handler` serves every request on the workers.
  ServerImpl(std::shared_ptr<const Router> router, Handler handler, ServerOptions opts)
      : router_(std::move(router)),
        handler_(std::move(handler)),
        opts_(std::move(opts)),
        ios_(MakeContexts(IoThreads(opts_))),
        acceptor_(*ios_[0]),
        trim_timer_(*ios_[0]),
        admission_(opts_),
        priority_pool_(std::max<size_t>(opts_.priority_workers, 1)),
        pool_(std::max<size_t>(opts_.workers, 1)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx_ = ctx;
    cancel_ = cancel;
    // Each I/O thread's requests derive from a context of its own, so that the threads do not
    // all count references to, and register cancellations with, the same one.
    for (size_t i = 0; i < ios_.size(); ++i) io_ctx_.push_back(WithCancel(base_ctx_).first);
    for (auto& io : ios_) {
      fibers_.push_back(std::make_unique<sched::FiberRunner>(
          *io, [this](std::function<void()> f) { pool_.Post(std::move(f)); },
          sched::FiberRunner::HoldCheck{
              opts_.fiber_hold_limit,
              [this](std::string_view route, std::chrono::nanoseconds held) {
                opts_.log.Warn(
                    kFiberHeld,
                    {{"route", route}, {"held", held}, {"limit", opts_.fiber_hold_limit}});
              }}));
    }
  }

  ~ServerImpl() override {
    cancel_();
    for (auto& io : ios_) io->stop();
    pool_.Join();
    priority_pool_.Join();
  }

  Result<void> Listen(const std::string& address) override {
    ZV_TRY(detail::Listen(acceptor_, address));
    error_code ec;
    // The accept loop takes the connections already waiting without blocking.
    acceptor_.non_blocking(true, ec);
    if (ec) return Error("http: listen " + address + ": " + ec.message());
    MutexLock lock(mu_);
    addr_ = detail::FormatEndpoint(acceptor_.local_endpoint(ec));
    return Ok();
  }

  std::string Addr() const override {
    MutexLock lock(mu_);
    return addr_;
  }

  Result<void> Serve() override {
    {
      MutexLock lock(mu_);
      if (shut_) return ErrServerClosed();
      if (!acceptor_.is_open()) return Error("http: Serve before Listen");
      accepting_ = true;
    }
    asio::co_spawn(*ios_[0], AcceptLoop(), asio::detached);
    {
      // The other contexts wait for connections until the accepting one is done; then each
      // runs until its last connection has ended.
      std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
      std::vector<std::jthread> threads;
      for (size_t i = 1; i < ios_.size(); ++i) {
        guards.push_back(asio::make_work_guard(*ios_[i]));
        threads.emplace_back([io = ios_[i].get()] { io->run(); });
      }
      ios_[0]->run();
      guards.clear();
    }
    MutexLock lock(mu_);
    accepting_ = false;
    cv_.notify_all();
    return ErrServerClosed();
  }

  Result<void> Shutdown(const Context& ctx) override {
    {
      MutexLock lock(mu_);
      shut_ = true;
    }
    closed_ = true;
    asio::post(*ios_[0], [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    admission_.ForEach([](Conn& c) {
      asio::post(c.socket.get_executor(), [c = c.shared_from_this()] {
        error_code ignored;
        if (c->idle) c->socket.close(ignored);
      });
    });
    UniqueMutexLock lock(mu_);
    if (ctx.Wait(cv_, lock, [this]() ZV_REQUIRES(mu_) { return !accepting_ && open_ == 0; }))
      return Ok();
    lock.unlock();
    // The deadline holds even for handlers that ignore the cancellation: the sockets close
    // and Serve returns now, whatever still runs on the workers.
    cancel_();
    for (size_t i = 0; i < ios_.size(); ++i) {
      asio::post(*ios_[i], [this, i] {
        admission_.ForEach([i](Conn& c) {
          if (c.io_index != i) return;
          MutexLock sending(c.send_mu);
          error_code ignored;
          c.socket.close(ignored);
        });
        ios_[i]->stop();
      });
    }
    Result<void> err = ctx.Err();
    return err.ok() ? Error("http: shutdown interrupted") : err.error();
  }

 private:
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // Each context is run by exactly one thread.
    for (size_t i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    return ios;
  }

  awaitable<void> AcceptLoop() {
    size_t next = 0;
    while (!closed_) {
      error_code ec;
      // Connections are spread over the contexts in turn; the accepting one takes its share.
      const size_t io = next;
      next = (next + 1) % ios_.size();
      tcp::socket s = co_await acceptor_.async_accept(*ios_[io], redirect_error(use_awaitable, ec));
      if (ec) {
        if (closed_ || ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: wait a little instead of spinning.
        asio::steady_timer t(*ios_[0], std::chrono::milliseconds(10));
        co_await t.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      if (!Admit(std::move(s), io)) break;
      // The connections already waiting are taken now, a bounded number of them, rather than
      // one a turn of the accepting context: behind a crowd that keeps the contexts busy, a
      // newcomer would otherwise wait through a turn of the crowd's answers for every
      // connection queued before it. The acceptor does not block (see Listen).
      for (size_t more = 0; more < kAcceptBatch && !closed_; ++more) {
        const size_t at = next;
        tcp::socket t(*ios_[at]);
        acceptor_.accept(t, ec);
        if (ec) break;
        next = (next + 1) % ios_.size();
        if (!Admit(std::move(t), at)) break;
      }
    }
    MutexLock lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }

  // Opens a connection for `s` on context `io`, or refuses it when over the caps; false once
  // the server is closing.
  bool Admit(tcp::socket s, size_t io) {
    // A connection is either among those that Shutdown finds or sees the flag.
    std::shared_ptr<Conn> conn = admission_.Open(s, io, closed_);
    if (!conn && closed_) return false;
    if (!conn) {
      if (refusing_ < kMaxRefusing) {
        ++refusing_;
        // NOLINTNEXTLINE(bugprone-use-after-move): `s` went to no connection, so it is whole
        asio::co_spawn(*ios_[0], Refuse(std::move(s)), asio::detached);
      }
      return true;
    }
    {
      MutexLock lock(mu_);
      ++open_;
    }
    const int lowat = kUnsentBytes;
    // Best effort: a kernel without the option sends as before.
    (void)::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                       sizeof lowat);
    asio::co_spawn(conn->socket.get_executor(), Session(conn), asio::detached);
    return true;
  }

  // Answers 503 to a connection over the caps, before reading anything of it. Runs on the
  // accepting context, as refusing_ is counted there.
  awaitable<void> Refuse(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    error_code ec;
    stream.expires_after(std::chrono::seconds(1));
    co_await asio::async_write(stream,
                               asio::buffer(detail::kBusyAnswer.data(), detail::kBusyAnswer.size()),
                               redirect_error(use_awaitable, ec));
    if (!ec) {
      // Read what the client had sent, briefly, so that closing does not reset the answer.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      char sink[4096];
      while (!ec) {
        co_await stream.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
      }
    }
    stream.socket().close(ec);
    --refusing_;
  }

  // Hands freed memory back to the system a little after connections close, once for a
  // burst of closes: the buffers of many connections would otherwise stay with the process.
  void ScheduleTrim() {
    asio::post(*ios_[0], [this] {
      if (trim_pending_) return;
      trim_pending_ = true;
      trim_timer_.expires_after(kTrimDelay);
      trim_timer_.async_wait([this](error_code) {
        trim_pending_ = false;
        malloc_trim(0);
      });
    });
  }

  // Runs the handler chain on the calling thread; false when the answer is to be dropped.
  static bool RunHandler(const Handler& h, ResponseWriter& w, Request& r) {
    try {
      h(w, r);
      return true;
    } catch (...) {
      // The recovery step answers handler failures; what reaches here aborts the answer.
      return false;
    }
  }

  // RunHandler on a thread of `pool`, which then makes the answer ready and sends what the
  // socket takes at once, so that the answer need not wait for the I/O thread; the awaiting
  // coroutine resumes on its own I/O thread. (Not co_spawn onto the pool: that hands the
  // result back through the pool's own queue, so a finished answer would wait behind every
  // request queued there for a worker.)
  awaitable<bool> RunHandlerOn(Workers& pool, Conn& c, const RequestParser& hp, ResponseWriter& w,
                               Request& r) {
    return asio::async_initiate<decltype(use_awaitable), void(bool)>(
        [this, &pool, &c, &hp, &w, &r](auto handler) {
          auto io = asio::get_associated_executor(handler);
          pool.Post([this, &c, &hp, &w, &r, handler = std::move(handler),
                     work = asio::make_work_guard(io)]() mutable {
            bool answered = RunHandler(handler_, w, r);
            try {
              if (answered) {
                c.Prepare(hp, w, closed_);
                c.SendNow();
              }
            } catch (...) {
              answered = false;  // an answer that cannot be made closes the connection
            }
            asio::post(work.get_executor(), [handler = std::move(handler), answered]() mutable {
              std::move(handler)(answered);
            });
          });
        },
        use_awaitable);
  }

  // RunHandler on a fiber of the connection's own I/O thread, which then makes the answer
  // ready; the I/O thread writes it.
  awaitable<bool> RunHandlerOnFiber(Conn& c, const RequestParser& hp, ResponseWriter& w,
                                    Request& r) {
    return asio::async_initiate<decltype(use_awaitable), void(bool)>(
        [this, &c, &hp, &w, &r](auto handler) {
          auto io = asio::get_associated_executor(handler);
          fibers_[c.io_index]->Start([&r] { return r.method + " " + r.path; },
                                     [this, &c, &hp, &w, &r] {
                                       if (!RunHandler(handler_, w, r)) return false;
                                       c.Prepare(hp, w, closed_);
                                       return true;
                                     },
                                     [handler = std::move(handler), io](bool answered) mutable {
                                       asio::post(
                                           io, [handler = std::move(handler), answered]() mutable {
                                             std::move(handler)(answered);
                                           });
                                     });
        },
        use_awaitable);
  }

  awaitable<void> Session(std::shared_ptr<Conn> c) {
    try {
      co_await Exchange(*c);
    } catch (const std::exception&) {
      // Nothing of one connection may end the server; the connection just closes.
    }
    admission_.Close(*c);
    c->StopTimer();
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->socket.close(ec);
    ScheduleTrim();
    MutexLock lock(mu_);
    --open_;
    cv_.notify_all();
  }

  // Reads requests and writes answers until the connection is to close.
  awaitable<void> Exchange(Conn& c) {
    {
      error_code ec;
      tcp::endpoint ep = c.socket.remote_endpoint(ec);
      c.remote = ec ? std::string("unknown:0") : detail::FormatEndpoint(ep);
    }
    const SteadyClock::time_point accepted = SteadyClock::now();
    while (!closed_) {
      RequestParser hp;
      // Made with its I/O thread's context rather than given the process-wide root first.
      Request req(io_ctx_[c.io_index]);
      if (!co_await c.ReadHeader(accepted, hp, req)) break;
      // Told by the header, before anything of a body is read: the lane, and the client that
      // a proxy's connection counts as from now on.
      if (router_) router_->Resolve(req);
      if (!admission_.Serves(c, req)) {
        co_await c.AnswerAndClose(detail::kBusyAnswer);
        break;
      }
      if (!co_await c.ReadBody(hp, req)) break;
      // Chosen to make room meanwhile: what arrived at the same moment is dropped with it.
      if (!c.EnterHandler()) break;
      ResponseWriter w;
      if (!co_await Dispatch(c, hp, req, w)) break;
      if (!co_await c.WriteAnswer()) break;
    }
  }

  // Runs the handler chain for `req` into `w` in the request's lane: right here, on the
  // priority pool, on a fiber of this I/O thread or on the workers. False when the
  // connection is to close without an answer (dropped, or refused with 503 as over the
  // queue's bound).
  awaitable<bool> Dispatch(Conn& c, const RequestParser& hp, Request& req, ResponseWriter& w) {
    if (req.lane == Lane::kInline) {
      if (!RunHandler(handler_, w, req)) co_return false;
      c.Prepare(hp, w, closed_);
      co_return true;
    }
    const bool priority = req.lane == Lane::kPriority;
    const size_t limit = std::max<size_t>(opts_.workers, 1) + opts_.max_queued;
    if (!priority && busy_.fetch_add(1) >= limit) {
      --busy_;
      co_await c.AnswerAndClose(detail::kBusyAnswer);
      co_return false;
    }
    // The handler may wait from here: a peer that hangs up meanwhile cancels its context.
    {
      auto [ctx, cancel] = WithCancel(req.ctx);
      req.ctx = std::move(ctx);
      c.WatchPeer(std::move(cancel));
    }
    bool answered = false;
    try {
      if (priority) {
        answered = co_await RunHandlerOn(priority_pool_, c, hp, w, req);
      } else if (req.lane == Lane::kFiber) {
        answered = co_await RunHandlerOnFiber(c, hp, w, req);
      } else {
        answered = co_await RunHandlerOn(pool_, c, hp, w, req);
      }
    } catch (...) {
      if (!priority) --busy_;
      throw;
    }
    c.Unwatch();
    if (!priority) --busy_;
    co_return answered;
  }

  const std::shared_ptr<const Router> router_;  // names the lanes; handler_ is its own
  const Handler handler_;
  const ServerOptions opts_;
  Context base_ctx_ = Context::Background();
  CancelFunc cancel_;
  std::vector<Context> io_ctx_;  // children of base_ctx_, one per I/O thread

  // ios_[0] also accepts and trims; each is run by one thread while Serve runs.
  const std::vector<std::unique_ptr<asio::io_context>> ios_;
  // One per I/O thread, for the requests of the fiber lane.
  std::vector<std::unique_ptr<sched::FiberRunner>> fibers_;
  tcp::acceptor acceptor_;
  std::atomic<bool> closed_ = false;
  std::atomic<size_t> busy_ = 0;  // requests running or queued on pool_
  // ios_[0] only.
  size_t refusing_ = 0;  // 503 answers being written to connections over the caps
  bool trim_pending_ = false;
  asio::steady_timer trim_timer_;

  detail::Admission admission_;

  mutable StdMutex mu_;
  std::condition_variable_any cv_;
  std::string addr_ ZV_GUARDED_BY(mu_);
  bool shut_ ZV_GUARDED_BY(mu_) = false;
  bool accepting_ ZV_GUARDED_BY(mu_) = false;
  size_t open_ ZV_GUARDED_BY(mu_) = 0;  // connections not yet ended

  // Declared last: joined first, while everything their handlers touch still exists.
  Workers priority_pool_;
  Workers pool_;
};

}  // namespace

const Error& ErrServerClosed() {
  static const Error e("http: Server closed");
  return e;
}

std::unique_ptr<Server> NewServer(std::shared_ptr<const Router> router, ServerOptions opts) {
  Handler handler = router->Build();
  return std::make_unique<ServerImpl>(std::move(router), std::move(handler), std::move(opts));
}

std::unique_ptr<Server> NewServer(Handler handler, ServerOptions opts) {
  return std::make_unique<ServerImpl>(nullptr, std::move(handler), std::move(opts));
}

}  // namespace zv::api
