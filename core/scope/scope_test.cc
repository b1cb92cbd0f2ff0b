/*
 * Checks how an end reaches children and blocked waits, by cancelling, by deadline and from
 * another thread. The timing tests use real sleeps with a wide upper bound, so a slow machine does
 * not fail them.
 */
#include "core/scope/scope.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/sync/queue.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ScopeTest, CancelEndsTheScopeAndItsChildrenButNotItsParent) {
  auto root = Scope::Background();
  auto run = Scope::WithCancel(root);
  auto call = Scope::WithTimeout(run, 1h);
  EXPECT_TRUE(run->err().ok());
  run->cancel();
  EXPECT_TRUE(run->err().is(Scope::Cancelled()));
  EXPECT_TRUE(call->err().is(Scope::Cancelled()));
  EXPECT_TRUE(root->err().ok());
  auto late = Scope::WithCancel(run);
  EXPECT_TRUE(late->err().is(Scope::Cancelled())) << "a child of an ended scope starts ended";
}

TEST(ScopeTest, DeadlineEndsTheScopeAndWakesAWaiter) {
  auto s = Scope::WithTimeout(Scope::Background(), 40ms);
  // Has no timeout of its own and inherits the 40ms deadline.
  auto child = Scope::WithCancel(s);
  // Stays empty and open, so only the scope can end the receive.
  Queue<int> q(1);
  auto start = Clock::now();
  int out;
  EXPECT_EQ(q.receive(out, child.get()), RecvStatus::Stopped);
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(s->err().is(Scope::DeadlineExceeded()));
  EXPECT_TRUE(child->err().is(Scope::DeadlineExceeded()));
}

TEST(ScopeTest, CancelFromAnotherThreadEndsAWaitAtOnce) {
  auto s = Scope::WithCancel(nullptr);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s->cancel();
  });
  s->wait();
  EXPECT_FALSE(s->err().ok());
  t.join();
}

TEST(ScopeTest, ChildrenMayDieBeforeTheirParent) {
  auto parent = Scope::Background();
  // The returned pointer is a temporary, so each child is destroyed at once and takes its watch
  // off the parent.
  for (int i = 0; i < 100; ++i) Scope::WithTimeout(parent, 1s);
  parent->cancel();  // must not touch the children that are gone
  EXPECT_FALSE(parent->err().ok());
}

}  // namespace
}  // namespace core
