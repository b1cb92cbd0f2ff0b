// The fault path and the termination path, seen from outside: each test
// runs the fault probe in one of its modes and reads its exit and its
// standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// What one probe run left behind. code stays -1 unless the probe exited, and signal stays 0 unless
// a signal ended it; a failed fork returns these defaults.
struct Outcome {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string err;
  double seconds = 0;
};

// A file that cannot be opened reads as empty text, which lets runProbe poll before the child has
// created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts matches that do not overlap. `what` must not be empty, or the search would never move on.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs the probe; `signalWhenReady`, when not 0, is sent once the probe has
// written "ready".
Outcome runProbe(const std::string& mode, int signalWhenReady = 0) {
  // The process id keeps test processes that run at the same time apart; runs of one mode within a
  // process reuse the name one after another.
  std::string errFile = ::testing::TempDir() + "fault_probe_" + mode + "_" + std::to_string(::getpid());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Statuses 126 and 127 mark a child that failed before the probe started. _exit keeps it from
    // running the test binary's exit handlers or flushing stdio buffers copied by fork.
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    ::execl(FAULT_PROBE, FAULT_PROBE, mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Outcome out;
  if (pid < 0) return out;
  // With no signal to send this starts true, so the loop never reads the file.
  bool signalled = signalWhenReady == 0;
  int status = 0;
  for (;;) {
    // WNOHANG returns at once, leaving the loop free to watch the deadline and the ready text as
    // well.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::seconds(60)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "probe " << mode << " did not end within 60 s";
      break;
    }
    if (!signalled && readFile(errFile).find("ready\n") != std::string::npos) {
      ::kill(pid, signalWhenReady);
      signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exited = WIFEXITED(status);
  out.code = out.exited ? WEXITSTATUS(status) : -1;
  out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  out.err = readFile(errFile);
  ::unlink(errFile.c_str());
  return out;
}

// The notice, then the stack, then the exit function once, then status 2.
void expectFaultPath(const Outcome& out, const std::string& notice, const std::string& frame) {
  EXPECT_TRUE(out.exited) << "ended by signal " << out.signal << "\n" << out.err;
  EXPECT_EQ(out.code, 2) << out.err;
  size_t at = out.err.find(notice);
  // Must stop here on failure: the searches below start from this position.
  ASSERT_NE(at, std::string::npos) << out.err;
  EXPECT_NE(out.err.find("[worker]", at), std::string::npos) << out.err;
  size_t stack = out.err.find("\nthread ", at);
  ASSERT_NE(stack, std::string::npos) << out.err;
  size_t inFrame = out.err.find(frame, stack);
  EXPECT_NE(inFrame, std::string::npos) << out.err;
  EXPECT_EQ(count(out.err, "exit function ran\n"), 1u) << out.err;
  // Checks order only: a missing exit text gives npos, which would pass as greater, so the count
  // above is what proves it ran.
  EXPECT_GT(out.err.find("exit function ran\n"), inFrame) << out.err;
  EXPECT_EQ(count(out.err, "fatal error:"), 1u) << out.err;
}

TEST(FaultPath, AFaultInAWorkerThreadWritesItsStackAndRunsTheExitFunctionOnce) {
  Outcome out = runProbe("segv-in-thread");
  expectFaultPath(out, "fatal error: unexpected signal SIGSEGV: segmentation violation (code=1 addr=0x0) in thread ",
                  "\nvarkel3/platform/testing.crashInWorker()\n\tplatform/testing/fault_probe.cc:");
}

TEST(FaultPath, AStackOverflowInAThreadReachesTheSamePath) {
  Outcome out = runProbe("overflow-in-thread");
  // The notice is matched only up to the signal's description, leaving out the code and address
  // that the null-pointer test pins down.
  expectFaultPath(out, "fatal error: unexpected signal SIGSEGV: segmentation violation",
                  "\nvarkel3/platform/testing.recurseForever()\n");
  EXPECT_NE(out.err.find("...additional frames elided...\n"), std::string::npos);
}

TEST(FaultPath, AnUncaughtExceptionInAThreadReachesTheSamePathWithTheThrowersStack) {
  Outcome out = runProbe("throw-in-thread");
  expectFaultPath(out, "fatal error: uncaught exception std::runtime_error: boom in the worker in thread ",
                  "\nvarkel3/platform/testing.throwInWorker()\n");
}

TEST(FaultPath, ASecondConcurrentFaultDoesNotRunTheExitFunctionAgain) {
  // Which thread faults first depends on timing, so several runs give the race more chances to
  // show.
  for (int run = 0; run < 5; ++run) {
    Outcome out = runProbe("two-faults");
    EXPECT_EQ(out.code, 2) << out.err;
    EXPECT_EQ(count(out.err, "fatal error:"), 1u) << out.err;
    EXPECT_EQ(count(out.err, "exit function ran\n"), 1u) << out.err;
  }
}

TEST(FaultPath, AbortIsNotTrapped) {
  Outcome out = runProbe("abort");
  EXPECT_FALSE(out.exited);
  // The parent must see death by SIGABRT itself, not an exit status, and neither the notice nor
  // the exit function's text.
  EXPECT_EQ(out.signal, SIGABRT);
  EXPECT_EQ(out.err.find("exit function ran"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("fatal error"), std::string::npos) << out.err;
}

TEST(Termination, RunsTheCleanUpsLastAddedFirstAndEndsByTheSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Outcome out = runProbe("terminate", sig);
    EXPECT_FALSE(out.exited) << "exit status " << out.code << "\n" << out.err;
    // The probe must die of the same signal it was sent, so that its parent can tell a termination
    // from an ordinary exit.
    EXPECT_EQ(out.signal, sig) << out.err;
    // One unbroken match proves both the order and that nothing was written between the clean-ups.
    EXPECT_NE(out.err.find("ready\nclean-up 2\nclean-up 1\n"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("exit function ran"), std::string::npos) << "a termination from outside runs no exit function";
  }
}

TEST(Termination, ACleanUpThatThrowsOrHangsDoesNotKeepTheProcessAlive) {
  Outcome out = runProbe("terminate-hanging", SIGTERM);
  // Had runProbe's 60 s limit ended the probe, the signal here would be SIGKILL.
  EXPECT_EQ(out.signal, SIGTERM) << out.err;
  // The second line shows that an exception from one clean-up does not keep the next from
  // starting.
  EXPECT_NE(out.err.find("clean-up that throws\nclean-up that hangs\n"), std::string::npos) << out.err;
  // The two bounds frame the time allowed to a hanging clean-up: ending after 1 s would cut it
  // short, and after 20 s would mean it held the process up.
  EXPECT_LT(out.seconds, 15.0);
  EXPECT_GE(out.seconds, 4.5) << "the clean-ups get their time";
}

}  // namespace
