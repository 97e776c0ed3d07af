#include "cmd/zv/link_fields.h"

#include "cmd/zv/output.h"

namespace zv::cli {
namespace {

using Request = api::CreateLinkRequest;
using Response = api::LinkResponse;

// One field of a link as zv handles it. A row may have a flag, a line of PrintLink, or both.
struct LinkField {
  // create's flag, its help text and the name of its value in create's usage line
  // ("[--code C]"); no flag when `flag` is empty.
  std::string_view flag = {};
  std::string_view help = {};
  std::string_view value_name = {};
  // bulk-create's help text for the same flag; bulk-create has no such flag when empty.
  std::string_view bulk_help = {};
  // The flag's default is the configured domain rather than empty.
  bool configured_default = false;
  // The request member the flag's text goes to; none for a flag whose text the command
  // reads itself.
  std::string Request::*request = nullptr;
  // PrintLink's line: its label (no line when empty) and the member it shows, or the
  // function that makes its text from several members.
  std::string_view label = {};
  std::string Response::*shown = nullptr;
  std::string (*text)(const Response&) = nullptr;
  // The line is left out when its text is empty.
  bool optional = false;
};

// In the order of create's usage line and of PrintLink's lines (which agree).
constexpr LinkField kLinkFields[] = {
    {.flag = "code",
     .help = "custom code",
     .value_name = "C",
     .request = &Request::code,
     .label = "code:",
     .shown = &Response::code},
    {.label = "short:", .shown = &Response::shortURL},
    {.label = "target:", .shown = &Response::targetURL},
    {.flag = "title",
     .help = "title",
     .value_name = "T",
     .request = &Request::title,
     .label = "title:",
     .shown = &Response::title,
     .optional = true},
    {.flag = "domain",
     .help = "domain (default: manager default)",
     .value_name = "D",
     .bulk_help = "domain",
     .configured_default = true,
     .request = &Request::domain},
    {.flag = "tracking",
     .help = "none|counter|full",
     .value_name = "none|counter|full",
     .bulk_help = "none|counter|full",
     .request = &Request::tracking,
     .label = "tracking:",
     .shown = &Response::tracking},
    {.label = "status:",
     .text = [](const Response& l) -> std::string { return l.expired ? "EXPIRED" : "active"; }},
    // Parsed by create into expiresAt, with its +duration form.
    {.flag = "expires",
     .help = "RFC3339 or +duration (e.g. +720h)",
     .value_name = "RFC3339|+24h",
     .label = "expires:",
     .text = [](const Response& l) { return l.expiresAt ? FmtTime(*l.expiresAt) : ""; },
     .optional = true},
    {.flag = "fallback",
     .help = "fallback URL after expiry",
     .value_name = "URL",
     .request = &Request::fallbackURL,
     .label = "fallback:",
     .shown = &Response::fallbackURL,
     .optional = true},
    {.flag = "ref",
     .help = "idempotency key (same ref \u2192 same link, 200)",
     .value_name = "R",
     .request = &Request::ref,
     .label = "ref:",
     .shown = &Response::ref,
     .optional = true},
    {.flag = "source",
     .help = "source tag",
     .value_name = "S",
     .bulk_help = "source tag",
     .request = &Request::source,
     .label = "source:",
     .shown = &Response::source,
     .optional = true},
    {.label = "created:",
     .text = [](const Response& l) { return FmtTime(l.createTime) + " by " + l.createdBy; }},
};

}  // namespace

LinkFlags::LinkFlags(flags::FlagSet& fs, LinkCommand command, const std::string& domain) {
  static const std::string kNone;
  expires_ = &kNone;
  for (const LinkField& f : kLinkFields) {
    std::string_view help = command == LinkCommand::kCreate ? f.help : f.bulk_help;
    if (f.flag.empty() || help.empty()) continue;
    const std::string* value =
        fs.String(std::string(f.flag), f.configured_default ? domain : "", std::string(help));
    if (f.request != nullptr) {
      bound_.push_back({f.request, value});
    } else if (f.flag == "expires") {
      expires_ = value;
    }
  }
}

void LinkFlags::Fill(api::CreateLinkRequest& req) const {
  for (const Bound& b : bound_) req.*b.member = *b.value;
}

std::string CreateUsage() {
  std::string usage = "URL";
  for (const LinkField& f : kLinkFields) {
    if (!f.flag.empty()) {
      usage += " [--";
      usage += f.flag;
      usage += ' ';
      usage += f.value_name;
      usage += ']';
    }
  }
  return usage;
}

std::vector<std::pair<std::string_view, std::string>> LinkLines(const api::LinkResponse& l) {
  std::vector<std::pair<std::string_view, std::string>> lines;
  for (const LinkField& f : kLinkFields) {
    if (f.label.empty()) continue;
    std::string text = f.shown != nullptr ? l.*f.shown : f.text(l);
    if (f.optional && text.empty()) continue;
    lines.emplace_back(f.label, std::move(text));
  }
  return lines;
}

}  // namespace zv::cli
