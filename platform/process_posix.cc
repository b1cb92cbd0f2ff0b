#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/files.h"
#include "platform/hook_slots.h"
#include "platform/posix_util.h"
#include "platform/signals.h"

extern char** environ;

namespace platform {
namespace {

using posix::UniqueFd;

// Between fork and exec the child of a threaded parent may only make
// async-signal-safe calls: no allocation, no locks. Everything it needs is
// prepared before the fork, and a failure travels back as the errno value
// over a pipe that exec closes (O_CLOEXEC), so a read of 0 bytes means the
// exec succeeded.
[[noreturn]] void childFail(int pipeFd) {
  int err = errno;
  const char* p = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(pipeFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

[[noreturn]] void runChild(const char* file, char* const* argv, int nullFd, int pipeFd, pid_t parent,
                           const StartOptions& options) {
  if (options.newProcessGroup && ::setpgid(0, 0) != 0) childFail(pipeFd);
  if (options.dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(pipeFd);
    // The parent may have died before prctl took effect; then no signal
    // will ever come, and the child must not outlive it.
    if (::getppid() != parent) ::_exit(127);
  }
  if (nullFd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(nullFd, fd) < 0) childFail(pipeFd);
    }
  }
  // The parent's signal set-up (blocked termination signals, ignored
  // SIGPIPE, fault handlers) is not the child's.
  resetSignalsForChild();

  ::execve(file, argv, environ);
  childFail(pipeFd);
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), groupLeader_(other.groupLeader_), status_(other.status_), signal_(other.signal_) {
  other.pid_ = 0;
  other.status_.reset();
  other.signal_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    groupLeader_ = other.groupLeader_;
    status_ = other.status_;
    signal_ = other.signal_;
    other.pid_ = 0;
    other.status_.reset();
    other.signal_.reset();
  }
  return *this;
}

core::Error Process::kill() {
  if (pid_ <= 0) return core::Error();
  // The group outlives its leader while any member lives, and its id cannot
  // be handed to a new process meanwhile, so this is safe after reaping.
  if (groupLeader_ && ::kill(static_cast<pid_t>(-pid_), SIGKILL) == 0) return core::Error();
  // After reaping, the pid may already belong to someone else.
  if (status_) return core::Error();
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) == 0 || errno == ESRCH) return core::Error();
  return posix::pathError("kill", std::to_string(pid_), errno);
}

bool Process::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_) return status_.has_value();
  // waitpid has no timeout of its own, so poll it, starting fast because a
  // killed child is usually gone within a millisecond.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
      if (WIFSIGNALED(st)) signal_ = WTERMSIG(st);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      // ECHILD: reaped elsewhere; nothing more to learn about its end.
      status_ = -1;
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

int Process::liveGroupMembers() const {
  if (pid_ <= 0) return 0;
  return liveProcessGroupMembers(pid_);
}

int liveProcessGroupMembers(int64_t pgid) {
  // kill(-pgid, 0) would count zombies, and orphans of a killed group may
  // stay zombies for a while under an init that reaps slowly; /proc shows
  // each process's state and group.
  if (pgid <= 0) return 0;
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses,
    // so the fields are counted from the last ')'.
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(proc);
  return count;
}

core::Result<Process> startProcess(const std::string& path, const std::vector<std::string>& args,
                                   const StartOptions& options) {
  if (auto err = checkProcessStart(path, args)) return err;
  const std::string phrase = "fork/exec " + path;

  std::string file = path;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found.ok()) return core::Error::Wrap(found.error().cause(), phrase);
    file = *found;
  }

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  UniqueFd nullFd;
  if (options.nullStandardStreams) {
    nullFd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd.valid()) return core::Error::Wrap(posix::pathError("open", "/dev/null", errno), phrase);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Error::Wrap(posix::pathError("pipe", "", errno), phrase);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return core::Error::Wrap(core::Error::New(posix::errnoText(errno)), phrase);
  if (pid == 0) runChild(file.c_str(), argv.data(), nullFd.get(), writeEnd.get(), parent, options);

  // Set here as well as in the child, so that a kill() right after this
  // returns reaches the group even if the child has not run yet.
  if (options.newProcessGroup) ::setpgid(pid, pid);
  writeEnd.reset();
  int childErr = 0;
  std::size_t got = posix::readUpTo(readEnd.get(), &childErr, sizeof childErr);
  Process child(pid, options.newProcessGroup);
  if (got == 0) return child;

  // The child has _exit-ed or is about to; reap it so it leaves no zombie.
  child.waitExit(std::chrono::seconds(5));
  if (got < sizeof childErr) return core::Error::Wrap(core::Error::New("start failed"), phrase);
  return core::Error::Wrap(core::Error::New(posix::errnoText(childErr)), phrase);
}

}  // namespace platform
