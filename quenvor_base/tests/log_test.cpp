/*
 * Checks the logger by setting a filter or repeat window, logging, and comparing the lines that
 * reach a test sink with exact expected text. The filter, sink and window belong to the logger and
 * not to a test object, so a test sets the filter it needs before it checks anything. Capture
 * installs the sink, collects lines under a mutex and strips timestamps for comparison. EnvGuard
 * controls one of the two environment variables that feed the init tests. The last two tests also
 * depend on real time, because held events are counted out when a window ends.
 */
#include "quenvor_base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qlog = quenvor_base::log;
using qlog::Level;

namespace {

// Captures lines for the length of a test and restores standard output afterwards.
class Capture {
 public:
  // The sink keeps a pointer to this object and can be called from several threads at once, hence
  // the lock around the append.
  Capture() {
    qlog::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while `mu_` and `lines` still
  // exist.
  ~Capture() { qlog::set_sink_for_tests({}); }

  // Waits up to 2 s until `n` lines came (also from the logger's own thread); true when they did.
  bool wait_for(std::size_t n) {
    // 200 tries of 10 ms make the 2 s.
    for (int i = 0; i < 200; ++i) {
      {
        // The inner block releases the lock before the sleep; holding it there would block the
        // sink that is being waited for.
        std::lock_guard lock(mu_);
        if (lines.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The line without its timestamp, checking the timestamp's shape on the way.
  std::string body(std::size_t i) const {
    // The date takes 10 characters, `T` 1, the time 8, the fraction 7 and `Z` 1, so with the space
    // the prefix is 28 long, which is where body() cuts.
    static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
    EXPECT_TRUE(std::regex_search(lines.at(i), kStamp)) << lines.at(i);
    return lines.at(i).substr(28);
  }

  // Tests and body() read this without the lock, so threads that log are joined before their lines
  // are checked.
  std::vector<std::string> lines;

 private:
  std::mutex mu_;
};

// Sets RUST_LOG, or removes it for a null value. The destructor leaves it unset and does not bring
// back an earlier value.
class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (value) setenv("RUST_LOG", value, 1);
    else unsetenv("RUST_LOG");
  }
  ~EnvGuard() { unsetenv("RUST_LOG"); }
};

}  // namespace

// Targets match by plain prefix: `quenvor` also covers `quenvor_worker::jobs`.
// `quenvor_worker::planner::model` fits two directives, and the longer one gives it trace. Spaces
// around a directive are ignored.
TEST(LogTest, FilterDirectivesChooseTheLongestMatchingTarget) {
  ASSERT_TRUE(qlog::set_filter("warn, quenvor=info ,quenvor_worker::planner=trace,noisy=off"));
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::Warn, "other", true},
      {Level::Info, "other", false},
      {Level::Info, "quenvor", true},
      {Level::Info, "quenvor_worker::jobs", true},
      {Level::Debug, "quenvor_worker::jobs", false},
      {Level::Trace, "quenvor_worker::planner", true},
      {Level::Trace, "quenvor_worker::planner::model", true},
      {Level::Error, "noisy::inner", false},
  };
  for (const auto& c : cases) { EXPECT_EQ(qlog::enabled(c.level, c.target), c.enabled) << c.target; }
}

// With no bare level in the filter, a target that no directive names is off even for errors.
TEST(LogTest, FilterWithoutDefaultOnlyEnablesNamedTargets) {
  ASSERT_TRUE(qlog::set_filter("quenvor=info"));
  EXPECT_TRUE(qlog::enabled(Level::Info, "quenvor_core::pipeline"));
  EXPECT_FALSE(qlog::enabled(Level::Error, "hyper"));
  ASSERT_TRUE(qlog::set_filter("quenvor_sim"));  // a bare target enables everything for it
  EXPECT_TRUE(qlog::enabled(Level::Trace, "quenvor_sim::engine"));
  EXPECT_FALSE(qlog::enabled(Level::Error, "quenvor_core"));
  // `b` takes the bare DEBUG level. `a` ends at error, so a warning for it is off although
  // `a=Info` came first.
  ASSERT_TRUE(qlog::set_filter("DEBUG,a=Info,a=error"));  // case-insensitive; later one wins
  EXPECT_TRUE(qlog::enabled(Level::Debug, "b"));
  EXPECT_FALSE(qlog::enabled(Level::Warn, "a"));
  EXPECT_TRUE(qlog::enabled(Level::Error, "a::x"));
}

// `info,=debug` starts with a valid directive and is still refused; the error text quotes only the
// directive that failed.
TEST(LogTest, InvalidFiltersAreRejectedWholeAndKeepTheOldOne) {
  ASSERT_TRUE(qlog::set_filter("info"));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"quenvor=loud", "invalid log level in \"quenvor=loud\""},
      {"info,=debug", "invalid log directive \"=debug\""},
      {"a[span]=debug", "invalid log directive \"a[span]=debug\""},
      {"a=b=c", "invalid log level in \"a=b=c\""},
  };
  for (const auto& c : cases) {
    const auto r = qlog::set_filter(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(qlog::enabled(Level::Info, "x"));
  EXPECT_FALSE(qlog::enabled(Level::Debug, "x"));
}

// RUST_LOG asks for debug throughout. Info being off therefore shows that QUENVOR_LOG's warn was
// used, and Debug being on later shows the change to RUST_LOG.
TEST(LogTest, OwnVariableWinsOverTheOldOneWhichStillWorksAlone) {
  EnvGuard old_variable("quenvor=debug");
  setenv("QUENVOR_LOG", "quenvor=warn", 1);
  EXPECT_EQ(qlog::init_checked("error"), qlog::FilterSource::Environment);
  EXPECT_TRUE(qlog::enabled(Level::Warn, "quenvor_worker"));
  EXPECT_FALSE(qlog::enabled(Level::Info, "quenvor_worker"));
  setenv("QUENVOR_LOG", " ", 1);  // blank: the old variable is read
  EXPECT_EQ(qlog::init_checked("error"), qlog::FilterSource::Environment);
  EXPECT_TRUE(qlog::enabled(Level::Debug, "quenvor_worker"));
  // EnvGuard handles only RUST_LOG. If this stayed set, it would win over the values that
  // InitReadsRustLogOrFallsBack sets in the same process.
  unsetenv("QUENVOR_LOG");
}

TEST(LogTest, InitReadsRustLogOrFallsBack) {
  {
    EnvGuard env("quenvor=debug");
    EXPECT_EQ(qlog::init_checked("error"), qlog::FilterSource::Environment);
    EXPECT_TRUE(qlog::enabled(Level::Debug, "quenvor_worker"));
    EXPECT_FALSE(qlog::enabled(Level::Error, "other"));
  }
  {
    EnvGuard env(nullptr);
    EXPECT_EQ(qlog::init_checked("quenvor=info"), qlog::FilterSource::DefaultUnset);
    EXPECT_TRUE(qlog::enabled(Level::Info, "quenvor_worker"));
    EXPECT_FALSE(qlog::enabled(Level::Debug, "quenvor_worker"));
  }
  {
    // A blank value counts as unset, not as invalid.
    EnvGuard env("  ");
    EXPECT_EQ(qlog::init_checked("error"), qlog::FilterSource::DefaultUnset);
    EXPECT_FALSE(qlog::enabled(Level::Warn, "x"));
  }
  {
    // The valid `info` part is dropped along with the bad one: the fallback `warn` applies, so
    // Info is off.
    EnvGuard env("info,quenvor=chatty");
    EXPECT_EQ(qlog::init_checked("warn"), qlog::FilterSource::DefaultInvalid);
    EXPECT_TRUE(qlog::enabled(Level::Warn, "quenvor"));
    EXPECT_FALSE(qlog::enabled(Level::Info, "quenvor"));
  }
  {
    EnvGuard env(nullptr);
    qlog::init("not a filter!");  // a broken default still lets errors through
    EXPECT_TRUE(qlog::enabled(Level::Error, "x"));
    EXPECT_FALSE(qlog::enabled(Level::Warn, "x"));
  }
}

TEST(LogTest, LineFormat) {
  ASSERT_TRUE(qlog::set_filter("trace"));
  Capture cap;
  qlog::info("quenvor_worker", "message", {qlog::field("key", "value"), qlog::field("n", 42)});
  qlog::warn("quenvor_worker::jobs", "lease lost");
  qlog::error("t", "failed", {qlog::field("text", "with spaces"), qlog::field("ok", false)});
  qlog::debug("t", "d", {qlog::field("ratio", 0.25), qlog::field("neg", -7L)});
  // The largest 64-bit unsigned value, which would come out wrong if it passed through a signed
  // type.
  qlog::trace("t", "x", {qlog::field("big", std::uint64_t{18446744073709551615u})});
  qlog::write(Level::Info, "t", "w", {qlog::field("s", std::string("abc")), qlog::field("c", 'y')});
  ASSERT_EQ(cap.lines.size(), 6u);
  EXPECT_EQ(cap.body(0), " INFO quenvor_worker: message key=value n=42");
  EXPECT_EQ(cap.body(1), " WARN quenvor_worker::jobs: lease lost");
  EXPECT_EQ(cap.body(2), "ERROR t: failed text=\"with spaces\" ok=false");
  EXPECT_EQ(cap.body(3), "DEBUG t: d ratio=0.25 neg=-7");
  EXPECT_EQ(cap.body(4), "TRACE t: x big=18446744073709551615");
  EXPECT_EQ(cap.body(5), " INFO t: w s=abc c=y");
  // Two spaces after the timestamp for four-letter levels, as in the usual layout.
  EXPECT_EQ(cap.lines[0][26], 'Z');
  // Index 27 is the separator and 28 the padding that right-aligns INFO to five characters; body()
  // keeps only the padding.
  EXPECT_EQ(cap.lines[0].substr(27, 6), "  INFO");
}

// A line break in the message is escaped without quoting the message. Field values are quoted when
// empty or when they hold a quote, line break or control character, while a lone backslash leaves
// `c:\x` as it is.
TEST(LogTest, ValuesAndMessagesStayOnOneLine) {
  ASSERT_TRUE(qlog::set_filter("info"));
  Capture cap;
  qlog::info("t", "first\nsecond",
             {qlog::field("q", "say \"hi\""), qlog::field("e", ""), qlog::field("nl", "a\nb"),
              qlog::field("bs", "c:\\x"), qlog::field("bell", "\x07")});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.body(0),
            " INFO t: first\\nsecond q=\"say \\\"hi\\\"\" e=\"\" nl=\"a\\nb\" bs=c:\\x "
            "bell=\"\\u{7}\"");
}

