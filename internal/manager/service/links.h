#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/manager/service/ports.h"
#include "internal/manager/shortcode/shortcode.h"
#include "store/client.h"
#include "store/link_fields.h"

namespace zv::service {

// The input of a new link: every column of links but the id and update_time, as the column
// list has them (store/link_fields.h). Empty texts mean "none" or "the default" (see
// Links::Create); only the import sets CreateTime. A text longer than its column's size is
// refused.
using CreateParams = store::LinkFields;

// The changes of an update, the columns of the API's update body (store/link_fields.h): an
// absent value leaves its column alone, an empty optional text (Title, FallbackURL) clears
// it, and ClearExpiresAt wins over ExpiresAt.
using UpdateParams = store::LinkChanges;

// The filter, order and page of a listing, as the API's query parameters name them.
struct ListParams {
  int64_t limit = 0;
  int64_t offset = 0;
  std::string domain{};
  std::string ref{};
  std::string q{};
  std::string sort{};
  std::string order{};

  // The conditions of the filter, all of which must hold.
  std::vector<store::predicate::Link> Predicates() const;
  // The chosen key and direction, then id descending; a ValidationError of "sort" or
  // "order" for an unknown value.
  Result<std::vector<store::OrderOption>> Order() const;
};

// The link catalog service: validation, code choice, one transaction per change with its
// audit event, and a notice to the Notifier after each committed change. Read-only after
// start-up (SetNotifier comes before serving), so any number of threads may use it at once.
class Links {
 public:
  Links(store::Client client, shortcode::Generator gen,
        std::shared_ptr<const std::unordered_set<std::string>> reserved);

  // Installs the notifier; called once, before the service is shared.
  void SetNotifier(std::shared_ptr<Notifier> notifier);

  // A new link. Errors: ValidationError; ErrCodeExists ("code already exists: <code>", or
  // ": exhausted 3 generated codes"); ErrRefExists ("ref already exists: <ref>"); store,
  // audit and random-source failures.
  Result<store::Link> Create(const Context& ctx, const CreateParams& p) const;
  // The checks that Create makes of `p` before it writes anything: a ValidationError for the
  // first field it refuses. For writers that bring links in by other means (the import).
  Result<void> Check(const CreateParams& p) const;
  // Tells the notifier that `code` changed; for links written outside the service, called
  // after their commit.
  void Notify(std::string_view code) const;
  // The link with p.Ref when there is one (created = false), else a new one (created = true).
  struct RefResult {
    store::Link link;
    bool created = false;
  };
  Result<RefResult> CreateByRef(const Context& ctx, const CreateParams& p) const;
  // CreateByRef when p.Ref is set, else Create (created = true): what a create request does.
  Result<RefResult> CreateOrFindByRef(const Context& ctx, const CreateParams& p) const;
  // Exact lookups; ErrNotFound wrapped as "...: ref <ref>" or "...: <code>".
  Result<store::Link> FindByRef(const Context& ctx, std::string_view ref) const;
  Result<store::Link> Get(const Context& ctx, std::string_view code) const;
  // The matching links in order, at most 500 (50 when limit is 0 or less), and the number of
  // all matching links regardless of paging; both are read in one round trip.
  struct ListResult {
    std::vector<store::Link> links;
    int64_t total = 0;
  };
  Result<ListResult> List(const Context& ctx, const ListParams& p) const;
  // Changes the link; ErrNotFound for an unknown code. Always notifies after the commit.
  Result<store::Link> Update(const Context& ctx, std::string_view code,
                             const UpdateParams& p) const;
  // Sets the expiry to now unless the link has already expired (then it is returned as read,
  // with no write, audit event or notice).
  Result<store::Link> Expire(const Context& ctx, std::string_view code) const;
  // Removes the link; ErrNotFound when no link has the code.
  Result<void> Delete(const Context& ctx, std::string_view code) const;

 private:
  store::Client client_;
  shortcode::Generator gen_;
  std::shared_ptr<const std::unordered_set<std::string>> reserved_;
  // The first code of a create: gen_ without its look-up of the links, as the insert's
  // unique index answers that in the same round trip (a collision draws again, with gen_).
  shortcode::Generator first_;
  std::shared_ptr<Notifier> notify_;
};

// A link service over `client`. Without `reserved` the built-in reserved words are used; a
// given list (also an empty one) replaces them. Drawn codes have `code_length` characters
// (6 when 0 or less).
Links NewLinks(store::Client client, std::optional<std::vector<std::string>> reserved,
               int code_length);

// Whether the link has an expiry that is not after now.
bool Expired(const store::Link& link);

namespace detail {

// A ValidationError of `field` when `value` holds a character that makes a text read otherwise
// than it is written (U+202A to U+202E, U+2066 to U+2069).
Result<void> NoBidiControl(std::string_view field, std::string_view value);

// validTarget: the checks of a target or fallback URL of field `field`.
Result<void> ValidTarget(std::string_view field, std::string_view value, bool required);

}  // namespace detail
}  // namespace zv::service
