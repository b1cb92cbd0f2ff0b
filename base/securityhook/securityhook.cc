#include "base/securityhook/securityhook.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/exit.h"
#include "platform/hook_slots.h"

namespace base::securityhook {
namespace {

// A policy slot: read at every check, from whatever thread performs the
// guarded operation, with one atomic load, so a check sees either no policy
// or a whole one. A stored policy is kept for the rest of the process,
// because a check on another thread may still be running it when the slot
// is given a new one.
template <class F>
class PolicySlot {
 public:
  const F* load() const { return current_.load(std::memory_order_acquire); }
  void store(F policy) {
    const F* p = nullptr;
    if (policy) {
      std::lock_guard lock(keepMu_);
      kept_.push_back(std::make_unique<const F>(std::move(policy)));
      p = kept_.back().get();
    }
    current_.store(p, std::memory_order_release);
  }

 private:
  std::atomic<const F*> current_{nullptr};
  std::mutex keepMu_;  // writers only
  std::vector<std::unique_ptr<const F>> kept_;
};

PolicySlot<DialHook> dialPolicy;
PolicySlot<FileCheckHook> filePolicy;

}  // namespace

core::Error CheckFileOperation(int64_t accessBits, const std::string& path, int64_t operationKind,
                               const std::vector<std::string>& arguments) {
  auto policy = filePolicy.load();
  return policy ? (*policy)(accessBits, path, operationKind, arguments) : core::Error();
}

core::Error CheckNetConnection(const std::string& network, const std::string& address) {
  auto policy = dialPolicy.load();
  return policy ? (*policy)(network, address) : core::Error();
}

void Init() {
  if (platform::setDialHook(CheckNetConnection)) platform::stop("SetDialHook called more than once");
  if (platform::setFileHook(CheckFileOperation)) platform::stop("SetFileHook called more than once");
}

void testonly::setDialPolicy(DialHook policy) { dialPolicy.store(std::move(policy)); }
void testonly::setFilePolicy(FileCheckHook policy) { filePolicy.store(std::move(policy)); }

}  // namespace base::securityhook
