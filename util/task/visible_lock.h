#ifndef UTIL_TASK_VISIBLE_LOCK_H_
#define UTIL_TASK_VISIBLE_LOCK_H_

#include "absl/base/dynamic_annotations.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace util {
namespace task_internal {

// Scoped locks of an absl::Mutex that ThreadSanitizer can see. The system's
// Abseil is built without sanitizer annotations, so its Lock/Unlock are
// invisible to ThreadSanitizer; these report the acquisition and release
// themselves. Outside ThreadSanitizer builds they are plain scoped locks.
class ABSL_SCOPED_LOCKABLE VisibleMutexLock {
 public:
  explicit VisibleMutexLock(absl::Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
    ABSL_ANNOTATE_RWLOCK_ACQUIRED(mu_, 1);
  }
  ~VisibleMutexLock() ABSL_UNLOCK_FUNCTION() {
    ABSL_ANNOTATE_RWLOCK_RELEASED(mu_, 1);
    mu_->Unlock();
  }
  VisibleMutexLock(const VisibleMutexLock&) = delete;
  VisibleMutexLock& operator=(const VisibleMutexLock&) = delete;

 private:
  absl::Mutex* const mu_;
};

class ABSL_SCOPED_LOCKABLE VisibleReaderMutexLock {
 public:
  explicit VisibleReaderMutexLock(absl::Mutex* mu)
      ABSL_SHARED_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->ReaderLock();
    ABSL_ANNOTATE_RWLOCK_ACQUIRED(mu_, 0);
  }
  ~VisibleReaderMutexLock() ABSL_UNLOCK_FUNCTION() {
    ABSL_ANNOTATE_RWLOCK_RELEASED(mu_, 0);
    mu_->ReaderUnlock();
  }
  VisibleReaderMutexLock(const VisibleReaderMutexLock&) = delete;
  VisibleReaderMutexLock& operator=(const VisibleReaderMutexLock&) = delete;

 private:
  absl::Mutex* const mu_;
};

}  // namespace task_internal
}  // namespace util

#endif  // UTIL_TASK_VISIBLE_LOCK_H_
