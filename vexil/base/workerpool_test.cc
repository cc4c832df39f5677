/*
 * Checks the pool through the counts of its two semaphores and the number of DoWork calls. A
 * negative count is the number of waiting threads, so the tests wait for a count to settle and
 * then compare exact totals. Those totals include stopping, when each thread waiting for work
 * makes one more call. Further tests cover which thread is woken, where the memory comes from and
 * the fatal checks.
 */
#include "vexil/base/workerpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vexil/base/counting_allocator_testutil.h"

namespace vexil {
namespace base {
namespace {

// Polls for at least five seconds, 5000 sleeps of 1 ms, then tries once more. False means a
// timeout, so callers assert the result.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Counts DoWork calls; the first call can be held until released.
class CountingWorker : public WorkerPool::Worker {
 public:
  void DoWork() override {
    // Counted before the hold, so calls() includes a call that is still in progress.
    int call = ++calls_;
    if (call == 1 && hold_first_) {
      std::unique_lock<std::mutex> lock(mutex_);
      holding_ = true;
      // The predicate also covers a Release that came before the wait. Waiting gives up mutex_, so
      // holding() and Release() can run meanwhile.
      released_.wait(lock, [this] { return release_; });
    }
  }
  const char* GetName() const override { return "CountingWorker"; }

  int calls() const { return calls_; }
  void HoldFirstCall() { hold_first_ = true; }
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  std::atomic<int> calls_{0};
  std::atomic<bool> hold_first_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  bool release_ = false;
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  // Every thread waits for work again (idle), holding its token.
  bool AllIdle(size_t threads) {
    // Unused signals would keep the count above -threads, and a thread waits again only after
    // DoWork returns. So this also shows that all posted work is done.
    return Eventually([&] {
      return pool_->GetWorkCountForTesting() == -static_cast<int32_t>(threads);
    });
  }