TEST(LogTest, FilteredEventsWriteNothing) {
  ASSERT_TRUE(qlog::set_filter("quenvor=warn"));
  Capture cap;
  qlog::info("quenvor_worker", "hidden");
  qlog::error("other", "hidden");
  qlog::warn("quenvor_worker", "shown");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.body(0), " WARN quenvor_worker: shown");
}

// 4 threads with 200 events make 800 lines. Their order depends on scheduling, so only the part
// before the thread number is compared.
TEST(LogTest, ConcurrentWritersProduceWholeLines) {
  ASSERT_TRUE(qlog::set_filter("info"));
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) qlog::info("t", "tick", {qlog::field("thread", t)});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), 800u);
  for (std::size_t i = 0; i < cap.lines.size(); ++i) {
    EXPECT_TRUE(cap.body(i).starts_with(" INFO t: tick thread=")) << cap.lines[i];
  }
}

// Level, target and message identify an event here; the differing ids do not make new ones.
TEST(LogTest, WarningsAndErrorsAreThrottledPerEventWhateverTheirFields) {
  ASSERT_TRUE(qlog::set_filter("info"));
  Capture cap;
  qlog::set_repeat_window(std::chrono::milliseconds(300), 2);
  auto failed = [](int id) {
    qlog::error("t", "store failed", {qlog::field("id", id), qlog::field("error", "disk full")});
  };
  // Ids 0 and 1 are written; 2, 3 and 4 are held and appear later as `suppressed=3`.
  for (int i = 0; i < 5; ++i) failed(i);
  qlog::warn("t", "store failed", {qlog::field("id", 9)});  // another level: another event
  qlog::error("u", "store failed");                         // another target
  for (int i = 0; i < 3; ++i) qlog::info("t", "tick");      // below WARN every event is written
  // Two errors, one warning, one error for `u` and three infos make 7.
  ASSERT_EQ(cap.lines.size(), 7u);
  EXPECT_EQ(cap.body(0), "ERROR t: store failed id=0 error=\"disk full\"");
  EXPECT_EQ(cap.body(1), "ERROR t: store failed id=1 error=\"disk full\"");
  EXPECT_EQ(cap.body(2), " WARN t: store failed id=9");
  EXPECT_EQ(cap.body(3), "ERROR u: store failed");
  EXPECT_EQ(cap.body(6), " INFO t: tick");

  // The window ends with no later event: the count comes out by itself.
  ASSERT_TRUE(cap.wait_for(8));
  EXPECT_EQ(cap.body(7), "ERROR t: store failed suppressed=3");
  // The next event opens a new window, written in full again.
  failed(5);
  ASSERT_EQ(cap.lines.size(), 9u);
  EXPECT_EQ(cap.body(8), "ERROR t: store failed id=5 error=\"disk full\"");

  // Id 6 is the second full line of the window that id 5 opened, making 10 lines; the count for id
  // 7 is the eleventh.
  failed(6);
  failed(7);                                              // held
  qlog::set_repeat_window(std::chrono::milliseconds(0));  // what is held comes out now
  ASSERT_EQ(cap.lines.size(), 11u);
  EXPECT_EQ(cap.body(10), "ERROR t: store failed suppressed=1");
  // With a zero window neither event is held, so 11 lines become 13.
  failed(8);
  failed(9);
  EXPECT_EQ(cap.lines.size(), 13u);
}

