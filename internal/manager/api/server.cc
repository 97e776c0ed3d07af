/*
 * Turns HTTP requests into calls on the link, statistics, token, node and sign-in services, and
 * their results into JSON answers. A handler checks path and query text first, decodes the body,
 * calls its service, and then either hands the error to Fail or writes the converted result.
 * Helpers that return bool have already written the error answer when they return false, so the
 * caller must return at once. The auth and sb members may be null, which switches sign-in or the
 * southbound engine off; the other services are used without a check and must be set.
 */
#include "internal/manager/api/server.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>

#include "internal/base/strings.h"

#include "internal/manager/api/errors.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"

namespace zv::api::detail {
namespace http = boost::beast::http;

// The system actor is what a request without a caller of its own carries; it becomes an empty name
// so that it isn't recorded as a link's creator.
std::string Actor(const Request& req) {
  std::string a = service::ActorFromContext(req.ctx);
  return a == service::kSystemActor ? std::string() : a;
}

// Shortens to at most max bytes, not characters. The result is a view into s and lives no longer
// than it. For "aé" (61 C3 A9) and max 2, s[2] is a continuation byte, so n drops to 1 and "a"
// remains.
std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back up over continuation bytes so that the character starting at n is not split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// NUL is valid UTF-8, so it needs a test of its own.
bool PlainText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

// Replaces NUL and undecodable bytes with U+FFFD and keeps the rest. The result can be longer than
// the input, as one bad byte becomes three; the reserve is only a first estimate.
std::string ScrubText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A genuine U+FFFD in the text also decodes to kRuneError but is three bytes long; a length of
    // 1 marks a real decoding error.
    if (r == U'\0' || (r == kRuneError && n == 1)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Gives nullopt when the name is absent or the query is malformed, and an empty string for both
// "?days" and "?days=". With duplicates the first wins: "a=1&a=2" gives "1".
std::optional<std::string> QueryValue(const Request& req, std::string_view name) {
  // The query is whatever follows the first "?", in origin form ("/p?q") and absolute
  // form ("http://host/p?q") alike.
  size_t mark = req.target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(req.target).substr(mark + 1);
  // Checked first because the params_view constructor throws on a malformed query.
  if (!boost::urls::parse_query(query)) return std::nullopt;
  for (auto p : boost::urls::params_view(query)) {
    if (p.key == name) return p.has_value ? p.value : std::string();
  }
  return std::nullopt;
}

// An absent parameter gives an empty string, so callers can't tell it from an empty one. On false
// the 400 answer is written and *out is left as it was.
bool QueryText(ResponseWriter& w, const Request& req, std::string_view name, std::string* out) {
  std::optional<std::string> v = QueryValue(req, name);
  if (v && !PlainText(*v)) {
    BadRequest(w, req, fmt::format("query parameter {} must be UTF-8 text without NUL", name));
    return false;
  }
  *out = v.value_or("");
  return true;
}

// Must run before the parameter reaches a service. False means that the answer, 404 for GET or 400
// for other methods, has been written.
bool PathText(ResponseWriter& w, const Request& req, std::string_view name) {
  if (PlainText(req.Param(name))) return true;
  // No stored name holds such bytes: a read finds nothing, a change is refused as it stands.
  if (req.method == "GET") {
    NotFound(w, req, service::ErrNotFound().message());
  } else {
    BadRequest(w, req, fmt::format("{} must be UTF-8 text without NUL", name));
  }
  return false;
}

// Accepts an optional sign and decimal digits that fill the whole string: "+7" gives 7 and "-5"
// gives -5, while "", "12a" and values beyond int64_t give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed here. "+-5" has to be
  // refused by hand, since the rest would parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void Server::Fail(ResponseWriter& w, const Request& req, const Error& err) const {
  // The qualification is needed: inside the class a plain Fail names this member, which hides the
  // free function.
  detail::Fail(log, w, req, err);
}

// Sign-in session.

void Server::Login(ResponseWriter& w, Request& req) const {
  if (!auth) return NotFound(w, req, "login disabled (auth.mode=off)");
  LoginRequest body;
  if (!DecodeJSON(w, req, body)) return;
  std::string ip(HostOf(req.remote_addr));
  // Asked before the password is checked, so a refused attempt costs no password derivation and no
  // directory query. The limiter is given both address and user name.
  if (!auth->Limiter->Allow(ip, body.username, Now())) {
    w.header().set(http::field::retry_after, "60");
    return WriteError(w, req, 429, "rate_limited", "too many login attempts");
  }
  Result<auth::Principal> p = auth->Authenticator->Login(req.ctx, body.username, body.password);
  if (!p.ok()) {
    // An outage is kept apart from a wrong password: it answers 503, is logged, and leaves no
    // login_failed event.
    if (Is(p.error(), auth::ErrBackendUnavailable())) {
      log.Error("login backend unavailable", {{"err", p.error()}});
      return WriteError(w, req, 503, "auth_unavailable", "authentication backend unavailable");
    }
    // Scrubbing comes before the cut because it can lengthen the text. Thirty bad bytes become 90
    // bytes; byte 64 lies inside a character, so the cut backs up to 63 bytes, or 21 whole
    // characters.
    if (auth->Audit) {
      // Bytes that a text column cannot hold are replaced, so that the event is always kept.
      auth->Audit(service::WithActor(req.ctx, "anonymous"), "auth.login_failed",
                  CutUTF8(ScrubText(body.username), 64));
    }
    return WriteError(w, req, 401, "invalid_credentials", "invalid credentials");
  }
  // The session is issued before the event is recorded, so a failure here answers 500 with neither
  // a login event nor a cookie.
  Result<std::string> token = auth->Sessions->Issue(*p, Now());
  if (!token.ok()) {
    log.Error("issue session", {{"err", token.error()}});
    return Internal(w, req);
  }
  if (auth->Audit) auth->Audit(service::WithActor(req.ctx, p->UID), "auth.login", p->UID);
  // The cookie is a header, so it has to be set before WriteJSON sends the answer.
  auth->Sessions->SetCookie(w.header(), *token);
  WriteJSON(w, 200,
            ToJSON(MeResponse{"session", p->UID, p->Name, p->Email, p->Admin,
                              auth::ScopesFor(*p), auth->Mode}));
}

void Server::Logout(ResponseWriter& w, Request& req) const {
  if (!auth) return NotFound(w, req, "login disabled (auth.mode=off)");
  // Only a cookie that still verifies names a user for the audit event. With a missing, expired or
  // forged one the answer is the same: the cookie is cleared and 204 sent, so signing out twice
  // does no harm.
  if (auto cookie = auth::SessionManager::ReadCookie(req.header)) {
    if (Result<auth::Principal> p = auth->Sessions->Verify(*cookie, Now()); p.ok()) {
      if (auth->Audit) auth->Audit(service::WithActor(req.ctx, p->UID), "auth.logout", p->UID);
    }
  }
  auth->Sessions->ClearCookie(w.header());
  w.WriteHeader(204);
}

void Server::Me(ResponseWriter& w, Request& req) const {
  std::string mode = auth ? auth->Mode : "off";
  // An API token is looked for first and answers with its own name and scopes; it has no e-mail
  // and never reports admin. Otherwise the session's principal is used, whose scopes are derived
  // by ScopesFor.
  if (const store::ApiToken* t = TokenFromContext(req.ctx)) {
    return WriteJSON(w, 200, ToJSON(MeResponse{"token", t->name, "", "", false, t->scopes, mode}));
  }
  const auth::Principal* p = PrincipalFromContext(req.ctx);
  if (p == nullptr) return Unauthorized(w, req, "authentication required");
  WriteJSON(w, 200,
            ToJSON(MeResponse{"session", p->UID, p->Name, p->Email, p->Admin,
                              auth::ScopesFor(*p), mode}));
}

// Links.

LinkResponse Server::ToLink(const store::Link& l) const {
  LinkResponse r;
  r.code = l.code;
  r.shortURL = scheme + "://" + l.domain + "/" + l.code;
  r.targetURL = l.target_url;
  r.title = l.title;
  r.expiresAt = l.expires_at;
  // Worked out while the answer is built, not copied from a field of the link like its neighbours.
  r.expired = service::Expired(l);
  r.fallbackURL = l.fallback_url;
  r.tracking = std::string(l.tracking.String());
  r.domain = l.domain;
  r.createdBy = l.created_by;
  // A link without a ref and one with an empty ref look the same to the client.
  r.ref = l.ref.value_or("");
  r.source = l.source;
  r.createTime = l.create_time;
  r.updateTime = l.update_time;
  return r;
}

namespace {

// CreatedBy comes from the request's actor and not from the body, so a client can't name someone
// else as creator.
service::CreateParams ToCreateParams(const CreateLinkRequest& b, std::string actor) {
  service::CreateParams p;
  p.TargetURL = b.targetURL;
  p.Code = b.code;
  p.Title = b.title;
  p.ExpiresAt = b.expiresAt;
  p.FallbackURL = b.fallbackURL;
  p.Tracking = b.tracking;
  p.Domain = b.domain;
  p.CreatedBy = std::move(actor);
  p.Ref = b.ref;
  p.Source = b.source;
  return p;
}

std::vector<DayCountJSON> ToDays(const std::vector<service::DayCount>& days) {
  std::vector<DayCountJSON> out;
  for (const auto& d : days) out.push_back({FormatDay(DayOf(d.Day)), d.Count});
  return out;
}

std::vector<KeyCountJSON> ToKeys(const std::vector<service::KeyCount>& keys) {
  std::vector<KeyCountJSON> out;
  for (const auto& k : keys) out.push_back({k.Key, k.Count});
  return out;
}

// Maps a service error to the code shown for a bulk item. Whatever isn't recognised becomes
// "internal_error", which BulkLinks relies on to withhold the message.
std::string_view ErrCode(const Error& err) {
  if (As<service::ValidationError>(err) != nullptr) return "validation_error";
  if (Is(err, service::ErrNotFound())) return "not_found";
  if (Is(err, service::ErrCodeExists())) return "conflict";
  return "internal_error";
}

// The days of a statistics window; false when the 400 answer has been written.
bool DaysParam(ResponseWriter& w, const Request& req, int* days) {
  // Absent and empty both mean the default of 30 days.
  std::optional<std::string> v = QueryValue(req, "days");
  if (!v || v->empty()) {
    *days = 30;
    return true;
  }
  std::optional<int64_t> n = ParseInt(*v);
  // The range is tested on the 64-bit value, before the narrowing cast: 5000000000 parses but is
  // refused here and never reaches int.
  if (!n || *n < 1 || *n > 3650) {
    BadRequest(w, req, "days must be an integer in 1..3650");
    return false;
  }
  *days = static_cast<int>(*n);
  return true;
}

// Bounds the creates, expiries and deletes of one request taken together.
constexpr size_t kMaxBulkItems = 500;

}  // namespace

void Server::CreateLink(ResponseWriter& w, Request& req) const {
  CreateLinkRequest body;
  if (!DecodeJSON(w, req, body)) return;
  service::CreateParams p = ToCreateParams(body, Actor(req));
  store::Link link;
  unsigned status = 201;
  // With a ref the call can find an existing link: it then answers 200 with that link, and 201
  // only when one was created. Without a ref success is always 201.
  if (!body.ref.empty()) {
    auto r = links->CreateByRef(req.ctx, p);
    if (!r.ok()) return Fail(w, req, r.error());
    if (!r->created) status = 200;
    link = std::move(r->link);
  } else {
    auto r = links->Create(req.ctx, p);
    if (!r.ok()) return Fail(w, req, r.error());
    link = std::move(r).value();
  }
  w.header().set(http::field::location, "/links/" + link.code);
  WriteJSON(w, status, ToJSON(ToLink(link)));
}

// Serves both /links/{code} and /expand/{code}.
void Server::GetLink(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "code")) return;
  auto r = links->Get(req.ctx, req.Param("code"));
  if (!r.ok()) return Fail(w, req, r.error());
  WriteJSON(w, 200, ToJSON(ToLink(*r)));
}

