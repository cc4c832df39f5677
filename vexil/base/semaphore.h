#ifndef VEXIL_BASE_SEMAPHORE_H_
#define VEXIL_BASE_SEMAPHORE_H_

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vexil {
namespace base {

// A counting semaphore whose uncontended operations stay in user space. The
// count is positive for units available, negative for minus the number of
// waiters committed to block.
//
// A post that meets committed waiters hands its unit to the one that blocked
// last, and that waiter watches for it briefly (yielding its processor now
// and then) before it sleeps; waiters blocked earlier sleep at once. A
// thread that has just gone idle thus takes the next unit while it is still
// running, and the others stay asleep.
class Semaphore {
 public:
  explicit Semaphore(int32_t initial_value = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Adds one unit; false only when waking a blocked waiter fails.
  bool Post();
  // Takes one unit, blocking while none is available. Always true: the
  // blocking half cannot fail.
  bool Wait();
  // Takes one unit if one is available now; never blocks.
  bool TryWait();

  int32_t GetCountForTesting() const { return count_.load(std::memory_order_acquire); }
  // Committed waiters that have reached the blocking half and wait there.
  int32_t GetSleeperCountForTesting();

 private:
  struct Sleeper;

  // The blocking half, used only by committed waiters and by posts that meet
  // one: Release hands one unit to the last sleeper that blocked, or keeps it
  // for the next one to block when none has got that far yet.
  bool Block();
  bool Release();

  std::mutex sleepers_mutex_;
  Sleeper* last_sleeper_ = nullptr;  // Guarded by sleepers_mutex_.
  int32_t released_ = 0;             // Guarded by sleepers_mutex_.
  std::atomic<int32_t> count_;
};

// A reader/writer lock of which this library takes only the read side.
class ReadWriteLock {
 public:
  ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;
  ~ReadWriteLock();

  void LockForRead();
  void UnlockForRead();

  int32_t GetSemaphoreCountForTesting() const { return semaphore_.GetCountForTesting(); }

 private:
  std::atomic<int32_t> reader_count_{0};
  std::atomic<int32_t> writer_pending_count_{0};
  Semaphore semaphore_;
  std::mutex mutex_;
};

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_SEMAPHORE_H_
