/*
 * Exercises the queue, the signal and waitAny with real threads. Sleeps give the other thread time
 * to block; the results themselves come from return values and joins. Locals captured by reference
 * must outlive their threads, so each test joins before it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/sync/queue.h"
#include "core/sync/signal.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, ClosedQueueYieldsWhatItHoldsBeforeTheEnd) {
  Queue<int> q(3);
  ASSERT_EQ(q.send(1), SendStatus::Sent);
  ASSERT_EQ(q.send(2), SendStatus::Sent);
  q.close();
  EXPECT_EQ(q.send(3), SendStatus::Closed);
  EXPECT_EQ(q.receive(), 1);
  EXPECT_EQ(q.receive(), 2);
  EXPECT_EQ(q.receive(), std::nullopt);
  EXPECT_EQ(q.receive(), std::nullopt);
}

// The producer sets the flag only after its second send returns, so a false flag after 50ms shows
// that the send is still held back.
TEST(QueueTest, FullQueueHoldsTheProducerBackUntilThereIsRoom) {
  Queue<int> q(1);
  ASSERT_EQ(q.send(1), SendStatus::Sent);
  std::atomic<bool> second{false};
  std::thread producer([&] {
    q.send(2);
    second = true;
    q.close();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second);
  EXPECT_EQ(q.receive(), 1);
  EXPECT_EQ(q.receive(), 2);
  EXPECT_EQ(q.receive(), std::nullopt);
  producer.join();
}

TEST(QueueTest, WaitsEndOnTheStopSignalWhicheverComesFirst) {
  Queue<int> q(1);
  Signal quit;
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    quit.close();
  });
  int out = 0;
  EXPECT_EQ(q.receive(out, &quit), RecvStatus::Stopped);
  ASSERT_EQ(q.send(1), SendStatus::Sent);
  EXPECT_EQ(q.send(2, &quit), SendStatus::Stopped) << "full queue and closed stop";
  // receive looks at the items before it looks at stop.
  EXPECT_EQ(q.receive(out, &quit), RecvStatus::Item) << "an item waiting is taken even with stop closed";
  closer.join();
}

TEST(QueueTest, TrySendNeverWaits) {
  Queue<std::string> q(1);
  std::string a = "a", b = "b";
  EXPECT_TRUE(q.trySend(a));
  EXPECT_FALSE(q.trySend(b));
  EXPECT_EQ(b, "b") << "a refused item stays with the caller";
}

// With room for 2 items and 10000 to pass, both sides have to wait and wake each other many times.
TEST(QueueTest, ManyItemsPassInOrderThroughASmallQueue) {
  Queue<int> q(2);
  std::thread producer([&] {
    for (int i = 0; i < 10000; ++i) q.send(i);
    q.close();
  });
  int expected = 0;
  while (auto v = q.receive()) ASSERT_EQ(*v, expected++);
  EXPECT_EQ(expected, 10000);
  producer.join();
}

TEST(SignalTest, ClosesOnceAndWakesEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.waitFor(10ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    s.wait();
    ++woken;
  });
  s.close();
  s.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  // Even a zero timeout reports closed, since waitAny checks its sources before the time.
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(WaitAnyTest, TimesOutWhenNothingIsReady) {
  Signal a, b;
  auto start = Clock::now();
  // The null entry is skipped but keeps its place, so b has index 2 below.
  EXPECT_EQ(waitAny({&a, nullptr, &b}, Clock::now() + 30ms), -1);
  EXPECT_GE(Clock::now() - start, 30ms);
  b.close();
  EXPECT_EQ(waitAny({&a, nullptr, &b}), 2);
}

}  // namespace
}  // namespace core
