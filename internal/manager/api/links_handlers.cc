/*
 * Answers the REST calls on links: each handler reads its path, query or body, calls the links
 * service and turns stored links into JSON through ToLink. A failed step returns its error at once
 * through ZV_TRY or ZV_ASSIGN_OR_RETURN, so later lines work on good values only. BulkLinks
 * differs once its body is accepted: an item's failure goes into that item's result, and the
 * remaining items still run.
 */
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/manager/api/errors.h"
#include "internal/manager/api/handlers.h"
#include "internal/manager/api/link_fields.h"

namespace zv::api::detail {
namespace http = boost::beast::http;
namespace {

// The creator comes from the request's actor and never from the body, whose mapping leaves
// CreatedBy empty.
service::CreateParams ToCreateParams(const CreateLinkRequest& b, std::string actor) {
  service::CreateParams p = LinkFieldsOf(b);
  p.CreatedBy = std::move(actor);
  return p;
}

// An optional integer query value; `error` refuses one that is no integer or below `min`.
Result<std::optional<int64_t>> IntQuery(const Request& req, std::string_view name,
                                        std::optional<int64_t> min, std::string_view error) {
  std::optional<std::string> v = QueryValue(req, name);
  // An empty value, as in "limit=", counts as not given, so the caller's default stands.
  if (!v || v->empty()) return std::optional<int64_t>();
  std::optional<int64_t> n = ParseDecimal(*v);
  // Without a `min` negative numbers pass: -5 is accepted here as a limit, while offset gives 0
  // and so refuses -1.
  if (!n || (min && *n < *min)) return Refuse(400, "bad_request", std::string(error));
  return n;
}

// Bounds the create, expire and delete lists together, not each by itself.
constexpr size_t kMaxBulkItems = 500;
// A search text longer than this is refused: matching costs the database time in proportion
// to it for every link, and no code, title or target worth finding needs more.
constexpr size_t kMaxSearchBytes = 256;

}  // namespace

LinkResponse Handlers::ToLink(const store::Link& l) const {
  LinkResponse r;
  SetLinkColumns(r, l);
  r.shortURL = scheme + "://" + l.domain + "/" + l.code;
  r.expired = service::Expired(l);
  return r;
}

Result<Reply> Handlers::CreateLink(Request& req) const {
  CreateLinkRequest body;
  ZV_TRY(ReadJSON(req, body));
  service::CreateParams p = ToCreateParams(body, Actor(req));
  ZV_ASSIGN_OR_RETURN(service::Links::RefResult r, links->CreateOrFindByRef(req.ctx, p));
  // 201 tells that this request made the link, 200 that one with the same ref was found and is
  // returned instead.
  Reply out = JSONTextReply(r.created ? 201 : 200, JSONText(ToLink(r.link)));
  // Uses the stored link's code, since a link found by its ref need not have the code that the
  // body asked for.
  out.header.set(http::field::location, "/links/" + r.link.code);
  return out;
}

Result<Reply> Handlers::GetLink(Request& req) const {
  ZV_TRY(PathText(req, "code"));
  ZV_ASSIGN_OR_RETURN(store::Link l, links->Get(req.ctx, req.Param("code")));
  return JSONTextReply(200, JSONText(ToLink(l)));
}

Result<Reply> Handlers::ListLinks(Request& req) const {
  service::ListParams p;
  ZV_ASSIGN_OR_RETURN(p.domain, QueryText(req, "domain"));
  ZV_ASSIGN_OR_RETURN(p.ref, QueryText(req, "ref"));
  ZV_ASSIGN_OR_RETURN(p.q, QueryText(req, "q"));
  // Counts bytes, not characters: 100 characters of three bytes each make 300 and are refused.
  if (p.q.size() > kMaxSearchBytes) {
    return Refuse(400, "bad_request", fmt::format("q must be at most {} bytes", kMaxSearchBytes));
  }
  ZV_ASSIGN_OR_RETURN(p.sort, QueryText(req, "sort"));
  ZV_ASSIGN_OR_RETURN(p.order, QueryText(req, "order"));
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> limit,
                      IntQuery(req, "limit", std::nullopt, "limit must be an integer"));
  if (limit) p.limit = *limit;
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> offset,
                      IntQuery(req, "offset", 0, "offset must be a non-negative integer"));
  if (offset) p.offset = *offset;
  ZV_ASSIGN_OR_RETURN(service::Links::ListResult list, links->List(req.ctx, p));
  ListLinksResponse out;
  for (const auto& l : list.links) out.links.push_back(ToLink(l));
  out.total = list.total;
  // Gives back the values held in p, so a caller that sent neither learns the defaults.
  out.limit = p.limit;
  out.offset = p.offset;
  return JSONTextReply(200, JSONText(out));
}

