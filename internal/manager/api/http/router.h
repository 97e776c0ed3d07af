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
// folding. Each route names the lane its requests run in (see Lane). A request takes the lane
// of the route that names its path most specifically, the one for its method where several
// share that pattern (else the first of them), even when another route or the
// method-not-allowed answer answers it: the lane goes with the path, so that a health path
// is served in its lane whatever the method. Below a mount, a path that none of the
// sub-router's routes names takes the mount's lane; a path that no route names at all runs
// on the workers. Once the route's handler returns, the router settles the verdict that a
// step deferred on the answer (ResponseWriter::Settle), so its own steps see the final
// answer. Built once, then read by every request thread at once.
class Router {
 public:
  Router();

  // Steps around everything this router answers, not-found and wrong-method answers
  // included; the first one installed is the outermost.
  void Use(Middleware step);
  // `method` empty: every method. The route's requests run in `lane`.
  void Handle(std::string_view method, std::string_view pattern, Lane lane, Handler h);
  // Hands every path at and below `prefix` ("/api/v1") to `sub`, with every method; `sub`
  // sees the path below the prefix ("/links", or "/" for the prefix itself). A path there
  // that none of sub's routes names runs in `lane`. `sub` takes no steps of its own (Use):
  // its routes are run directly, past them; std::invalid_argument otherwise.
  void Mount(std::string_view prefix, Lane lane, std::shared_ptr<const Router> sub);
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
    void Handle(std::string_view method, std::string_view pattern, Lane lane, Handler h) const;

   private:
    Router* r_;
    std::vector<Middleware> steps_;
  };
  Group With(Middleware step) { return Group(this, {std::move(step)}); }

  // The handler of the whole router, its steps included. The router must outlive it and
  // take no further routes.
  Handler Build() const;

  // Matches req's method and path, once for the request: sets req.lane, the route's
  // parameters in req.params, and req.route to the handler that answers, which the handler
  // of Build then runs without matching again (it matches by itself a request that was not
  // resolved). Cheap and never blocks: the server calls it on the I/O thread that read the
  // request, before it chooses where the handler chain runs.
  void Resolve(Request& req) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;  // empty: all
    std::vector<Segment> segments;
    bool rest = false;  // ends in "/*", or a mount
    // How specific the pattern is, compared segment by segment: 3 a literal, 2 a parameter,
    // then 1 for a rest.
    std::vector<int> rank;
    Lane lane = Lane::kWorker;
    std::shared_ptr<const Router> sub;
    Handler handler;
  };

  // Matches `path`, this router's part of req.path: puts the lane of the route that names it
  // most specifically in *lane (unless `lane` is null or no route names it), and, when
  // `answer`, gives the handler that answers, with its route's parameters put in
  // req.params; nullptr otherwise.
  const Handler* Find(Request& req, std::string_view path, bool answer, Lane* lane) const;
  // Whether `r` matches `segs`.
  static bool Matches(const Route& r, const std::vector<std::string_view>& segs);

  std::vector<Middleware> steps_;
  std::vector<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
  bool refuse_unknown_methods_ = false;
};

}  // namespace zv::api