  CountingWorker worker_;
  // Declared after worker_ and so destroyed first: the pool's destructor can still cause DoWork
  // calls on worker_.
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>(&worker_);
};

TEST_F(WorkerPoolTest, SuspendedPoolRunsNothingUntilResumedOnce) {
  pool_->Resize(3);
  for (int i = 0; i < 5; ++i) pool_->AddWork();
  // Three threads took a signal each and wait for a run token.
  ASSERT_TRUE(Eventually([&] { return pool_->GetRunTokenCountForTesting() == -3; }));
  // 5 signals less the 3 already taken.
  EXPECT_EQ(pool_->GetWorkCountForTesting(), 2);
  EXPECT_EQ(worker_.calls(), 0);

  pool_->Resume();
  ASSERT_TRUE(AllIdle(3));
  EXPECT_EQ(worker_.calls(), 5);
  // The count goes from -3 to 0 with the tokens posted by Resume, then to 3 as each thread gives
  // its token back before it waits for work again.
  EXPECT_EQ(pool_->GetRunTokenCountForTesting(), 3);

  pool_->Resume();  // posts no more tokens
  EXPECT_EQ(pool_->GetRunTokenCountForTesting(), 3);
  pool_->AddWork();
  ASSERT_TRUE(Eventually([&] { return worker_.calls() == 6; }));
}

TEST_F(WorkerPoolTest, ThreadsAddedAfterResumeGetTheirTokensAtOnce) {
  // With no threads yet this posts no token and only ends the suspension; Resize then posts one
  // for each thread it starts.
  pool_->Resume();
  pool_->Resize(2);
  EXPECT_EQ(pool_->GetThreadCountForTesting(), 2u);
  pool_->AddWork();
  pool_->AddWork();
  ASSERT_TRUE(AllIdle(2));
  EXPECT_EQ(worker_.calls(), 2);
  EXPECT_EQ(pool_->GetRunTokenCountForTesting(), 2);
}

TEST_F(WorkerPoolTest, StoppingIdleThreadsCallsDoWorkOnceEachAndDrainsTokens) {
  pool_->Resize(20);
  pool_->Resume();
  ASSERT_TRUE(AllIdle(20));
  pool_->Resize(0);
  EXPECT_EQ(pool_->GetThreadCountForTesting(), 0u);
  // Each thread takes one stop signal, calls DoWork with nothing queued and then sees stopping_.
  EXPECT_EQ(worker_.calls(), 20);
  // 20 tokens given back and 20 posted for the stop make 40, all drained after the joins.
  EXPECT_EQ(pool_->GetRunTokenCountForTesting(), 0);
  EXPECT_EQ(pool_->GetWorkCountForTesting(), 0);
}

TEST_F(WorkerPoolTest, ABusyThreadLeavesItsWakeUpInTheWorkSemaphore) {
  worker_.HoldFirstCall();
  pool_->Resize(20);
  pool_->Resume();
  pool_->AddWork();
  ASSERT_TRUE(Eventually([&] { return worker_.holding(); }));
  ASSERT_TRUE(AllIdle(19));
  // Resize joins the held thread, so calling it here would block before Release could be reached.
  std::thread stopper([&] { pool_->Resize(0); });
  // The 19 idle threads make their last call while the busy one still runs.
  ASSERT_TRUE(Eventually([&] { return worker_.calls() == 20; }));
  worker_.Release();
  stopper.join();
  EXPECT_EQ(worker_.calls(), 20);
  // 20 stop signals less 19 taken: the busy thread finds stopping_ set after its call and leaves
  // without waiting for work.
  EXPECT_EQ(pool_->GetWorkCountForTesting(), 1);
  EXPECT_EQ(pool_->GetRunTokenCountForTesting(), 0);

  // The leftover wake-up reaches a new thread, which calls DoWork anyway.
  pool_->Resize(1);
  ASSERT_TRUE(AllIdle(1));
  EXPECT_EQ(worker_.calls(), 21);
}

TEST_F(WorkerPoolTest, ShrinkingReplacesEveryThreadGrowingKeepsThem) {
  pool_->Resize(20);
  pool_->Resume();
  ASSERT_TRUE(AllIdle(20));
  pool_->Resize(19);
  // All 20 old threads stopped (one last call each); 19 new ones run.
  EXPECT_EQ(worker_.calls(), 20);
  EXPECT_EQ(pool_->GetThreadCountForTesting(), 19u);
  ASSERT_TRUE(AllIdle(19));
  EXPECT_EQ(pool_->GetRunTokenCountForTesting(), 19);

  std::vector<std::thread::id> before = pool_->GetThreadIdsForTesting();
  pool_->Resize(20);
  std::vector<std::thread::id> after = pool_->GetThreadIdsForTesting();
  ASSERT_EQ(after.size(), 20u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // Still 20: the old threads were all idle and used up their stop signals, so the new ones found
  // none left over.
  EXPECT_EQ(worker_.calls(), 20);
  pool_->Resize(20);
  EXPECT_EQ(pool_->GetThreadIdsForTesting(), after);
}

TEST_F(WorkerPoolTest, ManyProducersEveryWorkUnitRuns) {
  pool_->Resize(4);
  pool_->Resume();
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i) {
    producers.emplace_back([&] {
      for (int j = 0; j < 250; ++j) pool_->AddWork();
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(AllIdle(4));
  EXPECT_EQ(worker_.calls(), 1000);
  pool_.reset();  // the destructor stops and joins every thread
  // The 1000 units plus one last call from each of the 4 idle threads.
  EXPECT_EQ(worker_.calls(), 1004);
}

// Notes which thread runs each DoWork call.
class ThreadRecordingWorker : public WorkerPool::Worker {
 public:
  void DoWork() override {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  const char* GetName() const override { return "ThreadRecordingWorker"; }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// One job at a time goes to the thread that finished the last one, so that
// the others can stay asleep.
TEST(WorkerPoolWakeOrderTest, TheThreadIdleLastTakesTheNextJob) {
  ThreadRecordingWorker worker;
  WorkerPool pool(&worker);
  pool.Resize(4);
  pool.Resume();
  for (size_t job = 1; job <= 5; ++job) {
    // A thread that is not asleep yet could take the signal without being woken, and the wake
    // order would not be tested.
    ASSERT_TRUE(Eventually([&] { return pool.GetBlockedThreadCountForTesting() == 4; }));
    pool.AddWork();
    ASSERT_TRUE(Eventually([&] { return worker.threads().size() == job; }));
  }
  // Copied before Resize(0), because the last DoWork call of each stopping thread would add other
  // ids.
  std::vector<std::thread::id> threads = worker.threads();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads[0]), 5);
  pool.Resize(0);
}

TEST(WorkerPoolAllocatorTest, ThreadListComesFromThePoolsAllocator) {
  CountingAllocator allocator;
  CountingWorker worker;
  WorkerPool* pool = new (&allocator) WorkerPool(&worker);
  EXPECT_EQ(pool->GetAllocator().get(), &allocator);
  pool->Resize(2);
  // A lower bound, since the list may allocate again when it grows for the second thread.
  EXPECT_GE(allocator.allocations(), 2);  // the pool and its thread list
  delete pool;
  EXPECT_EQ(allocator.live_blocks(), 0u);
  EXPECT_EQ(allocator.GetRefCount(), 1);
}

TEST(WorkerPoolDeathTest, NullWorkerIsAFatalCheck) {
  // The message given to CHECK_NOTNULL is printed as the expression, and its own quotes fall
  // inside the printed ones, hence the doubled quote.
  EXPECT_DEATH(WorkerPool pool(nullptr),
               "^FATAL \\[vexil/base/logging\\.h:571\\] CHECK_NOTNULL failed: "
               "expression=''worker' Must be non NULL' \nFATAL Dumping stack:\n");
}

// A pool thread that resizes its own pool would join itself.
class SelfResizingWorker : public WorkerPool::Worker {
 public:
  // A shrink from 1 to 0, so it reaches the thread check in StopAllThreads before any join.
  void DoWork() override { pool->Resize(0); }
  const char* GetName() const override { return "SelfResizingWorker"; }
  WorkerPool* pool = nullptr;
};

TEST(WorkerPoolDeathTest, ResizeOnAPoolThreadIsAFatalCheck) {
  // The statement starts threads, and this style runs it in a freshly started process instead of
  // straight after a fork. The sleep keeps that process alive until the pool thread reaches the
  // check; without a failure there, the statement would end and the test would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SelfResizingWorker worker;
        WorkerPool* pool = new WorkerPool(&worker);
        worker.pool = pool;
        pool->Resize(1);
        pool->Resume();
        pool->AddWork();
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "CHECK failed: expression='thread.get_id\\(\\) != self'");
}

}  // namespace
}  // namespace base
}  // namespace vexil
