#include "internal/manager/importer/export.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "store/schema/limits.h"

namespace zv::importer {
namespace json = boost::json;

namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "2006-01-02 15:04:05" as UTC.
std::optional<Time> ParseDateTime(std::string_view s) {
  if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto day = ParseDay(s.substr(0, 10));
  std::string_view hh = s.substr(11, 2), mm = s.substr(14, 2), ss = s.substr(17, 2);
  if (!day.ok() || !Digits(hh) || !Digits(mm) || !Digits(ss)) return std::nullopt;
  if (Num(hh) > 23 || Num(mm) > 59 || Num(ss) > 59) return std::nullopt;
  return Time(*day) + std::chrono::hours(Num(hh)) + std::chrono::minutes(Num(mm)) +
         std::chrono::seconds(Num(ss));
}

// What the next JSON value of the export fills.
enum class Slot {
  kNone,
  kExport,
  kSite,
  kExportedAt,
  kLinks,
  kLink,
  kKeyword,
  kURL,
  kTitle,
  kCreated,
  kClicks,
  kLog,
  kClick,
  kTime,
  kReferrer,
  kUserAgent,
  kIP,
  kCountry,
};

// The containers open around the parser's position.
enum class Frame { kExport, kLinks, kLink, kLog, kClick };

// `s` as valid UTF-8: every byte that does not begin a well-formed character becomes U+FFFD.
std::string ValidText(std::string s) {
  if (ValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  std::string_view rest(s);
  while (!rest.empty()) {
    auto [r, n] = DecodeRune(rest);
    AppendRune(out, r);
    rest.remove_prefix(n);
  }
  return out;
}

std::string WithoutNUL(std::string s) {
  std::erase(s, '\0');
  return s;
}

// The SAX handler of the export: fills one link (with its log) at a time and hands it to the
// sink when its object closes. Errors are kept here and the parse is stopped; the caller
// reads them after write_some fails.
class Handler {
 public:
  // The parser looks these limits up by these names.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // NOLINTEND(readability-identifier-naming)

  Handler(const LinkSink* sink, Clicks clicks, size_t fold_keys)
      : sink_(sink), clicks_(clicks), fold_keys_(fold_keys) {}

  ExportHead head{};
  std::optional<Error> decode_err;  // the export is at fault: wrapped as a decode error
  std::optional<Error> sink_err;    // the sink's or a spill's own error, returned as it is

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    const Slot s = Expect();
    switch (s) {
      case Slot::kExport:
        frames_.push_back(Frame::kExport);
        return true;
      case Slot::kLink:
        link_ = ExportLink{};
        frames_.push_back(Frame::kLink);
        return true;
      case Slot::kClick:
        click_ = ExportClick{};
        frames_.push_back(Frame::kClick);
        return true;
      default:
        return TypeError(s, "object", ec);
    }
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    const Frame f = frames_.back();
    frames_.pop_back();
    slot_ = Slot::kNone;
    if (f == Frame::kLink) return EndLink(ec);
    if (f == Frame::kClick) return EndClick(ec);
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    const Slot s = Expect();
    if (s == Slot::kLinks) {
      // Links already handed on cannot be taken back, so a second list is refused.
      if (links_seen_) return Fail(Errorf("json: repeated field \"links\" in export"), ec);
      links_seen_ = true;
      frames_.push_back(Frame::kLinks);
      return true;
    }
    if (s == Slot::kLog) {
      link_.log.clear();
      link_.tally = ClickTally{};
      click_index_ = 0;
      frames_.push_back(Frame::kLog);
      return true;
    }
    return TypeError(s, "array", ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    slot_ = Slot::kNone;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    text_.append(s.data(), s.size());
    std::string key = std::move(text_);
    text_.clear();
    slot_ = KeySlot(frames_.back(), key);
    if (slot_ == Slot::kNone) {
      return Fail(Errorf("json: unknown field {} in {}", Quote(key), ObjectPath()), ec);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
    text_.append(s.data(), s.size());
    std::string v = ValidText(std::move(text_));
    text_.clear();
    const Slot slot = Expect();
    switch (slot) {
      case Slot::kSite:
        head.site = std::move(v);
        break;
      case Slot::kKeyword:
        link_.keyword = std::move(v);
        break;
      case Slot::kURL:
        link_.url = std::move(v);
        break;
      case Slot::kTitle:
        link_.title = std::move(v);
        break;
      case Slot::kReferrer:
        click_.referrer = WithoutNUL(std::move(v));
        break;
      case Slot::kUserAgent:
        click_.user_agent = std::move(v);
        break;
      case Slot::kIP:
        click_.ip = std::move(v);
        break;
      case Slot::kCountry:
        click_.country = std::move(v);
        break;
      case Slot::kExportedAt:
      case Slot::kCreated:
      case Slot::kTime: {
        auto t = ParseTime(v);
        if (!t.ok()) return Fail(t.error(), ec);
        TimeOf(slot) = *t;
        break;
      }
      default:
        return TypeError(slot, "string", ec);
    }
    slot_ = Slot::kNone;
    return true;
  }

  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, json::string_view s, boost::system::error_code& ec) {
    if (Expect() == Slot::kClicks) {
      number_.clear();
      link_.clicks = v;
      slot_ = Slot::kNone;
      return true;
    }
    return Number(s, ec);
  }
  bool on_uint64(uint64_t, json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec);
  }
  bool on_double(double, json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return TypeError(Expect(), "bool", ec); }
  bool on_null(boost::system::error_code& ec) {
    // null leaves a value as it is; a null link or click is an empty one.
    const Slot s = Expect();
    slot_ = Slot::kNone;
    if (s == Slot::kExport) return TypeError(s, "null", ec);
    if (s == Slot::kLink) {
      link_ = ExportLink{};
      return EndLink(ec);
    }
    if (s == Slot::kClick) {
      click_ = ExportClick{};
      return EndClick(ec);
    }
    return true;
  }

 private:
  // The slot of the value that comes next at the current position.
  Slot Expect() const {
    if (frames_.empty()) return Slot::kExport;
    switch (frames_.back()) {
      case Frame::kLinks:
        return Slot::kLink;
      case Frame::kLog:
        return Slot::kClick;
      default:
        return slot_;
    }
  }

  static Slot KeySlot(Frame f, std::string_view key) {
    struct Key {
      Frame frame;
      std::string_view name;
      Slot slot;
    };
    static constexpr Key kKeys[] = {
        {Frame::kExport, "site", Slot::kSite},
        {Frame::kExport, "exported_at", Slot::kExportedAt},
        {Frame::kExport, "links", Slot::kLinks},
        {Frame::kLink, "keyword", Slot::kKeyword},
        {Frame::kLink, "url", Slot::kURL},
        {Frame::kLink, "title", Slot::kTitle},
        {Frame::kLink, "created", Slot::kCreated},
        {Frame::kLink, "clicks", Slot::kClicks},
        {Frame::kLink, "log", Slot::kLog},
        {Frame::kClick, "time", Slot::kTime},
        {Frame::kClick, "referrer", Slot::kReferrer},
        {Frame::kClick, "user_agent", Slot::kUserAgent},
        {Frame::kClick, "ip", Slot::kIP},
        {Frame::kClick, "country", Slot::kCountry},
    };
    for (const Key& k : kKeys) {
      if (k.frame == f && k.name == key) return k.slot;
    }
    return Slot::kNone;
  }

  std::optional<Time>& TimeOf(Slot s) {
    if (s == Slot::kExportedAt) return head.exported_at;
    if (s == Slot::kCreated) return link_.created;
    return click_.time;
  }

  std::string LinkPath() const { return fmt::format("links[{}]", head.links); }
  std::string ClickPath() const { return fmt::format("{}.log[{}]", LinkPath(), click_index_); }

  // The path of the open object, as the unknown-key error names it.
  std::string ObjectPath() const {
    switch (frames_.back()) {
      case Frame::kLink:
        return LinkPath();
      case Frame::kClick:
        return ClickPath();
      default:
        return "export";
    }
  }

  std::string Path(Slot s) const {
    switch (s) {
      case Slot::kExport:
        return "export";
      case Slot::kSite:
        return "site";
      case Slot::kExportedAt:
        return "exported_at";
      case Slot::kLinks:
        return "links";
      case Slot::kLink:
        return LinkPath();
      case Slot::kKeyword:
        return LinkPath() + ".keyword";
      case Slot::kURL:
        return LinkPath() + ".url";
      case Slot::kTitle:
        return LinkPath() + ".title";
      case Slot::kCreated:
        return LinkPath() + ".created";
      case Slot::kClicks:
        return LinkPath() + ".clicks";
      case Slot::kLog:
        return LinkPath() + ".log";
      case Slot::kClick:
        return ClickPath();
      case Slot::kTime:
        return ClickPath() + ".time";
      case Slot::kReferrer:
        return ClickPath() + ".referrer";
      case Slot::kUserAgent:
        return ClickPath() + ".user_agent";
      case Slot::kIP:
        return ClickPath() + ".ip";
      case Slot::kCountry:
        return ClickPath() + ".country";
      case Slot::kNone:
        break;
    }
    return "value";
  }

  static std::string_view TypeName(Slot s) {
    switch (s) {
      case Slot::kExport:
      case Slot::kLink:
      case Slot::kClick:
        return "object";
      case Slot::kLinks:
      case Slot::kLog:
        return "array";
      case Slot::kExportedAt:
      case Slot::kCreated:
      case Slot::kTime:
        return "importer.Time";
      case Slot::kClicks:
        return "int64";
      default:
        return "string";
    }
  }

  bool Fail(Error err, boost::system::error_code& ec) {
    decode_err = std::move(err);
    ec = json::make_error_code(json::error::exception);
    return false;
  }

  bool TypeError(Slot s, std::string_view kind, boost::system::error_code& ec) {
    return Fail(Errorf("json: cannot unmarshal {} into {} of type {}", kind, Path(s), TypeName(s)),
                ec);
  }

  // A number where the slot takes none (or an int64 only): named by its text as written.
  bool Number(json::string_view s, boost::system::error_code& ec) {
    number_.append(s.data(), s.size());
    const std::string text = std::move(number_);
    number_.clear();
    return TypeError(Expect(), "number " + text, ec);
  }

  bool EndLink(boost::system::error_code& ec) {
    ++head.links;
    if (sink_ == nullptr) return true;
    if (auto r = (*sink_)(std::move(link_)); !r.ok()) {
      sink_err = r.error();
      ec = json::make_error_code(json::error::exception);
      return false;
    }
    return true;
  }

  bool EndClick(boost::system::error_code& ec) {
    ++click_index_;
    if (clicks_ == Clicks::kKeep) link_.log.push_back(std::move(click_));
    if (clicks_ == Clicks::kFold) {
      link_.tally.Add(click_);
      if (link_.tally.Keys() >= fold_keys_) {
        if (auto r = link_.tally.Spill(); !r.ok()) {
          sink_err = r.error();
          ec = json::make_error_code(json::error::exception);
          return false;
        }
      }
    }
    return true;
  }

  const LinkSink* sink_;
  Clicks clicks_;
  size_t fold_keys_;
  std::vector<Frame> frames_;
  Slot slot_ = Slot::kNone;  // set by a key inside an object, cleared by its value
  bool links_seen_ = false;
  ExportLink link_;
  ExportClick click_;
  int64_t click_index_ = 0;
  std::string text_;    // the key or string being read
  std::string number_;  // the text of the number being read
};

using Parser = json::basic_parser<Handler>;

json::parse_options ParseOptions() {
  json::parse_options o;
  o.allow_invalid_utf8 = true;  // decoded as U+FFFD in ValidText
  return o;
}

// The UTF-8 byte order mark, which RFC 8259 lets a reader skip at the start of a text.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Reads chunks from `in` into `p` until the value is complete, skipping a byte order mark
// at the start (offsets still count it). `offset` is set to the position of the chunk in
// which a parse error occurred. With `exact_from` set, the chunk at that position is fed one
// byte at a time so that the error's byte is known.
Result<void> Feed(std::istream& in, Parser& p, size_t chunk, size_t* offset,
                  std::optional<size_t> exact_from = std::nullopt) {
  std::vector<char> buf(chunk);
  boost::system::error_code ec;
  size_t read = 0;  // bytes handed to the parser (or skipped) before this chunk
  // The first bytes, read to look for the mark; fed first when they are not it.
  std::string ahead(kBOM.size(), '\0');
  in.read(ahead.data(), static_cast<std::streamsize>(ahead.size()));
  ahead.resize(static_cast<size_t>(in.gcount()));
  if (ahead == kBOM) {
    ahead.clear();
    read = kBOM.size();
  }
  while (!p.done()) {
    const char* data = ahead.data();
    size_t got = ahead.size();
    if (ahead.empty()) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      got = static_cast<size_t>(in.gcount());
      data = buf.data();
    }
    if (got == 0) {
      if (in.bad()) return Error("read error");
      break;
    }
    if (exact_from && read >= *exact_from) {
      for (size_t i = 0; i < got && !p.done(); ++i) {
        p.write_some(true, data + i, 1, ec);
        if (ec) {
          *offset = read + i;
          return Error("parse");
        }
      }
    } else {
      p.write_some(true, data, got, ec);
      if (ec) {
        *offset = read;
        return Error("parse");
      }
    }
    read += got;
    ahead.clear();
  }
  if (!p.done()) {
    p.write_some(false, nullptr, 0, ec);
    if (ec) {
      *offset = read;
      return Error("end");
    }
  }
  return Ok();
}

}  // namespace

