/*
 * Runs one zv command from its arguments to its exit code. Run strips the JSON switch, finds the
 * command in the table and hands its handler a Call, which borrows the context, client and streams
 * from Run. A handler checks its arguments first and returns 2 for a bad one, then sends one
 * request through Client::Do and passes the decoded answer to a printer, or the raw body in JSON
 * mode. Failed requests end in Fail, whose 1 becomes the exit code. Text arguments enter a request
 * path only through PathEscape or QueryEscape, so a "/" or "&" in them stays data.
 */
#include "cmd/zv/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>

#include "cmd/zv/link_fields.h"
#include "cmd/zv/output.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/manager/api/rest/records.h"

namespace zv::cli {
namespace json = boost::json;

namespace {

// What a handler gets: the run's context, the client, the arguments after the command's
// name, JSON mode, the output streams, the configured domain and standard input.
struct Call {
  // The references point at Run's locals and parameters, so a Call must not outlive the Run that
  // made it.
  const Context& ctx;
  Client& client;
  // For "tokens create --name x" this holds create, --name and x, so in commands with subcommands
  // args[0] is the subcommand.
  std::vector<std::string> args;
  bool json;
  std::ostream& out;
  std::ostream& err;
  const std::string& domain;
  int in_fd;
};

using Handler = int (*)(Call&);

// name repeats the table key, and usage is what the listing prints after the name.
struct Command {
  std::string name;
  std::string usage;
  Handler run;
};

// 65536 bytes including the line end, so a line of 65535 bytes plus its newline still passes.
constexpr size_t kMaxLineBytes = 64 << 10;
// Limits the DSN after trimming. The error text in CmdNodes spells the number out and has to
// change with it.
constexpr size_t kMaxDSNBytes = 4096;

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up fail every test, so each byte
// of a UTF-8 sequence is percent-escaped by Escape.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Copies unreserved bytes and those in `keep`, and writes the others as "%" and two upper-case hex
// digits. "%" is in no caller's `keep`, so text that already looks escaped is escaped again: "50%"
// becomes "50%25". With space_plus a blank becomes "+" instead of "%20".
std::string Escape(std::string_view s, std::string_view keep, bool space_plus) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xC3 is formatted as C3 and not as a
  // negative number.
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

flags::FlagSet NewFlags(std::string name) { return flags::FlagSet(std::move(name)); }

// Parses the re-ordered arguments; a failure prints the parser's message and the flag list
// on err. The positional arguments are fs.Args() afterwards.
bool ParseFlags(flags::FlagSet& fs, const std::vector<std::string>& args, std::ostream& err) {
  // Every flag must be defined on fs before this point: Reorder looks each one up to learn whether
  // the next argument is its value.
  Result<void> r = fs.Parse(Reorder(fs, args));
  if (r.ok()) return true;
  // A request for help prints the flag list without an error message, but still returns false, so
  // the handler exits with 2.
  if (!Is(r.error(), flags::ErrHelp())) err << r.error().message() << "\n";
  fs.PrintUsage(err);
  return false;
}

// Prints the answer's raw body in JSON mode, else calls `text`.
template <typename Text>
int Show(Call& c, const Reply& r, Text text) {
  // Client::Do has decoded the body before this point where the handler gave it a target, so an
  // answer that does not decode fails in JSON mode too. Printing the raw body keeps keys that the
  // response type does not know.
  if (c.json) {
    PrintJSON(c.out, r.body);
  } else {
    text();
  }
  return 0;
}

// After an ok result *out holds the decoded answer, except after an empty 204, when it keeps its
// initial values.
template <typename Out>
Result<Reply> Get(Call& c, const std::string& path, Out* out) {
  return c.client.Do(c.ctx, "GET", path, nullptr, out);
}

int CmdMe(Call& c) {
  api::MeResponse me;
  auto r = Get(c, "/auth/me", &me);
  if (!r.ok()) return Fail(c.err, r.error());
  return Show(c, *r, [&] { PrintMe(c.out, me); });
}

// The argument count, the target and the expiry are all checked before the request is built, so a
// usage error never reaches the manager.
int CmdCreate(Call& c) {
  auto fs = NewFlags("create");
  LinkFlags link_flags(fs, LinkCommand::kCreate, c.domain);
  if (!ParseFlags(fs, c.args, c.err)) return 2;
  if (fs.Args().size() != 1) {
    c.err << "usage: zv create URL [flags]\n";
    return 2;
  }
  const std::string& target = fs.Args()[0];
  if (!ValidTarget(target)) {
    c.err << "zv: target must be an absolute http(s) URL\n";
    return 2;
  }
  // Two layers: the Result carries a malformed value, the optional inside it tells whether an
  // expiry was given at all. Hence the exp.ok() test here and the *exp tests below.
  auto exp = ParseExpires(link_flags.expires(), Now());
  if (!exp.ok()) {
    c.err << "zv: " << exp.error().message() << "\n";
    return 2;
  }
  api::CreateLinkRequest req;
  req.targetURL = target;
  link_flags.Fill(req);
  if (*exp) req.expiresAt = (*exp)->instant;
  json::value body = api::ToJSON(req);
  // The instant goes out in the zone it was given in (the local one for a duration).
  if (*exp) body.as_object()["expiresAt"] = FormatRFC3339MicroAt((*exp)->instant, (*exp)->offset);
  api::LinkResponse link;
  auto r = c.client.Do(c.ctx, "POST", "/links", &body, &link);
  if (!r.ok()) return Fail(c.err, r.error());
  return Show(c, *r, [&] {
    // Status 200 is how the manager tells that the ref already had a link. A newly made link
    // arrives with another 2xx status and is printed without this line.
    if (r->status == 200) c.out << "existing link for ref (unchanged):\n";
    PrintLink(c.out, link);
  });
}

// The one argument of get, expire and delete, or nothing after printing the usage line.
std::optional<std::string> OneCode(Call& c, std::string_view name) {
  if (c.args.size() != 1) {
    c.err << "usage: zv " << name << " CODE\n";
    return std::nullopt;
  }
  return c.args[0];
}

int CmdGet(Call& c) {
  auto code = OneCode(c, "get");
  if (!code) return 2;
  api::LinkResponse link;
  auto r = Get(c, "/links/" + PathEscape(*code), &link);
  if (!r.ok()) return Fail(c.err, r.error());
  return Show(c, *r, [&] { PrintLink(c.out, link); });
}

int CmdExpire(Call& c) {
  auto code = OneCode(c, "expire");
  if (!code) return 2;
  api::LinkResponse link;
  auto r = c.client.Do(c.ctx, "POST", "/links/" + PathEscape(*code) + "/expire", nullptr, &link);
  if (!r.ok()) return Fail(c.err, r.error());
  return Show(c, *r, [&] {
    c.out << fmt::format("expired {} ({})\n", EscapeControls(link.code),
                         EscapeControls(link.shortURL));
  });
}

// No output object is passed to Do, so the answer's body is not decoded and may be empty. What is
// printed, in JSON mode as well, is built from the code given on the command line.
int CmdDelete(Call& c) {
  auto code = OneCode(c, "delete");
  if (!code) return 2;
  auto r = c.client.Do(c.ctx, "DELETE", "/links/" + PathEscape(*code), nullptr);
  if (!r.ok()) return Fail(c.err, r.error());
  if (c.json) {
    c.out << "{\"deleted\":" << Quote(*code) << "}\n";
  } else {
    c.out << "deleted " << *code << "\n";
  }
  return 0;
}

// With the default flags the path is "/links?limit=50&offset=0&order=desc&sort=createTime". The
// map, not the order of insertion, decides where q and ref land: between order and sort.
int CmdList(Call& c) {
  auto fs = NewFlags("list");
  std::string* q = fs.String("q", "", "search code/title/target");
  std::string* ref = fs.String("ref", "", "exact ref");
  int64_t* limit = fs.Int64("limit", 50, "page size (\u2264500)");
  int64_t* offset = fs.Int64("offset", 0, "offset");
  std::string* sort = fs.String("sort", "createTime", "createTime|code|expiresAt");
  std::string* order = fs.String("order", "desc", "asc|desc");
  if (!ParseFlags(fs, c.args, c.err)) return 2;
  // Keys in ascending byte order.
  std::map<std::string, std::string> query{{"limit", std::to_string(*limit)},
                                           {"offset", std::to_string(*offset)},
                                           {"sort", *sort},
                                           {"order", *order}};
  // An empty q or ref counts as not given and is left out of the query.
  if (!q->empty()) query["q"] = *q;
  if (!ref->empty()) query["ref"] = *ref;
  std::string path = "/links?";
  for (const auto& [k, v] : query) {
    // Only the first pair follows the "?" directly. A value cannot end the path in "?", because
    // QueryEscape turns that character into "%3F", so the test holds for each later pair.
    if (path.back() != '?') path += '&';
    path += QueryEscape(k) + "=" + QueryEscape(v);
  }
  api::ListLinksResponse list;
  auto r = Get(c, path, &list);
  if (!r.ok()) return Fail(c.err, r.error());
  return Show(c, *r, [&] { PrintLinks(c.out, list.links, list.total, list.limit, list.offset); });
}

// One optional positional argument selects the endpoint: "stats abc --days 7" asks for
// "/links/abc/stats?days=7", and plain "stats" for "/stats?days=30". The two answers have
// different types, hence the two branches.
int CmdStats(Call& c) {
  auto fs = NewFlags("stats");
  int64_t* days = fs.Int64("days", 30, "window in days (1..3650)");
  if (!ParseFlags(fs, c.args, c.err)) return 2;
  const auto& pos = fs.Args();
  if (pos.size() > 1) {
    c.err << "usage: zv stats [CODE] [--days N]\n";
    return 2;
  }
  std::string window = "?days=" + std::to_string(*days);
  if (pos.size() == 1) {
    api::LinkStatsResponse s;
    auto r = Get(c, "/links/" + PathEscape(pos[0]) + "/stats" + window, &s);
    if (!r.ok()) return Fail(c.err, r.error());
    return Show(c, *r, [&] { PrintLinkStats(c.out, s); });
  }
  api::StatsResponse s;
  auto r = Get(c, "/stats" + window, &s);
  if (!r.ok()) return Fail(c.err, r.error());
  return Show(c, *r, [&] { PrintStats(c.out, s); });
}

// Copies the text at once, since strerror may return a buffer that a later call overwrites.
std::string Errno(int e) { return strerror(e); }

// The offset from UTC of the machine's local zone at `t`.
std::chrono::seconds LocalOffset(Time t) {
  // floor, not truncation, so that an instant before 1970 with a fraction falls in the second that
  // contains it: -0.5 s becomes -1, not 0.
  time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // When the time cannot be broken down, for instance because its year does not fit, UTC is used.
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

// All of `fd` up to max+1 bytes (so that a longer input shows as longer than max).
Result<std::string> ReadAll(int fd, size_t max, std::string_view name) {
  std::string s;
  char buf[16384];
  // The loop ends at end of input or once s holds max+1 bytes. A caller detects overlong input by
  // a size above max; nothing is reported as an error here.
  while (s.size() <= max) {
    // The loop condition keeps max + 1 - s.size() at 1 or more, so a return of 0 can only mean end
    // of input. max must be below SIZE_MAX, or max + 1 would wrap to 0.
    ssize_t n = read(fd, buf, std::min(sizeof buf, max + 1 - s.size()));
    if (n < 0) {
      // A signal that arrives before any data is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      return Errorf("read {}: {}", name, Errno(errno));
    }
    if (n == 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// The target lines of a bulk input: trimmed, without empty lines and "#" comments. A line
// may hold kMaxLineBytes with its line end.
Result<std::vector<std::string>> ReadTargets(int fd, const std::string& name) {
  // In effect no limit on the whole input: SIZE_MAX - 1 is the largest max for which ReadAll's max
  // + 1 does not wrap.
  ZV_ASSIGN_OR_RETURN(std::string text, ReadAll(fd, SIZE_MAX - 1, name));
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The length takes in the newline, and a last line without one runs to the end of the text. It
    // is at least 1, so each round shortens `rest`.
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    // Checked before trimming, so an overlong comment or a line of blanks also fails the whole
    // input.
    if (len > kMaxLineBytes) {
      return Errorf("read {}: line longer than {} bytes", name, kMaxLineBytes);
    }
    std::string_view t = TrimASCIISpace(rest.substr(0, len));
    // Only the first character after trimming marks a comment: "  # old" is skipped, while a URL
    // with a "#fragment" is kept. emplace_back copies the text, because the views die with `text`.
    if (!t.empty() && t.front() != '#') lines.emplace_back(t);
    rest.remove_prefix(len);
  }
  return lines;
}

// Sends all targets in one request and reports on each one. The link flags are parsed once and
// apply to every link of the batch.
int CmdBulkCreate(Call& c) {
  auto fs = NewFlags("bulk-create");
  LinkFlags link_flags(fs, LinkCommand::kBulkCreate, c.domain);
  if (!ParseFlags(fs, c.args, c.err)) return 2;
  if (fs.Args().size() != 1) {
    c.err << "usage: zv bulk-create FILE|-\n";
    return 2;
  }
  const std::string& file = fs.Args()[0];
  int fd = c.in_fd;
  if (file != "-") {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(c.err, Errorf("open {}: {}", file, Errno(errno)));
  }
  auto targets = ReadTargets(fd, file == "-" ? "standard input" : file);
  // Only a descriptor opened here is closed; standard input belongs to the caller. Closing before
  // the result is checked covers the failed read as well.
  if (file != "-") close(fd);
  if (!targets.ok()) {
    c.err << "zv: " << targets.error().message() << "\n";
    return 1;
  }
  // A readable input with nothing but blanks and comments is a usage error (2), unlike an
  // unreadable one (1), and no empty batch is sent.
  if (targets->empty()) {
    c.err << "zv: no URLs\n";
    return 2;
  }
  api::BulkRequest req;
  for (std::string& t : *targets) {
    api::CreateLinkRequest item;
    item.targetURL = std::move(t);
    link_flags.Fill(item);
    req.create.push_back(std::move(item));
  }
  json::value body = api::ToJSON(req);
  api::BulkResponse res;
  auto r = c.client.Do(c.ctx, "POST", "/links:bulk", &body, &res);
  if (!r.ok()) return Fail(c.err, r.error());
  if (c.json) {
    PrintJSON(c.out, r->body);
    return 0;
  }
  for (const auto& item : res.created) {
    if (item.ok) {
      c.out << fmt::format("ok   {}  {}\n", EscapeControls(item.code),
                           EscapeControls(item.targetURL));
    } else {
      c.out << fmt::format("FAIL {}  {}: {}\n", EscapeControls(item.code),
                           EscapeControls(item.targetURL), EscapeControls(item.error));
    }
  }
  c.out << fmt::format("{} ok, {} failed\n", res.ok, res.failed);
  // Single links can fail inside a successful reply, so the failed count and not the HTTP status
  // decides the code here.
  return res.failed > 0 ? 1 : 0;
}

// `args` must not be empty, since begin() + 1 would pass the end. Both callers have read args[0]
// before they call this.
std::vector<std::string> Rest(const std::vector<std::string>& args) {
  return {args.begin() + 1, args.end()};
}

// Keeps empty parts and does not trim: "a,,b" gives "a", "" and "b", and an empty string gives one
// empty part, never an empty list.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    // Without a comma find returns npos, and substr(0, npos) takes all that is left, so the last
    // part needs no code of its own.
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Dispatches on the first argument. Only create has flags, so it alone goes through ParseFlags,
// with the subcommand's name removed first.
int CmdTokens(Call& c) {
  if (c.args.empty()) {
    c.err << "usage: zv tokens list | create --name N --scopes a,b | revoke ID\n";
    return 2;
  }
  const std::string& sub = c.args[0];
  if (sub == "list") {
    api::ListTokensResponse list;
    auto r = Get(c, "/tokens", &list);
    if (!r.ok()) return Fail(c.err, r.error());
    return Show(c, *r, [&] { PrintTokens(c.out, list.tokens); });
  }
  if (sub == "create") {
    auto fs = NewFlags("tokens create");
    std::string* name = fs.String("name", "", "token name");
    std::string* scopes = fs.String("scopes", "links:read,links:write", "comma-separated scopes");
    if (!ParseFlags(fs, Rest(c.args), c.err)) return 2;
    if (name->empty()) {
      c.err << "zv: --name is required\n";
      return 2;
    }
    json::value body =
        api::ToJSON(api::CreateTokenRequest{.name = *name, .scopes = SplitComma(*scopes)});
    api::TokenResponse tok;
    auto r = c.client.Do(c.ctx, "POST", "/tokens", &body, &tok);
    if (!r.ok()) return Fail(c.err, r.error());
    return Show(c, *r, [&] {
      c.out << fmt::format("token {} {} created; plaintext (shown ONCE):\n{}\n", tok.id,
                           Quote(tok.name), EscapeControls(tok.token));
    });
  }
  if (sub == "revoke") {
    if (c.args.size() != 2) {
      c.err << "usage: zv tokens revoke ID\n";
      return 2;
    }
    auto r = c.client.Do(c.ctx, "DELETE", "/tokens/" + PathEscape(c.args[1]), nullptr);
    if (!r.ok()) return Fail(c.err, r.error());
    c.out << "revoked token " << c.args[1] << "\n";
    return 0;
  }
  c.err << "zv: unknown tokens subcommand " << Quote(sub) << "\n";
  return 2;
}

// Works like CmdTokens, except that register also reads standard input. The DSN comes from there
// because command-line arguments can be seen in the process list.
int CmdNodes(Call& c) {
  if (c.args.empty()) {
    c.err << "usage: zv nodes list | register --name N (DSN on stdin) [--cert-cn CN] | sync "
             "NAME\n";
    return 2;
  }
  const std::string& sub = c.args[0];
  if (sub == "list") {
    api::ListNodesResponse list;
    auto r = Get(c, "/nodes", &list);
    if (!r.ok()) return Fail(c.err, r.error());
    return Show(c, *r, [&] { PrintNodes(c.out, list.nodes); });
  }
  if (sub == "sync") {
    if (c.args.size() != 2) {
      c.err << "usage: zv nodes sync NAME\n";
      return 2;
    }
    api::SyncResponse s;
    auto r = c.client.Do(c.ctx, "POST", "/nodes/" + PathEscape(c.args[1]) + "/sync", nullptr, &s);
    if (!r.ok()) return Fail(c.err, r.error());
    return Show(c, *r, [&] {
      c.out << fmt::format("reconciled; pulled {} nodes ({} failed), {} rows\n", s.pulledNodes,
                           s.pullFailed, s.pulledRows);
    });
  }
  if (sub == "register") {
    auto fs = NewFlags("nodes register");
    std::string* name = fs.String("name", "", "node name");
    std::string* cert_cn = fs.String("cert-cn", "", "client cert CN");
    if (!ParseFlags(fs, Rest(c.args), c.err)) return 2;
    if (name->empty()) {
      c.err << "zv: --name is required; the DSN is read from stdin (never argv)\n";
      return 2;
    }
    // A connection string is never cut: a cut one would be stored corrupted. Some trailing
    // white space beyond the limit is allowed for.
    auto input = ReadAll(c.in_fd, 2 * kMaxDSNBytes, "standard input");
    // A view into *input, which therefore has to live until the DSN is copied into the request.
    std::string_view dsn = input.ok() ? TrimASCIISpace(*input) : std::string_view();
    // Two tests, because ReadAll stops at 8193 bytes: a raw size above 8192 means the input may go
    // on unseen, and otherwise the trimmed size decides. A DSN of 4096 bytes plus a newline reads
    // as 4097 bytes, trims to 4096 and passes.
    if ((input.ok() && input->size() > 2 * kMaxDSNBytes) || dsn.size() > kMaxDSNBytes) {
      c.err << "zv: DSN longer than 4096 bytes\n";
      return 2;
    }
    if (dsn.empty()) {
      c.err << "zv: DSN expected on stdin\n";
      return 2;
    }
    api::RegisterNodeRequest req{
        .name = *name, .dsn = std::string(dsn), .certCN = *cert_cn, .enabled = std::nullopt};
    json::value body = api::ToJSON(req);
    api::NodeResponse node;
    auto r = c.client.Do(c.ctx, "POST", "/nodes", &body, &node);
    if (!r.ok()) return Fail(c.err, r.error());
    return Show(c, *r, [&] {
      c.out << fmt::format("registered node {} (enabled={})\n", EscapeControls(node.name),
                           node.enabled);
    });
  }
  c.err << "zv: unknown nodes subcommand " << Quote(sub) << "\n";
  return 2;
}

// A name registered twice keeps its first entry, since emplace does not replace.
void Register(std::map<std::string, Command>& table, std::string name, std::string usage,
              Handler run) {
  // A separate copy for the key, because `name` itself is moved into the Command in the same call.
  std::string key = name;
  table.emplace(std::move(key), Command{std::move(name), std::move(usage), run});
}

// Built on first use and never changed afterwards, so references and iterators into it stay valid.
// Run uses it for look-up and Usage for the listing, so a command added here shows up in both.
const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> t;
    Register(t, "me", "\u2014 who the token is", CmdMe);
    Register(t, "create", CreateUsage(), CmdCreate);
    Register(t, "get", "CODE", CmdGet);
    Register(t, "list",
             "[--q TEXT] [--ref R] [--limit N] [--offset N] [--sort createTime|code|expiresAt] "
             "[--order asc|desc]",
             CmdList);
    Register(t, "expire", "CODE", CmdExpire);
    Register(t, "delete", "CODE (irreversible \u2014 prefer expire)", CmdDelete);
    Register(t, "stats", "[CODE] [--days N]", CmdStats);
    Register(t, "bulk-create", "FILE|- (one target URL per line) [--tracking \u2026] [--domain D]",
             CmdBulkCreate);
    Register(t, "tokens", "list | create --name N --scopes a,b | revoke ID", CmdTokens);
    Register(t, "nodes", "list | register --name N (DSN on stdin) [--cert-cn CN] | sync NAME",
             CmdNodes);
    return t;
  }();
  return table;
}

}  // namespace

// "--json" counts wherever it stands, even after a "--": {"get", "--json", "abc"} becomes {"get",
// "abc"} in JSON mode. The handlers therefore never see it and define no such flag.
int Run(std::vector<std::string> args, std::ostream& out, std::ostream& err, const Config& cfg,
        int in_fd) {
  auto json_flag = std::remove(args.begin(), args.end(), "--json");
  // Must be computed before the erase, which invalidates json_flag. std::remove returns the old
  // end exactly when nothing matched.
  bool json_mode = json_flag != args.end();
  args.erase(json_flag, args.end());
  if (args.empty()) {
    Usage(err);
    return 2;
  }
  const auto& table = Commands();
  auto it = table.find(args[0]);
  if (it == table.end()) {
    err << "zv: unknown command " << Quote(args[0]) << "\n";
    Usage(err);
    return 2;
  }
  // The 30 seconds start before the handler runs, so time spent reading a file or standard input
  // counts against the request that follows. The reading itself does not watch the deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Client client = NewClient(cfg.url, cfg.token);
  Call call{ctx, client, {args.begin() + 1, args.end()}, json_mode, out, err, cfg.domain, in_fd};
  int code = it->second.run(call);
  cancel();
  out.flush();
  return code;
}

void Usage(std::ostream& out) {
  out << "zv \u2014 zelvani short-link CLI (https://\u2026/api/v1)\n"
         "usage: zv [--json] <command> [args]\n"
         "config: ZV_URL, ZV_TOKEN, ZV_DOMAIN env; else ~/.config/zelvani/zv.yaml (url, token, "
         "domain); else ~/.config/zelvani/admin-token\n"
         "commands:\n";
  for (const auto& [name, cmd] : Commands()) {
    // The column is 12 wide and the longest name, bulk-create, has 11 characters, so the usage
    // texts line up. A longer name would push its own line out.
    out << fmt::format("  zv {:<12} {}\n", name, cmd.usage);
  }
}

int Fail(std::ostream& err, const Error& e) {
  // The text may carry the server's words: written with its control characters escaped.
  if (const APIError* api = As<APIError>(e)) {
    err << "zv: " << EscapeControls(api->Text()) << "\n";
  } else {
    err << "zv: " << EscapeControls(e.message()) << "\n";
  }
  return 1;
}

// {"URL", "--title", "x"} becomes {"--title", "x", "--", "URL"} if --title takes a value. A flag
// that fs does not know is passed on alone, and its would-be value counts as positional; the
// parser then deals with the unknown flag.
std::vector<std::string> Reorder(const flags::FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> flag_args, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is positional, which is what lets bulk-create name standard input by it.
    if (a.size() > 1 && a[0] == '-') {
      flag_args.push_back(a);
      // "--name=x" carries its value with it, so the next argument must not be consumed.
      if (a.find('=') == std::string::npos) {
        const flags::Flag* f = fs.Lookup(std::string_view(a).substr(a.find_first_not_of('-')));
        if (f != nullptr && f->kind != flags::Kind::kBool) {
          // A value flag that ends the arguments has no value: left last, without the
          // positionals, so that the parser reports it instead of taking "--" as its value.
          if (i + 1 == args.size()) return flag_args;
          // Taken whatever it looks like, so a value may begin with "-", as in "--offset -1".
          flag_args.push_back(args[++i]);
        }
      }
      continue;
    }
    positional.push_back(a);
  }
  // The "--" keeps the parser from reading a positional argument that begins with "-" as a flag.
  if (!positional.empty()) {
    flag_args.push_back("--");
    flag_args.insert(flag_args.end(), positional.begin(), positional.end());
  }
  return flag_args;
}

Result<std::optional<ZonedTime>> ParseExpires(std::string_view text, Time now) {
  if (text.empty()) return std::optional<ZonedTime>();
  if (text[0] == '+') {
    auto d = ParseDuration(text.substr(1));
    if (!d.ok()) return WrapErrorf(d.error(), "--expires: {}", d.error().message());
    // Cut to whole microseconds, the precision in which CmdCreate writes the time: 1.0000009 s
    // counts as 1 s.
    const Time t = now + std::chrono::floor<std::chrono::microseconds>(*d);
    // The offset is looked up at the expiry, not at `now`: across a change to summer time the
    // result carries the offset in force on that later day.
    return std::optional<ZonedTime>(ZonedTime{t, LocalOffset(t)});
  }
  auto t = ParseRFC3339Zoned(text);
  if (!t.ok()) {
    return WrapErrorf(t.error(), "--expires: want RFC3339 or +duration: {}", t.error().message());
  }
  return std::optional<ZonedTime>(*t);
}

// The characters kept have no special meaning inside a segment, while "/", "?" and "#" would end
// it: "a/b?c" becomes "a%2Fb%3Fc".
std::string PathEscape(std::string_view s) { return Escape(s, "$&+:=@", false); }

// Keeps nothing beyond the unreserved characters, because "&", "=" and "+" have a meaning in a
// query: "a&b c" becomes "a%26b+c", and a real plus sign "%2B".
std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }

bool ValidTarget(std::string_view s) { return IsAbsoluteHTTPURL(s); }

}  // namespace zv::cli