Result<Reply> Handlers::UpdateLink(Request& req) const {
  ZV_TRY(PathText(req, "code"));
  UpdateLinkRequest body;
  ZV_TRY(ReadJSON(req, body));
  // Only the keys present in the body become changes; the other columns stay as they are.
  ZV_ASSIGN_OR_RETURN(store::Link l,
                      links->Update(req.ctx, req.Param("code"), LinkChangesOf(body)));
  return JSONTextReply(200, JSONText(ToLink(l)));
}

Result<Reply> Handlers::ExpireLink(Request& req) const {
  ZV_TRY(PathText(req, "code"));
  ZV_ASSIGN_OR_RETURN(store::Link l, links->Expire(req.ctx, req.Param("code")));
  return JSONTextReply(200, JSONText(ToLink(l)));
}

Result<Reply> Handlers::DeleteLink(Request& req) const {
  ZV_TRY(PathText(req, "code"));
  ZV_TRY(links->Delete(req.ctx, req.Param("code")));
  return EmptyReply(204);
}

// Runs creates, then expiries, then deletes, each as its own service call, and undoes none when a
// later one fails. A code that is both created and deleted in one request is therefore gone at the
// end. The answer is 200 even if every item failed, so callers must look at the counts or the
// items.
Result<Reply> Handlers::BulkLinks(Request& req) const {
  BulkRequest body;
  ZV_TRY(ReadJSON(req, body));
  size_t n = body.create.size() + body.expire.size() + body.delete_.size();
  if (n == 0) return Refuse(400, "bad_request", "bulk request has no items");
  if (n > kMaxBulkItems) {
    return Refuse(400, "bad_request", fmt::format("bulk request exceeds {} items", kMaxBulkItems));
  }
  BulkResponse out;
  // Must run once for each item, before the item is moved into its list, as it fills in the result
  // and keeps the totals.
  auto outcome = [&](BulkItemResult& item, const Result<void>& r) {
    if (r.ok()) {
      item.ok = true;
      ++out.ok;
      return;
    }
    ++out.failed;
    ErrorAnswer a = AnswerFor(r.error());
    // Failures that aren't the client's doing are logged in full here, because the item carries
    // only the message meant for the client.
    if (!a.client) log.Error("bulk item", {{"err", r.error()}});
    item.error = std::move(a.message);
    item.errorCode = std::string(a.code);
  };
  std::string actor = Actor(req);
  for (const CreateLinkRequest& c : body.create) {
    BulkItemResult item;
    item.code = c.code;
    item.targetURL = c.targetURL;
    service::CreateParams p = ToCreateParams(c, actor);
    auto r = links->CreateOrFindByRef(req.ctx, p);
    // On success the stored link's code replaces the requested one; on failure the item keeps what
    // the caller sent, so that it can be recognised.
    if (r.ok()) item.code = r->link.code;
    outcome(item, r.ok() ? Result<void>(Ok()) : Result<void>(r.error()));
    out.created.push_back(std::move(item));
  }
  for (const std::string& code : body.expire) {
    BulkItemResult item;
    item.code = code;
    auto r = links->Expire(req.ctx, code);
    outcome(item, r.ok() ? Result<void>(Ok()) : Result<void>(r.error()));
    out.expired.push_back(std::move(item));
  }
  for (const std::string& code : body.delete_) {
    BulkItemResult item;
    item.code = code;
    outcome(item, links->Delete(req.ctx, code));
    out.deleted.push_back(std::move(item));
  }
  return JSONTextReply(200, JSONText(out));
}

}  // namespace zv::api::detail