void Server::ListLinks(ResponseWriter& w, Request& req) const {
  service::ListParams p;
  // The || stops at the first bad parameter, so only one 400 answer is written.
  if (!QueryText(w, req, "domain", &p.domain) || !QueryText(w, req, "ref", &p.ref) ||
      !QueryText(w, req, "q", &p.q) || !QueryText(w, req, "sort", &p.sort) ||
      !QueryText(w, req, "order", &p.order)) {
    return;
  }
  // An absent or empty limit or offset keeps the default of ListParams. A negative offset is
  // refused here, while the limit is only checked for being an integer.
  if (auto v = QueryValue(req, "limit"); v && !v->empty()) {
    auto n = ParseInt(*v);
    if (!n) return BadRequest(w, req, "limit must be an integer");
    p.limit = *n;
  }
  if (auto v = QueryValue(req, "offset"); v && !v->empty()) {
    auto n = ParseInt(*v);
    if (!n || *n < 0) return BadRequest(w, req, "offset must be a non-negative integer");
    p.offset = *n;
  }
  // The total comes from a call of its own with the same parameters; the length of the returned
  // page can't stand in for it.
  auto total = links->CountWhere(req.ctx, p);
  if (!total.ok()) return Fail(w, req, total.error());
  auto list = links->List(req.ctx, p);
  if (!list.ok()) return Fail(w, req, list.error());
  ListLinksResponse out;
  for (const auto& l : *list) out.links.push_back(ToLink(l));
  out.total = *total;
  out.limit = p.limit;
  out.offset = p.offset;
  WriteJSON(w, 200, ToJSON(out));
}

