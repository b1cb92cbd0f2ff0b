#include <gtest/gtest.h>

#include <atomic>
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

// Ready from a fixed moment on: bounds a wait that a fault would make
// endless.
class Deadline final : public Waitable {
 public:
  explicit Deadline(Clock::duration after) : at_(Clock::now() + after) {}
  bool ready() const override { return Clock::now() >= at_; }
  std::optional<Clock::time_point> readyAt() const override { return at_; }

 private:
  Clock::time_point at_;
};

// A producer held back by a full queue is woken once the queue has drained
// to half: the consumer then finds every item, in order, also when it takes
// the queue down exactly to that mark and waits for the next item.
TEST(QueueTest, HeldProducerResumesOnceTheQueueHasDrainedToHalf) {
  for (std::size_t capacity : {1, 2, 4, 5}) {
    SCOPED_TRACE(capacity);
    Queue<int> q(capacity);
    const int count = static_cast<int>(capacity) * 4 + 1;
    std::atomic<int> sent{0};
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(q.send(i), SendStatus::Sent);
        sent = i + 1;
      }
      q.close();
    });
    while (sent < static_cast<int>(capacity)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent, static_cast<int>(capacity));
    // Down to just above the mark: the producer stays held.
    const std::size_t lowWater = capacity / 2;
    int next = 0;
    for (std::size_t taken = 0; taken + lowWater + 1 < capacity; ++taken) ASSERT_EQ(q.receive(), next++);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent, static_cast<int>(capacity));
    Deadline deadline(10s);
    for (; next < count; ++next) {
      int item = -1;
      ASSERT_EQ(q.receive(item, &deadline), RecvStatus::Item) << "waiting for item " << next;
      ASSERT_EQ(item, next);
    }
    int end = -1;
    EXPECT_EQ(q.receive(end, &deadline), RecvStatus::Closed);
    producer.join();
  }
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

TEST(QueueTest, TrySendAndTryReceiveNeverWait) {
  Queue<std::string> q(1);
  std::string a = "a", b = "b", out = "none";
  EXPECT_FALSE(q.tryReceive(out));
  EXPECT_EQ(out, "none");
  EXPECT_TRUE(q.trySend(a));
  EXPECT_FALSE(q.trySend(b));
  EXPECT_EQ(b, "b") << "a refused item stays with the caller";
  EXPECT_TRUE(q.tryReceive(out));
  EXPECT_EQ(out, "a");
  EXPECT_TRUE(q.trySend(b)) << "taking the item made room";
  q.close();
  EXPECT_TRUE(q.tryReceive(out)) << "a closed queue still gives what it holds";
  EXPECT_FALSE(q.tryReceive(out));
}

// Consumers that race for each item, none of them waiting: every item is
// taken once. A look at receivable() before a receive() would leave the
// losers of each race blocked.
TEST(QueueTest, RacingTryReceiversTakeEachItemOnce) {
  Queue<int> q(1);
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int t = 0; t < 4; ++t) {
    consumers.emplace_back([&] {
      int v;
      while (!done.load()) {
        if (q.tryReceive(v)) taken.fetch_add(1);
      }
      while (q.tryReceive(v)) taken.fetch_add(1);
    });
  }
  for (int i = 0; i < 20000; ++i) q.send(i);
  done.store(true);
  for (auto& c : consumers) c.join();
  EXPECT_EQ(taken.load(), 20000);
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
