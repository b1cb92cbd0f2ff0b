// A signal that carries nothing and is closed once. Waiting on it ends when it
// is closed. Any thread may close or wait; closing twice is harmless.
#pragma once

#include <atomic>

#include "core/sync/waitable.h"

namespace core {

class Signal final : public Waitable {
 public:
  void close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  bool ready() const override { return isClosed(); }

  // Blocks until the signal is closed.
  void wait() const;
  // Blocks until the signal is closed or `timeout` has passed; true when closed.
  bool waitFor(Clock::duration timeout) const;

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace core