void Server::UpdateLink(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "code")) return;
  UpdateLinkRequest body;
  if (!DecodeJSON(w, req, body)) return;
  service::UpdateParams p;
  p.TargetURL = body.targetURL;
  p.Title = body.title;
  p.ExpiresAt = body.expiresAt;
  // Removing the expiry has its own flag, and leaving the flag out counts as false, so a body that
  // doesn't mention the expiry asks for no removal.
  p.ClearExpiresAt = body.clearExpiresAt.value_or(false);
  p.FallbackURL = body.fallbackURL;
  p.Tracking = body.tracking;
  auto r = links->Update(req.ctx, req.Param("code"), p);
  if (!r.ok()) return Fail(w, req, r.error());
  WriteJSON(w, 200, ToJSON(ToLink(*r)));
}

void Server::ExpireLink(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "code")) return;
  auto r = links->Expire(req.ctx, req.Param("code"));
  if (!r.ok()) return Fail(w, req, r.error());
  WriteJSON(w, 200, ToJSON(ToLink(*r)));
}

void Server::DeleteLink(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "code")) return;
  auto r = links->Delete(req.ctx, req.Param("code"));
  if (!r.ok()) return Fail(w, req, r.error());
  w.WriteHeader(204);
}

// Runs each item by itself: a failed one is reported in its result and the rest go on, so the
// answer is 200 even if every item failed. Creates run first, then expiries, then deletes, so a
// later list can name a code that an earlier one created.
void Server::BulkLinks(ResponseWriter& w, Request& req) const {
  BulkRequest body;
  if (!DecodeJSON(w, req, body)) return;
  size_t n = body.create.size() + body.expire.size() + body.delete_.size();
  if (n == 0) return BadRequest(w, req, "bulk request has no items");
  // Checked before any item runs: 300 creates, 150 expiries and 51 deletes make 501, and nothing
  // is changed.
  if (n > kMaxBulkItems) {
    return BadRequest(w, req, fmt::format("bulk request exceeds {} items", kMaxBulkItems));
  }
  BulkResponse out;
  // Records one item's result and keeps the ok and failed counts in step with it. It has to run
  // before the item is moved into its list.
  auto outcome = [&](BulkItemResult& item, const Result<void>& r) {
    if (r.ok()) {
      item.ok = true;
      ++out.ok;
      return;
    }
    ++out.failed;
    item.error = r.error().message();
    item.errorCode = std::string(ErrCode(r.error()));
    // The real cause goes to the log only; the client gets a fixed text, as internal messages may
    // reveal details of the database.
    if (item.errorCode == "internal_error") {
      log.Error("bulk item", {{"err", r.error()}});
      item.error = "internal error";
    }
  };
  std::string actor = Actor(req);
  for (const CreateLinkRequest& c : body.create) {
    BulkItemResult item;
    item.code = c.code;
    item.targetURL = c.targetURL;
    service::CreateParams p = ToCreateParams(c, actor);
    Result<void> done = Ok();
    if (!c.ref.empty()) {
      auto r = links->CreateByRef(req.ctx, p);
      // On success the code is the stored link's, which matters when the service chose it or the
      // ref already had a link. On failure the requested code stays.
      if (r.ok()) item.code = r->link.code; else done = r.error();
    } else {
      auto r = links->Create(req.ctx, p);
      if (r.ok()) item.code = r->code; else done = r.error();
    }
    outcome(item, done);
    out.created.push_back(std::move(item));
  }
  for (const std::string& code : body.expire) {
    BulkItemResult item;
    item.code = code;
    auto r = links->Expire(req.ctx, code);
    // Expire returns the link, but outcome needs only success or error, so the value is dropped.
    outcome(item, r.ok() ? Result<void>(Ok()) : Result<void>(r.error()));
    out.expired.push_back(std::move(item));
  }
  for (const std::string& code : body.delete_) {
    BulkItemResult item;
    item.code = code;
    outcome(item, links->Delete(req.ctx, code));
    out.deleted.push_back(std::move(item));
  }
  WriteJSON(w, 200, ToJSON(out));
}

