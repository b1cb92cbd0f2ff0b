#include "platform/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix_util.h"

namespace platform {
namespace {

using posix::UniqueFd;

// The steps, named for the error text. The trial child reports a failure
// as a step and an errno value, so it needs no allocation after the fork.
enum Step : int {
  kUnshareNetwork,
  kUnshareUserAndNetwork,
  kSetgroups,
  kUidMap,
  kGidMap,
  kLoopbackSocket,
  kLoopbackUp,
  kReturnToNetwork,
  kTrialStart,
  kTrialEnd,
};

const char* stepText(int step) {
  switch (step) {
    case kUnshareNetwork: return "unshare network namespace";
    case kUnshareUserAndNetwork: return "unshare user and network namespace";
    case kSetgroups: return "write /proc/self/setgroups";
    case kUidMap: return "write /proc/self/uid_map";
    case kGidMap: return "write /proc/self/gid_map";
    case kLoopbackSocket: return "open socket for loopback";
    case kLoopbackUp: return "bring loopback up";
    case kReturnToNetwork: return "return to the first network namespace";
    case kTrialStart: return "start trial";
    default: return "trial";
  }
}

struct Failure {
  int step = -1;  // -1: no failure
  int err = 0;
};

Failure fail(int step) { return Failure{step, errno}; }

bool writeWhole(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t len = std::strlen(text);
  ssize_t n = ::write(fd, text, len);
  int err = errno;
  ::close(fd);
  errno = err;
  // The kernel takes a map in one write or not at all.
  return n == static_cast<ssize_t>(len);
}

Failure bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(kLoopbackSocket);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  Failure result;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    result = fail(kLoopbackUp);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) result = fail(kLoopbackUp);
  }
  ::close(fd);
  return result;
}

// The whole sequence in the calling process. Only system calls and
// snprintf into the stack: it also runs in the trial child.
Failure enter() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Kept so that a plain namespace whose loopback cannot be brought up can
  // be left again (the right that made it also allows the return).
  int first = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNET) == 0) {
    Failure up = bringLoopbackUp();
    if (up.step >= 0 && first >= 0 && ::setns(first, CLONE_NEWNET) != 0) up = fail(kReturnToNetwork);
    if (first >= 0) ::close(first);
    return up;
  }
  Failure plain = fail(kUnshareNetwork);
  if (first >= 0) ::close(first);
  if (plain.err != EPERM) return plain;

  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return fail(kUnshareUserAndNetwork);
  // From here on there is no way back into the first user namespace; the
  // trial run has shown that these steps succeed. setgroups must be denied
  // before an unprivileged process may write its group map; kernels before
  // 3.19 have no such file.
  if (!writeWhole("/proc/self/setgroups", "deny") && errno != ENOENT) return fail(kSetgroups);
  char map[64];
  std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
  if (!writeWhole("/proc/self/uid_map", map)) return fail(kUidMap);
  std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
  if (!writeWhole("/proc/self/gid_map", map)) return fail(kGidMap);
  return bringLoopbackUp();
}

// Runs enter() in a child that ends at once, and reports how it went.
Failure trial() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(kTrialStart);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(kTrialStart);
  if (pid == 0) {
    Failure f = enter();
    if (f.step >= 0) (void)!::write(writeEnd.get(), &f, sizeof f);
    ::_exit(f.step >= 0 ? 1 : 0);
  }
  writeEnd.reset();
  Failure reported;
  std::size_t got = posix::readUpTo(readEnd.get(), &reported, sizeof reported);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(kTrialEnd);
  }
  if (got == sizeof reported) return reported;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failure{kTrialEnd, ECHILD};
  return Failure{};
}

core::Error toError(const Failure& f) {
  return core::Error::Wrap(core::Error::Wrap(core::Error::New(posix::errnoText(f.err)), stepText(f.step)),
                           "private network");
}

}  // namespace

core::Error enterPrivateNetwork() {
  if (Failure f = trial(); f.step >= 0) return toError(f);
  if (Failure f = enter(); f.step >= 0) return toError(f);
  return core::Error();
}

}  // namespace platform
