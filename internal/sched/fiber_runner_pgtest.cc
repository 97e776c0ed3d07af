#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/pg/pg.h"
#include "internal/sched/fiber_runner.h"
#include "internal/testutil/testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zv::sched {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Waited = fiber::Scheduler::Waited;

// One I/O thread with its fiber runner, and a thread for the work fibers hand off.
class Loop {
 public:
  explicit Loop(FiberHoldCheck hold = {})
      : runner_(
            io_,
            [this](std::function<void()> f) {
              MutexLock lock(mu_);
              offloaded_.emplace_back(std::move(f));
            },
            std::move(hold)),
        thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
    MutexLock lock(mu_);
    offloaded_.clear();
  }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs body on a new fiber and gives what it answered.
  std::future<bool> Run(std::function<bool()> body) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> f = done->get_future();
    asio::post(io_, [this, body = std::move(body), done] {
      runner_.Start(body, [done](bool answer) { done->set_value(answer); });
    });
    return f;
  }

 private:
  StdMutex mu_;
  std::vector<std::jthread> offloaded_ ZV_GUARDED_BY(mu_);
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  FiberRunner runner_;
  std::thread thread_;
};

short WaitFor(int fd, short events, std::optional<fiber::SteadyTime> until,
              const std::stop_token* stop, Waited* got) {
  short revents = 0;
  *got = fiber::Current()->WaitFd(fd, events, until, stop, stop != nullptr ? 1 : 0, &revents);
  return revents;
}

TEST(FiberRunner, FibersShareTheirThreadWhileTheyWait) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Loop loop;
  std::vector<std::string> order;  // written on the loop's thread only
  auto reader = loop.Run([&] {
    order.push_back("reader waits");
    Waited got{};
    const short ev = WaitFor(sv[0], POLLIN, std::nullopt, nullptr, &got);
    char c = 0;
    const bool read = ::read(sv[0], &c, 1) == 1 && c == 'x';
    order.push_back("reader read");
    return got == Waited::kReady && ev == POLLIN && read && std::this_thread::get_id() == loop.id();
  });
  auto writer = loop.Run([&] {
    order.push_back("writer writes");
    return ::write(sv[1], "x", 1) == 1;
  });
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(order, (std::vector<std::string>{"reader waits", "writer writes", "reader read"}));
  close(sv[0]);
  close(sv[1]);
}

// A descriptor waited on again, and a number that a closed socket left and a new one took:
// each wait sees its own socket's readiness, also one that came before the wait began.
TEST(FiberRunner, WaitsOnADescriptorAgainAndOnANumberReused) {
  Loop loop;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], "ab", 2), 2);  // ready before the first wait
    auto f = loop.Run([&] {
      bool ok = true;
      for (char want : {'a', 'b', 'c'}) {
        Waited got{};
        const short ev = WaitFor(sv[0], POLLIN, std::nullopt, nullptr, &got);
        char c = 0;
        ok = ok && got == Waited::kReady && ev == POLLIN && ::read(sv[0], &c, 1) == 1 && c == want;
        if (want == 'b') ok = ok && ::write(sv[1], "c", 1) == 1;
      }
      return ok;
    });
    EXPECT_TRUE(f.get());
    close(sv[0]);  // the next round's pair takes these numbers again
    close(sv[1]);
  }
}

TEST(FiberRunner, AWaitEndsAtItsDeadlineOrItsStop) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Loop loop;
  struct Case {
    const char* name;
    bool deadline;
    bool stop_before;
    bool stop_later;
    Waited want;
  };
  const Case kCases[] = {
      {"deadline", true, false, false, Waited::kExpired},
      {"stopped meanwhile", false, false, true, Waited::kStopped},
      {"stopped before", false, true, false, Waited::kStopped},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    std::atomic<bool> waiting = false;
    auto f = loop.Run([&] {
      Waited got{};
      std::stop_token token = stop.get_token();
      waiting = true;
      WaitFor(sv[0], POLLIN,
              c.deadline ? std::optional(std::chrono::steady_clock::now() + 20ms) : std::nullopt,
              &token, &got);
      return got == c.want;
    });
    if (c.stop_later) {
      while (!waiting) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    }
    EXPECT_TRUE(f.get());
  }
  close(sv[0]);
  close(sv[1]);
}