void Server::LinkStats(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "code")) return;
  int days = 0;
  // Both checks come before the statistics query, and the window used is repeated in the answer,
  // so a client that sent no days sees the 30 applied.
  if (!DaysParam(w, req, &days)) return;
  auto r = stats->Link(req.ctx, req.Param("code"), days);
  if (!r.ok()) return Fail(w, req, r.error());
  LinkStatsResponse out{r->Code, r->Clicks, days, ToDays(r->ByDay), ToKeys(r->ByCountry),
                        ToKeys(r->ByReferrer), r->UpdatedAt};
  WriteJSON(w, 200, ToJSON(out));
}

void Server::GlobalStats(ResponseWriter& w, Request& req) const {
  int days = 0;
  if (!DaysParam(w, req, &days)) return;
  auto r = stats->Global(req.ctx, days);
  if (!r.ok()) return Fail(w, req, r.error());
  StatsResponse out{r->Links, r->Clicks, days, ToDays(r->ByDay), ToKeys(r->TopLinks)};
  WriteJSON(w, 200, ToJSON(out));
}

// Tokens.

TokenResponse ToToken(const store::ApiToken& t) {
  // The last field, the token's text, stays empty here; only CreateToken fills it in.
  return TokenResponse{t.id, t.name, t.scopes, t.last_used, t.revoked_at, t.create_time, ""};
}

