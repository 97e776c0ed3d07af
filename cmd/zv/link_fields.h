#pragma once

// zv's one table of a link's fields (in link_fields.cc): the flags through which create and
// bulk-create fill a link's request, create's usage line, and the lines in which one link is
// printed. A further text field of links is one row of that table.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/flags.h"
#include "internal/manager/api/rest/records.h"

namespace zv::cli {

// The commands that take link flags.
enum class LinkCommand { kCreate, kBulkCreate };

// The link flags of one command, defined on `fs` by the constructor; after fs has parsed the
// arguments, Fill copies their texts into a request. The configured domain is the default
// of --domain. Refers to fs's values: fs must outlive it.
class LinkFlags {
 public:
  LinkFlags(flags::FlagSet& fs, LinkCommand command, const std::string& domain);

  // Sets each request member that one of the command's flags fills, by name. targetURL and
  // expiresAt are the command's own.
  void Fill(api::CreateLinkRequest& req) const;

  // The text of --expires: create's flag whose value create reads itself (empty for
  // bulk-create, which has none).
  const std::string& expires() const { return *expires_; }

 private:
  struct Bound {
    std::string api::CreateLinkRequest::*member;
    const std::string* value;
  };
  std::vector<Bound> bound_;
  const std::string* expires_;
};

// create's usage after its name: "URL" and "[--flag VALUE]" for each of its flags in the
// table's order.
std::string CreateUsage();

// The label and text of each line with which PrintLink shows `l`, in order, without the
// optional lines whose text is empty. The texts are as received; escaping them is the
// printer's.
std::vector<std::pair<std::string_view, std::string>> LinkLines(const api::LinkResponse& l);

}  // namespace zv::cli