// What blocks runs on another thread while the fiber waits, and a context's wait lets the
// other fibers of the thread on: here the one that makes its condition true.
TEST(FiberRunner, BlockingWorkAndConditionWaitsLeaveTheThreadFree) {
  Loop loop;
  auto elsewhere = loop.Run([&] {
    const auto here = std::this_thread::get_id();
    const bool moved = fiber::Blocking([&] { return std::this_thread::get_id() != here; });
    bool thrown = false;
    try {
      fiber::Blocking([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    return moved && thrown && std::this_thread::get_id() == here;
  });
  EXPECT_TRUE(elsewhere.get());

  StdMutex mu;
  std::condition_variable_any cv;
  bool set = false;
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), 10s);
  const Context ctx = wait_ctx;
  auto waiter = loop.Run([&] {
    UniqueMutexLock lock(mu);
    return ctx.Wait(cv, lock, [&]() ZV_REQUIRES(mu) { return set; });
  });
  auto setter = loop.Run([&] {
    {
      MutexLock lock(mu);
      set = true;
    }
    cv.notify_all();
    return true;
  });
  EXPECT_TRUE(setter.get());
  EXPECT_TRUE(waiter.get());
  // A wait that ends with its context gives false, holding the lock again.
  auto [ended_ctx, cancel_short] = WithTimeout(Context::Background(), 20ms);
  const Context short_ctx = ended_ctx;
  auto ended = loop.Run([&] {
    UniqueMutexLock lock(mu);
    return !short_ctx.Wait(cv, lock, [] { return false; });
  });
  EXPECT_TRUE(ended.get());
  cancel_short();
  cancel();
}

std::chrono::nanoseconds ThreadCPUTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A run that computes past the limit holds its thread however often the system preempts it;
// one that took long only because others had its core (here it yields the core to a thread
// that spins beside it on the same processor, as a loaded machine's scheduler would take it)
// did not hold it, and is not reported.
TEST(FiberRunner, ARunIsJudgedByTheTimeItHadItsThread) {
  constexpr auto kLimit = 20ms;
  StdMutex mu;
  std::vector<std::string> reports;
  Loop loop(FiberHoldCheck{kLimit, [&](std::string_view route, std::chrono::nanoseconds) {
                             MutexLock lock(mu);
                             reports.emplace_back(route);
                           }});
  auto report_count = [&] {
    MutexLock lock(mu);
    return reports.size();
  };

  EXPECT_TRUE(loop.Run([&] {
                    const auto until = ThreadCPUTime() + 3 * kLimit;
                    while (ThreadCPUTime() < until) {
                    }
                    return true;
                  })
                  .get());
  EXPECT_EQ(report_count(), 1u);

  std::atomic<int> cpu = -1;
  std::atomic<int> hog_pinned = -1;  // 1 pinned, 0 could not be
  std::atomic<bool> stop = false;
  std::jthread hog([&] {
    while (cpu.load() < 0) std::this_thread::yield();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu.load(), &set);
    hog_pinned = sched_setaffinity(0, sizeof set, &set) == 0 ? 1 : 0;
    while (!stop.load()) {
    }
  });
  EXPECT_TRUE(loop.Run([&] {
                    const int here = sched_getcpu();
                    cpu_set_t set;
                    CPU_ZERO(&set);
                    CPU_SET(here, &set);
                    if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
                    cpu = here;
                    while (hog_pinned.load() < 0) sched_yield();
                    if (hog_pinned.load() == 0) return false;
                    const auto until = std::chrono::steady_clock::now() + 3 * kLimit;
                    while (std::chrono::steady_clock::now() < until) sched_yield();
                    return true;
                  })
                  .get());
  stop = true;
  EXPECT_EQ(report_count(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
// The bounds of the mapping that holds `p`.
std::pair<uintptr_t, uintptr_t> MappingOf(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && lo <= at && at < hi) return {lo, hi};
  }
  return {0, 0};
}
#endif

// A stack that a fiber has ended on is left with no poisoned shadow, in the pool as once the
// runner has unmapped it: the memory may come back as a stack laid out at another offset,
// whose frames would find the old redzones over their variables and be reported as
// overflowing them.
TEST(FiberRunner, AFinishedFibersStackKeepsNoPoisonedShadow) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer keeps a shadow of the stacks";
#else
  std::pair<uintptr_t, uintptr_t> stack{0, 0};
  auto poisoned = [&] {
    const void* p =
        __asan_region_is_poisoned(reinterpret_cast<void*>(stack.first), stack.second - stack.first);
    return p == nullptr
               ? std::string()
               : "poisoned " + std::to_string(stack.second - reinterpret_cast<uintptr_t>(p)) +
                     " bytes below its top";
  };
  {
    Loop loop;
    EXPECT_TRUE(loop.Run([&] {
                      const char here = 0;
                      stack = MappingOf(&here);
                      return stack.second != 0;
                    })
                    .get());
    EXPECT_EQ(poisoned(), "") << "in the pool";
  }
  EXPECT_EQ(poisoned(), "") << "unmapped";
#endif
}

class FiberRunnerPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testutil::TestDatabase::Create("fibers");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }
  void TearDown() override {
    if (db_) (void)db_->Drop();
  }
  std::unique_ptr<testutil::TestDatabase> db_;
};

// Many fibers of one thread share a pool smaller than their number: those that find no free
// connection wait off the thread, so that the fibers holding one go on and give it back.
TEST_F(FiberRunnerPgTest, ManyFibersOfOneThreadShareASmallPool) {
  pg::PoolOptions po;
  po.max_open = 2;
  po.max_idle = 2;
  auto pool = db_->NewPool(po);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  Loop loop;
  std::vector<std::future<bool>> all;
  all.reserve(32);
  for (int f = 0; f < 32; ++f) {
    all.push_back(loop.Run([&, f] {
      for (int i = 0; i < 20; ++i) {
        auto r = (*pool)->Query(Context::Background(), "SELECT $1::int + $2::int",
                                {pg::Param(f), pg::Param(i)});
        if (!r.ok() || (*r)[0].Text(0) != std::to_string(f + i)) return false;
      }
      return true;
    }));
  }
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_LE((*pool)->stats().opened, 2);
}

// On a fiber as on a thread: a statement that the server lost is prepared again, and one that
// outlives its context is cancelled, leaving the pool usable.
TEST_F(FiberRunnerPgTest, LostStatementsAndCancellationsOnAFiber) {
  pg::PoolOptions po;
  po.max_open = 1;
  auto pool = db_->NewPool(po);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  Loop loop;
  auto lost = loop.Run([&] {
    const Context bg = Context::Background();
    for (int i = 0; i < 3; ++i) {  // the second sending prepares it
      if (!(*pool)->Query(bg, "SELECT 40 + $1::int", {pg::Param(2)}).ok()) return false;
    }
    if (!(*pool)->Query(bg, "DEALLOCATE ALL").ok()) return false;
    auto r = (*pool)->Query(bg, "SELECT 40 + $1::int", {pg::Param(2)});
    return r.ok() && (*r)[0].Text(0) == "42";
  });
  EXPECT_TRUE(lost.get());

  auto cancelled = loop.Run([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto slow = (*pool)->Query(ctx, "SELECT pg_sleep(10)");
    cancel();
    auto next = (*pool)->Query(Context::Background(), "SELECT 1");
    return !slow.ok() && Is(slow.error(), ErrDeadlineExceeded()) && next.ok();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancelled.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace zv::sched