void Server::CreateToken(ResponseWriter& w, Request& req) const {
  CreateTokenRequest body;
  if (!DecodeJSON(w, req, body)) return;
  auto r = tokens->Create(req.ctx, body.name, body.scopes);
  if (!r.ok()) return Fail(w, req, r.error());
  TokenResponse out = ToToken(r->token);
  // The text is returned in this answer alone: the token list is built by ToToken, which leaves it
  // out, so the client has to keep it now.
  out.token = r->text;
  WriteJSON(w, 201, ToJSON(out));
}

void Server::ListTokens(ResponseWriter& w, Request& req) const {
  auto r = tokens->List(req.ctx);
  if (!r.ok()) return Fail(w, req, r.error());
  ListTokensResponse out;
  for (const auto& t : *r) out.tokens.push_back(ToToken(t));
  WriteJSON(w, 200, ToJSON(out));
}

void Server::RevokeToken(ResponseWriter& w, Request& req) const {
  std::optional<int64_t> id = ParseInt(req.Param("id"));
  // Text that isn't a number, zero and negative ids are refused before the service is called.
  if (!id || *id <= 0) return BadRequest(w, req, "token id must be a positive integer");
  if (auto r = tokens->Revoke(req.ctx, *id); !r.ok()) return Fail(w, req, r.error());
  w.WriteHeader(204);
}

// Nodes.

