#include "base/securityhook/securityhook.h"

#include <atomic>
#include <memory>

#include "platform/exit.h"
#include "platform/hook_slots.h"

namespace base::securityhook {
namespace {

// Read at every check from whatever thread performs the guarded operation;
// an atomic pointer, so a check sees either no policy or a whole one.
std::atomic<std::shared_ptr<const DialHook>> dialPolicy;
std::atomic<std::shared_ptr<const FileCheckHook>> filePolicy;

template <class F>
void store(std::atomic<std::shared_ptr<const F>>& slot, F policy) {
  slot.store(policy ? std::make_shared<const F>(std::move(policy)) : nullptr);
}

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

void testonly::setDialPolicy(DialHook policy) { store(dialPolicy, std::move(policy)); }
void testonly::setFilePolicy(FileCheckHook policy) { store(filePolicy, std::move(policy)); }

}  // namespace base::securityhook
