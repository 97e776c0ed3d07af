/*
 * Reads the actor and text parameters of a request and screens text for bytes that a text column
 * cannot hold. PlainText is the shared test: QueryText applies it to what QueryValue decoded,
 * PathText to a path parameter, and both return a refusal as an error. ScrubText repairs text
 * instead.
 */
#include "internal/manager/api/handlers.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "internal/base/strings.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"

namespace zv::api::detail {

std::string Actor(const Request& req) {
  std::string a = service::ActorFromContext(req.ctx);
  return a == service::kSystemActor ? std::string() : a;
}

bool PlainText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

std::string ScrubText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // An invalid byte decodes with length 1, while a real U+FFFD in the input takes three bytes
    // and is copied unchanged.
    if (r == U'\0' || (r == kRuneError && n == 1)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> QueryValue(const Request& req, std::string_view name) {
  // The query is whatever follows the first "?", in origin form ("/p?q") and absolute
  // form ("http://host/p?q") alike.
  size_t mark = req.target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(req.target).substr(mark + 1);
  // A malformed query counts as an absent parameter; params_view would throw on it.
  if (!boost::urls::parse_query(query)) return std::nullopt;
  for (auto p : boost::urls::params_view(query)) {
    // The first match wins: "a=1&a=2" gives "1", and a bare "a" gives an empty string, not
    // nullopt.
    if (p.key == name) return p.has_value ? p.value : std::string();
  }
  return std::nullopt;
}

Result<std::string> QueryText(const Request& req, std::string_view name) {
  std::optional<std::string> v = QueryValue(req, name);
  // Tested after decoding, so an escaped "%00" is refused too.
  if (v && !PlainText(*v)) {
    return Refuse(400, "bad_request",
                  fmt::format("query parameter {} must be UTF-8 text without NUL", name));
  }
  return v.value_or("");
}

Result<void> PathText(const Request& req, std::string_view name) {
  if (PlainText(req.Param(name))) return Ok();
  // No stored name holds such bytes: a read finds nothing, a change is refused as it stands.
  if (req.method == "GET") return Refuse(404, "not_found", service::ErrNotFound().message());
  return Refuse(400, "bad_request", fmt::format("{} must be UTF-8 text without NUL", name));
}

}  // namespace zv::api::detail
