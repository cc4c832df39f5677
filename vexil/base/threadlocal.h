#ifndef VEXIL_BASE_THREADLOCAL_H_
#define VEXIL_BASE_THREADLOCAL_H_

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace vexil {
namespace base {

using ThreadLocalStorageKey = uint32_t;

// "No key": every operation on it does nothing.
inline constexpr ThreadLocalStorageKey kInvalidThreadLocalStorageKey = 0xFFFFFFFFu;

// Failures write a "***VEXIL error: ..." line with the system's error number
// to standard error.
ThreadLocalStorageKey CreateThreadLocalStorageKey();
bool SetThreadLocalStorage(ThreadLocalStorageKey key, void* value);
void* GetThreadLocalStorage(ThreadLocalStorageKey key);
bool DeleteThreadLocalStorageKey(ThreadLocalStorageKey key);

// The system calls under the key functions. Each returns an error number
// (0 on success) as the pthread calls do.
struct ThreadLocalStorageSystem {
  int (*create_key)(pthread_key_t* key);
  int (*delete_key)(pthread_key_t key);
  int (*set_value)(pthread_key_t key, const void* value);
  void* (*get_value)(pthread_key_t key);
};

// Replaces the system calls (tests only); null restores the real ones.
void SetThreadLocalStorageSystemForTesting(const ThreadLocalStorageSystem* system);

// One zero-initialised T per thread that calls Get. Instances live until
// DestroyAll or the object's destruction, also after their thread ended.
template <typename T>
class ThreadLocalObject {
 public:
  ThreadLocalObject() : key_(CreateThreadLocalStorageKey()) {}
  ThreadLocalObject(const ThreadLocalObject&) = delete;
  ThreadLocalObject& operator=(const ThreadLocalObject&) = delete;
  ~ThreadLocalObject() {
    DestroyAll();
    DeleteThreadLocalStorageKey(key_);
    key_ = kInvalidThreadLocalStorageKey;
  }

  // The calling thread's instance; null when there is no key.
  T* Get() {
    if (key_ == kInvalidThreadLocalStorageKey) return nullptr;
    T* instance = static_cast<T*>(GetThreadLocalStorage(key_));
    if (instance != nullptr) return instance;
    instance = new T();
    SetThreadLocalStorage(key_, instance);
    std::lock_guard<std::mutex> lock(mutex_);
    instances_.push_back(instance);
    return instance;
  }

  void DestroyAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (T* instance : instances_) delete instance;
    instances_.clear();
  }

  ThreadLocalStorageKey key() const { return key_; }

 private:
  ThreadLocalStorageKey key_;
  std::vector<T*> instances_;
  std::mutex mutex_;
};

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_THREADLOCAL_H_
