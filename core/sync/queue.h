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
  explicit Queue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity), recv_(*this), send_(*this) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Producer: waits for room, or until `stop` (may be null) is ready. On
  // Stopped the item is dropped. Sending on a closed queue gives Closed.
  SendStatus send(T item, const Waitable* stop = nullptr) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (closed_) return SendStatus::Closed;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          lock.unlock();
          recv_.changed();
          return SendStatus::Sent;
        }
      }
      if (stop != nullptr && stop->ready()) return SendStatus::Stopped;
      waitAny({&send_, stop});
    }
  }

  // Producer: puts the item only when there is room right now.
  bool trySend(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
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
  }

  // Consumer: waits for an item, the end of the queue, or `stop` (may be null).
  RecvStatus receive(T& out, const Waitable* stop = nullptr) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!items_.empty()) {
          out = std::move(items_.front());
          items_.pop_front();
          lock.unlock();
          send_.changed();
          return RecvStatus::Item;
        }
        if (closed_) return RecvStatus::Closed;
      }
      if (stop != nullptr && stop->ready()) return RecvStatus::Stopped;
      waitAny({&recv_, stop});
    }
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
  class RecvReady final : public Waitable {
   public:
    explicit RecvReady(const Queue& q) : q_(q) {}
    bool ready() const override {
      std::lock_guard lock(q_.mu_);
      return !q_.items_.empty() || q_.closed_;
    }
    void changed() const { wakeWatchers(); }

   private:
    const Queue& q_;
  };
  class SendReady final : public Waitable {
   public:
    explicit SendReady(const Queue& q) : q_(q) {}
    bool ready() const override {
      std::lock_guard lock(q_.mu_);
      return q_.items_.size() < q_.capacity_ || q_.closed_;
    }
    void changed() const { wakeWatchers(); }

   private:
    const Queue& q_;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  RecvReady recv_;
  SendReady send_;
};

}  // namespace core
