#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>

namespace zv::api::testclient {

// One answer as a client reads it.
struct Reply {
  unsigned status = 0;
  boost::beast::http::fields header;
  std::string body;
  bool keep_alive = false;
};

// A plain blocking HTTP/1.1 client over one TCP connection to "host:port".
class Conn {
 public:
  explicit Conn(const std::string& addr);
  ~Conn();
  // Sends `raw` as it stands.
  void SendRaw(const std::string& raw);
  // Reads one answer; `head` for the answer to a HEAD request. Throws on a broken connection.
  Reply Read(bool head = false);
  // Whether the server has closed the connection (reads until end of stream or error).
  bool Closed();

 private:
  struct Impl;
  Impl* impl_;
};

// A request with the given method, target, extra header lines ("Name: value\r\n" each) and
// body, on a fresh connection.
Reply Do(const std::string& addr, const std::string& method, const std::string& target,
         const std::string& headers = "", const std::string& body = "");

}  // namespace zv::api::testclient
