#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/manager/api/http/http.h"

namespace zv::api::detail {

// The status that a request with this header is refused with before anything of its body is
// read (400 or 501), 0 when its framing and Host are sound.
unsigned FramingFault(const boost::beast::http::fields& f, int version);

// Whether `host` is what a Host field may hold: a host name, an IPv4 address or a bracketed
// IPv6 literal, with an optional port, or nothing.
bool ValidHostField(std::string_view host);

// Whether a request target holds only what a target may: no fragment ('#') and no raw bytes
// outside US-ASCII (the parser itself refuses controls and spaces).
bool ValidTargetBytes(std::string_view target);

// The longest chunk-size line (size, extensions and line end) that a chunked body may have.
constexpr size_t kMaxChunkLineBytes = 4096;

// Reads one request: header fields into `fields` (refusing a field that they cannot hold with
// header_limit, as a header block over the limit is refused), the body into `body` up to
// kMaxBodyBytes; the rest of a longer body is read and dropped (up to a bound), and flagged. The
// fields of a chunked body's trailer are parsed and dropped: nothing reads them, and none of them
// may pass for a header field (credentials, forwarding addresses, a second Host).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  boost::beast::http::fields fields;
  std::string body;
  bool too_large = false;
  // More than kMaxDroppedBodyBytes of a body too large came: the parse stopped there with
  // body_limit, the rest unread.
  bool cut = false;
  // The status that a header refused for its framing or its Host gets (400 or 501); 0 when
  // none was refused.
  unsigned refused = 0;

 private:
  // What boost::beast::http::fields can hold of one name or value.
  static constexpr size_t kMaxField = 65000;
  // What is read and dropped of a body beyond kMaxBodyBytes, so that the connection can
  // serve its next request; more is not read.
  static constexpr size_t kMaxDroppedBodyBytes = 1 << 20;
  size_t dropped_ = 0;

  void on_request_impl(boost::beast::http::verb v, boost::beast::string_view method_str,
                       boost::beast::string_view t, int ver,
                       boost::system::error_code& ec) override {
    ec = {};
    verb = v;
    method = std::string(method_str);
    target = std::string(t);
    version = ver;
    if (!ValidTargetBytes(target)) ec = boost::beast::http::error::bad_target;
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override {
    ec = boost::beast::http::error::bad_version;
  }
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    ec = {};
    if (is_header_done()) return;  // a trailer field
    if (name.size() > kMaxField || value.size() > kMaxField) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    fields.insert(f, name, value);
  }
  void on_header_impl(boost::system::error_code& ec) override {
    ec = {};
    refused = FramingFault(fields, version);
    // Stops the parse here: nothing after this header is read as a body or a next request.
    if (refused != 0) ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code& ec) override {
    ec = {};
  }
  size_t Keep(boost::beast::string_view data, boost::system::error_code& ec) {
    size_t take = std::min(kMaxBodyBytes - body.size(), data.size());
    body.append(data.data(), take);
    if (take < data.size()) too_large = true;
    dropped_ += data.size() - take;
    if (dropped_ > kMaxDroppedBodyBytes) {
      cut = true;
      ec = boost::beast::http::error::body_limit;
    }
    return data.size();
  }
  size_t on_body_impl(boost::beast::string_view data, boost::system::error_code& ec) override {
    ec = {};
    return Keep(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                            boost::system::error_code& ec) override {
    ec = {};
    return Keep(data, ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }
};

// The decoded path of a request target ("/a%20b?x" -> "/a b"); false for a target that is no
// origin-form path or holds a broken escape.
bool TargetPath(std::string_view target, std::string* out);

}  // namespace zv::api::detail