namespace detail {

Result<ExportHead> ScanChunked(std::istream& in, const LinkSink& sink, size_t chunk, Clicks clicks,
                               size_t fold_keys) {
  if (fold_keys == 0) fold_keys = kFoldKeys;
  const std::streampos start = in.tellg();
  Parser p(ParseOptions(), &sink, clicks, fold_keys);
  size_t offset = 0;
  auto fed = Feed(in, p, chunk, &offset);
  if (fed.ok()) return std::move(p.handler().head);
  if (p.handler().sink_err) return *p.handler().sink_err;
  if (p.handler().decode_err) return Wrap(*p.handler().decode_err, "importer: decode");
  if (fed.error().message() == "read error") return Wrap(fed.error(), "importer: decode");
  const std::string what = p.last_error().message();
  if (fed.error().message() == "end") {
    return Errorf("importer: decode: {} at end of input", what);
  }
  // The parser does not say where in a chunk it failed: read the input again up to that
  // chunk, then that chunk byte by byte, handing nothing on.
  if (start != std::streampos(-1)) {
    in.clear();
    in.seekg(start);
    if (in) {
      Parser again(ParseOptions(), nullptr, Clicks::kDrop, fold_keys);
      size_t exact = offset;
      if (!Feed(in, again, chunk, &exact, offset).ok() && !again.handler().decode_err) {
        offset = exact;
      }
    }
  }
  return Errorf("importer: decode: {} at byte {}", what, offset);
}

}  // namespace detail

