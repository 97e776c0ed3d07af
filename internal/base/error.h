#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace zv {

// An immutable chain of failures: a text, an optional typed detail and an optional cause.
// Copies share one representation, so passing an Error by value is cheap. The text of a
// wrapping error already contains the text of its cause ("open db: connection refused").
// Sentinels are functions returning a function-local static Error; Is() compares by identity.
class Error {
 public:
  // A plain error with the given full text.
  explicit Error(std::string text);

  // An error carrying a typed detail; the detail is reachable through As<T>.
  template <typename T>
  static Error WithDetail(std::string text, T detail, const Error* cause = nullptr) {
    auto holder = std::make_shared<const T>(std::move(detail));
    return Error(std::move(text), cause, std::shared_ptr<const void>(holder, holder.get()),
                 &typeid(T));
  }

  // The full text, cause included.
  const std::string& message() const { return rep_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // Typed detail of this link only (not of the chain); nullptr when absent or of another type.
  template <typename T>
  const T* detail() const {
    if (rep_->detail_type == nullptr || *rep_->detail_type != typeid(T)) return nullptr;
    return static_cast<const T*>(rep_->detail.get());
  }

  // True when both values are the same error (the same link), not merely equal texts.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Builds the link that wraps `cause` with an own text; used by Wrap and by typed errors.
  static Error Wrapping(std::string text, const Error& cause);

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  Error(std::string text, const Error* cause, std::shared_ptr<const void> detail,
        const std::type_info* type);

  std::shared_ptr<const Rep> rep_;
};

// "prefix: cause".
Error Wrap(const Error& cause, std::string_view prefix);

// A formatted error (fmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted error whose text is given whole and which keeps `cause` reachable (the
// Go "%w" form): the caller places the cause's text in the format itself.
template <typename... Args>
Error WrapErrorf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Whether `target` (a sentinel) is `err` or any of its causes.
bool Is(const Error& err, const Error& target);

// The first typed detail of type T along the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = e->detail<T>()) return d;
  }
  return nullptr;
}

// Thrown by the X twins of fallible operations, and by adapters of throwing libraries.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error err) : err_(std::move(err)) {}
  const char* what() const noexcept override { return err_.message().c_str(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

}  // namespace zv

template <>
struct fmt::formatter<zv::Error> : fmt::formatter<std::string_view> {
  auto format(const zv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