NodeResponse ToNode(const store::Node& n) {
  // The DSN given at registration isn't among the fields, so no node answer repeats it.
  return NodeResponse{n.name, n.cert_cn, n.enabled, n.last_seen, n.health, n.create_time,
                      n.update_time};
}

// Tells the engine about a node change that is already stored. A failure is therefore logged and
// not answered, and a missing or unavailable engine is passed over in silence.
void Server::RefreshSouthbound(const Request& req) const {
  if (!sb) return;
  Result<void> r = sb->Refresh(req.ctx);
  if (r.ok() || Is(r.error(), ErrSouthboundUnavailable())) return;
  log.Warn("southbound refresh", {{"err", r.error()}});
}

// Used where the engine's result is the answer itself: an unavailable engine gives 503, other
// errors take the usual path through Fail.
void Server::SouthboundError(ResponseWriter& w, const Request& req, const Error& err) const {
  if (Is(err, ErrSouthboundUnavailable())) {
    return WriteError(w, req, 503, "not_available", "southbound engine not running");
  }
  Fail(w, req, err);
}

void Server::RegisterNode(ResponseWriter& w, Request& req) const {
  RegisterNodeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  auto r = nodes->Register(req.ctx, body.name, body.dsn, body.certCN, body.enabled);
  if (!r.ok()) return Fail(w, req, r.error());
  // Runs after the node is stored, so that the refresh can pick it up, and before the answer is
  // written.
  RefreshSouthbound(req);
  w.header().set(http::field::location, "/nodes/" + r->name);
  WriteJSON(w, 201, ToJSON(ToNode(*r)));
}

void Server::ListNodes(ResponseWriter& w, Request& req) const {
  auto r = nodes->List(req.ctx);
  if (!r.ok()) return Fail(w, req, r.error());
  ListNodesResponse out;
  for (const auto& n : *r) out.nodes.push_back(ToNode(n));
  WriteJSON(w, 200, ToJSON(out));
}

void Server::GetNode(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "name")) return;
  auto r = nodes->Get(req.ctx, req.Param("name"));
  if (!r.ok()) return Fail(w, req, r.error());
  WriteJSON(w, 200, ToJSON(ToNode(*r)));
}

void Server::UpdateNode(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "name")) return;
  UpdateNodeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  auto r = nodes->Update(req.ctx, req.Param("name"), body.dsn, body.certCN, body.enabled);
  if (!r.ok()) return Fail(w, req, r.error());
  RefreshSouthbound(req);
  WriteJSON(w, 200, ToJSON(ToNode(*r)));
}

void Server::DeleteNode(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "name")) return;
  if (auto r = nodes->Delete(req.ctx, req.Param("name")); !r.ok()) return Fail(w, req, r.error());
  // Reached only once the delete has succeeded; a refused delete leaves the engine undisturbed.
  RefreshSouthbound(req);
  w.WriteHeader(204);
}

void Server::SyncNode(ResponseWriter& w, Request& req) const {
  if (!PathText(w, req, "name")) return;
  // The node is looked up first, so an unknown name gives 404 even when no engine is configured.
  // The name serves only this check: the engine calls below don't receive it.
  if (auto r = nodes->Get(req.ctx, req.Param("name")); !r.ok()) return Fail(w, req, r.error());
  if (!sb) return WriteError(w, req, 503, "not_available", "southbound engine not running");
  // Unlike RefreshSouthbound, an error here ends the request, because the sync is what the client
  // asked for. Refresh comes before Reconcile and Pull so that they work from the current nodes.
  if (auto r = sb->Refresh(req.ctx); !r.ok()) return SouthboundError(w, req, r.error());
  sb->Reconcile();
  auto pulled = sb->Pull(req.ctx);
  if (!pulled.ok()) return SouthboundError(w, req, pulled.error());
  WriteJSON(w, 202, ToJSON(SyncResponse{true, pulled->nodes, pulled->failed, pulled->rows}));
}

}  // namespace zv::api::detail

namespace zv::api {

const Error& ErrSouthboundUnavailable() {
  // Created on the first call and shared from then on, so the code that returns this error and the
  // Is() checks above refer to the same object.
  static const Error e("southbound not available");
  return e;
}

}  // namespace zv::api
