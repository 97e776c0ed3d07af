#include "internal/manager/api/http/router.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace zv::api {
namespace {

// Paths are a few segments: room for them is taken once, not grown segment by segment, as
// every request splits its path (and a mounted router the rest of it).
constexpr size_t kUsualSegments = 8;

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  out.reserve(kUsualSegments);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool KnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 10> kMethods = {
      "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "QUERY", "TRACE"};
  for (std::string_view m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

Router::Router() {
  not_found_ = [](ResponseWriter& w, Request&) { w.WriteHeader(404); };
  method_not_allowed_ = [](ResponseWriter& w, Request&) { w.WriteHeader(405); };
}

void Router::Use(Middleware step) { steps_.push_back(std::move(step)); }

void Router::Handle(std::string_view method, std::string_view pattern, Lane lane, Handler h) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with /: " + std::string(pattern));
  }
  Route r;
  r.method = std::string(method);
  r.lane = lane;
  r.handler = std::move(h);
  std::vector<std::string_view> segs = SplitPath(pattern);
  if (segs.back() == "*") {
    r.rest = true;
    segs.pop_back();
  }
  for (std::string_view s : segs) {
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      r.segments.push_back({Segment::kParam, std::string(s.substr(1, s.size() - 2))});
      r.rank.push_back(2);
    } else {
      r.segments.push_back({Segment::kLiteral, std::string(s)});
      r.rank.push_back(3);
    }
  }
  if (r.rest) r.rank.push_back(1);
  routes_.push_back(std::move(r));
}

void Router::Mount(std::string_view prefix, Lane lane, std::shared_ptr<const Router> sub) {
  // The request goes straight to the sub-router's route (Find), past any steps of its own.
  if (!sub->steps_.empty()) {
    throw std::invalid_argument("a mounted router takes no steps of its own: " +
                                std::string(prefix));
  }
  Handle("", std::string(prefix) + "/*", lane, nullptr);
  routes_.back().sub = std::move(sub);
}

Router::Group Router::Group::With(Middleware step) const {
  std::vector<Middleware> steps = steps_;
  steps.push_back(std::move(step));
  return Group(r_, std::move(steps));
}

void Router::Group::Handle(std::string_view method, std::string_view pattern, Lane lane,
                           Handler h) const {
  r_->Handle(method, pattern, lane, Chain(steps_, std::move(h)));
}

bool Router::Matches(const Route& r, const std::vector<std::string_view>& segs) {
  // A "/*" route also takes the path that ends where its literal part does ("/api/v1").
  if (segs.size() < r.segments.size()) return false;
  if (segs.size() > r.segments.size() && !r.rest) return false;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kLiteral ? segs[i] != s.text : segs[i].empty()) return false;
  }
  return true;
}

const Handler* Router::Find(Request& req, std::string_view path, bool answer, Lane* lane) const {
  std::vector<std::string_view> segs = SplitPath(path);
  const Route* best = nullptr;   // the most specific route for the method: it answers
  const Route* named = nullptr;  // the most specific for the path: its lane is the request's
  bool named_fits = false;
  for (const Route& r : routes_) {
    if (!Matches(r, segs)) continue;
    const bool fits = r.method.empty() || r.method == req.method;
    if (fits && (best == nullptr || r.rank > best->rank)) best = &r;
    if (named == nullptr || r.rank > named->rank ||
        (r.rank == named->rank && fits && !named_fits)) {
      named = &r;
      named_fits = fits;
    }
  }
  if (named != nullptr && lane != nullptr) *lane = named->lane;
  const bool refuse = refuse_unknown_methods_ && !KnownMethod(req.method);
  if (best != nullptr && best->sub) {
    // The rest below the prefix, with its leading "/". A mount takes every method, so where
    // it answers it also names the lane, unless a more specific route of another method does.
    size_t skip = 0;
    for (size_t i = 0; i < best->segments.size(); ++i) skip += 1 + segs[i].size();
    std::string_view rest = skip < path.size() ? path.substr(skip) : std::string_view("/");
    const Handler* h =
        best->sub->Find(req, rest, answer && !refuse, best == named ? lane : nullptr);
    if (!refuse) return h;
  }
  if (!answer) return nullptr;
  if (refuse) return &method_not_allowed_;
  if (best == nullptr) return named != nullptr ? &method_not_allowed_ : &not_found_;
  for (size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].kind == Segment::kParam) {
      req.params[best->segments[i].text] = std::string(segs[i]);
    }
  }
  return &best->handler;
}

void Router::Resolve(Request& req) const {
  req.lane = Lane::kWorker;
  req.route = Find(req, req.path, true, &req.lane);
}

Handler Router::Build() const {
  const Router* self = this;
  Handler h = [self](ResponseWriter& w, Request& req) {
    // Taken, so that a router that a route's handler holds matches the request by itself.
    const Handler* route = std::exchange(req.route, nullptr);
    if (route == nullptr) route = self->Find(req, req.path, true, &req.lane);
    (*route)(w, req);
    // Here the route's answer is final but for a verdict deferred on it, and the request's
    // context still lives: the steps around the router see the answer that the verdict leaves.
    w.Settle(req);
  };
  return Chain(steps_, std::move(h));
}

}  // namespace zv::api
