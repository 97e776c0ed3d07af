#include "internal/manager/api/http/http_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/fiber.h"
#include "internal/base/sync.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
using testclient::Conn;
using testclient::Do;
using testclient::InLanes;
using testclient::Reply;
using testclient::ResidentBytes;
using testclient::RunningServer;

// Answers with what it saw of the request.
void Echo(ResponseWriter& w, Request& req) {
  w.header().set("X-Method", req.method);
  w.header().set("X-Path", req.path);
  w.header().set("X-Remote", req.remote_addr);
  w.header().set("X-Too-Large", req.body_too_large ? "yes" : "no");
  w.WriteHeader(200);
  w.Write(req.body);
}

TEST(Server, ServesRequestsOnOneKeptAliveConnection) {
  RunningServer s(Echo);
  Conn c(s.addr());
  for (int i = 0; i < 3; ++i) {
    c.SendRaw("POST /a%20b/c?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header["X-Path"], "/a b/c");
    EXPECT_TRUE(std::string(r.header["X-Remote"]).starts_with("127.0.0.1:"));
    EXPECT_TRUE(r.keep_alive);
  }
  // Two requests sent at once are answered in order.
  c.SendRaw("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().header["X-Path"], "/one");
  EXPECT_EQ(c.Read().header["X-Path"], "/two");
  // A client that waits for 100 Continue gets it before sending its body.
  c.SendRaw("POST /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(c.Read().status, 100u);
  c.SendRaw("ok");
  EXPECT_EQ(c.Read().body, "ok");
  // Chunked bodies and a handler that writes nothing (200, empty).
  RunningServer quiet([](ResponseWriter&, Request&) {});
  Conn q(quiet.addr());
  q.SendRaw(
      "PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = q.Read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
}

TEST(Server, FlagsBodiesLongerThanOneMebibyteButReadsThemToTheEnd) {
  RunningServer s(Echo);
  struct Case {
    size_t size;
    const char* too_large;
  };
  for (Case c : {Case{kMaxBodyBytes, "no"}, Case{kMaxBodyBytes + 1, "yes"}}) {
    SCOPED_TRACE(c.size);
    Conn conn(s.addr());
    conn.SendRaw("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.size) +
                 "\r\n\r\n" + std::string(c.size, 'x'));
    auto r = conn.Read();
    EXPECT_EQ(r.header["X-Too-Large"], c.too_large);
    EXPECT_EQ(r.body.size(), kMaxBodyBytes);
    // The connection still serves the next request.
    conn.SendRaw("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conn.Read().header["X-Path"], "/next");
  }
}

TEST(Server, HeadersBeyondTheLimitGet431) {
  ServerOptions opts;
  opts.max_header_bytes = 64 << 10;
  RunningServer s(Echo, opts);
  auto ok = Do(s.addr(), "GET", "/", "X-Big: " + std::string(32 << 10, 'a') + "\r\n");
  EXPECT_EQ(ok.status, 200u);
  auto big = Do(s.addr(), "GET", "/", "X-Big: " + std::string(64 << 10, 'a') + "\r\n");
  EXPECT_EQ(big.status, 431u);
  EXPECT_FALSE(big.keep_alive);
}

TEST(Server, DefaultHeaderLimitIsOneMebibyte) {
  RunningServer s(Echo);
  EXPECT_EQ(Do(s.addr(), "GET", "/",
               "X-Big: " + std::string(60 << 10, 'a') + "\r\n" +
                   "X-Big2: " + std::string(60 << 10, 'a') + "\r\n")
                .status,
            200u);
  EXPECT_EQ(Do(s.addr(), "GET", "/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n").status, 431u);
}

TEST(Server, MalformedRequestsGet400AndTheConnectionCloses) {
  RunningServer s(Echo);
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
                          "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                          "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Conn c(s.addr());
    c.SendRaw(raw);
    auto r = c.Read();
    EXPECT_EQ(r.status, 400u);
    EXPECT_FALSE(r.keep_alive);
  }
}

// What a peer could read otherwise than the server is refused, each buffer that the framing
// fills is bounded, and what RFC 9112 lets a server tolerate is tolerated: the statuses of the
// answers, in order; after a 400 the connection closes.
TEST(Server, FramingIsReadStrictlyAndBounded) {
  RunningServer s(Echo);
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::vector<unsigned> statuses;
  };
  const Case kCases[] = {
      {"a list of hosts", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", {400}},
      {"a host with credentials", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}},
      {"a host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", {400}},
      {"a host with a port", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", {200}},
      {"an IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", {200}},
      {"an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {200}},
      {"a fragment in the target", "GET /a#b HTTP/1.1\r\nHost: t\r\n\r\n", {400}},
      {"a raw byte of UTF-8 in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: t\r\n\r\n", {400}},
      {"HTTP/1.2, served as 1.1", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", {200}},
      {"empty lines before and between requests",
       "\r\nGET /1 HTTP/1.1\r\nHost: t\r\n\r\n\r\n\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, 200}},
      {"a chunk extension", chunked + "3;name=\"v\"\r\nabc\r\n0\r\n\r\n", {200}},
      {"a chunk-size line that never ends", chunked + "1;" + std::string(64 << 10, 'e'), {400}},
      {"a chunk-size line of zeros that never ends", chunked + std::string(64 << 10, '0'), {400}},
      {"a trailer field", chunked + "0\r\nX-T: v\r\n\r\n", {200}},
      {"a trailer past the header limit",
       chunked + "0\r\nX-T: " + std::string((1 << 20) + 1024, 't'),
       {400}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.addr());
    conn.SendRaw(c.raw);
    for (unsigned want : c.statuses) {
      Reply r = conn.Read();
      EXPECT_EQ(r.status, want) << r.body;
      EXPECT_EQ(r.keep_alive, want == 200);
    }
    if (c.statuses.back() == 400) {
      EXPECT_TRUE(conn.Closed());
    }
  }
  // A request line that comes in parts, its end split between them, is read as one.
  Conn conn(s.addr());
  conn.SendRaw("GET / HTTP/1.2\r");
  std::this_thread::sleep_for(50ms);
  conn.SendRaw("\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.Read().status, 200u);
}

// What the connections hold of requests not yet handed to their handlers is bounded, and one
// client address may take only a share of it: a connection that would take more gets 503
// with Retry-After, while other addresses are served; room comes back as connections end.
TEST(Server, WhatConnectionsHoldOfUnfinishedRequestsIsBounded) {
  ServerOptions o;
  o.max_buffered_bytes = 16 << 20;  // 1.5 MiB for each address
  RunningServer s(Echo, o);
  std::string part = "GET / HTTP/1.1\r\nHost: t";
  for (int i = 0; i < 12; ++i)
    part += fmt::format("\r\nX-Pad-{}: {}", i, std::string(60 << 10, 'p'));
  std::multiset<unsigned> statuses;
  {
    Conn a(s.addr()), b(s.addr()), c(s.addr()), other(s.addr(), "127.0.0.2");
    for (Conn* conn : {&a, &b, &c, &other}) conn->SendRaw(part);
    // Two such parts fit one address's share: while all three hold theirs, one is refused at
    // once; the others, and the other address's, are served once they end their headers.
    std::atomic<int> refused = 0;
    std::vector<std::future<unsigned>> read;
    for (Conn* conn : {&a, &b, &c}) {
      read.push_back(std::async(std::launch::async, [conn, &refused] {
        Reply r = conn->Read();
        if (r.status == 503) {
          EXPECT_EQ(r.header["Retry-After"], "1");
          ++refused;
        }
        return r.status;
      }));
    }
    for (int i = 0; i < 1000 && refused == 0; ++i) std::this_thread::sleep_for(10ms);
    for (Conn* conn : {&a, &b, &c, &other}) {
      try {
        conn->SendRaw("\r\n\r\n");
      } catch (const std::exception&) {
        // The refused one, closed already.
      }
    }
    for (auto& f : read) statuses.insert(f.get());
    EXPECT_EQ(other.Read().status, 200u);
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre(200u, 200u, 503u));
  EXPECT_EQ(Do(s.addr(), "POST", "/b", "", std::string(900 << 10, 'b')).status, 200u);
}

// The fields of a chunked body's trailer are dropped: none of them passes for a header field.
TEST(Server, TrailerFieldsNeverJoinTheHeader) {
  RunningServer s([](ResponseWriter& w, Request& r) {
    namespace http = boost::beast::http;
    w.header().set("X-Authorization", r.header[http::field::authorization]);
    w.header().set("X-Forwarded", r.header["X-Forwarded-For"]);
    w.header().set("X-Hosts", std::to_string(r.header.count(http::field::host)));
    w.Write(r.body);
  });
  Conn c(s.addr());
  c.SendRaw(
      "POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
      "Authorization: Bearer zv_x\r\nX-Forwarded-For: 203.0.113.9\r\nHost: other\r\n\r\n");
  Reply r = c.Read();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header["X-Authorization"], "");
  EXPECT_EQ(r.header["X-Forwarded"], "");
  EXPECT_EQ(r.header["X-Hosts"], "1");
}

// A body that trickles below the minimum pace is answered 408 once the grace is over; one that
// keeps the pace is read to its end, however long it takes.
TEST(Server, ABodyBelowTheMinimumPaceGets408) {
  RunningServer s(Echo);
  Conn slow(s.addr()), steady(s.addr());
  slow.SendRaw("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx");
  constexpr int kParts = 20;
  steady.SendRaw("POST /steady HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                 std::to_string(kParts * 256) + "\r\n\r\n");
  // About a kibibyte a second for five seconds.
  for (int i = 0; i < kParts; ++i) {
    steady.SendRaw(std::string(256, 'b'));
    std::this_thread::sleep_for(250ms);
  }
  Reply r = steady.Read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), kParts * 256u);
  Reply cut = slow.Read();
  EXPECT_EQ(cut.status, 408u);
  EXPECT_FALSE(cut.keep_alive);
}

TEST(Server, AnHttp10RequestNeedsNoHost) {
  RunningServer s(Echo);
  Conn c(s.addr());
  c.SendRaw("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().header["X-Path"], "/old");
}

// A request whose body length is not told by a lone final chunked coding (or by
// Content-Length alone) is refused and its connection closed before its body is read: the
// body, itself a request here, never runs.
TEST(Server, TransferCodingsOtherThanALoneFinalChunkedAreRefusedUnread) {
  std::atomic<int> inner = 0;
  RunningServer s([&inner](ResponseWriter& w, Request& r) {
    if (r.path == "/inner") ++inner;
    w.Write("ok");
  });
  const std::string body = "GET /inner HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
  auto te = [](const std::string& codings) { return "Transfer-Encoding: " + codings + "\r\n"; };
  struct Case {
    std::string version, fields;
    unsigned status;
  };
  const Case kCases[] = {
      {"1.1", te("identity"), 501},
      {"1.1", te("xchunked"), 501},
      {"1.1", te("gzip"), 501},
      {"1.1", te("gzip, chunked"), 501},
      {"1.1", te("gzip") + te("chunked"), 501},
      {"1.1", te("chunked, chunked"), 400},
      {"1.1", te("chunked, gzip"), 400},
      {"1.1", te("chunked;x=1"), 400},
      {"1.1", te(""), 400},
      {"1.1", te("chunked") + length, 400},
      {"1.1", length + te("chunked"), 400},
      {"1.1", te("gzip") + length, 400},
      {"1.0", te("chunked"), 400},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.version + " " + k.fields);
    Conn c(s.addr());
    c.SendRaw(fmt::format("POST /outer HTTP/{}\r\nHost: t\r\n{}\r\n{}", k.version, k.fields, body));
    Reply r = c.Read();
    EXPECT_EQ(r.status, k.status);
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(inner, 0);
}

TEST(Server, HeadAnswersCarryNoBody) {
  RunningServer s([](ResponseWriter& w, Request&) { w.Write("twelve bytes"); });
  Conn c(s.addr());
  c.SendRaw("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read(/*head=*/true);
  EXPECT_EQ(r.header["Content-Length"], "12");
  // Had a body been sent, it would be read as the next answer's start and fail to parse.
  c.SendRaw("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body, "twelve bytes");
}

TEST(Server, SlowHeadersAndIdleConnectionsAreClosed) {
  ServerOptions opts;
  opts.read_header_timeout = 100ms;
  opts.idle_timeout = 100ms;
  RunningServer s(Echo, opts);
  {
    Conn c(s.addr());
    c.SendRaw("GET / HTTP/1.1\r\nHost:");  // never finished
    EXPECT_TRUE(c.Closed());
  }
  {
    Conn c(s.addr());
    c.SendRaw("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.Read().status, 200u);
    EXPECT_TRUE(c.Closed());  // nothing more sent: the idle time-out ends it
  }
}

TEST(Server, AbortResponseClosesWithoutAnswer) {
  RunningServer s([](ResponseWriter& w, Request&) {
    w.Write("partial");
    throw AbortResponse{};
  });
  Conn c(s.addr());
  c.SendRaw("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_ANY_THROW(c.Read());
}

// An answer that cannot be written (no status line holds a four-digit code) closes its
// connection, on the workers as on the I/O threads, and the server serves on.
TEST(Server, AnAnswerThatCannotBeMadeClosesItsConnection) {
  RunningServer s(InLanes(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/ok") return w.Write("ok");
        w.WriteHeader(1000);
      },
      {{"/inline", Lane::kInline}}));
  for (const char* path : {"/worker", "/inline"}) {
    SCOPED_TRACE(path);
    Conn c(s.addr());
    c.SendRaw(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path));
    EXPECT_ANY_THROW(c.Read());
  }
  EXPECT_EQ(Do(s.addr(), "GET", "/ok").body, "ok");
}

// A client that goes away (a reset) while its request runs has the request's context
// cancelled, on the workers, on the priority pool and on a fiber of its I/O thread alike; the
// server serves on.
TEST(Server, AClientThatHangsUpCancelsItsRequest) {
  std::atomic<int> entered = 0;
  StdMutex mu;
  std::vector<std::string> ended;
  RunningServer s(InLanes(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/ok") return w.Write("ok");
        ++entered;
        Result<void> slept = r.ctx.Sleep(60s);
        MutexLock lock(mu);
        ended.push_back(r.path + ": " + (slept.ok() ? "slept" : slept.error().message()));
      },
      {{"/fiber", Lane::kFiber}, {"/ready", Lane::kPriority}}));
  for (const std::string path : {"/worker", "/fiber", "/ready"}) {
    SCOPED_TRACE(path);
    const int before = entered;
    {
      Conn c(s.addr());
      c.SendRaw("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
      while (entered == before) std::this_thread::sleep_for(1ms);
      c.Reset();
    }
    // A bound for a loaded machine, well short of the handler's own minute.
    std::string last;
    for (int i = 0; i < 1000 && last.empty(); ++i) {
      {
        MutexLock lock(mu);
        if (ended.size() > static_cast<size_t>(before)) last = ended.back();
      }
      if (last.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(last, path + ": context canceled");
  }
  EXPECT_EQ(Do(s.addr(), "GET", "/ok").body, "ok");
}

// A handler that holds its request until released.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false, released = false;

  void Hold(ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
    w.Write("done");
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Server, ShutdownLetsRequestsFinishAndClosesIdleConnections) {
  Gate gate;
  auto s = NewServer([&gate](ResponseWriter& w, Request& r) { gate.Hold(w, r); });
  ASSERT_TRUE(s->Listen("127.0.0.1:0").ok());
  std::optional<Result<void>> served;
  std::jthread serving([&] { served = s->Serve(); });

  // An idle connection: connected, nothing sent.
  Conn idle(s->Addr());
  Conn busy(s->Addr());
  busy.SendRaw("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.WaitEntered();

  std::optional<Result<void>> shut;
  std::jthread stopping([&] { shut = s->Shutdown(Context::Background()); });
  EXPECT_TRUE(idle.Closed());
  gate.Release();
  auto r = busy.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_FALSE(r.keep_alive);
  stopping.join();
  serving.join();
  ASSERT_TRUE(shut->ok()) << shut->error().message();
  EXPECT_TRUE(Is(served->error(), ErrServerClosed()));
  EXPECT_ANY_THROW(Conn again(s->Addr()));
}

TEST(Server, ShutdownGivesUpAtItsDeadline) {
  Gate gate;
  auto s = NewServer([&gate](ResponseWriter& w, Request& r) { gate.Hold(w, r); });
  ASSERT_TRUE(s->Listen("127.0.0.1:0").ok());
  Notification served;
  std::jthread serving([&] {
    (void)s->Serve();
    served.Notify();
  });
  Conn busy(s->Addr());
  busy.SendRaw("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.WaitEntered();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Result<void> r = s->Shutdown(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(busy.Closed());
  // Serve has returned although the handler, which ignores the cancellation, still runs.
  EXPECT_TRUE(served.Wait(Context::Background()).ok());
  serving.join();
  gate.Release();
}

TEST(Server, ConnectionsBeyondTheCapsGet503WithRetryAfter) {
  ServerOptions o;
  o.max_connections = 3;
  o.max_connections_per_address = 2;
  RunningServer s(Echo, o);
  // An accepted connection answers; a refused one gets 503 before it sends anything.
  auto served = [&s](const char* from) {
    auto c = std::make_unique<Conn>(s.addr(), from);
    c->SendRaw("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    return std::make_pair(std::move(c), c->Read());
  };
  struct Case {
    const char* from;
    unsigned status;
  };
  const Case kCases[] = {
      {"127.0.0.1", 200},
      {"127.0.0.1", 200},
      {"127.0.0.1", 503},  // the address's cap
      {"127.0.0.2", 200},  // another address, the third connection
      // At the total cap, the kept-alive connection that has waited longest makes room.
      {"127.0.0.3", 200},
  };
  std::vector<std::unique_ptr<Conn>> open;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    auto [conn, r] = served(c.from);
    EXPECT_EQ(r.status, c.status);
    if (r.status == 503) {
      EXPECT_EQ(r.header["Retry-After"], "1");
      EXPECT_TRUE(conn->Closed());
    } else {
      open.push_back(std::move(conn));
    }
    // The server counts a connection as waiting once its I/O thread takes it up again after
    // the answer, which on a loaded machine may come after the next connection's: the first
    // one waits clearly longest.
    if (open.size() == 1) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(open.size(), 4u);
  EXPECT_TRUE(open[0]->Closed());
  open[1]->SendRaw("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(open[1]->Read().status, 200u);
  // Closing one makes room again.
  open.erase(open.begin());
  for (int i = 0; i < 100; ++i) {
    auto [conn, r] = served("127.0.0.1");
    if (r.status == 200) break;
    std::this_thread::sleep_for(10ms);
    ASSERT_LT(i, 99) << "no room after a close";
  }
}

// Requests for /hold wait until released; `entered` counts those that have begun.
struct Holds {
  std::atomic<int> entered = 0;
  Notification released;
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/hold") {
        ++entered;
        (void)released.Wait(Context::Background());
      }
      w.Write("ok");
    };
  }
  void WaitEntered(int n) {
    while (entered < n) std::this_thread::sleep_for(1ms);
  }
};

TEST(Server, AtTheCapOnlyHealthProbesGetIn) {
  Holds holds;
  ServerOptions o;
  o.max_connections = 2;
  o.probe_connections = 1;
  RunningServer s(InLanes(holds.handler(), {{"/healthz", Lane::kInline}}), o);
  // Both connections are busy, not waiting: neither can make room.
  Conn a(s.addr()), b(s.addr());
  a.SendRaw("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  b.SendRaw("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  holds.WaitEntered(2);

  Reply other = Do(s.addr(), "GET", "/x");
  EXPECT_EQ(other.status, 503u);
  EXPECT_EQ(other.header["Retry-After"], "1");
  auto probe = [&s] {
    Conn c(s.addr());
    c.SendRaw("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    Reply r = c.Read();
    EXPECT_TRUE(c.Closed());
    return r;
  };
  // The refused request's probe slot is free once its connection has closed on both sides.
  Reply r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    r = probe();
  }
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.keep_alive);
  // A probe's slot is free again as soon as its answer has been read to the end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe().status, 200u);
  // A probe connection that has sent nothing holds its slot only until the next probe comes,
  // from its own address or from another: one per address, and none held silently.
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    Conn silent(s.addr(), "127.0.0.2");
    Reply next;
    for (int i = 0; i < 100 && next.status != 200; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      Conn c(s.addr(), from);
      c.SendRaw("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
      next = c.Read();
    }
    EXPECT_EQ(next.status, 200u);
    EXPECT_TRUE(silent.Closed());
  }
  holds.released.Notify();
  EXPECT_EQ(a.Read().body, "ok");
  EXPECT_EQ(b.Read().body, "ok");
}

// At the total cap a connection that has not finished a request header makes room: one of
// the address that holds the most connections, however young, before an older one of an
// address with fewer; a connection whose request is under way is never chosen.
TEST(Server, AtTheCapTheAddressHoldingMostConnectionsGivesWay) {
  Holds holds;
  ServerOptions o;
  o.max_connections = 4;
  o.max_connections_per_address = 4;
  o.probe_connections = 0;
  o.read_header_timeout = 60s;  // nothing closes the silent ones on its own
  RunningServer s(holds.handler(), o);
  Conn lone(s.addr(), "127.0.0.2");  // the oldest, silent
  Conn busy(s.addr(), "127.0.0.1");
  busy.SendRaw("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  holds.WaitEntered(1);
  Conn silent(s.addr(), "127.0.0.1");
  Conn partial(s.addr(), "127.0.0.1");
  partial.SendRaw("GET /x HTTP/1.1\r\nHo");

  Conn newcomer(s.addr(), "127.0.0.3");
  newcomer.SendRaw("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(newcomer.Read().status, 200u);
  EXPECT_TRUE(silent.Closed());
  partial.SendRaw("st: t\r\n\r\n");
  EXPECT_EQ(partial.Read().status, 200u);
  lone.SendRaw("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(lone.Read().status, 200u);
  holds.released.Notify();
  EXPECT_EQ(busy.Read().body, "ok");
}

// Behind a trusted proxy, each client that the proxy forwards has the per-address cap of its
// own; the proxy's connections are counted as the client of their latest request.
TEST(Server, AProxysConnectionsCountAsTheClientsItForwards) {
  ServerOptions o;
  o.max_connections_per_address = 2;
  auto proxies = TrustedProxies::Parse({"127.0.0.1"});
  ASSERT_TRUE(proxies.ok());
  o.trusted_proxies = *proxies;
  RunningServer s(Echo, o);
  struct Case {
    const char* client;
    unsigned status;
  };
  const Case kCases[] = {
      {"198.51.100.1", 200},         {"198.51.100.2", 200},
      {"198.51.100.3", 200},         {"198.51.100.1", 200},
      {"198.51.100.1", 503},  // 198.51.100.1's cap
      {"2001:db8:7:7::1", 200},      {"2001:db8:7:7::2", 200},
      {"2001:db8:7:7:ffff::3", 503},  // one IPv6 client: its /64
  };
  std::vector<std::unique_ptr<Conn>> open;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.client);
    auto conn = std::make_unique<Conn>(s.addr());
    conn->SendRaw(
        fmt::format("GET /x HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: {}\r\n\r\n", c.client));
    Reply r = conn->Read();
    EXPECT_EQ(r.status, c.status);
    if (r.status == 503) {
      EXPECT_TRUE(conn->Closed());
    } else {
      open.push_back(std::move(conn));
    }
  }
  // A connection's next request for another client moves it to that client.
  open[0]->SendRaw("GET /x HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 198.51.100.9\r\n\r\n");
  EXPECT_EQ(open[0]->Read().status, 200u);
  auto again = std::make_unique<Conn>(s.addr());
  again->SendRaw("GET /x HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 198.51.100.1\r\n\r\n");
  EXPECT_EQ(again->Read().status, 200u);
}

TEST(Server, MemoryGoesBackOnceConnectionsClose) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory in quarantine; only a plain build shows
  // what the server hands back.
  GTEST_SKIP() << "needs the system allocator";
#endif
  ServerOptions o;
  o.max_connections = 1000;
  o.max_connections_per_address = 1000;
  o.max_buffered_bytes = size_t{32} << 30;  // a gibibyte for the one address
  RunningServer s(Echo, o);
  const size_t before = ResidentBytes();
  {
    // Each connection sends most of a large header block and stops: the server holds it.
    const std::string part = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(700 << 10, 'p');
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 200; ++i) {
      conns.push_back(std::make_unique<Conn>(s.addr()));
      conns.back()->SendRaw(part);
    }
    for (int i = 0; i < 500 && ResidentBytes() < before + (100u << 20); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(ResidentBytes(), before + (100u << 20)) << "the fixture held no memory";
  }
  size_t after = 0;
  for (int i = 0; i < 500; ++i) {
    after = ResidentBytes();
    if (after < before + (32u << 20)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(after, before + (32u << 20)) << before << " -> " << after;
}

TEST(Server, ThePriorityLaneAnswersWhileEveryWorkerIsBusy) {
  Gate gate;
  ServerOptions o;
  o.workers = 1;
  o.max_queued = 1;
  // One I/O thread takes the requests in the order they arrive, so that the queued one is in
  // the queue before the next is counted.
  o.io_threads = 1;
  RunningServer s(InLanes(
                      [&gate](ResponseWriter& w, Request& r) {
                        if (r.path == "/health") return w.Write("ok");
                        gate.Hold(w, r);
                      },
                      {{"/health", Lane::kPriority}}),
                  o);
  Conn running(s.addr()), queued(s.addr());
  running.SendRaw("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.WaitEntered();
  queued.SendRaw("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // The queue is full: the next request is refused at once, not queued.
  Reply refused;
  for (int i = 0; i < 100; ++i) {
    refused = Do(s.addr(), "GET", "/slow");
    if (refused.status == 503) break;
    std::this_thread::sleep_for(10ms);  // until the queued request has reached the queue
  }
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header["Retry-After"], "1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do(s.addr(), "GET", "/health").body, "ok");
  gate.Release();
  EXPECT_EQ(running.Read().body, "done");
  EXPECT_EQ(queued.Read().body, "done");
}

// A handler that has finished has its answer written at once, not after the requests that
// were queued for the worker meanwhile.
TEST(Server, AFinishedAnswerDoesNotWaitBehindQueuedRequests) {
  Notification first_may_end, second_may_end;
  std::atomic<int> entered = 0;
  ServerOptions o;
  o.workers = 1;
  RunningServer s(
      [&](ResponseWriter& w, Request& r) {
        ++entered;
        (void)(r.path == "/first" ? first_may_end : second_may_end).Wait(Context::Background());
        w.Write(r.path);
      },
      o);
  Conn first(s.addr()), second(s.addr());
  first.SendRaw("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  while (entered < 1) std::this_thread::sleep_for(1ms);
  second.SendRaw("GET /second HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // queued behind the first
  Notification answered;
  std::jthread reader([&] {
    EXPECT_EQ(first.Read().body, "/first");
    answered.Notify();
  });
  first_may_end.Notify();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(answered.Wait(ctx).ok()) << "the first answer waited for the second handler";
  cancel();
  second_may_end.Notify();
  EXPECT_EQ(second.Read().body, "/second");
}

TEST(Server, TheInlineLaneAnswersOnTheIoThreadsWhileEveryPoolIsBusy) {
  Gate gate;
  ServerOptions o;
  o.workers = 1;
  o.max_queued = 0;
  o.priority_workers = 1;
  RunningServer s(InLanes(
                      [&gate](ResponseWriter& w, Request& r) {
                        if (r.path == "/healthz") return w.Write("ok");
                        gate.Hold(w, r);
                      },
                      {{"/ready", Lane::kPriority}, {"/healthz", Lane::kInline}}),
                  o);
  // One request holds the only worker, another the only priority worker.
  Conn slow(s.addr()), ready(s.addr());
  slow.SendRaw("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.WaitEntered();
  ready.SendRaw("GET /ready HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do(s.addr(), "GET", "/healthz").body, "ok");
  // An inline request is not counted against the workers' queue either.
  EXPECT_EQ(Do(s.addr(), "GET", "/slow").status, 503u);
  gate.Release();
  EXPECT_EQ(slow.Read().body, "done");
  EXPECT_EQ(ready.Read().body, "done");
}

TEST(Server, ConnectionsAreSpreadOverTheIoThreads) {
  ServerOptions o;
  o.io_threads = 3;
  std::mutex mu;
  std::set<std::thread::id> seen;
  RunningServer s(InLanes(
                      [&](ResponseWriter& w, Request&) {
                        std::lock_guard lock(mu);
                        seen.insert(std::this_thread::get_id());
                        w.Write("ok");
                      },
                      {{"/who", Lane::kInline}}),
                  o);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<Conn>(s.addr()));
    conns.back()->SendRaw("GET /who HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conns.back()->Read().body, "ok");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 3u);
}

// The bytes that the kernel holds unsent or unacknowledged on the server's side of the
// loopback connection from `client_port` to `server_port`, from /proc/net/tcp.
size_t ServerSendQueue(int server_port, int client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  const std::string local = fmt::format(":{:04X}", server_port);
  const std::string remote = fmt::format(":{:04X}", client_port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, from, to, state, queues;
    f >> slot >> from >> to >> state >> queues;
    if (from.ends_with(local) && to.ends_with(remote)) {
      return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  ADD_FAILURE() << "no connection from port " << client_port << " to " << server_port;
  return 0;
}

// A client that pipelines requests and reads no answer: what the server's side of its
// connection holds in the kernel stays a small bound, however many answers are owed, rather
// than growing with the send buffer to megabytes for each such connection.
TEST(Server, AnswersThatAClientDoesNotReadWaitInABoundedSendQueue) {
  RunningServer s([](ResponseWriter& w, Request&) { w.Write(std::string(32 << 10, 'a')); });
  const int server_port = std::stoi(s.addr().substr(s.addr().rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // a client window that fills at once
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len), 0);
  // 200 answers of 32 KiB: 6.4 MiB owed.
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  // The queue grows while the server writes, then stays where its writes wait.
  size_t queued = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    queued = std::max(queued, ServerSendQueue(server_port, ntohs(me.sin_port)));
  }
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 512u << 10);
  ::close(fd);
}

TEST(Server, TheWriteTimeOutStartsWithTheAnswer) {
  ServerOptions o;
  // Long enough for the client to read the answer also on a loaded machine.
  o.write_timeout = 2s;
  o.read_timeout = 2s;
  RunningServer s(
      [](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(3s);  // longer than both time-outs
        w.Write(std::string(4 << 20, 'x'));
      },
      o);
  Reply r = Do(s.addr(), "GET", "/big");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), 4u << 20);
}

TEST(Server, ListenFailuresNameTheAddress) {
  RunningServer s(Echo);
  auto other = NewServer(Echo);
  Result<void> r = other->Listen(s.addr());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("listen " + s.addr() + ": ")) << r.error().message();
  EXPECT_FALSE(NewServer(Echo)->Listen("nonsense").ok());
}

TEST(Server, ListensOnEveryAddressForAnEmptyHost) {
  auto s = NewServer(Echo);
  ASSERT_TRUE(s->Listen(":0").ok());
  std::string addr = s->Addr();
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::jthread serving([&] { (void)s->Serve(); });
  EXPECT_EQ(Do("127.0.0.1:" + port, "GET", "/x").header["X-Path"], "/x");
  EXPECT_TRUE(s->Shutdown(Context::Background()).ok());
}

// Requests of the fiber lane run on a fiber of their I/O thread; a fiber that waits for
// a condition gives the thread to the others, so that a later request on the same one thread
// can set it, and blocking work runs on a worker meanwhile.
TEST(Server, RequestsOnTheIoThreadsWaitWithoutHoldingTheThread) {
  StdMutex mu;
  std::condition_variable_any cv;
  bool released = false;
  ServerOptions o;
  o.io_threads = 1;
  RunningServer s(InLanes(
                      [&](ResponseWriter& w, Request& r) {
                        w.header().set("X-Fiber", fiber::Current() != nullptr ? "yes" : "no");
                        if (r.path == "/io/wait") {
                          auto [ctx, cancel] = WithTimeout(r.ctx, 10s);
                          UniqueMutexLock lock(mu);
                          const bool met =
                              ctx.Wait(cv, lock, [&]() ZV_REQUIRES(mu) { return released; });
                          cancel();
                          w.Write(met ? "released" : "timed out");
                        } else if (r.path == "/io/release") {
                          // Off the I/O thread, and back.
                          const auto io = std::this_thread::get_id();
                          const bool elsewhere =
                              fiber::Blocking([&] { return std::this_thread::get_id() != io; });
                          {
                            MutexLock lock(mu);
                            released = true;
                          }
                          cv.notify_all();
                          w.Write(elsewhere ? "released elsewhere" : "released here");
                        }
                      },
                      {{"/io/*", Lane::kFiber}}),
                  o);
  Reply waited;
  std::thread waiter([&] { waited = Do(s.addr(), "GET", "/io/wait"); });
  // The waiting request is on the one I/O thread before the releasing one comes.
  std::this_thread::sleep_for(100ms);
  Reply release = Do(s.addr(), "GET", "/io/release");
  waiter.join();
  EXPECT_EQ(release.body, "released elsewhere");
  EXPECT_EQ(release.header["X-Fiber"], "yes");
  EXPECT_EQ(waited.body, "released");
  EXPECT_EQ(waited.header["X-Fiber"], "yes");
  EXPECT_EQ(Do(s.addr(), "GET", "/other").header["X-Fiber"], "no");
}

// A fiber that blocks its I/O thread (here a sleep not handed to fiber::Blocking) is logged,
// once however many of its runs block, with its route; the check of the end-to-end suites
// finds the record in either log format.
// Computes for `d` of this thread's processor time: a hold that the check sees also when the
// machine's load preempts the thread meanwhile (a preempted run is judged by what it computed,
// so a sleep would then pass unseen).
void Compute(std::chrono::nanoseconds d) {
  auto used = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto until = used() + d;
  while (used() < until) {
  }
}

TEST(Server, AFiberThatHoldsItsIoThreadIsLoggedOnce) {
  for (const log::Format format : {log::Format::kJSON, log::Format::kText}) {
    SCOPED_TRACE(format == log::Format::kJSON ? "json" : "text");
    testutil::LogCapture logs;
    ServerOptions o;
    o.io_threads = 1;
    o.fiber_hold_limit = 20ms;
    o.log = logs.Logger(format);
    {
      RunningServer s(InLanes(
                          [](ResponseWriter& w, Request&) {
                            Compute(50ms);
                            fiber::Blocking([] {});  // the fiber waits, and runs again after
                            Compute(50ms);
                            w.Write("slept");
                          },
                          {{"/*", Lane::kFiber}}),
                      o);
      EXPECT_EQ(Do(s.addr(), "GET", "/sleeps?n=2").body, "slept");
    }
    const std::vector<std::string> held = testutil::FiberHolds(logs.Text());
    ASSERT_EQ(held.size(), 1u) << logs.Text();
    if (format == log::Format::kText) {
      EXPECT_THAT(held[0], ::testing::HasSubstr("level=WARN"));
      EXPECT_THAT(held[0], ::testing::HasSubstr("route=\"GET /sleeps\""));
      continue;
    }
    const auto records = logs.Records("fiber held its I/O thread");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("level").as_string(), "WARN");
    EXPECT_EQ(records[0].at("route").as_string(), "GET /sleeps");
    EXPECT_EQ(records[0].at("limit").as_string(), "20ms");
    EXPECT_TRUE(records[0].contains("held"));
  }
}

}  // namespace
}  // namespace zv::api
