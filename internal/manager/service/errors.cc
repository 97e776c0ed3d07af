#include "internal/manager/service/errors.h"

#include <fmt/format.h>

#include <utility>

#include "internal/pg/pg.h"

namespace zv::service {

Error ValidationError::Make(std::string field, std::string msg) {
  std::string text = fmt::format("validation: {}: {}", field, msg);
  return Error::WithDetail(std::move(text), ValidationError{std::move(field), std::move(msg)});
}

const Error& ErrNotFound() {
  static const Error e("link not found");
  return e;
}

const Error& ErrCodeExists() {
  static const Error e("code already exists");
  return e;
}

const Error& ErrRefExists() {
  static const Error e("ref already exists");
  return e;
}

const Error& ErrNodeExists() {
  static const Error e("node already exists");
  return e;
}

const Error& ErrInvalidToken() {
  static const Error e("invalid or revoked token");
  return e;
}

bool DatabaseUnreachable(const Error& err) {
  return pg::KindOf(err) == pg::ErrorKind::kConnection || Is(err, pg::ErrPoolClosed());
}

namespace detail {

Error WrapSentinel(const Error& sentinel, std::string_view what) {
  return WrapErrorf(sentinel, "{}: {}", sentinel.message(), what);
}

}  // namespace detail
}  // namespace zv::service
