// A plain exclusive lock for the recorder's short, hot critical sections.
//
// absl::Mutex, as the system's Abseil is built, runs its deadlock detector
// on every Lock and Unlock (a per-thread lock graph updated under a global
// lock), which costs more than the work the recording operations do under
// the lock. FastMutex is std::mutex with the thread-safety annotations of
// the rest of the code. It offers no condition waits: a lock that is ever
// waited on with a condition or a deadline stays an absl::Mutex.
// ThreadSanitizer sees it as an ordinary mutex.

#ifndef METRICSRECORDER_FAST_MUTEX_H_
#define METRICSRECORDER_FAST_MUTEX_H_

#include <mutex>

#include "absl/base/thread_annotations.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

class ABSL_LOCKABLE FastMutex {
 public:
  FastMutex() = default;

  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a FastMutex for its scope.
class ABSL_SCOPED_LOCKABLE FastMutexLock {
 public:
  explicit FastMutexLock(FastMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
  }
  ~FastMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }

  FastMutexLock(const FastMutexLock&) = delete;
  FastMutexLock& operator=(const FastMutexLock&) = delete;

 private:
  FastMutex* const mu_;
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_FAST_MUTEX_H_
