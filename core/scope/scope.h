// Cancellation scopes. A scope ends when it is cancelled, when its deadline
// passes or when its parent ends, and then stays ended with the error that
// ended it. Every blocking operation of the program takes a scope and returns
// at once when it ends. Scopes are shared between tasks (shared_ptr); all
// operations are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/error/error.h"
#include "core/sync/waitable.h"

namespace core {

class Scope;
using ScopePtr = std::shared_ptr<Scope>;

class Scope final : public Waitable {
 public:
  // A root scope that ends only when cancelled.
  static ScopePtr Background();
  // A scope that ends when cancelled or when `parent` (may be null) ends.
  static ScopePtr WithCancel(const ScopePtr& parent);
  // As WithCancel, and also ends `timeout` from now.
  static ScopePtr WithTimeout(const ScopePtr& parent, Clock::duration timeout);

  ~Scope() override;

  // Ends the scope with Cancelled(); later calls change nothing.
  void cancel();
  // Empty while the scope lives; otherwise Cancelled() or DeadlineExceeded()
  // (a scope ended through its parent reports the parent's error).
  Error err() const;

  bool ready() const override;
  std::optional<Clock::time_point> readyAt() const override { return deadline_; }
  // Blocks until the scope has ended.
  void wait() const { waitAny({this}); }

  // The two errors a scope ends with; compare with Error::is.
  static const Error& Cancelled();
  static const Error& DeadlineExceeded();

  struct Key;  // construction goes through the factories
  Scope(Key, ScopePtr parent, std::optional<Clock::time_point> deadline);

 private:
  static ScopePtr make(const ScopePtr& parent, std::optional<Clock::time_point> deadline);
  void end(const Error& why);

  const ScopePtr parent_;
  const std::optional<Clock::time_point> deadline_;  // own or inherited, whichever is earlier
  uint64_t parentWatch_ = 0;
  mutable std::mutex mu_;
  Error err_;
};

}  // namespace core
