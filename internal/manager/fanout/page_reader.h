#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/manager/fanout/catalog.h"
#include "internal/manager/nodeclient/nodeclient.h"

namespace zv::fanout {

// One page of the catalog as a worker writes it: the upsert batch of its rows, built on the
// reader's thread, and their codes (node form) in catalog order.
struct Page {
  nodeclient::UpsertBatch batch;
  std::vector<std::string> codes;
};

// Reads the catalog ahead, page after page, on a thread of its own, while a worker writes
// the pages already read to its node; at most two pages wait, their upsert parameters
// already built. Each page read has the
// deadline `page_timeout` of its own. `mu_` guards the queue and flags and is never held
// with another lock or during I/O. Destroying the reader cancels a read in progress and
// joins the thread. Next is for one consumer thread.
class PageReader {
 public:
  PageReader(Catalog& cat, const Context& run_ctx, Duration page_timeout, size_t page_rows);
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  ~PageReader();

  // The next page; nullopt after the last one. Fails with the read's error, or the run
  // context's once it ends.
  Result<std::optional<Page>> Next();

 private:
  static constexpr size_t kAhead = 2;
  static constexpr size_t kFirstPageRows = 1000;

  void Loop();

  Catalog& cat_;
  const Duration page_timeout_;
  const size_t page_rows_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  StdMutex mu_;
  std::condition_variable_any cv_;
  std::deque<Page> pages_ ZV_GUARDED_BY(mu_);
  bool done_ ZV_GUARDED_BY(mu_) = false;
  std::optional<Error> err_ ZV_GUARDED_BY(mu_);

  std::jthread thread_;
};

}  // namespace zv::fanout
