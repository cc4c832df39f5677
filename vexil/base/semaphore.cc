#include "vexil/base/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vexil {
namespace base {

namespace {

// How long a blocked waiter watches for its unit before it sleeps. It covers
// the usual pause of a pool thread between two jobs (waking the caller that
// waits for the first answer, and that caller queueing the next request), so
// that the thread that has just finished takes the next job without a
// system call on either side; an idle thread still sleeps after it.
constexpr std::chrono::microseconds kWatchBeforeSleep(100);

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long Futex(std::atomic<int32_t>* word, int op, int32_t value) {
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "futex word");
  return syscall(SYS_futex, reinterpret_cast<int32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                 nullptr, nullptr, 0);
}

}  // namespace

// One blocked waiter, on its own stack; linked into the sleepers while it
// waits for a unit.
struct Semaphore::Sleeper {
  static constexpr int32_t kWatching = 0;
  static constexpr int32_t kGranted = 1;
  static constexpr int32_t kAsleep = 2;

  std::atomic<int32_t> state{kWatching};
  // Set when another waiter blocks after this one and would take the next
  // unit first: only the last one to block keeps watching.
  std::atomic<bool> superseded{false};
  Sleeper* previous = nullptr;
};

// The initial value lives in the count; the blocking half starts empty and
// is touched only when a waiter has to block or a post meets one.
Semaphore::Semaphore(int32_t initial_value) : count_(initial_value) {}

Semaphore::~Semaphore() = default;

bool Semaphore::Post() {
  int32_t previous = count_.fetch_add(1, std::memory_order_acq_rel);
  if (previous < 0) return Release();
  return true;
}

bool Semaphore::Release() {
  Sleeper* sleeper;
  {
    std::lock_guard<std::mutex> lock(sleepers_mutex_);
    sleeper = last_sleeper_;
    if (sleeper == nullptr) {
      ++released_;
      return true;
    }
    last_sleeper_ = sleeper->previous;
  }
  // The sleeper may return, and its record go, as soon as it sees the grant;
  // waking a futex word that nobody waits on any more is harmless.
  std::atomic<int32_t>* state = &sleeper->state;
  if (state->exchange(Sleeper::kGranted, std::memory_order_acq_rel) == Sleeper::kAsleep) {
    return Futex(state, FUTEX_WAKE, 1) >= 0;
  }
  return true;
}

bool Semaphore::Block() {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(sleepers_mutex_);
    if (released_ > 0) {
      --released_;
      return true;
    }
    sleeper.previous = last_sleeper_;
    if (last_sleeper_ != nullptr) last_sleeper_->superseded.store(true, std::memory_order_relaxed);
    last_sleeper_ = &sleeper;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + kWatchBeforeSleep;
  do {
    for (int i = 0; i < 64; ++i) {
      if (sleeper.state.load(std::memory_order_acquire) == Sleeper::kGranted) return true;
      Relax();
    }
    // On a busy machine the thread it waits for may be queued behind it.
    std::this_thread::yield();
  } while (!sleeper.superseded.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < deadline);
  int32_t expected = Sleeper::kWatching;
  if (!sleeper.state.compare_exchange_strong(expected, Sleeper::kAsleep,
                                             std::memory_order_acq_rel)) {
    return true;
  }
  // A signal or a grant that came just before the wait ends it early.
  while (sleeper.state.load(std::memory_order_acquire) != Sleeper::kGranted) {
    Futex(&sleeper.state, FUTEX_WAIT, Sleeper::kAsleep);
  }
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
  return Block();
}

int32_t Semaphore::GetSleeperCountForTesting() {
  std::lock_guard<std::mutex> lock(sleepers_mutex_);
  int32_t count = 0;
  for (Sleeper* sleeper = last_sleeper_; sleeper != nullptr; sleeper = sleeper->previous) ++count;
  return count;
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
