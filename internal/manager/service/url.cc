/*
 * Validates text a user supplies for a link before it is stored or shown, giving every refusal as
 * a ValidationError that names the field. ValidTarget stops at its first failed check.
 */
#include "internal/base/url.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/base/quote.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/links.h"

namespace zv::service::detail {
namespace {

constexpr size_t kMaxURLBytes = 2048;

}  // namespace

Result<void> NoBidiControl(std::string_view field, std::string_view value) {
  if (!HasBidiControl(value)) return Ok();
  return ValidationError::Make(std::string(field),
                               "must not contain bidirectional formatting characters");
}

Result<void> ValidTarget(std::string_view field, std::string_view value, bool required) {
  std::string f(field);
  // An empty optional field passes here, since the scheme check further down could not accept it.
  if (value.empty()) {
    if (required) return ValidationError::Make(f, "required");
    return Ok();
  }
  // Counts bytes, not characters; exactly 2048 passes, and longer input is never parsed.
  if (value.size() > kMaxURLBytes) {
    return ValidationError::Make(f, fmt::format("longer than {} bytes", kMaxURLBytes));
  }
  // Shown in lists and pages as it stands: it must read as it is written.
  ZV_TRY(NoBidiControl(field, value));
  auto u = ParseURL(value);
  if (!u.ok()) return ValidationError::Make(f, u.error().message());
  if (u->scheme != "http" && u->scheme != "https") {
    return ValidationError::Make(f, "scheme must be http or https");
  }
  // A scheme alone is not enough: a target must also name a host.
  if (u->host.empty()) return ValidationError::Make(f, "missing host");
  return Ok();
}

}  // namespace zv::service::detail
