#include "platform/signals.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/exit.h"
#include "platform/fault_support.h"
#include "platform/stacks.h"
#include "platform/thread.h"

namespace platform {
namespace {

using internal::TextOut;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The exit function's own waits are bounded at 10 s + 15 s + 15 s; past
// this the process ends without it.
constexpr int kExitFunctionLimitMs = 30'000;
// All termination clean-ups together.
constexpr int kTerminationCleanupLimitMs = 5'000;
// The fault writer: libbacktrace's readers and the demangler's tables live
// on this stack, the output in a static buffer.
constexpr size_t kAltStackBytes = 1024 * 1024;
// Frames written for a fault; a runaway recursion has far more.
constexpr size_t kFaultFrames = 256;

pid_t threadIdNow() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeError(std::string_view text) { writeAll(2, text.data(), text.size()); }

// ---------------------------------------------------------------------------
// The fault path. Only the first fault of the process owns it; everything
// it touches is prepared before any fault can happen.

std::atomic<pid_t> faultOwner{0};
std::atomic<bool> installed{false};
int wakeWatcher[2] = {-1, -1};
std::atomic<pid_t> watcherThread{0};
char faultText[256 * 1024];

[[noreturn]] void park() {
  for (;;) ::pause();
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGFPE: return "SIGFPE: floating-point exception";
    default: return "signal";
  }
}

void putThread(TextOut& out, pid_t self) {
  out.put(" in thread ");
  out.putDecimal(self);
  const char* name = internal::currentThreadName();
  if (name[0] != '\0') {
    out.put(" [");
    out.put(name);
    out.put(']');
  }
}

// Takes the fault path for the calling thread, or parks it when another
// thread has it already. Returns false when this thread faulted again while
// writing its own report: then nothing more can be trusted.
bool claimFault(pid_t self) {
  pid_t expected = 0;
  if (faultOwner.compare_exchange_strong(expected, self)) return true;
  if (expected == self) return false;
  park();
}

// After the notice and the stack: hand over to the watcher, which runs the
// exit function and ends the process; end it here if the watcher cannot.
[[noreturn]] void finishFault(pid_t self) {
  if (watcherThread.load() == self || wakeWatcher[1] < 0) {
    writeError("fatal error: the exit function is skipped: the fault is in the fault watcher\n");
    ::_exit(2);
  }
  char byte = 1;
  writeAll(wakeWatcher[1], &byte, 1);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    if (elapsedMs >= kExitFunctionLimitMs) break;
    ::poll(nullptr, 0, static_cast<int>(kExitFunctionLimitMs - elapsedMs));
  }
  writeError("fatal error: the exit function did not finish within 30s\n");
  ::_exit(2);
}

void writeFaultStack(TextOut& out, pid_t self, const uintptr_t* pcs, size_t n) {
  out.put('\n');
  internal::writeStackHeader(out, self);
  if (internal::stacksPrepared()) {
    internal::writeStackFrames(out, pcs, n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      out.put("?()\n\tpc=0x");
      out.putHex(pcs[i] - 1);
      out.put('\n');
    }
  }
  if (n == kFaultFrames) out.put("...additional frames elided...\n");
  out.put('\n');
}

// Ends the notice begun in `out` with the thread, adds the stack and hands
// over. The stack starts at the frame that the signal interrupted, or else
// at the caller of the terminate handler (the C++ library's terminate and
// throw frames, then the thrower's).
[[noreturn, gnu::noinline]] void reportFault(TextOut& out, pid_t self, bool fromSignal) {
  putThread(out, self);
  out.put('\n');
  uintptr_t pcs[kFaultFrames];
  // Passed over: this function and the terminate handler.
  size_t n = internal::captureReturnAddresses(pcs, kFaultFrames, 2, fromSignal);
  writeFaultStack(out, self, pcs, n);
  writeAll(2, out.data, out.size);
  finishFault(self);
}

void onFault(int sig, siginfo_t* info, void*) {
  pid_t self = threadIdNow();
  if (!claimFault(self)) {
    writeError("fatal error: fault while reporting a fault\n");
    ::_exit(2);
  }
  TextOut out{faultText, sizeof faultText};
  out.put("fatal error: unexpected signal ");
  out.put(signalName(sig));
  out.put(" (code=");
  out.putDecimal(info ? info->si_code : 0);
  out.put(" addr=0x");
  out.putHex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  out.put(')');
  reportFault(out, self, true);
}

std::string demangledTypeName(const std::type_info* type) {
  if (!type) return "unknown type";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : type->name();
  std::free(name);
  return result;
}

