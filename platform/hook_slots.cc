/*
 * Stores the two hooks behind one mutex and puts each guarded operation's check to the right one.
 * The setters go through fill; the checks take a copy with current and call it after the lock is
 * released.
 */
#include "platform/hook_slots.h"

#include <mutex>

namespace platform {
namespace {

struct Slots {
  std::mutex mu;
  FileHook file;
  DialHook dial;
};

Slots& slots() {
  // Built on first use, so a setter that runs during static initialisation finds it ready.
  static Slots s;
  return s;
}

template <class F>
core::Error fill(F& slot, F hook, const char* name) {
  std::lock_guard lock(slots().mu);
  // An empty hook put into an empty slot succeeds and leaves the slot open.
  if (slot) return core::Error::New(std::string(name) + " hook slot already filled");
  slot = std::move(hook);
  return core::Error();
}

// Returns a copy, so a hook may itself run a guarded operation without deadlocking on the mutex.
template <class F>
F current(const F& slot) {
  std::lock_guard lock(slots().mu);
  return slot;
}

}  // namespace

core::Error setFileHook(FileHook hook) { return fill(slots().file, std::move(hook), "file"); }
core::Error setDialHook(DialHook hook) { return fill(slots().dial, std::move(hook), "dial"); }

core::Error checkProcessStart(const std::string& path, const std::vector<std::string>& args) {
  auto hook = current(slots().file);
  if (!hook) return core::Error();
  // The child inherits the working directory, which the hook hears of as "".
  std::vector<std::string> arguments;
  // Path "/bin/ls" with {"-l"} becomes {"", "/bin/ls", "-l"}.
  arguments.reserve(args.size() + 2);
  arguments.emplace_back();
  arguments.push_back(path);
  arguments.insert(arguments.end(), args.begin(), args.end());
  return hook(kAccessExecute, path, kOperationStartProcess, arguments);
}

core::Error checkFile(const std::string& op, const std::string& path) {
  auto hook = current(slots().file);
  if (!hook) return core::Error();
  // A tree removal opens directories for reading only.
  if (op == "open") return hook(kAccessRead, path, kOperationOpen, {});
  if (op == "remove") return hook(kAccessRemove, path, kOperationRemove, {});
  return core::Error::New("check file: unknown operation \"" + op + "\" on " + path);
}

core::Error checkNetwork(const std::string& network, const std::string& host, const std::string& port) {
  auto hook = current(slots().dial);
  if (!hook) return core::Error();
  // A host already in brackets isn't wrapped again.
  const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return hook(network, (ipv6 ? "[" + host + "]" : host) + ":" + port);
}

}  // namespace platform
