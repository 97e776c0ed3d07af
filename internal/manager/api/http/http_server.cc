#include "internal/manager/api/http/http_server.h"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/base/sync.h"
#include "internal/manager/api/http/fiber_runner.h"

namespace zv::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Whether `s` is a token (a coding's or a parameter's name).
bool IsToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&kMarks](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kMarks.find(c) != kMarks.npos;
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status that a request with this header is refused with before anything of its body is
// read, 0 when its framing and Host are sound. A body whose length cannot be told for sure
// must not be read at all: a peer that frames it otherwise would see a different next
// request. So 400 for an HTTP/1.1 request without Host and for any with more than one, and
// for Transfer-Encoding in an HTTP/1.0 request, beside Content-Length, or with chunked
// applied other than once and last (or with parameters); 501 for a coding other than
// chunked, which this server does not decode.
unsigned FramingFault(const http::fields& f, int version) {
  const size_t hosts = f.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return 400;
  auto [first, last] = f.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  if (version < 11 || f.count(http::field::content_length) > 0) return 400;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const size_t comma = list.find(',');
      // Empty members of a list are allowed and mean nothing.
      if (std::string_view c = TrimSpace(list.substr(0, comma)); !c.empty()) codings.push_back(c);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  bool unknown = false;
  for (size_t i = 0; i < codings.size(); ++i) {
    const size_t semi = codings[i].find(';');
    const std::string_view name = TrimSpace(codings[i].substr(0, semi));
    if (!IsToken(name)) return 400;
    if (beast::iequals(name, "chunked")) {
      if (i + 1 != codings.size() || semi != std::string_view::npos) return 400;
    } else {
      unknown = true;
    }
  }
  if (unknown) return 501;
  return codings.empty() ? 400 : 0;
}

// Reads one request: header fields into `fields` (refusing a field that they cannot hold with
// header_limit, as a header block over the limit is refused), the body into `body` up to
// kMaxBodyBytes; the rest of a longer body is read and dropped, and flagged.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  http::verb verb = http::verb::unknown;
  http::fields fields;
  std::string body;
  bool too_large = false;
  // The status that a header refused for its framing or its Host gets (400 or 501); 0 when
  // none was refused.
  unsigned refused = 0;

 private:
  // What http::fields can hold of one name or value.
  static constexpr size_t kMaxField = 65000;

  void on_request_impl(http::verb v, beast::string_view method_str, beast::string_view t, int ver,
                       error_code& ec) override {
    ec = {};
    verb = v;
    method = std::string(method_str);
    target = std::string(t);
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    ec = {};
    if (name.size() > kMaxField || value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    fields.insert(f, name, value);
  }
  void on_header_impl(error_code& ec) override {
    ec = {};
    refused = FramingFault(fields, version);
    // Stops the parse here: nothing after this header is read as a body or a next request.
    if (refused != 0) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  size_t Keep(beast::string_view data) {
    size_t take = std::min(kMaxBodyBytes - body.size(), data.size());
    body.append(data.data(), take);
    if (take < data.size()) too_large = true;
    return data.size();
  }
  size_t on_body_impl(beast::string_view data, error_code& ec) override {
    ec = {};
    return Keep(data);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    ec = {};
    return Keep(data);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

// The decoded path of a request target ("/a%20b?x" -> "/a b"); false for a target that is no
// origin-form path or holds a broken escape.
bool TargetPath(std::string_view target, std::string* out) {
  if (target.empty() || target.front() != '/') {
    // Absolute form: "http://host/path?q".
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  out->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c != '%') {
      *out += c;
      continue;
    }
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (i + 2 >= target.size()) return false;
    int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n431 Request Header "
    "Fields Too Large";
std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "19\r\nConnection: close\r\n\r\n501 Not Implemented";
std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "15\r\nConnection: close\r\n\r\n400 Bad Request";

// The client address of a connection, without port (IPv4-mapped as IPv4).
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

// One connection. Its coroutine and everything it touches run on the I/O thread of its
// socket's io_context; other threads reach it only by posting to that context, or through
// the members that the server's conns_mu_ guards.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, std::string key, std::string peer, size_t i, bool from_proxy, bool probing)
      : socket(std::move(s)),
        timer(socket.get_executor()),
        host(std::move(key)),
        peer_key(std::move(peer)),
        io_index(i),
        proxied(from_proxy),
        probe(probing) {}
  tcp::socket socket;
  // Closes the socket once `deadline` has passed. Moving the deadline later costs nothing:
  // the timer stays set for the earlier time and, when it fires, waits on for the later one;
  // only a deadline earlier than the timer's sets it anew.
  asio::steady_timer timer;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();  // max: none
  SteadyClock::time_point timer_at = SteadyClock::time_point::max();  // max: not waiting
  // The client key that per_host_ counts this connection under; empty for a proxy's
  // connection before its first request (counted in all only). Guarded by conns_mu_.
  std::string host;
  const std::string peer_key;  // ClientKey of the peer itself
  const size_t io_index;       // which of the server's io_contexts runs it
  const bool proxied;          // the peer is a trusted proxy
  const bool probe;            // admitted beyond the cap for one health request
  beast::flat_buffer buf;
  std::string remote;  // "host:port" of the peer
  bool first = true;   // no request read yet
  bool idle = false;   // waiting for the first byte of a request
  // While kept alive and waiting for its next request, since when (steady clock ticks);
  // kNotWaiting otherwise, kEvicted once the server has chosen to close it to make room.
  // Set by its own thread without a lock; the server claims a victim by swapping in kEvicted.
  static constexpr int64_t kNotWaiting = 0;
  static constexpr int64_t kEvicted = -1;
  std::atomic<int64_t> waiting_since = kNotWaiting;
  bool evicted = false;  // guarded by conns_mu_: counted in evicting_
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

 private:
  void Wait(SteadyClock::time_point at) {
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
};

// Answers refused before reading are few bytes; at most this many are written at once, the
// rest of a flood is closed unanswered.
constexpr size_t kMaxRefusing = 64;
// Freed memory is handed back to the system this long after connections close.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);
// A connection's read buffer that grew past this is shrunk once its request is read.
constexpr size_t kKeptBufferBytes = 64 << 10;

// Threads that run what is handed to them. Each idle thread sleeps on a futex of its own,
// and the one that went idle last takes the next piece of work, handed to it directly: a
// hand-off wakes exactly one thread and leaves the others asleep (one queue and condition
// variable shared by dozens of threads had them all contend for its lock at every request).
// Work that finds every thread busy waits in a queue, which a thread empties before it goes
// idle. Only the first thread is made by the constructor; it makes the others before it runs
// anything. Making dozens of threads takes tens of milliseconds on a busy machine, and the
// server answers meanwhile (health answers need none of them; other requests wait in the
// queue until a thread runs). Thread-safe.
class Workers {
 public:
  explicit Workers(size_t n) : slots_(n) {
    for (auto& s : slots_) s = std::make_unique<Slot>();
    first_ = std::thread([this] {
      for (size_t i = 1; i < slots_.size(); ++i) {
        rest_.emplace_back([this, s = slots_[i].get()] { Loop(*s); });
      }
      made_.count_down();
      Loop(*slots_[0]);
    });
  }
  ~Workers() { Join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs f on one of the threads, as soon as one is free.
  template <class F>
  void Post(F f) {
    Hand(std::make_unique<TaskOf<F>>(std::move(f)));
  }

  // Lets what was posted finish, then ends the threads. Idempotent.
  void Join() {
    made_.wait();
    {
      MutexLock lock(mu_);
      stopping_ = true;
      // A thread woken with no task ends; the busy ones end once the queue is empty.
      for (Slot* s : idle_) s->Wake();
      idle_.clear();
    }
    if (first_.joinable()) first_.join();
    for (auto& t : rest_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct TaskOf final : Task {
    explicit TaskOf(F g) : f(std::move(g)) {}
    void Run() override { f(); }
    F f;
  };
  // One thread's place: its task is set by whoever wakes it, before the wake. The thread
  // sleeps in futex(2) itself, and a wake makes the call only when it does sleep:
  // std::binary_semaphore spins with sched_yield(2) first and wakes with a call every time,
  // system calls that a busy machine pays for at every hand-off.
  struct Slot {
    static constexpr uint32_t kAwake = 0, kWoken = 1, kSleeping = 2;
    std::atomic<uint32_t> state{kAwake};
    std::unique_ptr<Task> task;

    void Wake() {
      if (state.exchange(kWoken, std::memory_order_release) == kSleeping) {
        syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      }
    }
    void Sleep() {
      while (state.exchange(kAwake, std::memory_order_acquire) != kWoken) {
        uint32_t awake = kAwake;
        // Fails when a wake came in between; the loop then takes it.
        if (state.compare_exchange_strong(awake, kSleeping, std::memory_order_acquire)) {
          syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        }
      }
    }
  };

  void Hand(std::unique_ptr<Task> t) {
    Slot* s = nullptr;
    {
      MutexLock lock(mu_);
      if (idle_.empty()) {
        queue_.push_back(std::move(t));
        return;
      }
      s = idle_.back();
      idle_.pop_back();
      s->task = std::move(t);
    }
    s->Wake();
  }

  void Loop(Slot& me) {
    while (true) {
      std::unique_ptr<Task> t;
      {
        MutexLock lock(mu_);
        if (!queue_.empty()) {
          t = std::move(queue_.front());
          queue_.pop_front();
        } else if (stopping_) {
          return;
        } else {
          idle_.push_back(&me);
        }
      }
      if (!t) {
        me.Sleep();
        t = std::move(me.task);
        if (!t) return;  // Join woke it
      }
      t->Run();
    }
  }

  std::vector<std::unique_ptr<Slot>> slots_;
  StdMutex mu_;
  std::deque<std::unique_ptr<Task>> queue_ ZV_GUARDED_BY(mu_);
  std::vector<Slot*> idle_ ZV_GUARDED_BY(mu_);  // the last to go idle at the back
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  std::latch made_{1};
  std::vector<std::thread> rest_;  // filled by first_ before made_ counts down
  std::thread first_;
};

size_t IoThreads(const ServerOptions& opts) {
  if (opts.io_threads > 0) return opts.io_threads;
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

class ServerImpl final : public Server {
 public:
  ServerImpl(Handler handler, ServerOptions opts)
      : handler_(std::move(handler)),
        opts_(opts),
        inline_(opts.inline_paths.begin(), opts.inline_paths.end()),
        priority_(opts.priority_paths.begin(), opts.priority_paths.end()),
        ios_(MakeContexts(IoThreads(opts))),
        acceptor_(*ios_[0]),
        trim_timer_(*ios_[0]),
        priority_pool_(std::max<size_t>(opts.priority_workers, 1)),
        pool_(std::max<size_t>(opts.workers, 1)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx_ = ctx;
    cancel_ = cancel;
    // Each I/O thread's requests derive from a context of its own, so that the threads do not
    // all count references to, and register cancellations with, the same one.
    for (size_t i = 0; i < ios_.size(); ++i) io_ctx_.push_back(WithCancel(base_ctx_).first);
    if (opts_.on_io_thread) {
      for (auto& io : ios_) {
        fibers_.push_back(std::make_unique<detail::FiberRunner>(
            *io, [this](std::function<void()> f) { pool_.Post(std::move(f)); }));
      }
    }
  }

  ~ServerImpl() override {
    cancel_();
    for (auto& io : ios_) io->stop();
    pool_.Join();
    priority_pool_.Join();
  }

  Result<void> Listen(const std::string& address) override {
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
      tcp::resolver resolver(*ios_[0]);
      auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
      if (ec) return fail(ec.message());
      if (results.empty()) return fail("no address for host");
      ep = results.begin()->endpoint();
    }
    unsigned long p = 0;
    try {
      size_t used = 0;
      p = std::stoul(port, &used);
      if (used != port.size() || p > 65535) return fail("invalid port " + port);
    } catch (const std::exception&) {
      // A service name: the resolver took it above.
      if (host.empty()) return fail("invalid port " + port);
      p = ep.port();
    }
    ep.port(static_cast<unsigned short>(p));

    auto open = [this, &ec](const tcp::endpoint& e) {
      ec = {};
      acceptor_.open(e.protocol(), ec);
      if (!ec && e.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor_.bind(e, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec && acceptor_.is_open()) {
        error_code ignored;
        acceptor_.close(ignored);
      }
    };
    open(ep);
    if (ec && host.empty()) open(tcp::endpoint(tcp::v4(), ep.port()));  // no IPv6 here
    if (ec) return fail(ec.message());
    MutexLock lock(mu_);
    addr_ = FormatEndpoint(acceptor_.local_endpoint(ec));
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
    {
      MutexLock lock(conns_mu_);
      for (Conn* c : conns_) {
        asio::post(c->socket.get_executor(), [c = c->shared_from_this()] {
          error_code ignored;
          if (c->idle) c->socket.close(ignored);
        });
      }
    }
    UniqueMutexLock lock(mu_);
    if (ctx.Wait(cv_, lock, [this]() ZV_REQUIRES(mu_) { return !accepting_ && open_ == 0; }))
      return Ok();
    lock.unlock();
    // The deadline holds even for handlers that ignore the cancellation: the sockets close
    // and Serve returns now, whatever still runs on the workers.
    cancel_();
    for (size_t i = 0; i < ios_.size(); ++i) {
      asio::post(*ios_[i], [this, i] {
        error_code ignored;
        {
          MutexLock held(conns_mu_);
          for (Conn* c : conns_) {
            if (c->io_index != i) continue;
            MutexLock sending(c->send_mu);
            c->socket.close(ignored);
          }
        }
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
      const std::string peer = PeerHost(s);
      const bool proxied = !opts_.trusted_proxies.empty() && opts_.trusted_proxies.Contains(peer);
      std::shared_ptr<Conn> conn;
      {
        MutexLock lock(conns_mu_);
        // Checked under the lock that Shutdown takes to find the idle connections: a
        // connection is either among those or sees the flag.
        if (closed_) break;
        if (std::optional<bool> probe = AdmitLocked(peer, proxied)) {
          std::string key = proxied ? std::string() : ClientKey(peer);
          if (!key.empty()) ++per_host_[key];
          if (*probe) {
            ++probes_;
            probing_.insert(ClientKey(peer));
          }
          conn = std::make_shared<Conn>(std::move(s), std::move(key), ClientKey(peer), io, proxied,
                                        *probe);
          conns_.insert(conn.get());
        }
      }
      if (!conn) {
        if (refusing_ < kMaxRefusing) {
          ++refusing_;
          // NOLINTNEXTLINE(bugprone-use-after-move): `s` went to no connection, so it is whole
          asio::co_spawn(*ios_[0], Refuse(std::move(s)), asio::detached);
        }
        continue;
      }
      {
        MutexLock lock(mu_);
        ++open_;
      }
      asio::co_spawn(conn->socket.get_executor(), Session(conn), asio::detached);
    }
    MutexLock lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }

  // Answers 503 to a connection over the caps, before reading anything of it. Runs on the
  // accepting context, as refusing_ is counted there.
  awaitable<void> Refuse(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    error_code ec;
    stream.expires_after(std::chrono::seconds(1));
    co_await asio::async_write(stream, asio::buffer(kBusy.data(), kBusy.size()),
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
                Prepare(c, hp, w);
                SendNow(c);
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
          fibers_[c.io_index]->Start(
              [this, &c, &hp, &w, &r] {
                if (!RunHandler(handler_, w, r)) return false;
                Prepare(c, hp, w);
                return true;
              },
              [handler = std::move(handler), io](bool answered) mutable {
                asio::post(io, [handler = std::move(handler), answered]() mutable {
                  std::move(handler)(answered);
                });
              });
        },
        use_awaitable);
  }

  // Sends what the socket takes of the prepared answer without waiting; the I/O thread
  // writes the rest. Runs on a worker while the connection's coroutine waits for it.
  static void SendNow(Conn& c) {
    MutexLock lock(c.send_mu);
    if (!c.socket.is_open()) return;
    std::array<iovec, 2> iov = {iovec{c.head.data(), c.head.size()},
                                iovec{const_cast<char*>(c.body.data()), c.body.size()}};
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = c.body.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(c.socket.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A failure is the I/O thread's to meet again and handle.
    if (n > 0) c.sent = static_cast<size_t>(n);
  }

  // Writes `canned`, then closes without resetting: the client can read the answer although
  // it has not finished sending.
  awaitable<void> AnswerAndClose(Conn& c, std::string_view canned) {
    error_code ec;
    c.ExpiresAfter(opts_.write_timeout);
    co_await asio::async_write(c.socket, asio::buffer(canned.data(), canned.size()),
                               redirect_error(use_awaitable, ec));
    if (ec) co_return;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    size_t drained = 0;
    c.ExpiresAfter(std::chrono::seconds(1));
    while (!ec && drained < (8u << 20)) {
      drained +=
          co_await c.socket.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
    }
  }

  awaitable<void> Session(std::shared_ptr<Conn> c) {
    try {
      co_await Exchange(*c);
    } catch (const std::exception&) {
      // Nothing of one connection may end the server; the connection just closes.
    }
    {
      // Counted out before the close, so that whoever sees the close finds the room free.
      MutexLock lock(conns_mu_);
      conns_.erase(c.get());
      Uncount(c->host);
      if (c->evicted) --evicting_;
      if (c->probe) {
        --probes_;
        probing_.erase(c->peer_key);
      }
    }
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
      c.remote = ec ? std::string("unknown:0") : FormatEndpoint(ep);
    }
    const SteadyClock::time_point accepted = SteadyClock::now();
    while (!closed_) {
      RequestParser hp;
      // Made with its I/O thread's context rather than given the process-wide root first.
      Request req(io_ctx_[c.io_index]);
      if (!co_await ReadRequest(c, accepted, hp, req)) break;
      if (!Admitted(c, req)) {
        co_await AnswerAndClose(c, kBusy);
        break;
      }
      ResponseWriter w;
      if (!co_await Dispatch(c, hp, req, w)) break;
      if (!co_await WriteAnswer(c)) break;
    }
  }

  // Waits for the next request and reads it whole into `hp` and `req`; false when the
  // connection is to close (what needed an answer has had it).
  awaitable<bool> ReadRequest(Conn& c, SteadyClock::time_point accepted, RequestParser& hp,
                              Request& req) {
    error_code ec;
    SteadyClock::time_point t0 = SteadyClock::now();
    if (c.buf.size() == 0) {
      c.idle = true;
      const bool kept_alive = !c.first;
      if (kept_alive) {
        const SteadyClock::time_point now = SteadyClock::now();
        c.ExpiresAt(now + std::chrono::duration_cast<SteadyClock::duration>(opts_.idle_timeout));
        // Never kNotWaiting: the clock's ticks since its epoch are well past zero.
        c.waiting_since.store(std::max<int64_t>(now.time_since_epoch().count(), 1));
      } else {
        c.ExpiresAt(accepted + std::min(opts_.read_header_timeout, opts_.read_timeout));
      }
      size_t n = co_await c.socket.async_read_some(c.buf.prepare(16384),
                                                   redirect_error(use_awaitable, ec));
      c.idle = false;
      // Chosen to make room meanwhile: what arrived at the same moment is dropped with it.
      if (kept_alive && c.waiting_since.exchange(Conn::kNotWaiting) == Conn::kEvicted) {
        co_return false;
      }
      if (ec) co_return false;
      c.buf.commit(n);
      t0 = c.first ? accepted : SteadyClock::now();
    }
    c.first = false;

    // A parse failure of the message itself gets 400; a peer that went away gets nothing.
    auto malformed = [](const error_code& e) {
      return e.category() == http::make_error_code(http::error::bad_method).category() &&
             e != http::error::end_of_stream && e != http::error::partial_message;
    };
    hp.header_limit(static_cast<std::uint32_t>(opts_.max_header_bytes));
    hp.body_limit(boost::none);
    c.ExpiresAt(t0 + std::min(opts_.read_header_timeout, opts_.read_timeout));
    ec = co_await Parse(c, hp, /*whole=*/false);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await AnswerAndClose(c, kHeaderTooLarge);
      } else if (hp.refused == 501) {
        co_await AnswerAndClose(c, kNotImplemented);
      } else if (malformed(ec)) {
        co_await AnswerAndClose(c, kBadRequest);
      }
      co_return false;
    }

    if (!hp.is_done()) {
      if (beast::iequals(hp.fields[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, hp.version};
        c.ExpiresAfter(opts_.write_timeout);
        co_await http::async_write(c.socket, cont, redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
      c.ExpiresAt(t0 + opts_.read_timeout);
      ec = co_await Parse(c, hp, /*whole=*/true);
      if (ec) {
        if (malformed(ec)) co_await AnswerAndClose(c, kBadRequest);
        co_return false;
      }
    }

    req.method = hp.method;
    req.target = hp.target;
    if (!TargetPath(req.target, &req.path)) {
      co_await AnswerAndClose(c, kBadRequest);
      co_return false;
    }
    req.header = std::move(hp.fields);
    req.body = std::move(hp.body);
    req.body_too_large = hp.too_large;
    req.remote_addr = c.remote;
    if (c.buf.size() == 0 && c.buf.capacity() > kKeptBufferBytes) c.buf.shrink_to_fit();
    // The handler's own time is bounded by its deadline, not by the connection's.
    c.ExpiresAt(SteadyClock::time_point::max());
    co_return true;
  }

  // Feeds `hp` what the connection's buffer holds, reading more as needed, until the header
  // (or with `whole` the message) is complete; the end of the stream before a message begins
  // is end_of_stream, within one partial_message.
  static awaitable<error_code> Parse(Conn& c, RequestParser& hp, bool whole) {
    auto done = [&hp, whole] { return whole ? hp.is_done() : hp.is_header_done(); };
    if (done()) co_return error_code();
    error_code ec;
    for (;;) {
      if (c.buf.size() > 0) {
        const size_t used = hp.put(c.buf.data(), ec);
        c.buf.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (done()) co_return error_code();
        if (!ec && used > 0) continue;  // a part was complete: parse the rest
        ec = {};
      }
      const size_t size = beast::read_size(c.buf, 65536);
      if (size == 0) co_return http::error::buffer_overflow;
      const size_t n =
          co_await c.socket.async_read_some(c.buf.prepare(size), redirect_error(use_awaitable, ec));
      c.buf.commit(n);
      if (ec == asio::error::eof) {
        if (!hp.got_some()) co_return http::error::end_of_stream;
        ec = {};
        hp.put_eof(ec);
        co_return ec;
      }
      if (ec) co_return ec;
    }
  }

  // Whether a connection from `peer` may open: nullopt to refuse it, else whether it is a
  // probe connection. At the total cap the longest-waiting kept-alive connection is closed
  // to make room.
  std::optional<bool> AdmitLocked(const std::string& peer, bool proxied) ZV_REQUIRES(conns_mu_) {
    const std::string key = ClientKey(peer);
    if (!proxied) {
      auto it = per_host_.find(key);
      if (it != per_host_.end() && it->second >= opts_.max_connections_per_address) {
        return std::nullopt;
      }
    }
    if (conns_.size() - evicting_ - probes_ < opts_.max_connections) return false;
    if (Conn* victim = ClaimLongestWaiting()) {
      victim->evicted = true;
      ++evicting_;
      asio::post(victim->socket.get_executor(), [v = victim->shared_from_this()] {
        error_code ignored;
        v->socket.close(ignored);
      });
      return false;
    }
    if (probes_ < opts_.probe_connections && !probing_.contains(key)) return true;
    return std::nullopt;
  }

  // The kept-alive connection that has waited longest for its next request, marked as
  // chosen to close; nullptr when none waits. Runs at the cap only, so a walk over the
  // connections costs less than keeping them in order on every request.
  Conn* ClaimLongestWaiting() ZV_REQUIRES(conns_mu_) {
    for (;;) {
      Conn* oldest = nullptr;
      int64_t since = 0;
      for (Conn* c : conns_) {
        const int64_t t = c->waiting_since.load();
        if (t > 0 && (oldest == nullptr || t < since)) {
          oldest = c;
          since = t;
        }
      }
      if (oldest == nullptr) return nullptr;
      // Fails when its request arrived meanwhile: look again.
      if (oldest->waiting_since.compare_exchange_strong(since, Conn::kEvicted)) return oldest;
    }
  }

  // Removes one connection of `key` from the per-address count.
  void Uncount(const std::string& key) ZV_REQUIRES(conns_mu_) {
    if (key.empty()) return;
    if (auto it = per_host_.find(key); it != per_host_.end() && --it->second == 0) {
      per_host_.erase(it);
    }
  }

  // Whether the connection may have `req` served: a probe connection only for the health
  // paths; a proxy's connection only while the client its forwarding headers name is within
  // the per-address cap, counting the connection as that client's from now on.
  bool Admitted(Conn& c, const Request& req) {
    if (c.probe && !inline_.contains(req.path) && !priority_.contains(req.path)) return false;
    if (!c.proxied) return true;
    std::optional<std::string> forwarded = ForwardedAddress(req.header, opts_.trusted_proxies);
    std::string key = ClientKey(forwarded ? *forwarded : std::string(HostOf(c.remote)));
    MutexLock lock(conns_mu_);
    if (key == c.host) return true;
    size_t& n = per_host_[key];
    if (n >= opts_.max_connections_per_address) {
      if (n == 0) per_host_.erase(key);
      return false;
    }
    ++n;
    Uncount(c.host);
    c.host = std::move(key);
    return true;
  }

  // Runs the handler chain for `req` into `w`: right here for the paths that never block,
  // on the priority pool for its paths, on the workers for the rest. False when the
  // connection is to close without an answer (dropped, or refused with 503 as over the
  // queue's bound).
  awaitable<bool> Dispatch(Conn& c, const RequestParser& hp, Request& req, ResponseWriter& w) {
    if (inline_.contains(req.path)) {
      if (!RunHandler(handler_, w, req)) co_return false;
      Prepare(c, hp, w);
      co_return true;
    }
    if (priority_.contains(req.path)) {
      co_return co_await RunHandlerOn(priority_pool_, c, hp, w, req);
    }
    const size_t limit = std::max<size_t>(opts_.workers, 1) + opts_.max_queued;
    if (busy_.fetch_add(1) >= limit) {
      --busy_;
      co_await AnswerAndClose(c, kBusy);
      co_return false;
    }
    bool answered = false;
    try {
      if (!fibers_.empty() && opts_.on_io_thread(req)) {
        answered = co_await RunHandlerOnFiber(c, hp, w, req);
      } else {
        answered = co_await RunHandlerOn(pool_, c, hp, w, req);
      }
    } catch (...) {
      --busy_;
      throw;
    }
    --busy_;
    co_return answered;
  }

  // Makes the answer of `w` to the request of `hp` ready to send in `c`: the header block as
  // it is kept, field by field in order, behind the status line; the body follows in the
  // same write. Runs where the handler ran, while the connection's coroutine waits.
  void Prepare(Conn& c, const RequestParser& hp, ResponseWriter& w) {
    http::response<http::empty_body> res;
    res.version(hp.version);
    res.result(w.status() != 0 ? w.status() : 200);
    static_cast<http::fields&>(res) = std::move(w.header());
    c.keep = hp.keep_alive() && !closed_ && !c.probe;
    res.keep_alive(c.keep);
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
    std::string& head = c.head;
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
    c.body = with_body ? std::string_view(w.body()) : std::string_view();
    if (c.body.size() <= kJoined) {
      head += c.body;
      c.body = {};
    }
    c.sent = 0;
  }

  // Writes what is left of the prepared answer; false when the connection is to close.
  awaitable<bool> WriteAnswer(Conn& c) {
    error_code ec;
    const size_t total = c.head.size() + c.body.size();
    if (c.sent < total) {
      std::array<asio::const_buffer, 2> out = {asio::buffer(c.head), asio::buffer(c.body)};
      if (c.sent < c.head.size()) {
        out[0] += c.sent;
      } else {
        out[0] = asio::const_buffer();
        out[1] += c.sent - c.head.size();
      }
      // Counted from here: the handler's own time is bounded by its deadline, not by this.
      c.ExpiresAfter(opts_.write_timeout);
      co_await asio::async_write(c.socket, out, redirect_error(use_awaitable, ec));
    }
    c.body = {};
    if (c.head.capacity() > kKeptBufferBytes) c.head = std::string();
    co_return !ec && c.keep;
  }

  const Handler handler_;
  const ServerOptions opts_;
  const std::unordered_set<std::string> inline_;
  const std::unordered_set<std::string> priority_;
  Context base_ctx_ = Context::Background();
  CancelFunc cancel_;
  std::vector<Context> io_ctx_;  // children of base_ctx_, one per I/O thread

  // ios_[0] also accepts and trims; each is run by one thread while Serve runs.
  const std::vector<std::unique_ptr<asio::io_context>> ios_;
  // One per I/O thread, when some requests run there (on_io_thread).
  std::vector<std::unique_ptr<detail::FiberRunner>> fibers_;
  tcp::acceptor acceptor_;
  std::atomic<bool> closed_ = false;
  std::atomic<size_t> busy_ = 0;  // requests running or queued on pool_
  // ios_[0] only.
  size_t refusing_ = 0;  // 503 answers being written to connections over the caps
  bool trim_pending_ = false;
  asio::steady_timer trim_timer_;

  StdMutex conns_mu_;
  std::unordered_set<Conn*> conns_ ZV_GUARDED_BY(conns_mu_);
  std::unordered_map<std::string, size_t> per_host_ ZV_GUARDED_BY(conns_mu_);  // by client key
  // How many of conns_ have been chosen to close and have not ended yet; the probe
  // connections open and the client keys holding one.
  size_t evicting_ ZV_GUARDED_BY(conns_mu_) = 0;
  size_t probes_ ZV_GUARDED_BY(conns_mu_) = 0;
  std::unordered_set<std::string> probing_ ZV_GUARDED_BY(conns_mu_);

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

std::unique_ptr<Server> NewServer(Handler handler, ServerOptions opts) {
  return std::make_unique<ServerImpl>(std::move(handler), std::move(opts));
}

}  // namespace zv::api
