#include "vexil/base/semaphore.h"

#include <cerrno>

namespace vexil {
namespace base {

// The initial value lives in the count; the system semaphore starts at 0 and
// is touched only when a waiter has to block or a post meets one.
Semaphore::Semaphore(int32_t initial_value) : count_(initial_value) {
  sem_init(&handle_, 0, 0);
}

Semaphore::~Semaphore() { sem_destroy(&handle_); }

bool Semaphore::Post() {
  int32_t previous = count_.fetch_add(1, std::memory_order_acq_rel);
  if (previous < 0) return sem_post(&handle_) == 0;
  return true;
}

bool Semaphore::TryWait() {
  int32_t value = count_.load(std::memory_order_acquire);
  while (value > 0) {
    if (count_.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool Semaphore::Wait() {
  if (TryWait() || TryWait()) return true;
  int32_t previous = count_.fetch_sub(1, std::memory_order_acq_rel);
  if (previous > 0) return true;
  for (;;) {
    if (sem_wait(&handle_) == 0) return true;
    if (errno != EINTR) break;
  }
  count_.fetch_add(1, std::memory_order_acq_rel);
  return false;
}

ReadWriteLock::ReadWriteLock() : semaphore_(1) {}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::LockForRead() {
  if (writer_pending_count_.load(std::memory_order_acquire) != 0) {
    // Waits for a writer that holds the mutex.
    mutex_.lock();
    mutex_.unlock();
  }
  if (reader_count_.fetch_add(1, std::memory_order_acq_rel) == 0) semaphore_.Wait();
}

void ReadWriteLock::UnlockForRead() {
  if (reader_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) semaphore_.Post();
}

}  // namespace base
}  // namespace vexil
