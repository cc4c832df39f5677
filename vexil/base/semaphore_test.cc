/*
 * Runs Semaphore and ReadWriteLock from one or more threads and follows them through their test
 * accessors. A waiter first lowers the count below zero and only later joins the sleepers, so a
 * test polls whichever of the two it depends on before it posts. Posts and waits must match in
 * number by the end, or a join would hang.
 */
#include "vexil/base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace vexil {
namespace base {
namespace {

// Polls `condition` for up to a few seconds.
bool Eventually(const std::function<bool()>& condition) {
  // At least five seconds of sleeping in total, then one last check after the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

TEST(SemaphoreTest, InitialUnitsAreTakenWithoutBlocking) {
  Semaphore semaphore(3);
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_EQ(semaphore.GetCountForTesting(), 0);
  // A failed TryWait leaves the count at 0, which is why the waiter below brings it to exactly -1.
  EXPECT_FALSE(semaphore.TryWait());

  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    EXPECT_TRUE(semaphore.Wait());
    woken = true;
  });
  // At -1 the waiter is committed but may not be linked as a sleeper yet. The post works either
  // way: Release keeps the unit in released_ for a waiter that has not got that far.
  ASSERT_TRUE(Eventually([&] { return semaphore.GetCountForTesting() == -1; }));
  EXPECT_FALSE(woken);
  EXPECT_TRUE(semaphore.Post());
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(semaphore.GetCountForTesting(), 0);
}

TEST(SemaphoreTest, TryWaitTakesOnlyAvailableUnits) {
  Semaphore semaphore;
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.Post());
  EXPECT_TRUE(semaphore.Post());
  EXPECT_EQ(semaphore.GetCountForTesting(), 2);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_EQ(semaphore.GetCountForTesting(), 0);
}

TEST(SemaphoreTest, EachPostWakesOneBlockedWaiter) {
  Semaphore semaphore;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_TRUE(semaphore.Wait());
      ++woken;
    });
  }
  ASSERT_TRUE(Eventually([&] { return semaphore.GetCountForTesting() == -3; }));
  EXPECT_TRUE(semaphore.Post());
  ASSERT_TRUE(Eventually([&] { return woken == 1; }));
  // The post itself raises the count from -3 to -2; the woken waiter does not change it again.
  EXPECT_EQ(semaphore.GetCountForTesting(), -2);
  EXPECT_TRUE(semaphore.Post());
  EXPECT_TRUE(semaphore.Post());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(semaphore.GetCountForTesting(), 0);
}

// The pool relies on this: the thread that went idle last takes the next
// unit, whether it still watches for it or has fallen asleep.
TEST(SemaphoreTest, APostWakesTheWaiterThatBlockedLast) {
  // 20 ms is far longer than the 100 microsecond watch, so in that round the waiters have most
  // likely gone to sleep, while with no pause the second is probably still watching.
  for (auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
    SCOPED_TRACE(pause.count());
    Semaphore semaphore;
    std::atomic<int> first_woken{0};
    auto wait = [&](int id) {
      EXPECT_TRUE(semaphore.Wait());
      int none = 0;
      // Succeeds only while the value is 0, so the waiter that returns later cannot overwrite the
      // first id.
      first_woken.compare_exchange_strong(none, id);
    };
    std::thread first(wait, 1);
    // Polls the sleeper count because the count drops before the waiter is linked, and the order
    // of linking decides who gets the unit.
    ASSERT_TRUE(Eventually([&] { return semaphore.GetSleeperCountForTesting() == 1; }));
    std::thread second(wait, 2);
    ASSERT_TRUE(Eventually([&] { return semaphore.GetSleeperCountForTesting() == 2; }));
    std::this_thread::sleep_for(pause);
    EXPECT_TRUE(semaphore.Post());
    ASSERT_TRUE(Eventually([&] { return first_woken != 0; }));
    EXPECT_EQ(first_woken, 2);
    EXPECT_EQ(semaphore.GetCountForTesting(), -1);
    EXPECT_EQ(semaphore.GetSleeperCountForTesting(), 1);
    // Releases the first waiter, without which its join would never return.
    EXPECT_TRUE(semaphore.Post());
    first.join();
    second.join();
    EXPECT_EQ(semaphore.GetCountForTesting(), 0);
    EXPECT_EQ(semaphore.GetSleeperCountForTesting(), 0);
  }
}

// Four threads take 2000 units each and four post as many, so 8000 posts meet 8000 waits.
TEST(SemaphoreTest, ConcurrentPostsAndWaitsBalance) {
  Semaphore semaphore;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kRounds; ++j) EXPECT_TRUE(semaphore.Wait());
    });
    threads.emplace_back([&] {
      for (int j = 0; j < kRounds; ++j) EXPECT_TRUE(semaphore.Post());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(semaphore.GetCountForTesting(), 0);
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(ReadWriteLockTest, OnlyTheFirstReaderTakesAndTheLastGivesBackTheSemaphore) {
  ReadWriteLock lock;
  EXPECT_EQ(lock.GetSemaphoreCountForTesting(), 1);
  lock.LockForRead();
  EXPECT_EQ(lock.GetSemaphoreCountForTesting(), 0);
  lock.LockForRead();  // does not wait on the semaphore
  EXPECT_EQ(lock.GetSemaphoreCountForTesting(), 0);
  // The reader count goes from 2 to 1 here, so nothing is posted; only the step from 1 to 0 gives
  // the unit back.
  lock.UnlockForRead();
  EXPECT_EQ(lock.GetSemaphoreCountForTesting(), 0);
  lock.UnlockForRead();
  EXPECT_EQ(lock.GetSemaphoreCountForTesting(), 1);
}

TEST(ReadWriteLockTest, ConcurrentReadersNeverDeadlock) {
  ReadWriteLock lock;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        // A reader may arrive after the last one has lowered the reader count to zero but before
        // it has posted. It then blocks until that post, so a lost one would hang the joins.
        lock.LockForRead();
        lock.UnlockForRead();
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(lock.GetSemaphoreCountForTesting(), 1);
}

}  // namespace
}  // namespace base
}  // namespace vexil
