/*
 * Keeps an answer in memory so that a late verdict can still replace it. Defer packs the current
 * header fields into one string; Settle, run after the handler, asks the verdict and, if given a
 * handler, unpacks those fields and lets it answer on the same writer. Chain nests middleware
 * around a handler.
 */
#include "internal/manager/api/http/http.h"

#include <cstdint>
#include <cstring>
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

namespace {

void AppendSized(std::string& out, std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

// `in` must start with a whole record from AppendSized; the result points into the same buffer.
std::string_view TakeSized(std::string_view& in) {
  uint32_t n = 0;
  std::memcpy(&n, in.data(), sizeof n);
  std::string_view s = in.substr(sizeof n, n);
  in.remove_prefix(sizeof n + n);
  return s;
}

}  // namespace

void ResponseWriter::Defer(DeferredVerdict verdict) {
  if (deferred_) throw std::logic_error("http: an answer takes one deferred verdict");
  std::string kept;
  size_t size = 0;
  // Sized as AppendSized writes it: name "Host" with value "a" takes 8 + 4 + 1 = 13 bytes.
  for (const auto& f : header_)
    size += 2 * sizeof(uint32_t) + f.name_string().size() + f.value().size();
  kept.reserve(size);
  for (const auto& f : header_) {
    AppendSized(kept, f.name_string());
    AppendSized(kept, f.value());
  }
  deferred_.emplace(Deferred{std::move(verdict), std::move(kept)});
}

void ResponseWriter::Settle(Request& req) {
  if (!deferred_) return;
  Deferred d = std::move(*deferred_);
  // Emptied before the verdict runs, so the replacing handler may call Defer itself.
  deferred_.reset();
  Handler instead = d.verdict(req.ctx);
  if (!instead) return;
  header_.clear();
  for (std::string_view kept = d.header; !kept.empty();) {
    std::string_view name = TakeSized(kept);
    std::string_view value = TakeSized(kept);
    // Unlike set, insert keeps repeated fields of one name.
    header_.insert(name, value);
  }
  // Back to 0, or WriteHeader would ignore the new handler's status.
  status_ = 0;
  body_.clear();
  instead(*this, req);
}

Handler Chain(const std::vector<Middleware>& steps, Handler h) {
  // Wrapped from the last step inwards out: {A, B} gives A(B(h)).
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace zv::api
