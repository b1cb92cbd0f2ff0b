#include "platform/hook_slots.h"

#include <mutex>

namespace platform {
namespace {

struct Slots {
  std::mutex mu;
  ProcessCheck process;
  FileCheck file;
  NetworkCheck network;
};

Slots& slots() {
  static Slots s;
  return s;
}

template <class F>
core::Error fill(F& slot, F check, const char* name) {
  std::lock_guard lock(slots().mu);
  if (slot) return core::Error::New(std::string("security hook slot set twice: ") + name);
  slot = std::move(check);
  return core::Error();
}

template <class F>
F current(const F& slot) {
  std::lock_guard lock(slots().mu);
  return slot;
}

}  // namespace

core::Error setProcessCheck(ProcessCheck check) { return fill(slots().process, std::move(check), "process"); }
core::Error setFileCheck(FileCheck check) { return fill(slots().file, std::move(check), "file"); }
core::Error setNetworkCheck(NetworkCheck check) { return fill(slots().network, std::move(check), "network"); }

core::Error checkProcessStart(const std::string& path, const std::vector<std::string>& args) {
  auto hook = current(slots().process);
  return hook ? hook(path, args) : core::Error();
}

core::Error checkFile(const std::string& op, const std::string& path) {
  auto hook = current(slots().file);
  return hook ? hook(op, path) : core::Error();
}

core::Error checkNetwork(const std::string& network, const std::string& host, const std::string& port) {
  auto hook = current(slots().network);
  return hook ? hook(network, host, port) : core::Error();
}

}  // namespace platform
