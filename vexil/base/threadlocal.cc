/*
 * Wraps the pthread calls for thread-specific data in functions on 32-bit keys, one value of which
 * means "no key". They reach the system through a single table pointer, which tests can swap to
 * provoke failures. Errors go to standard error and come back as false or the invalid key; a read
 * has no error to report, so null may also mean that nothing was set.
 */
#include "vexil/base/threadlocal.h"

#include <atomic>
#include <cstdio>

namespace vexil {
namespace base {
namespace {

// No destructor is given, so a thread's end frees nothing; ThreadLocalObject relies on this, as it
// deletes its instances itself.
int RealCreateKey(pthread_key_t* key) { return pthread_key_create(key, nullptr); }
int RealDeleteKey(pthread_key_t key) { return pthread_key_delete(key); }
int RealSetValue(pthread_key_t key, const void* value) {
  return pthread_setspecific(key, value);
}
void* RealGetValue(pthread_key_t key) { return pthread_getspecific(key); }

constexpr ThreadLocalStorageSystem kRealSystem = {RealCreateKey, RealDeleteKey,
                                                  RealSetValue, RealGetValue};

// Initialised at compile time, so keys can be created from other static initialisers.
std::atomic<const ThreadLocalStorageSystem*> g_system{&kRealSystem};

const ThreadLocalStorageSystem& System() {
  return *g_system.load(std::memory_order_acquire);
}

}  // namespace

// Keeps the pointer, not a copy: the table must outlive its use.
void SetThreadLocalStorageSystemForTesting(const ThreadLocalStorageSystem* system) {
  g_system.store(system != nullptr ? system : &kRealSystem, std::memory_order_release);
}

ThreadLocalStorageKey CreateThreadLocalStorageKey() {
  pthread_key_t key;
  int error = System().create_key(&key);
  // The error is tested first, as a failed call may leave key unset.
  if (error != 0 || static_cast<ThreadLocalStorageKey>(key) == kInvalidThreadLocalStorageKey) {
    fprintf(stderr, "***VEXIL error: Unable to create thread-local storage key: %d\n", error);
    return kInvalidThreadLocalStorageKey;
  }
  return static_cast<ThreadLocalStorageKey>(key);
}

bool SetThreadLocalStorage(ThreadLocalStorageKey key, void* value) {
  if (key == kInvalidThreadLocalStorageKey) return false;
  int error = System().set_value(static_cast<pthread_key_t>(key), value);
  if (error != 0) {
    fprintf(stderr, "***VEXIL error: Unable to set thread-local storage pointer: %d\n", error);
    return false;
  }
  return true;
}

void* GetThreadLocalStorage(ThreadLocalStorageKey key) {
  if (key == kInvalidThreadLocalStorageKey) return nullptr;
  return System().get_value(static_cast<pthread_key_t>(key));
}

bool DeleteThreadLocalStorageKey(ThreadLocalStorageKey key) {
  if (key == kInvalidThreadLocalStorageKey) return false;
  int error = System().delete_key(static_cast<pthread_key_t>(key));
  if (error != 0) {
    fprintf(stderr, "***VEXIL error: Unable to delete thread-local storage key: %d\n", error);
    return false;
  }
  return true;
}

}  // namespace base
}  // namespace vexil
