// A bounded queue between tasks, closed only by its single producer. A closed
// queue still hands out what it holds before it reports the end. Every wait
// can be cut short by a second Waitable (a quit signal, a scope), whichever
// comes first.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/sync/waitable.h"

namespace core {

enum class RecvStatus { Item, Closed, Stopped };
enum class SendStatus { Sent, Stopped, Closed };

template <class T>
class Queue {
 public:
  // `capacity` is at least 1.
  explicit Queue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity), lowWater_(capacity_ / 2) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Producer: puts the item when there is room. A producer that finds the
  // queue full waits until it has drained to half its capacity (to empty at
  // capacity 1), or until `stop` (may be null) is ready, so that a producer
  // that keeps up with its consumer is woken once per half queue rather than
  // once per item. On Stopped the item is dropped. Sending on a closed queue
  // gives Closed.
  SendStatus send(T item, const Waitable* stop = nullptr) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (closed_) return SendStatus::Closed;
        if (hasRoom()) {
          items_.push_back(std::move(item));
          lock.unlock();
          recv_.changed();
          return SendStatus::Sent;
        }
      }
      if (stop != nullptr && stop->ready()) return SendStatus::Stopped;
      waitAny({&drained_, stop});
    }
  }

  // Producer: puts the item only when there is room right now.
  bool trySend(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !hasRoom()) return false;
      items_.push_back(std::move(item));
    }
    recv_.changed();
    return true;
  }

  // Producer: ends the queue. Closing twice is harmless.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    recv_.changed();
    send_.changed();
    drained_.changed();
  }

  // Consumer: waits for an item, the end of the queue, or `stop` (may be null).
  RecvStatus receive(T& out, const Waitable* stop = nullptr) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (hasItem()) {
          takeFront(out, lock);
          return RecvStatus::Item;
        }
        if (closed_) return RecvStatus::Closed;
      }
      if (stop != nullptr && stop->ready()) return RecvStatus::Stopped;
      waitAny({&recv_, stop});
    }
  }

  // Consumer: takes the next item only when one waits right now. Safe
  // beside other consumers, unlike a look at receivable() before receive().
  bool tryReceive(T& out) {
    std::unique_lock lock(mu_);
    if (!hasItem()) return false;
    takeFront(out, lock);
    return true;
  }

  // Consumer: the next item, or nothing once the queue is closed and empty.
  std::optional<T> receive() {
    T item;
    if (receive(item) == RecvStatus::Item) return item;
    return std::nullopt;
  }

  // Ready when an item waits or the queue is closed.
  const Waitable& receivable() const { return recv_; }
  // Ready when there is room or the queue is closed.
  const Waitable& sendable() const { return send_; }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // One of the queue's states as a Waitable: ready while `test` holds of
  // the queue (checked under its lock) or the queue is closed.
  class Readiness final : public Waitable {
   public:
    Readiness(const Queue& q, bool (Queue::*test)() const) : q_(q), test_(test) {}
    bool ready() const override {
      std::lock_guard lock(q_.mu_);
      return (q_.*test_)() || q_.closed_;
    }
    void changed() const { wakeWatchers(); }

   private:
    const Queue& q_;
    bool (Queue::*test_)() const;
  };

  // Moves the front item into `out`, then lets go of `lock` (on mu_) and
  // wakes the producers that the room may concern.
  void takeFront(T& out, std::unique_lock<std::mutex>& lock) {
    out = std::move(items_.front());
    items_.pop_front();
    const bool reachedLowWater = items_.size() == lowWater_;
    lock.unlock();
    send_.changed();
    if (reachedLowWater) drained_.changed();
  }

  bool hasItem() const { return !items_.empty(); }
  bool hasRoom() const { return items_.size() < capacity_; }
  bool drained() const { return items_.size() <= lowWater_; }

  const std::size_t capacity_;
  const std::size_t lowWater_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Readiness recv_{*this, &Queue::hasItem};
  Readiness send_{*this, &Queue::hasRoom};
  Readiness drained_{*this, &Queue::drained};
};

}  // namespace core
