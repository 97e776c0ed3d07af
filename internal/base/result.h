#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/error.h"

namespace zv {

// A value or an Error. Construct from either; test with ok(); read with value() or *.
// Reading the value of a failed Result throws ErrorException (a broken invariant).
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result<T>>>>
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only valid when !ok().
  const Error& error() const { return std::get<1>(v_); }

  // The value, or throws the error (the X twins).
  T ValueOrThrow() && {
    if (!ok()) throw ErrorException(error());
    return std::get<0>(std::move(v_));
  }

 private:
  void Check() const {
    if (!ok()) throw ErrorException(std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  void ValueOrThrow() && {
    if (err_) throw ErrorException(*err_);
  }

 private:
  std::optional<Error> err_;
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

namespace detail {
inline const Error& ErrorOf(const Error& e) { return e; }
template <typename T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

}  // namespace zv

#define ZV_CONCAT_INNER_(a, b) a##b
#define ZV_CONCAT_(a, b) ZV_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define ZV_TRY(expr)                                         \
  do {                                                       \
    auto&& zv_try_result_ = (expr);                          \
    if (!zv_try_result_.ok()) return zv_try_result_.error(); \
  } while (false)

// `lhs = *expr`, or returns the error of `expr` from the enclosing function.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL_(ZV_CONCAT_(zv_assign_result_, __LINE__), lhs, expr)
#define ZV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                     \
  auto tmp = (expr);                 /* NOLINT(bugprone-macro-parentheses): a name */ \
  if (!tmp.ok()) return tmp.error(); /* NOLINT(bugprone-macro-parentheses): a name */ \
  lhs = std::move(tmp).value()       /* NOLINT(bugprone-macro-parentheses): a declaration */
