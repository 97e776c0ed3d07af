#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/manager/api/http/http_server.h"

namespace zv::api::testclient {

// One answer as a client reads it.
struct Reply {  // NOLINT(bugprone-exception-escape): Beast fields may throw when moved; tests only
  unsigned status = 0;
  boost::beast::http::fields header;
  std::string body;
  bool keep_alive = false;
};

// A plain blocking HTTP/1.1 client over one TCP connection to "host:port".
class Conn {
 public:
  // `source`, when given, is the local address to connect from ("127.0.0.2").
  explicit Conn(const std::string& addr, const std::string& source = "");
  ~Conn();
  // Sends `raw` as it stands.
  void SendRaw(const std::string& raw);
  // Reads one answer; `head` for the answer to a HEAD request. Throws on a broken connection.
  Reply Read(bool head = false);
  // Whether the server has closed the connection (reads until end of stream or error).
  bool Closed();
  // Closes the sending side only: the answers can still be read.
  void ShutdownWrite();
  // Goes away at once with a reset instead of an orderly close.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's resident memory in bytes, for tests of what a server holds.
size_t ResidentBytes();

// A request with the given method, target, extra header lines ("Name: value\r\n" each) and
// body, on a fresh connection.
Reply Do(const std::string& addr, const std::string& method, const std::string& target,
         const std::string& headers = "", const std::string& body = "");

// A router that runs `h` for every method and path: the paths of each pattern of `lanes`
// ("/healthz", "/io/*") in its lane, every other path on the workers.
std::shared_ptr<const Router> InLanes(Handler h,
                                      const std::vector<std::pair<std::string, Lane>>& lanes);

// A Server on 127.0.0.1 with a port of its own, serving on a thread until Stop or the
// destructor: over a router, each request in its route's lane; over a plain handler, every
// request on the workers.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<const Router> router, ServerOptions opts = {});
  explicit RunningServer(Handler h, ServerOptions opts = {});
  ~RunningServer();
  const std::string& addr() const { return addr_; }
  Server& server() { return *server_; }
  // Shuts down (5 s at most) and gives Serve's result.
  Result<void> Stop();

 private:
  explicit RunningServer(std::unique_ptr<Server> server);

  std::unique_ptr<Server> server_;
  std::string addr_;
  std::optional<Result<void>> served_;
  std::jthread thread_;
};

}  // namespace zv::api::testclient