// std::terminate's handler: an exception that no one caught (in any thread:
// startThread does not catch, so the thrower's frames are still on the
// stack here), or another reason to terminate.
[[noreturn]] void onTerminate() {
  pid_t self = threadIdNow();
  // Not in a signal handler: the description may allocate.
  std::string what;
  if (std::exception_ptr current = std::current_exception()) {
    std::string type = demangledTypeName(abi::__cxa_current_exception_type());
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = "uncaught exception " + type + ": " + e.what();
    } catch (...) {
      what = "uncaught exception " + type;
    }
  } else {
    what = "std::terminate called without an active exception";
  }
  if (!claimFault(self)) {
    writeError("fatal error: terminate while reporting a fault\n");
    ::_exit(2);
  }
  TextOut out{faultText, sizeof faultText};
  out.put("fatal error: ");
  out.put(what);
  reportFault(out, self, false);
}

void watchForFaults() {
  watcherThread.store(threadIdNow());
  char byte;
  for (;;) {
    ssize_t n = ::read(wakeWatcher[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: no fault can reach this thread any more
  }
  // Only the fault owner writes the byte, once.
  if (std::function<void()> exitFunction = registeredExitFunction()) {
    try {
      exitFunction();
    } catch (...) {
    }
  }
  ::_exit(2);
}

// ---------------------------------------------------------------------------
// Termination from outside.

sigset_t terminationSet;
std::mutex cleanupMu;
std::vector<std::function<void()>> cleanups;

void runCleanups() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(cleanupMu);
    todo.swap(cleanups);
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // One failed clean-up must not keep the others from running.
    }
  }
}

// Ends the process by `sig` itself, so whoever waits for it sees that signal.
[[noreturn]] void endBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void watchForTermination() {
  int sig = 0;
  while (::sigwait(&terminationSet, &sig) != 0) {
  }
  auto runner = startThread("termination clean-up", [sig] {
    runCleanups();
    endBySignal(sig);
  });
  if (!runner.ok()) {
    runCleanups();
    endBySignal(sig);
  }
  // The runner ends the process when its clean-ups are done; this thread
  // ends it at the limit or at a second termination signal.
  runner->detach();
  timespec limit{kTerminationCleanupLimitMs / 1000, 0};
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int again = ::sigtimedwait(&terminationSet, nullptr, &limit);
    if (again > 0 || errno != EINTR) break;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long leftMs = kTerminationCleanupLimitMs - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000);
    if (leftMs <= 0) break;
    limit = timespec{leftMs / 1000, (leftMs % 1000) * 1'000'000};
  }
  endBySignal(sig);
}

bool inheritedAsIgnored(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The alternate signal stack of one thread, released when the thread ends.
struct AltStack {
  void* base = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, size);
  }
};

thread_local AltStack altStack;

}  // namespace

void prepareThreadForFaults() {
  if (altStack.base) return;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t size = kAltStackBytes + page;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  // A guard page below, so that an overflow of the fault writer itself
  // faults instead of writing over other memory.
  ::mprotect(base, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + page;
  ss.ss_size = kAltStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, size);
    return;
  }
  altStack.base = base;
  altStack.size = size;
}

void installSignalHandling() {
  if (installed.exchange(true)) return;
  internal::setCurrentThreadName("main");

  // Termination signals: blocked here, before any other thread exists, so
  // every thread inherits the mask and only the watcher's sigwait takes
  // them. A signal that the process inherited as ignored (nohup) stays so.
  sigemptyset(&terminationSet);
  for (int sig : kTerminationSignals) {
    if (!inheritedAsIgnored(sig)) sigaddset(&terminationSet, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &terminationSet, nullptr);

  if (::pipe2(wakeWatcher, O_CLOEXEC) != 0) wakeWatcher[0] = wakeWatcher[1] = -1;

  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  // SA_NODEFER: a fault inside the handler comes back to it, which then
  // ends the process, instead of the kernel's silent kill.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFaultSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);

  // Both watchers run for the life of the process and are never joined:
  // the process ends with _exit or by a signal while they wait.
  if (wakeWatcher[0] >= 0) {
    if (auto t = startThread("fault watcher", watchForFaults); t.ok()) t->detach();
  }
  if (!sigisemptyset(&terminationSet)) {
    if (auto t = startThread("signal watcher", watchForTermination); t.ok()) t->detach();
  }
}

void onTermination(std::function<void()> cleanup) {
  std::lock_guard lock(cleanupMu);
  cleanups.push_back(std::move(cleanup));
}

void resetSignalsForChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kFaultSignals) ::sigaction(sig, &dfl, nullptr);
  // The parent ignores SIGPIPE, and an ignored signal stays ignored across
  // exec. Signals that the parent merely blocks would stay blocked.
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace platform
