#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/manager/importer/spill.h"

namespace zv::importer {

// One logged click of an exported link. Missing keys read as empty texts and no time.
struct ExportClick {
  std::optional<Time> time{};
  std::string referrer{};
  std::string user_agent{};  // read, not used
  std::string ip{};          // read, not used
  std::string country{};
};

// A click log folded into the counts that the import stores: the clicks that have a time,
// per UTC day, and per (UTC day, country, referrer) with the country and the referrer as
// stored (two upper-case letters or empty; at most 512 bytes, cut at a character boundary).
// The counts of a huge log may go out of memory as they are made (Spill); those and the
// ones still in `days` and `events` add up to the whole.
struct ClickTally {
  using EventKey = std::tuple<Time, std::string, std::string>;
  int64_t timed = 0;
  std::map<Time, int64_t> days{};
  std::map<EventKey, int64_t> events{};
  // What Spill sent out, or null while nothing has gone.
  std::shared_ptr<detail::TallySpill> spilled{};

  void Add(const ExportClick& c);
  // The keys held in memory.
  size_t Keys() const { return days.size() + events.size(); }
  // Sends `days` and `events` out to temporary files and empties them. Errors:
  // "importer: spill: <cause>".
  Result<void> Spill();
};

// One exported link with its click log, either as read (`log`) or, when read by a Scan
// that folds, already counted (`tally`, with `log` empty).
struct ExportLink {
  std::string keyword{};
  std::string url{};
  std::string title{};
  std::optional<Time> created{};
  int64_t clicks = 0;
  std::vector<ExportClick> log{};
  ClickTally tally{};
};

// An export of a YOURLS site: the site, when it was made and its links in file order.
struct Export {
  std::string site{};
  std::optional<Time> exported_at{};
  std::vector<ExportLink> links{};
};

// What an export holds besides its links, and how many links it holds.
struct ExportHead {
  std::string site{};
  std::optional<Time> exported_at{};
  int64_t links = 0;
};

// Called with each link of an export in file order, as soon as the link has been read.
using LinkSink = std::function<Result<void>(ExportLink&&)>;

// What a Scan does with the clicks of a link's log.
enum class Clicks {
  kKeep,  // into ExportLink::log
  kFold,  // into ExportLink::tally as each is read: memory holds counts, not clicks
  kDrop,  // nowhere (a check of the file)
};

// Keys of a folded link's counts held in memory before they are spilled.
inline constexpr size_t kFoldKeys = 50000;

// Reads one JSON export from `in` as a stream, handing each link to `sink` once it is read,
// so that memory is bounded by the largest link rather than the file; when the clicks are
// folded, by `fold_keys` (kFoldKeys when 0) counts of a link, the rest going out to
// temporary files (see ClickTally). What follows the JSON value is not read. Every object
// refuses keys it does not know. Texts are decoded with U+FFFD in place of invalid UTF-8;
// NUL characters are removed from referrers (titles are taken as they are: see FoldTitle). Errors:
// "importer: decode: <cause>" (bad JSON with its byte offset, a wrong type, an unknown key, a bad
// time); an error of `sink` or of a spill unchanged, which ends the reading. Keywords and URLs are
// not checked.
Result<ExportHead> Scan(std::istream& in, const LinkSink& sink, Clicks clicks = Clicks::kKeep,
                        size_t fold_keys = kFoldKeys);

// Scan without keeping anything, then the check of every link's keyword and URL: the head,
// or Parse's errors.
Result<ExportHead> Check(std::istream& in);

// Reads the whole export into memory (Scan keeping every link). Errors: Scan's, then
// "importer: link <i>: keyword and url are required" for the first link whose keyword or
// url is empty (i counted from 0).
Result<Export> Parse(std::istream& in);

// A title as the import stores it: each run of white space that holds a tab or a line break
// becomes one blank, the blanks beside the break included; the other control characters (C0,
// C1, DEL) and the characters that reorder the text around them (U+202A to U+202E, U+2066 to
// U+2069) are dropped; surrounding white space is trimmed; a title still longer than the
// link service allows is cut at the last character boundary within that length. A page
// title fetched by a shortener often holds line breaks, and the link service refuses all of
// these.
std::string FoldTitle(std::string_view title);

// The time of an export: blank gives none; else RFC 3339 (fraction optional, offset
// honoured), "2006-01-02 15:04:05" or "2006-01-02" (both UTC), tried in that order on the
// trimmed text. Error: "importer: unparseable time <quoted trimmed text>".
Result<std::optional<Time>> ParseTime(std::string_view text);

namespace detail {
// Scan reading `chunk` bytes at a time.
Result<ExportHead> ScanChunked(std::istream& in, const LinkSink& sink, size_t chunk,
                               Clicks clicks = Clicks::kKeep, size_t fold_keys = kFoldKeys);
}  // namespace detail

}  // namespace zv::importer
