/*
 * Builds immutable error links and searches chains of them. Wrapping puts the new text in front
 * and stores the cause, which the identity search follows link by link.
 */
#include "internal/base/error.h"

namespace zv {

Error::Error(std::string text) : Error(std::move(text), nullptr, nullptr, nullptr) {}

Error::Error(std::string text, const Error* cause, std::shared_ptr<const void> detail,
             const std::type_info* type) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // The copied Error shares the cause's representation, so a sentinel keeps its identity when
  // wrapped.
  if (cause != nullptr) rep->cause = std::make_shared<const Error>(*cause);
  rep->detail = std::move(detail);
  rep->detail_type = type;
  rep_ = std::move(rep);
}

Error Error::Wrapping(std::string text, const Error& cause) {
  return Error(std::move(text), &cause, nullptr, nullptr);
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  // The 2 is the length of ": ".
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error::Wrapping(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace zv
