#ifndef VEXIL_BASE_SEMAPHORE_H_
#define VEXIL_BASE_SEMAPHORE_H_

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vexil {
namespace base {

// A counting semaphore whose uncontended operations stay in user space. The
// count is positive for units available, negative for minus the number of
// waiters committed to block on the system semaphore.
class Semaphore {
 public:
  explicit Semaphore(int32_t initial_value = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Adds one unit; false only when waking a blocked waiter fails.
  bool Post();
  // Takes one unit, blocking while none is available; false only when the
  // system wait fails (the count is then restored).
  bool Wait();
  // Takes one unit if one is available now; never blocks.
  bool TryWait();

  int32_t GetCountForTesting() const { return count_.load(std::memory_order_acquire); }

 private:
  sem_t handle_;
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
