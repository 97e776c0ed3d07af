#include "internal/manager/importer/spill.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <queue>
#include <string_view>
#include <utility>

namespace zv::importer::detail {
namespace {

// Runs merged at once: enough that a few rounds cover any link, few enough that their
// buffers stay small.
constexpr size_t kFanIn = 16;
constexpr size_t kBufferBytes = size_t{64} * 1024;

Error SpillError(std::string_view what) {
  return Errorf("importer: spill: {}: {}", what, std::strerror(errno));
}

}  // namespace

// One run: keys in order with their counts, each as its day in microseconds, the byte
// lengths and bytes of its two texts and its count, in the machine's own byte order (the
// file lives no longer than the process).
struct CountRuns::Run {
  struct FileCloser {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
  };

  std::unique_ptr<char[]> buffer;  // the file's, so declared before it
  std::unique_ptr<std::FILE, FileCloser> file;
  size_t keys = 0;

  static Result<Run> New() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string path = (dir / "zv-import-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return SpillError("create a file in " + dir.string());
    (void)unlink(path.c_str());
    Run r;
    r.file.reset(fdopen(fd, "w+b"));
    if (!r.file) {
      Error err = SpillError("open");
      (void)close(fd);
      return err;
    }
    r.buffer = std::make_unique<char[]>(kBufferBytes);
    if (std::setvbuf(r.file.get(), r.buffer.get(), _IOFBF, kBufferBytes) != 0) {
      return SpillError("buffer");
    }
    return r;
  }

  Result<void> Append(const CountKey& key, int64_t count) {
    std::FILE* f = file.get();
    const auto& [day, country, referrer] = key;
    const int64_t micros = day.time_since_epoch().count();
    const auto country_len = static_cast<uint32_t>(country.size());
    const auto referrer_len = static_cast<uint32_t>(referrer.size());
    if (std::fwrite(&micros, sizeof micros, 1, f) != 1 ||
        std::fwrite(&country_len, sizeof country_len, 1, f) != 1 ||
        (country_len > 0 && std::fwrite(country.data(), country_len, 1, f) != 1) ||
        std::fwrite(&referrer_len, sizeof referrer_len, 1, f) != 1 ||
        (referrer_len > 0 && std::fwrite(referrer.data(), referrer_len, 1, f) != 1) ||
        std::fwrite(&count, sizeof count, 1, f) != 1) {
      return SpillError("write");
    }
    ++keys;
    return Ok();
  }

  // Everything appended on disk, and the file ready to be read from its start.
  Result<void> Rewind() const {
    if (std::fflush(file.get()) != 0) return SpillError("write");
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return SpillError("seek");
    return Ok();
  }

  // The next key and count: true, or false at the end of the run.
  Result<bool> Next(CountKey& key, int64_t& count) const {
    std::FILE* f = file.get();
    int64_t micros = 0;
    if (std::fread(&micros, sizeof micros, 1, f) != 1) {
      if (std::feof(f)) return false;
      return SpillError("read");
    }
    auto& [day, country, referrer] = key;
    day = Time(std::chrono::microseconds(micros));
    auto text = [f](std::string& out) {
      uint32_t len = 0;
      if (std::fread(&len, sizeof len, 1, f) != 1) return false;
      out.resize(len);
      return len == 0 || std::fread(out.data(), len, 1, f) == 1;
    };
    if (!text(country) || !text(referrer) || std::fread(&count, sizeof count, 1, f) != 1) {
      if (std::feof(f)) return Errorf("importer: spill: read: file ends inside a key");
      return SpillError("read");
    }
    return true;
  }
};

namespace {

using Run = CountRuns::Run;

// The runs of `from` and the counts of `rest` as one run of distinct keys, counts summed.
// Each count of `rest` leaves it as it is merged.
Result<Run> Merge(const std::vector<const Run*>& from, Counts rest) {
  struct Head {
    CountKey key{};
    int64_t count = 0;
    size_t source = 0;  // an index of `from`, or from.size() for `rest`
  };
  auto later = [](const Head& a, const Head& b) { return a.key > b.key; };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  auto advance = [&](size_t source) -> Result<void> {
    Head h;
    h.source = source;
    if (source == from.size()) {
      if (rest.empty()) return Ok();
      auto node = rest.extract(rest.begin());
      h.key = std::move(node.key());
      h.count = node.mapped();
    } else {
      ZV_ASSIGN_OR_RETURN(bool more, from[source]->Next(h.key, h.count));
      if (!more) return Ok();
    }
    heads.push(std::move(h));
    return Ok();
  };
  for (size_t i = 0; i <= from.size(); ++i) {
    if (i < from.size()) ZV_TRY(from[i]->Rewind());
    ZV_TRY(advance(i));
  }

  ZV_ASSIGN_OR_RETURN(Run out, Run::New());
  std::optional<Head> open;  // the key being summed
  while (!heads.empty()) {
    // top() is const: the key is copied out before the head is dropped.
    Head h = heads.top();
    heads.pop();
    const size_t source = h.source;
    if (open && open->key == h.key) {
      open->count += h.count;
    } else {
      if (open) ZV_TRY(out.Append(open->key, open->count));
      open = std::move(h);
    }
    ZV_TRY(advance(source));
  }
  if (open) ZV_TRY(out.Append(open->key, open->count));
  return out;
}

}  // namespace

Counts TakeDayCounts(std::map<Time, int64_t>& days) {
  Counts out;
  for (const auto& [day, n] : days) out.emplace_hint(out.end(), CountKey{day, "", ""}, n);
  days.clear();
  return out;
}

CountRuns::CountRuns() = default;
CountRuns::~CountRuns() = default;
CountRuns::CountRuns(CountRuns&&) noexcept = default;
CountRuns& CountRuns::operator=(CountRuns&&) noexcept = default;

Result<void> CountRuns::Put(Counts& counts) {
  if (counts.empty()) return Ok();
  ZV_ASSIGN_OR_RETURN(Run run, Run::New());
  for (const auto& [key, count] : counts) ZV_TRY(run.Append(key, count));
  counts.clear();
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(std::move(run));
  // A full level becomes one run of the next, so no more than kFanIn - 1 runs wait on any
  // level and each key is rewritten once per level.
  for (size_t i = 0; levels_[i].size() == kFanIn; ++i) {
    std::vector<const Run*> from;
    for (const Run& r : levels_[i]) from.push_back(&r);
    ZV_ASSIGN_OR_RETURN(Run merged, Merge(from, {}));
    levels_[i].clear();
    if (levels_.size() == i + 1) levels_.emplace_back();
    levels_[i + 1].push_back(std::move(merged));
  }
  return Ok();
}

Result<void> CountRuns::Seal(Counts rest) {
  std::vector<const Run*> from;
  for (const auto& level : levels_) {
    for (const Run& r : level) from.push_back(&r);
  }
  ZV_ASSIGN_OR_RETURN(Run merged, Merge(from, std::move(rest)));
  levels_.clear();
  sealed_keys_ = merged.keys;
  sealed_ = std::make_unique<Run>(std::move(merged));
  return Ok();
}

Result<void> CountRuns::ForEach(const std::function<Result<void>(CountKey&&, int64_t)>& fn) const {
  if (!sealed_) return Ok();
  ZV_TRY(sealed_->Rewind());
  for (;;) {
    CountKey key;
    int64_t count = 0;
    ZV_ASSIGN_OR_RETURN(bool more, sealed_->Next(key, count));
    if (!more) return Ok();
    ZV_TRY(fn(std::move(key), count));
  }
}

}  // namespace zv::importer::detail