TEST(LogTest, ThrottledEventsFromManyThreadsAreAllCounted) {
  ASSERT_TRUE(qlog::set_filter("info"));
  Capture cap;
  qlog::set_repeat_window(std::chrono::milliseconds(40), 3);
  constexpr int kThreads = 4, kEach = 3000;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        qlog::error("t", "write failed", {qlog::field("thread", t), qlog::field("i", i)});
        // Six pauses of 15 ms keep a thread busy for at least 90 ms, so the run spans several 40
        // ms windows.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The division truncates and the 1 adds the window in progress: 95 ms gives 2 + 1 = 3 windows,
  // so at most 9 full lines.
  const auto windows = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(40) + 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the last window ends
  qlog::set_repeat_window(std::chrono::milliseconds(0));
  ASSERT_TRUE(cap.wait_for(1));
  static const std::regex kSuppressed(R"(^ERROR t: write failed suppressed=(\d+)$)");
  std::int64_t events = 0, full = 0;
  for (std::size_t i = 0; i < cap.lines.size(); ++i) {
    const std::string body = cap.body(i);
    std::smatch m;
    // `m` points into `body`, which is why the text is kept in a named string.
    if (std::regex_match(body, m, kSuppressed)) {
      events += std::stoll(m[1]);
    } else {
      ASSERT_TRUE(body.starts_with("ERROR t: write failed thread=")) << body;
      ++events;
      ++full;
    }
  }
  // Full lines plus suppressed counts must give 12000; a lost or doubly counted event would change
  // the sum.
  EXPECT_EQ(events, kThreads * kEach);
  EXPECT_LE(full, 3 * windows);
}
