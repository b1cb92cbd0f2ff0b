#include "platform/abort.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "platform/posix_util.h"

namespace platform {

core::Error sendAbortSignal() {
  const pid_t self = ::getpid();
  if (::kill(self, 0) != 0) return core::Error::New("find process: " + posix::errnoText(errno));
  // A handler installed by anyone would turn the abort into whatever it
  // does; a blocked signal would never arrive.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGABRT, &dfl, nullptr);
  sigset_t abrt;
  ::sigemptyset(&abrt);
  ::sigaddset(&abrt, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
  if (::kill(self, SIGABRT) != 0) return core::Error::New("kill: " + posix::errnoText(errno));
  return core::Error();
}

}  // namespace platform
