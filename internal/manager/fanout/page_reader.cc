/*
 * Runs a producer thread that reads catalog pages by id and queues them with their upsert batch
 * built, while Next hands them to the consumer in order. Both sides wait on one condition
 * variable: the reader for room in the queue, the consumer for a page or the end.
 */
#include "internal/manager/fanout/page_reader.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zv::fanout {

PageReader::PageReader(Catalog& cat, const Context& run_ctx, Duration page_timeout,
                       size_t page_rows)
    : cat_(cat), page_timeout_(page_timeout), page_rows_(page_rows) {
  std::tie(ctx_, cancel_) = WithCancel(run_ctx);
  // Started last, as Loop uses the context set just above.
  thread_ = std::jthread([this] { Loop(); });
}

PageReader::~PageReader() {
  cancel_();
  cv_.notify_all();
}

Result<std::optional<Page>> PageReader::Next() {
  UniqueMutexLock lock(mu_);
  ctx_.Wait(cv_, lock, [&]() ZV_REQUIRES(mu_) { return !pages_.empty() || done_; });
  // Queued pages go out before the error is looked at, so those read ahead of a failure are still
  // delivered.
  if (!pages_.empty()) {
    Page page = std::move(pages_.front());
    pages_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return std::optional<Page>(std::move(page));
  }
  if (err_) return *err_;
  if (!done_) {
    ZV_TRY(ctx_.Err());
  }
  return std::optional<Page>();
}

void PageReader::Loop() {
  int64_t after = 0;
  // Small pages first, so that the node starts writing early, then doubling up to the
  // page size.
  size_t limit = std::min<size_t>(page_rows_, kFirstPageRows);
  while (true) {
    {
      UniqueMutexLock lock(mu_);
      if (!ctx_.Wait(cv_, lock, [&]() ZV_REQUIRES(mu_) { return pages_.size() < kAhead; })) return;
    }
    auto [page_ctx, release] = WithTimeout(ctx_, page_timeout_);
    auto page = cat_.RowsAfter(page_ctx, after, limit);
    std::optional<Page> ready;
    if (page.ok() && !page->rows.empty()) {
      ready = Page{nodeclient::UpsertBatch(page->rows), {}};
      ready->codes.reserve(page->rows.size());
      for (auto& r : page->rows) ready->codes.push_back(std::move(r.code));
    }
    MutexLock lock(mu_);
    if (!page.ok()) {
      err_ = page.error();
      done_ = true;
    } else {
      after = page->last_id;
      // A short page is the last. Compared before `limit` doubles (1000, 2000, 4000, up to the
      // page size); a catalog ending exactly on a full page costs one more, empty read.
      const bool last = (ready ? ready->codes.size() : 0) < limit;
      limit = std::min(limit * 2, page_rows_);
      if (ready) pages_.push_back(std::move(*ready));
      done_ = last;
    }
    cv_.notify_all();
    if (done_) return;
  }
}

}  // namespace zv::fanout
