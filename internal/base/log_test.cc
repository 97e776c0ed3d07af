/*
 * Exercises the logger by comparing whole output lines, or by parsing them back with Boost.JSON
 * where the exact bytes matter less than validity. A fixed clock makes each expected line a
 * constant, and a string stream or a capturing lambda stands in for the destination. The standard
 * error path bypasses the sink and its lock, so its test swaps the process's descriptor 2 for a
 * pipe or a file while threads write. The default logger and descriptor 2 belong to the whole
 * process, so the code that replaces them also puts them back.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"

namespace zv::log {
namespace {

using namespace std::chrono_literals;

// The fraction has six digits on purpose: a record's own time is cut to milliseconds (.123), while
// the same instant as an attribute keeps its microseconds (.123456).
Time FixedTime() {
  return Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) + 20h + 6min + 17s +
         123456us;
}

// The logger keeps a pointer to `out`, so the stream must outlive the logger and its copies. The
// level defaults to debug so that nothing is dropped unless a test asks for it.
Logger TestLogger(std::ostringstream& out, Format format, Level level = Level::kDebug) {
  return Logger(Options{level, format, FixedTime}, &out);
}

TEST(Log, JSONRecordShape) {
  std::ostringstream out;
  Logger logger = TestLogger(out, Format::kJSON);
  logger.Info("serving", {{"addr", std::string_view(":8080")},
                          {"n", 3},
                          {"ok", true},
                          {"ratio", 0.25},
                          {"scopes", std::vector<std::string>{"links:read", "a\"b"}},
                          {"none", std::vector<std::string>{}}});
  // 60s is converted to Duration and comes out as the text "1m0s". The last number is 2^64 - 1,
  // which an int64_t cannot hold, so it shows that unsigned values keep a path of their own.
  logger.Warn("fan-out failed; retrying", {{"err", zv::Error("push: dial: refused")},
                                           {"backoff", 60s},
                                           {"at", FixedTime()},
                                           {"big", uint64_t{18446744073709551615u}}});
  EXPECT_EQ(out.str(),
            R"({"time":"2026-12-15T20:06:17.123Z","level":"INFO","msg":"serving","addr":":8080",)"
            R"("n":3,"ok":true,"ratio":0.25,"scopes":["links:read","a\"b"],"none":[]})"
            "\n"
            R"({"time":"2026-12-15T20:06:17.123Z","level":"WARN","msg":"fan-out failed; retrying",)"
            R"("err":"push: dial: refused","backoff":"1m0s","at":"2026-12-15T20:06:17.123456Z",)"
            R"("big":18446744073709551615})"
            "\n");
}

TEST(Log, TextRecordShapeAndQuoting) {
  std::ostringstream out;
  Logger logger = TestLogger(out, Format::kText);
  // Quoting is decided on the finished text: the two scopes join to "[links:read nodes:admin]",
  // whose space forces quotes, while the empty list gives "[]" and stays bare. The number -12
  // skips that check altogether.
  logger.Error("pull failed", {{"node", "edge-1"},
                               {"err", zv::Error("read: \"x\" gone")},
                               {"empty", ""},
                               {"eq", "a=b"},
                               {"dur_ms", int64_t{-12}},
                               {"backoff", 1500ms},
                               {"nl", "a\nb"},
                               {"scopes", std::vector<std::string>{"links:read", "nodes:admin"}},
                               {"none", std::vector<std::string>{}}});
  EXPECT_EQ(out.str(),
            "time=2026-12-15T20:06:17.123Z level=ERROR msg=\"pull failed\" node=edge-1 "
            "err=\"read: \\\"x\\\" gone\" empty=\"\" eq=\"a=b\" dur_ms=-12 backoff=1.5s "
            "nl=\"a\\nb\" scopes=\"[links:read nodes:admin]\" none=[]\n");
}

TEST(Log, MinimumLevelDropsLowerRecords) {
  struct Case {
    Level min;
    const char* want;
  };
  const Case kCases[] = {
      {Level::kDebug, "DEBUG INFO WARN ERROR "},
      {Level::kInfo, "INFO WARN ERROR "},
      {Level::kWarn, "WARN ERROR "},
      {Level::kError, "ERROR "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string got;
    // The record arrives with its trailing newline, which the parser accepts as whitespace. Each
    // level that passes adds its name and a space, so `got` shows both which records passed and
    // their order.
    Logger logger(Options{c.min, Format::kJSON, FixedTime}, [&](std::string_view line) {
      auto rec = boost::json::parse(line).as_object();
      got += std::string(rec.at("level").as_string()) + " ";
    });
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    EXPECT_EQ(got, c.want);
  }
}

TEST(Log, JSONStaysValidForHostileTexts) {
  // The first text gives its length, 3 + 1 + 4 = 8, because construction from a plain literal
  // would stop at the NUL.
  const std::string kHostile[] = {
      std::string("nul\0byte", 8),
      "quote\" backslash\\ slash/",
      "ctl\x01\x1f\x7f",
      "bad utf8 \xff\xfe \xc3",
      "sep\u2028\u2029",
      "tab\tcr\rnl\n",
      "emoji 🙂 é",
  };
  for (const std::string& s : kHostile) {
    SCOPED_TRACE(s);
    std::string line;
    // The view points into a buffer that the thread reuses for its next record, so the sink copies
    // it.
    Logger logger(Options{Level::kInfo, Format::kJSON, FixedTime},
                  [&](std::string_view l) { line = l; });
    // The text is placed as message, key, value and error at once, so each of these routes has to
    // escape it.
    logger.Info(s, {{s, s}, {"err", zv::Error(s)}});
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record per line";
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << line;
    const auto& rec = v.as_object();
    // Invalid bytes are replaced by U+FFFD and cannot be read back as they were; for such a text
    // only the validity of the line is checked.
    if (ValidUTF8(s)) {
      EXPECT_EQ(rec.at("msg").as_string(), s);
      EXPECT_EQ(rec.at("err").as_string(), s);
    }
  }
}

// JSON has no literal for these values, so they must arrive as strings; a bare NaN would make the
// parse fail.
TEST(Log, NonFiniteNumbersStayValidJSON) {
  std::string line;
  Logger logger(Options{Level::kInfo, Format::kJSON, FixedTime},
                [&](std::string_view l) { line = l; });
  logger.Info("x", {{"nan", std::nan("")}, {"inf", 1.0 / 0.0}});
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  EXPECT_EQ(v.as_object().at("nan").as_string(), "NaN");
  EXPECT_EQ(v.as_object().at("inf").as_string(), "+Inf");
}

TEST(Log, WithPrependsAttributes) {
  std::ostringstream out;
  Logger base = TestLogger(out, Format::kText);
  // With returns a changed copy, so `base` must still write its next record without the node
  // attribute.
  Logger child = base.With({{"node", "edge-1"}});
  child.Info("pushed", {{"n", 2}});
  base.Info("plain");
  // A borrowed text is copied by With (the sanitizers see a dangling one) and written as a
  // copied one would be.
  auto region = std::make_unique<std::string>("eu west, long enough to be on the heap");
  Logger borrowed = base.With({{"region", std::string_view(*region)}});
  region.reset();
  const std::string path = "/a b";
  borrowed.Info("moved", {{"path", std::string_view(path)}});
  EXPECT_EQ(out.str(),
            "time=2026-12-15T20:06:17.123Z level=INFO msg=pushed node=edge-1 n=2\n"
            "time=2026-12-15T20:06:17.123Z level=INFO msg=plain\n"
            "time=2026-12-15T20:06:17.123Z level=INFO msg=moved "
            "region=\"eu west, long enough to be on the heap\" path=\"/a b\"\n");
}

TEST(Log, ConcurrentRecordsNeverInterleave) {
  std::ostringstream out;
  Logger logger = TestLogger(out, Format::kJSON);
  constexpr int kThreads = 8, kPerThread = 200;
  {
    // The threads join at the end of this block, so the stream is read only after the last write.
    // While they run, the logger's lock is what keeps them from using the stream at the same time.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
        }
      });
    }
  }
  std::istringstream in(out.str());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ++n;
  }
  // Parsing alone would miss a lost record; the count, 8 * 200 = 1600, catches it.
  EXPECT_EQ(n, kThreads * kPerThread);
}

// What standard error received while `write` ran: through a pipe or into a file.
std::string CaptureStderr(bool through_pipe, const std::function<void()>& write) {
  // A second descriptor for the real standard error, needed to put it back once `write` has run.
  const int saved = ::dup(STDERR_FILENO);
  std::string got;
  if (through_pipe) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The smallest pipe there is, so that a long record fills it and is taken in pieces.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The reader must run alongside `write`: a full pipe blocks its writers, so reading afterwards
    // would hang. It is joined when this branch ends, before `got` is returned.
    std::jthread reader([&got, in = fds[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      ::close(in);
    });
    write();
    ::dup2(saved, STDERR_FILENO);  // the pipe's last writer: the reader sees its end
  } else {
    // mkstemp replaces the X's in place, so `path` must be mutable and afterwards names the real
    // file.
    std::string path = testing::TempDir() + "/stderr-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return "mkstemp failed";
    ::dup2(fd, STDERR_FILENO);
    write();
    ::dup2(saved, STDERR_FILENO);
    ::close(fd);
    // Opened anew by name, to read from the start whatever position the writes left behind.
    std::ifstream in(path);
    got.assign(std::istreambuf_iterator<char>(in), {});
    ::unlink(path.c_str());
  }
  ::close(saved);
  return got;
}

TEST(Log, StandardErrorTakesConcurrentRecordsWholeAndInOrder) {
  constexpr int kThreads = 8, kPerThread = 300;
  // Created before the redirection, which works because each record is written to the descriptor
  // number, not to a destination saved here.
  const Logger logger(Options{Level::kInfo, Format::kJSON, FixedTime});
  // Every 50th record is longer than a pipe takes in one piece.
  auto attrs = [](int t, int i) {
    // The pad is 10000 bytes when i is 0, 50, ... 250, so each thread mixes 6 long records with
    // 294 short ones, and both locking modes meet when the pipe is used.
    return std::vector<Attr>{
        {"thread", t}, {"i", i}, {"pad", std::string(i % 50 ? 100 : 10000, 'x')}};
  };
  for (bool through_pipe : {true, false}) {
    SCOPED_TRACE(through_pipe ? "pipe" : "file");
    const std::string got = CaptureStderr(through_pipe, [&] {
      std::vector<std::jthread> threads;
      threads.reserve(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            // LogAttrs takes a span, which owns nothing, so the vector is named to live through
            // the call.
            const std::vector<Attr> a = attrs(t, i);
            logger.LogAttrs(Level::kInfo, "tick", a);
          }
        });
      }
    });
    // The next `i` expected from each thread; threads may mix freely, but each one's own records
    // must count up from 0.
    std::vector<int> next(kThreads, 0);
    int n = 0;
    for (size_t at = 0; at < got.size();) {
      const size_t end = got.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "unterminated: " << got.substr(at, 200);
      const std::string line = got.substr(at, end - at);
      at = end + 1;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      ASSERT_FALSE(ec) << line.substr(0, 200);
      const auto t = static_cast<int>(v.at("thread").as_int64());
      const auto i = static_cast<int>(v.at("i").as_int64());
      // Checked before `t` is used as an index into `next`.
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 200);
      // A thread's records come in the order it wrote them, each as Render makes it.
      ASSERT_EQ(i, next[t]++) << "thread " << t;
      // Render leaves out the newline, as does `line`, so the two compare directly.
      ASSERT_EQ(line, logger.Render(FixedTime(), Level::kInfo, "tick", attrs(t, i)));
      ++n;
    }
    EXPECT_EQ(n, kThreads * kPerThread);
  }
}

TEST(Log, DefaultIsReplaceable) {
  std::ostringstream out;
  // Restored at the end, since the replacement writes to `out`, which dies with this test.
  Logger previous = Default();
  SetDefault(TestLogger(out, Format::kText, Level::kInfo));
  Info("serving", {{"addr", ":8080"}});
  Debug("hidden");
  SetDefault(previous);
  EXPECT_EQ(out.str(), "time=2026-12-15T20:06:17.123Z level=INFO msg=serving addr=:8080\n");
}

TEST(Log, ParseLevelAndFormat) {
  EXPECT_EQ(*ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(*ParseLevel("info"), Level::kInfo);
  EXPECT_EQ(*ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(*ParseLevel("error"), Level::kError);
  // Matching is case-sensitive, and the message carries the rejected text in quotes.
  EXPECT_EQ(ParseLevel("INFO").error().message(), R"(unknown log level "INFO")");
  EXPECT_FALSE(ParseLevel("").ok());
  EXPECT_EQ(*ParseFormat("json"), Format::kJSON);
  EXPECT_EQ(*ParseFormat("text"), Format::kText);
  EXPECT_EQ(ParseFormat("yaml").error().message(), R"(unknown log format "yaml")");
}

}  // namespace
}  // namespace zv::log
