/*
 * Lets one thread sleep on several sources at once. waitAny registers a callback with each source,
 * checks them all, and sleeps until a callback sets the flag in its Waiter or a known time
 * arrives; then it checks again. A wake is only a hint, and ready() decides the result.
 */
#include "core/sync/waitable.h"

#include <algorithm>
#include <condition_variable>

namespace core {

uint64_t Waitable::watch(std::function<void()> wake) const {
  std::lock_guard lock(watchMu_);
  uint64_t id = nextId_++;
  watchers_.emplace_back(id, std::move(wake));
  return id;
}

void Waitable::unwatch(uint64_t id) const {
  std::lock_guard lock(watchMu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

void Waitable::wakeWatchers() const {
  // Held across the calls so that unwatch can promise the wake has finished.
  std::lock_guard lock(watchMu_);
  for (const auto& w : watchers_) w.second();
}

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a wake that comes before the thread has started to wait.
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }
};

}  // namespace

int waitAny(std::initializer_list<const Waitable*> sources, std::optional<Clock::time_point> until) {
  auto firstReady = [&]() -> int {
    int i = 0;
    for (const Waitable* s : sources) {
      if (s != nullptr && s->ready()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = firstReady(); i >= 0) return i;

  Waiter waiter;
  std::vector<std::pair<const Waitable*, uint64_t>> registrations;
  registrations.reserve(sources.size());
  // Becomes the earliest of `until` and the sources' own times: with `until` 5s away and a scope
  // deadline 40ms away, the sleep ends after 40ms.
  std::optional<Clock::time_point> wakeAt = until;
  for (const Waitable* s : sources) {
    if (s == nullptr) continue;
    registrations.emplace_back(s, s->watch([&waiter] { waiter.wake(); }));
    if (auto at = s->readyAt(); at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
  }

  int found = -1;
  for (;;) {
    // Checked after registering, so a change between the check and the wait
    // still sets `woken`.
    found = firstReady();
    if (found >= 0) break;
    // Comes after the check of the sources, so one that is ready wins over a timeout.
    if (until && Clock::now() >= *until) break;
    std::unique_lock lock(waiter.mu);
    if (wakeAt) {
      waiter.cv.wait_until(lock, *wakeAt, [&] { return waiter.woken; });
    } else {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    }
    waiter.woken = false;
  }
  // The callbacks point at `waiter` on this stack, so they must be gone before the function
  // returns.
  for (auto& [s, id] : registrations) s->unwatch(id);
  return found;
}

}  // namespace core
