/*
 * A one-way flag: the first close sets it before waking, so woken waiters find it set.
 */
#include "core/sync/signal.h"

namespace core {

void Signal::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  wakeWatchers();
}

void Signal::wait() const { waitAny({this}); }

bool Signal::waitFor(Clock::duration timeout) const {
  return waitAny({this}, Clock::now() + timeout) == 0;
}

}  // namespace core
