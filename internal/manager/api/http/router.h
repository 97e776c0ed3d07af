#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/api/http/http.h"

namespace zv::api {

// The ten methods that the router knows, compared exactly: CONNECT, DELETE, GET, HEAD,
// OPTIONS, PATCH, POST, PUT, QUERY, TRACE.
bool KnownMethod(std::string_view method);

// Routes requests by method and path. A pattern is a path of "/"-separated segments, each a
// literal ("links", "links:bulk") or a parameter ("{code}", one non-empty segment), and may
// end in "/*" (any rest, the empty one included). Where several routes match, the one whose
// segments are more specific wins, segment by segment: literal before parameter before "*".
// A path that some route matches, but none for the method, gets the method-not-allowed
// answer; a path that none matches gets the not-found answer. No redirects, no trailing-slash
// folding. Built once, then read by every request thread at once.
class Router {
 public:
  Router();

  // Steps around everything this router answers, not-found and wrong-method answers
  // included; the first one installed is the outermost.
  void Use(Middleware step);
  // `method` empty: every method.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  // Hands every path at and below `prefix` ("/api/v1") to `sub`, with every method; `sub`
  // sees the path below the prefix ("/links", or "/" for the prefix itself).
  void Mount(std::string_view prefix, std::shared_ptr<const Router> sub);
  void NotFound(Handler h) { not_found_ = std::move(h); }
  void MethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }
  // Answers a method outside KnownMethod with the method-not-allowed answer before any route
  // is looked at.
  void RefuseUnknownMethods() { refuse_unknown_methods_ = true; }

  // Registers routes that share extra steps (run after the router's own, before the
  // handler), like a nested group.
  class Group {
   public:
    Group(Router* r, std::vector<Middleware> steps) : r_(r), steps_(std::move(steps)) {}
    Group With(Middleware step) const;
    void Handle(std::string_view method, std::string_view pattern, Handler h) const;

   private:
    Router* r_;
    std::vector<Middleware> steps_;
  };
  Group With(Middleware step) { return Group(this, {std::move(step)}); }

  // The handler of the whole router, its steps included. The router must outlive it and
  // take no further routes.
  Handler Build() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;  // empty: all
    std::vector<Segment> segments;
    bool rest = false;  // ends in "/*", or a mount
    std::shared_ptr<const Router> sub;
    Handler handler;
  };

  void Dispatch(ResponseWriter& w, Request& req, std::string_view path) const;
  // Whether `r` matches `segs`; fills the route's rank and, for a mount, the rest of the path.
  static bool Match(const Route& r, const std::vector<std::string_view>& segs,
                    std::vector<int>* rank);

  std::vector<Middleware> steps_;
  std::vector<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
  bool refuse_unknown_methods_ = false;
};

}  // namespace zv::api
