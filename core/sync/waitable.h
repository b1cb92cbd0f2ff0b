// Waiting for "whichever comes first". A Waitable is anything a task can wait
// on: a signal, a queue that has an item or room, a scope that has ended.
// waitAny blocks until one of several is ready, without polling: each source
// wakes its watchers whenever its state changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace core {

using Clock = std::chrono::steady_clock;

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Whether a wait on this would end now. Safe from any thread.
  virtual bool ready() const = 0;
  // The moment at which this becomes ready by itself (a deadline), if any.
  virtual std::optional<Clock::time_point> readyAt() const { return std::nullopt; }

  // Registers `wake`, called (from the thread that changes the state) after
  // every change that may have made this ready. Returns an id for unwatch.
  // `wake` must not call watch or unwatch on this same object.
  uint64_t watch(std::function<void()> wake) const;
  // Removes a registration; once it returns, that `wake` is not running and
  // will not run again.
  void unwatch(uint64_t id) const;

 protected:
  // Calls every registered wake. Callers must not hold a lock that a wake
  // might take.
  void wakeWatchers() const;

 private:
  mutable std::mutex watchMu_;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
  mutable uint64_t nextId_ = 1;
};

// Blocks until one of `sources` is ready (null entries are skipped) or, when
// given, `until` has passed. Returns the index of a ready source, or -1 when
// `until` passed first. When several are ready, any of them may be named.
int waitAny(std::initializer_list<const Waitable*> sources,
            std::optional<Clock::time_point> until = std::nullopt);

}  // namespace core
