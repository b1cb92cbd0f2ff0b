// Starting, killing and reaping child processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace platform {

struct StartOptions {
  // Standard input, output and error of the child on the null device.
  bool nullStandardStreams = true;
  // The child leads a new process group of its own, so that kill() reaches
  // everything it starts.
  bool newProcessGroup = true;
  // The child is killed when the thread that started it ends, which is the
  // end of the process when that is the main thread.
  bool dieWithParent = true;
};

// A started child process. Movable, not copyable. The destructor neither
// kills nor reaps: the owner decides when the child ends. One thread at a
// time may use a Process.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() = default;

  // The child's process id (also its process group id when it leads one);
  // 0 for a Process that holds nothing.
  int64_t pid() const { return pid_; }

  // Sends SIGKILL to the child's whole process group, falling back to the
  // child alone. Killing a child that has ended is not an error.
  core::Error kill();

  // Reaps the child, waiting at most `timeout`; true when it has ended
  // (then also on every later call).
  bool waitExit(std::chrono::milliseconds timeout);

  // After waitExit returned true: the exit code, or 128 + the signal number
  // when a signal ended the child.
  std::optional<int> exitStatus() const { return status_; }
  // After waitExit returned true: the signal that ended the child, nothing
  // when it exited by itself (an exit code of 128 + n is not a signal).
  std::optional<int> exitSignal() const { return signal_; }

  // The number of processes, zombies not counted, still in the process
  // group the child leads. Serves tests that check nothing was left behind.
  int liveGroupMembers() const;

 private:
  friend core::Result<Process> startProcess(const std::string&, const std::vector<std::string>&,
                                            const StartOptions&);
  explicit Process(int64_t pid, bool groupLeader) : pid_(pid), groupLeader_(groupLeader) {}

  int64_t pid_ = 0;
  bool groupLeader_ = false;
  std::optional<int> status_;
  std::optional<int> signal_;
};

// Starts `path` with `args` (not counting the program name, which is `path`)
// in the parent's environment and working directory. A `path` without "/" is
// looked up on $PATH. Passes checkProcessStart(path, args) first and fails
// with its refusal. A child that cannot be started (say, exec gives ENOENT)
// makes this fail with "fork/exec <path>: <reason>" rather than return a
// process that has already died.
//
// Call it from the main thread: the kernel ties dieWithParent to the thread
// that forks, so a child started from a worker thread would be killed as
// soon as that thread ends.
core::Result<Process> startProcess(const std::string& path, const std::vector<std::string>& args,
                                   const StartOptions& options = {});

// The number of processes, zombies not counted, in process group `pgid`.
int liveProcessGroupMembers(int64_t pgid);

}  // namespace platform
