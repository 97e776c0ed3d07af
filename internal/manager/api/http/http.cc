#include "internal/manager/api/http/http.h"

#include <stdexcept>
#include <vector>

namespace zv::api {

std::string_view Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

void ResponseWriter::WriteHeader(unsigned status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Defer(DeferredVerdict verdict) {
  if (deferred_) throw std::logic_error("http: an answer takes one deferred verdict");
  deferred_.emplace(Deferred{std::move(verdict), header_});
}

void ResponseWriter::Settle(Request& req) {
  if (!deferred_) return;
  Deferred d = std::move(*deferred_);
  deferred_.reset();
  Handler instead = d.verdict(req.ctx);
  if (!instead) return;
  header_ = std::move(d.header);
  status_ = 0;
  body_.clear();
  instead(*this, req);
}

Handler Chain(const std::vector<Middleware>& steps, Handler h) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace zv::api
