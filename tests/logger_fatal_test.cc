// The logger's ways of ending the process, each in a helper process of its
// own: the fatal path with and without the abort signal, the once-only stop
// on a failed sink write, and the exit flush before and after the exit
// function exists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "core/format/format.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;  // 128 + the signal for a signal
  std::string out;
  std::string err;
  Clock::duration took{};
};

Outcome helper(const std::string& env, const std::string& args) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = core::format("fatal_test_%d_%d", static_cast<int>(std::hash<std::string>()(args) % 100000),
                                        static_cast<int>(Clock::now().time_since_epoch().count() % 100000));
  const fs::path out = dir / (stem + ".out");
  const fs::path err = dir / (stem + ".err");
  const fs::path status = dir / (stem + ".status");
  const std::string line =
      // A helper that hangs is killed, and fails its test, well before the
      // test's own time is up.
      core::format("ulimit -c 0; timeout -s KILL 60 env -u VARKEL_STDERRTHRESHOLD %s %s %s < /dev/null > %s 2> %s; echo $? > %s", env,
                   LOGGER_FATAL_HELPER, args, out.string(), err.string(), status.string());
  Outcome o;
  const auto start = Clock::now();
  (void)std::system(("bash -c '" + line + "' 2>/dev/null").c_str());
  o.took = Clock::now() - start;
  o.status = std::atoi(readFile(status).c_str());
  o.out = readFile(out);
  o.err = readFile(err);
  fs::remove(out);
  fs::remove(err);
  fs::remove(status);
  return o;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kHeader = "F[0-9]{4} [0-9:.]{15} +[0-9]+ ";

TEST(FatalPath, FatalfWritesItsLineAndStackFlushesAndAborts) {
  const Outcome o = helper("", "fatal");
  EXPECT_EQ(o.status, 128 + 6) << o.err;
  EXPECT_EQ(o.out, "flushed\n");  // the exit flush ran before the abort
  // The message, an empty line, the stack from the caller of Fatalf.
  const std::regex line("ERROR: logging before varkel\\.Init: " + kHeader +
                        "logger_fatal_helper\\.cc:[0-9]+\\] boom 7\n\nthread [0-9]+ \\[running\\]:\n[^\n]*main\\(\\)\n");
  EXPECT_TRUE(std::regex_search(o.err, line)) << o.err;
  EXPECT_EQ(count(o.err, "Fatalf"), 0u) << o.err;
}

TEST(FatalPath, WithoutTheSignalAnErrorLineAllStacksAndStatusTwo) {
  const Outcome o = helper("", "fatal-no-signal");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "flushed\n");  // once: the exit after it waits as a later caller
  EXPECT_EQ(count(o.err, "] boom 7\n\nthread "), 1u) << o.err;
  EXPECT_TRUE(std::regex_search(
      o.err, std::regex("\nERROR: logging before varkel\\.Init: E[0-9]{4} [0-9:.]{15} +[0-9]+ log\\.cc:[0-9]+\\] "
                        "abortProcess returned unexpectedly: no signals here\n")))
      << o.err;
  const size_t errorLine = o.err.find("abortProcess returned unexpectedly");
  const size_t stacks = o.err.find("[running]:", errorLine);
  const size_t waiting = o.err.find("Waiting 200ms on a previous flush to finish, caller:\n");
  const size_t done = o.err.find("Done waiting for flushing to finish in another call, waiting another 200ms");
  EXPECT_LT(errorLine, stacks);
  EXPECT_NE(stacks, std::string::npos);
  EXPECT_LT(stacks, waiting);
  EXPECT_NE(waiting, std::string::npos);
  EXPECT_LT(waiting, done);
  EXPECT_NE(done, std::string::npos);
}

TEST(FatalPath, AFailedSinkWriteStopsTheProcessOnceWhateverTheThreads) {
  const Outcome o = helper("", "sink-fails 8");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(count(o.err, "] log: exiting because of error writing previous log to sinks: disk on fire\n\n"), 1u) << o.err;
  EXPECT_EQ(count(o.err, "abortProcess returned unexpectedly: no signals here\n"), 1u) << o.err;
  EXPECT_GE(count(o.err, "] write "), 1u);
  EXPECT_EQ(o.out, "flushed\n");
  EXPECT_LT(o.took, 20s);
}

TEST(ExitFlush, AFaultDuringTheExitFlushEndsWithTheFirstCallersStatus) {
  const Outcome o = helper("", "flush-faults");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("SIGSEGV"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Waiting 15s on a previous flush to finish, caller:\n"), std::string::npos) << o.err;
  // The faulted handler never returns: the exit flush's budget runs out.
  EXPECT_NE(o.err.find("varkel.FlushWithTimeout: timed out, executing flush handlers exceeded 10s"), std::string::npos)
      << o.err;
  EXPECT_GE(o.took, 10s);
  EXPECT_LT(o.took, 25s);
}

TEST(ExitFlush, RunsAtEveryExitOnceTheExitFunctionExistsAndNotBefore) {
  struct Case {
    std::string env;
    std::string args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"", "exit 0", 0, "flushed\n"},
      {"", "exit 1", 1, "flushed\n"},
      {"", "exit 2", 2, "flushed\n"},
      // Stopped during the logger's start-up: nothing is flushed.
      {"VARKEL_STDERRTHRESHOLD=7", "exit 0", 1, ""},
      {"VARKEL_MAX_LOG_MB=abc", "exit 0", 2, ""},
      {"VARKEL_ALSOLOGTOSTDERR=yes", "exit 0", 2, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = helper(c.env, c.args);
    EXPECT_EQ(o.status, c.status) << c.env << " " << c.args << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << c.env << " " << c.args;
    EXPECT_LT(o.took, 5s) << c.env << " " << c.args;
    if (c.out.empty()) {
      EXPECT_EQ(count(o.err, "\n"), 1u) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

}  // namespace
