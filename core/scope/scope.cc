/*
 * Ending travels down a tree of scopes: end stores the first error under mu_ and then wakes the
 * watchers, and a child's watch on its parent ends the child in turn. No timer runs for a
 * deadline; err compares it with the clock whenever it is asked. A child owns a reference to its
 * parent, so the parent outlives the watch.
 */
#include "core/scope/scope.h"

namespace core {

// Complete only in this file, so the public constructor that make_shared needs cannot be called
// from elsewhere.
struct Scope::Key {};

namespace {

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  // No value means no limit, so the other side decides.
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace

Scope::Scope(Key, ScopePtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)),
      deadline_(parent_ ? earlier(parent_->deadline_, deadline) : deadline) {}

ScopePtr Scope::Background() { return std::make_shared<Scope>(Key{}, nullptr, std::nullopt); }

ScopePtr Scope::make(const ScopePtr& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Scope>(Key{}, parent, deadline);
  if (parent) {
    // The callback holds a plain pointer: the destructor removes the watch
    // before the child's memory goes away.
    Scope* child = s.get();
    s->parentWatch_ = parent->watch([child, p = parent.get()] {
      if (Error e = p->err(); e) child->end(e);
    });
    // The parent may have ended before the watch was added, and that wake will not come again.
    if (Error e = parent->err(); e) s->end(e);
  }
  return s;
}

ScopePtr Scope::WithCancel(const ScopePtr& parent) { return make(parent, std::nullopt); }

ScopePtr Scope::WithTimeout(const ScopePtr& parent, Clock::duration timeout) {
  return make(parent, Clock::now() + timeout);
}

Scope::~Scope() {
  if (parent_ && parentWatch_ != 0) parent_->unwatch(parentWatch_);
}

void Scope::end(const Error& why) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
  }
  // Runs after mu_ is released, because a child's callback calls err on this scope, which locks
  // mu_ again.
  wakeWatchers();
}

void Scope::cancel() { end(Cancelled()); }

Error Scope::err() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return Error();
}

bool Scope::ready() const { return !err().ok(); }

const Error& Scope::Cancelled() {
  static const Error e = Error::New("scope cancelled");
  return e;
}

const Error& Scope::DeadlineExceeded() {
  static const Error e = Error::New("deadline exceeded");
  return e;
}

}  // namespace core
