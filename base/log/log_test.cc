/*
 * Sends real log calls into an in-memory sink and compares the stored text with the call site,
 * severity, thread id and message expected. The fixture swaps that sink in before a test, then
 * puts back the previous sinks and clears the process-wide backtrace and verbosity settings, so
 * one test's settings don't reach the next. Expected sites come from __LINE__, so a call and the
 * line that records its position must keep their distance when edited.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/settings.h"
#include "core/format/format.h"
#include "platform/stacks.h"

namespace base::log {
namespace {

class CaptureSink : public logsink::Text {
 public:
  // Both vectors grow under one lock, so index i names the same record in each even when threads
  // log at once. The empty error matters: a set one would send sinkf into the sink-failure step,
  // which ends the process.
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    verbose.push_back(meta.Verbose);
    return {static_cast<int64_t>(line.size()), core::Error()};
  }
  bool Enabled(const logsink::Meta&) override { return true; }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<bool> verbose;
};

// Routes the logger's lines into `sink` for one test.
class Logged : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = logsink::testonly::swapSinks({{&sink}, {}}); }
  void TearDown() override {
    // Done before the fixture is destroyed, because the logger holds a pointer to its sink member
    // until this swap.
    logsink::testonly::swapSinks(std::move(saved_));
    (void)backtraceAt().Set("");
    (void)verbosity().setPatterns("");
    (void)verbosity().level().Set("0");
  }

  // The "file:line] message" part of line i.
  std::string tail(size_t i) {
    // The header before the file name is 30 characters: severity and date 5, space, time 15,
    // space, thread id padded to 7, space. An id of more than seven digits would shift this
    // offset.
    const std::string& l = sink.lines.at(i);
    return l.substr(30);
  }

  CaptureSink sink;

 private:
  logsink::testonly::Sinks saved_;
};

// at(57, "x") gives "log_test.cc:57] x\n", the form tail returns, newline included.
std::string at(int line, std::string_view message) { return core::format("log_test.cc:%d] %s\n", line, message); }

// Each helper adds one level: a depth of 1 names the line that called it.
[[gnu::noinline]] void infoFromHelper(std::string_view message) {
  InfoDepthf(1, "%s", message);
  // Keeps the logging call from being the last action, so it can't become a tail call that drops
  // this helper's frame and throws the depth off by one.
  asm volatile("");
}
[[gnu::noinline]] void warningFromHelper(std::string_view message) {
  WarningDepthf(1, "%s", message);
  asm volatile("");
}
[[gnu::noinline]] void errorTwoUp(std::string_view message) {
  // Depth 0 is this function, 1 is errorTwoUpFromHelper and 2 is the test line that called it.
  ErrorDepthf(2, "%s", message);
  asm volatile("");
}
[[gnu::noinline]] void errorTwoUpFromHelper(std::string_view message) {
  errorTwoUp(message);
  asm volatile("");
}
[[gnu::noinline]] Verbose vFromHelper(Level level) {
  Verbose on = VDepth(1, level);
  asm volatile("");
  return on;
}

TEST_F(Logged, EachOperationReportsTheSiteItsDepthNames) {
  struct Case {
    int line;
    std::string message;
  };
  std::vector<Case> cases;
  // Each call and its expected line sit on one line.
  cases.push_back({__LINE__, "info 1"}); Infof("info %d", 1);
  cases.push_back({__LINE__, "error"}); Errorf("error");
  cases.push_back({__LINE__, "depth 0"}); InfoDepthf(0, "depth %d", 0);
  cases.push_back({__LINE__, "from helper"}); infoFromHelper("from helper");
  cases.push_back({__LINE__, "warning from helper"}); warningFromHelper("warning from helper");
  cases.push_back({__LINE__, "two up"}); errorTwoUpFromHelper("two up");
  ASSERT_EQ(sink.lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(tail(i), at(cases[i].line, cases[i].message)) << i;
  EXPECT_EQ(sink.lines[0][0], 'I');
  EXPECT_EQ(sink.lines[1][0], 'E');
  EXPECT_EQ(sink.lines[4][0], 'W');
  EXPECT_EQ(sink.lines[5][0], 'E');
}

TEST_F(Logged, HeaderCarriesTheThreadIdAndTheTime) {
  const auto before = std::chrono::system_clock::now();
  Infof("x");
  int64_t otherId = 0;
  std::thread other([&otherId] {
    otherId = platform::currentThreadId();
    Errorf("y");
  });
  // The join makes otherId and the second stored line visible here; starting the thread after the
  // first call fixes the order of the two lines.
  other.join();
  ASSERT_EQ(sink.lines.size(), 2u);
  // Group 8 takes the padding along with the digits, so its length shows the minimum width of 7;
  // stoll skips the leading spaces.
  const std::regex header(R"(([IE])(\d\d)(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) ( {0,6}\d+) log_test\.cc:\d+\] [xy]\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sink.lines[0], m, header)) << sink.lines[0];
  EXPECT_EQ(std::stoll(m[8].str()), platform::currentThreadId());
  EXPECT_GE(m[8].str().size(), 7u);
  const platform::LocalTime t = platform::localTime(before);
  EXPECT_EQ(std::stoi(m[2].str()), t.month);
  EXPECT_EQ(std::stoi(m[3].str()), t.day);
  ASSERT_TRUE(std::regex_match(sink.lines[1], m, header)) << sink.lines[1];
  EXPECT_EQ(std::stoll(m[8].str()), otherId);
  EXPECT_NE(otherId, platform::currentThreadId());
}

TEST_F(Logged, FormatIsAlwaysApplied) {
  int line = __LINE__; Infof("100%%");
  Infof("%d");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(tail(0), at(line, "100%"));
  // With no arguments the format is still processed, so a verb without a value is reported in the
  // text.
  EXPECT_EQ(tail(1), at(line + 1, "%!d(MISSING)"));
}

TEST_F(Logged, VerboseFollowsTheSettingsAtTheCallersSite) {
  EXPECT_FALSE(V(1));
  V(1).Infof("hidden");
  EXPECT_TRUE(V(0));
  ASSERT_FALSE(verbosity().level().Set("2"));
  int line = __LINE__; V(2).Infof("shown %d", 2);
  V(3).Infof("hidden at 3");
  // The pattern raises this file to 5 while the general level stays 2, so V(5) passes here.
  ASSERT_FALSE(verbosity().setPatterns("log_test=5"));
  V(5).InfoDepthf(0, "pattern");
  EXPECT_TRUE(vFromHelper(5));
  ASSERT_FALSE(verbosity().setPatterns("other=5"));
  EXPECT_FALSE(vFromHelper(3));  // back to the level: 2
  EXPECT_TRUE(vFromHelper(2));
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(tail(0), at(line, "shown 2"));
  EXPECT_EQ(tail(1), at(line + 3, "pattern"));
  EXPECT_TRUE(sink.verbose[0]);
  Infof("plain");
  EXPECT_FALSE(sink.verbose.back());
}

TEST_F(Logged, ABacktraceLocationAppendsTheStack) {
  const int line = __LINE__ + 2;
  ASSERT_FALSE(backtraceAt().Set(core::format("log_test.cc:%d", line)));
  Infof("here %d", 1);
  Infof("not here %d", 2);
  ASSERT_EQ(sink.lines.size(), 2u);
  const std::string& traced = sink.lines[0];
  EXPECT_TRUE(traced.substr(30).starts_with(core::format("log_test.cc:%d] here 1\n\n", line))) << traced;
  // The stack starts at the reported site.
  const size_t stack = traced.find("\n\n");
  ASSERT_NE(stack, std::string::npos);
  const std::string text = traced.substr(stack + 2);
  EXPECT_NE(text.find("[running]:\n"), std::string::npos) << text;
  // Skips the "[running]:" line, so the site has to be found among the frames.
  const size_t firstFrame = text.find('\n') + 1;
  EXPECT_NE(text.find(core::format("log_test.cc:%d", line), firstFrame), std::string::npos) << text;
  EXPECT_EQ(text.find("ctxlogf"), std::string::npos) << text;
  // An exact match also proves that no stack was appended to the unmatched line.
  EXPECT_EQ(tail(1), at(line + 1, "not here 2"));
}

TEST_F(Logged, ManyThreadsLogWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) {
          Errorf("thread %d line %d", t, i);
        } else {
          InfoDepthf(0, "thread %d line %d", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 200 lines make 1600; a line lost or split changes this count or fails the
  // whole-line match below.
  ASSERT_EQ(sink.lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> perThread(kThreads, 0);
  // The thread number is a single digit, which holds for up to ten threads.
  const std::regex line(R"([IE]\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ log_test\.cc:\d+\] thread (\d) line (\d+)\n)");
  for (const std::string& l : sink.lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++perThread[std::stoi(m[1].str())];
  }
  for (int n : perThread) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace base::log
