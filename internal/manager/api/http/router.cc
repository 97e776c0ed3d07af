#include "internal/manager/api/http/router.h"

#include <array>
#include <stdexcept>

namespace zv::api {
namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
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

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with /: " + std::string(pattern));
  }
  Route r;
  r.method = std::string(method);
  r.handler = std::move(h);
  std::vector<std::string_view> segs = SplitPath(pattern);
  if (segs.back() == "*") {
    r.rest = true;
    segs.pop_back();
  }
  for (std::string_view s : segs) {
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      r.segments.push_back({Segment::kParam, std::string(s.substr(1, s.size() - 2))});
    } else {
      r.segments.push_back({Segment::kLiteral, std::string(s)});
    }
  }
  routes_.push_back(std::move(r));
}

void Router::Mount(std::string_view prefix, std::shared_ptr<const Router> sub) {
  Handle("", std::string(prefix) + "/*", nullptr);
  routes_.back().sub = std::move(sub);
}

Router::Group Router::Group::With(Middleware step) const {
  std::vector<Middleware> steps = steps_;
  steps.push_back(std::move(step));
  return Group(r_, std::move(steps));
}

void Router::Group::Handle(std::string_view method, std::string_view pattern, Handler h) const {
  r_->Handle(method, pattern, Chain(steps_, std::move(h)));
}

bool Router::Match(const Route& r, const std::vector<std::string_view>& segs,
                   std::vector<int>* rank) {
  // A "/*" route also takes the path that ends where its literal part does ("/api/v1").
  if (segs.size() < r.segments.size()) return false;
  if (segs.size() > r.segments.size() && !r.rest) return false;
  rank->clear();
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kLiteral) {
      if (segs[i] != s.text) return false;
      rank->push_back(3);
    } else {
      if (segs[i].empty()) return false;
      rank->push_back(2);
    }
  }
  if (r.rest) rank->push_back(1);
  return true;
}

void Router::Dispatch(ResponseWriter& w, Request& req, std::string_view path) const {
  if (refuse_unknown_methods_ && !KnownMethod(req.method)) {
    method_not_allowed_(w, req);
    return;
  }
  std::vector<std::string_view> segs = SplitPath(path);
  // A mount's prefix may be "/a/b" while the path is "/a/b" itself: one segment fewer.
  const Route* best = nullptr;
  std::vector<int> best_rank, rank;
  bool path_known = false;
  for (const Route& r : routes_) {
    if (!Match(r, segs, &rank)) continue;
    path_known = true;
    if (!r.method.empty() && r.method != req.method) continue;
    if (best == nullptr || rank > best_rank) {
      best = &r;
      best_rank = rank;
    }
  }
  if (best == nullptr) {
    (path_known ? method_not_allowed_ : not_found_)(w, req);
    return;
  }
  if (best->sub) {
    // The rest below the prefix, with its leading "/".
    size_t skip = 0;
    for (size_t i = 0; i < best->segments.size(); ++i) skip += 1 + segs[i].size();
    std::string_view rest = skip < path.size() ? path.substr(skip) : std::string_view("/");
    best->sub->Dispatch(w, req, rest);
    return;
  }
  for (size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].kind == Segment::kParam) {
      req.params[best->segments[i].text] = std::string(segs[i]);
    }
  }
  best->handler(w, req);
}

Handler Router::Build() const {
  const Router* self = this;
  Handler h = [self](ResponseWriter& w, Request& req) { self->Dispatch(w, req, req.path); };
  return Chain(steps_, std::move(h));
}

}  // namespace zv::api
