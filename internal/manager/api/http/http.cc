#include "internal/manager/api/http/http.h"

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

void ResponseWriter::Reset(boost::beast::http::fields header) {
  header_ = std::move(header);
  status_ = 0;
  body_.clear();
}

Handler Chain(const std::vector<Middleware>& steps, Handler h) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace zv::api