namespace {

constexpr size_t kMaxReferrerBytes = 512;

// A country code as stored: exactly two ASCII letters once trimmed, in upper case; anything
// else (a three-letter code, a name) is stored empty rather than cut to a wrong country.
std::string Country(std::string_view raw) {
  std::string_view s = TrimUnicodeSpace(raw);
  if (s.size() != 2) return "";
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return "";
    out.push_back(c);
  }
  return out;
}

}  // namespace

void ClickTally::Add(const ExportClick& c) {
  if (!c.time) return;
  ++timed;
  const Time day(std::chrono::floor<std::chrono::days>(*c.time));
  ++days[day];
  ++events[{day, Country(c.country), std::string(TruncateUTF8(c.referrer, kMaxReferrerBytes))}];
}

Result<void> ClickTally::Spill() {
  if (!spilled) spilled = std::make_shared<detail::TallySpill>();
  detail::Counts by_day = detail::TakeDayCounts(days);
  ZV_TRY(spilled->days.Put(by_day));
  return spilled->events.Put(events);
}

namespace {

// The characters that end a line, and the tab: a run of white space that holds one of them
// is where a fetched title broke its text.
bool IsTitleBreak(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || r == '\v' || r == '\f' || r == 0x85 ||
         r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string FoldTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  std::string blanks;  // the white space since the last character kept
  bool broke = false;  // whether that white space holds a break
  auto end_run = [&] {
    if (broke) {
      out.push_back(' ');
    } else {
      out += blanks;
    }
    blanks.clear();
    broke = false;
  };
  while (!title.empty()) {
    auto [r, n] = DecodeRune(title);
    title.remove_prefix(n);
    if (IsTitleBreak(r)) {
      broke = true;
    } else if (IsUnicodeSpace(r)) {
      AppendRune(blanks, r);
    } else if (!IsControlRune(r) && !IsBidiControlRune(r)) {
      end_run();
      AppendRune(out, r);
    }
  }
  end_run();
  std::string_view folded = TrimUnicodeSpace(out);
  if (folded.size() > store::schema::kMaxLinkTitleBytes) {
    folded = TrimUnicodeSpace(TruncateUTF8(folded, store::schema::kMaxLinkTitleBytes));
  }
  return std::string(folded);
}

Result<std::optional<Time>> ParseTime(std::string_view text) {
  const std::string_view s = TrimUnicodeSpace(text);
  if (s.empty()) return std::optional<Time>();
  if (auto t = ParseRFC3339(s); t.ok()) return std::optional<Time>(*t);
  if (auto t = ParseDateTime(s)) return t;
  if (auto d = ParseDay(s); d.ok()) return std::optional<Time>(Time(*d));
  return Errorf("importer: unparseable time {}", Quote(s));
}

namespace {

constexpr size_t kChunk = size_t{256} * 1024;

Result<void> Required(int64_t i, const ExportLink& l) {
  if (l.keyword.empty() || l.url.empty()) {
    return Errorf("importer: link {}: keyword and url are required", i);
  }
  return Ok();
}

}  // namespace

Result<ExportHead> Scan(std::istream& in, const LinkSink& sink, Clicks clicks, size_t fold_keys) {
  return detail::ScanChunked(in, sink, kChunk, clicks, fold_keys);
}

Result<ExportHead> Check(std::istream& in) {
  int64_t i = 0;
  std::optional<Error> missing;
  // The whole export is decoded before its links are judged, so a decoding error further
  // on wins over a missing keyword.
  ZV_ASSIGN_OR_RETURN(ExportHead head, Scan(
                                           in,
                                           [&](ExportLink&& l) -> Result<void> {
                                             if (!missing) {
                                               if (auto r = Required(i, l); !r.ok()) {
                                                 missing = r.error();
                                               }
                                             }
                                             ++i;
                                             return Ok();
                                           },
                                           Clicks::kDrop));
  if (missing) return *missing;
  return head;
}

Result<Export> Parse(std::istream& in) {
  Export e;
  ZV_ASSIGN_OR_RETURN(ExportHead head, Scan(in, [&](ExportLink&& l) -> Result<void> {
                        e.links.push_back(std::move(l));
                        return Ok();
                      }));
  e.site = std::move(head.site);
  e.exported_at = head.exported_at;
  for (size_t i = 0; i < e.links.size(); ++i) {
    ZV_TRY(Required(static_cast<int64_t>(i), e.links[i]));
  }
  return e;
}

}  // namespace zv::importer
