/*
 * Exercises child processes, exit hooks and the standard streams against the real system: tests
 * start shells or this same binary in a helper mode, then judge the outcome by exit status, error
 * text or the process groups seen in /proc. The environment, the process hook and descriptors 0 to
 * 2 belong to the whole test process, so a test that changes them must put them back or work in a
 * forked child. Effects that arrive later are polled with a time limit, not expected at once.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/platform_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return done();
}

// Gives -1 both when the start fails and when no exit status arrives in time. It uses EXPECT
// because gtest's ASSERT macros need a function that returns void.
int runShell(const std::string& script) {
  auto p = startProcess("/bin/sh", {"-c", script});
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return -1;
  EXPECT_TRUE(p->waitExit(10s));
  return p->exitStatus().value_or(-1);
}

TEST(ProcessTest, ChildExitStatusIsReported) {
  EXPECT_EQ(runShell("exit 0"), 0);
  EXPECT_EQ(runShell("exit 3"), 3);
  // The shell kills itself here, and waitExit turns signal 9 into 128 + 9 = 137.
  EXPECT_EQ(runShell("kill -9 $$"), 128 + 9);
}

TEST(ProcessTest, ChildSharesEnvironmentAndWorkingDirectoryAndGetsNullStreams) {
  ::setenv("PLATFORM_TEST_MARK", "mark value", 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Each check has its own exit code, so a failing run names the culprit: 1 environment, 2
  // directory, 3 streams, 4 process group. Both directories go through pwd -P, so a symbolic link
  // in the path makes no difference.
  std::string script = std::string("test \"$PLATFORM_TEST_MARK\" = 'mark value' || exit 1; ") +
                       "test \"$(pwd -P)\" = \"$(cd '" + cwd + "' && pwd -P)\" || exit 2; " +
                       "for fd in 0 1 2; do test /proc/$$/fd/$fd -ef /dev/null || exit 3; done; " +
                       "test \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ || exit 4";
  EXPECT_EQ(runShell(script), 0);
  ::unsetenv("PLATFORM_TEST_MARK");
}

TEST(ProcessTest, StartFailuresAreErrorsNotDeadProcesses) {
  auto dir = makePrivateTempDir("platform_process_test");
  ASSERT_TRUE(dir.ok());
  std::string plain = *dir + "/plain";
  // Created without an execute bit, which makes execve refuse it even for root.
  std::ofstream(plain) << "#!/bin/sh\n";

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/nonexistent/program", "fork/exec /nonexistent/program: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {*dir, "fork/exec " + *dir + ": permission denied"},
      {"no-such-program-anywhere", "fork/exec no-such-program-anywhere: executable file not found in $PATH"},
  };
  // The first three paths hold a slash, so they fail in execve and the errno comes back over the
  // pipe; the bare name already fails in the $PATH lookup, before any fork.
  for (const auto& c : cases) {
    auto p = startProcess(c.path, {});
    ASSERT_FALSE(p.ok()) << c.path;
    EXPECT_EQ(p.error().message(), c.want);
  }
  EXPECT_TRUE(removeTree(*dir).ok());
}

TEST(ProcessTest, BareNameIsFoundOnThePath) {
  auto p = startProcess("sh", {"-c", "exit 5"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p->waitExit(10s));
  EXPECT_EQ(p->exitStatus(), 5);
}

TEST(ProcessTest, StartPassesTheHookFirst) {
  const core::Error refusal = core::Error::New("not allowed");
  std::string seenPath;
  std::vector<std::string> seenArgs;
  testing::processCheck = [&](const std::string& path, const std::vector<std::string>& args) {
    seenPath = path;
    seenArgs = args;
    return refusal;
  };
  auto p = startProcess("/bin/true", {"x", "y"});
  // Cleared before the first ASSERT, which may return early: the hook refers to this test's
  // locals.
  testing::processCheck = nullptr;
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), refusal);
  EXPECT_EQ(seenPath, "/bin/true");
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"x", "y"}));
}

TEST(ProcessTest, KillEndsTheWholeGroup) {
  auto p = startProcess("/bin/sh", {"-c", "sleep 100 & sleep 100 & wait"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The shell and its two sleeps make 3, but the shell forks them only after startProcess has
  // returned, hence the polling.
  EXPECT_TRUE(eventually([&] { return p->liveGroupMembers() == 3; }, 5s)) << p->liveGroupMembers();
  EXPECT_FALSE(p->waitExit(50ms));

  EXPECT_TRUE(p->kill().ok());
  EXPECT_TRUE(p->waitExit(2s));
  EXPECT_EQ(p->exitStatus(), 128 + 9);
  EXPECT_TRUE(eventually([&] { return p->liveGroupMembers() == 0; }, 5s));
  // Killing again, after the end, is harmless.
  EXPECT_TRUE(p->kill().ok());
}

TEST(ProcessTest, MovedProcessKeepsTheChild) {
  auto started = startProcess("/bin/sh", {"-c", "exit 4"});
  ASSERT_TRUE(started.ok());
  Process a = std::move(*started);
  Process b;
  // Together with the line that makes a, this covers both the move constructor and move
  // assignment.
  b = std::move(a);
  EXPECT_EQ(a.pid(), 0);
  EXPECT_TRUE(a.kill().ok());
  ASSERT_TRUE(b.waitExit(10s));
  EXPECT_EQ(b.exitStatus(), 4);
}

// The sleeper leads a process group of its own, so killing the helper's group does not reach it;
// only the parent-death signal can end it.
TEST(ProcessTest, ChildDiesWithItsParent) {
  auto dir = makePrivateTempDir("platform_process_test");
  ASSERT_TRUE(dir.ok());
  std::string pidFile = *dir + "/pid";
  auto helper = startProcess(testing::selfPath, {"--spawn-sleeper", pidFile});
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  // The helper renames the finished file into place, so once it exists it holds the whole pid.
  ASSERT_TRUE(eventually([&] { return statOk(pidFile); }, 10s));
  int64_t sleeper = std::stoll(*readFile(pidFile));
  EXPECT_EQ(liveProcessGroupMembers(sleeper), 1);

  EXPECT_TRUE(helper->kill().ok());
  EXPECT_TRUE(helper->waitExit(2s));
  EXPECT_TRUE(eventually([&] { return liveProcessGroupMembers(sleeper) == 0; }, 5s));
  EXPECT_TRUE(removeTree(*dir).ok());
}

TEST(ExitTest, HooksRunLastAddedFirstThenTheProcessEnds) {
  auto dir = makePrivateTempDir("platform_exit_test");
  ASSERT_TRUE(dir.ok());
  std::string out = *dir + "/out";
  auto helper = startProcess(testing::selfPath, {"--exit-hooks", out});
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  ASSERT_TRUE(helper->waitExit(10s));
  EXPECT_EQ(helper->exitStatus(), 7);
  EXPECT_EQ(readFile(out).value(), "3:7 2:7 1:7 ");
  EXPECT_TRUE(removeTree(*dir).ok());
}

// Puts `fd` in place of standard descriptor `target` for one test.
class ScopedStdFd {
 public:
  // The original is duplicated in the initializer, before dup2 replaces it. The caller still owns
  // fd and closes its own copy.
  ScopedStdFd(int fd, int target) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
  ~ScopedStdFd() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_;
};

TEST(ConsoleTest, NonBlockingInputIsWaitedForNotFailed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  {
    ScopedStdFd in(fds[0], 0);
    ::close(fds[0]);
    // The first pause makes the read meet an empty pipe; the second keeps the write end open, so
    // that data and end of input come in separate reads.
    std::thread writer([w = fds[1]] {
      std::this_thread::sleep_for(50ms);
      (void)::write(w, "abc", 3);
      std::this_thread::sleep_for(50ms);
      ::close(w);
    });
    uint8_t buf[16];
    ReadResult r = readStandardInput(buf);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.end);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "abc");
    r = readStandardInput(buf);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_TRUE(r.end);
    EXPECT_EQ(r.count, 0u);
    writer.join();
  }
}

TEST(ConsoleTest, WritingToAClosedPipeIsAnError) {
  prepareStandardStreams();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    ScopedStdFd out(fds[1], 1);
    ::close(fds[1]);
    uint8_t byte = 'x';
    core::Error err = writeStandardOutput(std::span<const uint8_t>(&byte, 1));
    EXPECT_EQ(err.message(), "write /dev/stdout: broken pipe");
  }
}

TEST(ConsoleTest, LargeWritesArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the writer must wait, not fail, when the pipe is full
  // At 1 MiB this far exceeds a default Linux pipe buffer of 64 KiB, so it cannot go out in one
  // write.
  std::string text(1 << 20, 'q');
  std::string got;
  std::thread reader([&, r = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    ScopedStdFd err(fds[1], 2);
    ::close(fds[1]);
    EXPECT_TRUE(writeStandardError(text).ok());
  }
  // Join only after the scope above has restored descriptor 2: the reader ends when the last write
  // end is closed, and would otherwise wait forever.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
}

TEST(ConsoleTest, ClosedStandardStreamsGetTheNullDevice) {
  // Forked because closing descriptors 0 and 2 would hit the test runner itself; the child reports
  // through its exit code and leaves by _exit, so it never returns into gtest.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(2);
    prepareStandardStreams();
    struct stat a, b;
    // Descriptor 1 stays open as the counterexample. Equal st_rdev values show that 0 and 2 are
    // the null device.
    bool ok = !standardStreamWasOpen(0) && standardStreamWasOpen(1) && !standardStreamWasOpen(2) &&
              ::fstat(2, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
              ::fstat(0, &a) == 0 && a.st_rdev == b.st_rdev;
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace platform
