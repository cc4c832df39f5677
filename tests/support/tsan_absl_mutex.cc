// Built into the test executables of ThreadSanitizer builds only.
//
// Debian's Abseil is not built with ThreadSanitizer, so the sanitizer cannot
// see that absl::Mutex orders memory: every wait on a condition that another
// thread makes true is reported as a race. This file interposes the Mutex
// entry points that the program calls, forwards each to the library's own
// definition and tells the sanitizer about the acquire and release edges.
// Races on data used without the mutex are still reported.

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "absl/synchronization/mutex.h"

#define RB_STR2(x) #x
#define RB_STR(x) RB_STR2(x)

namespace {

// The library's definition of `member` (the mangled name after
// "absl::<inline namespace>::Mutex::").
void* Real(const char* member) {
  const std::string ns = RB_STR(ABSL_OPTION_INLINE_NAMESPACE_NAME);
  const std::string name = "_ZN4absl" + std::to_string(ns.size()) + ns +
                           "5Mutex" + member;
  void* p = dlsym(RTLD_NEXT, name.c_str());
  if (p == nullptr) std::abort();
  return p;
}

template <typename F>
F RealAs(const char* member) {
  return reinterpret_cast<F>(Real(member));
}

void Acquire(const absl::Mutex* mu) { __tsan_acquire(const_cast<absl::Mutex*>(mu)); }
void Release(const absl::Mutex* mu) { __tsan_release(const_cast<absl::Mutex*>(mu)); }

// A condition is evaluated with the mutex held, by the waiter or by the thread
// that is unlocking; each evaluation takes and publishes the mutex's edges.
struct Wrapped {
  const absl::Mutex* mu;
  const absl::Condition* cond;
};

bool EvalWrapped(Wrapped* w) {
  Acquire(w->mu);
  bool held = w->cond->Eval();
  Release(w->mu);
  return held;
}

// Runs one of the library's conditioned waits with the condition wrapped,
// handing the mutex's edges across the wait.
template <typename R, typename... Args>
R WaitWrapped(absl::Mutex* mu,
              R (*real)(absl::Mutex*, const absl::Condition&, Args...),
              const absl::Condition& cond, Args... args) {
  Wrapped w{mu, &cond};
  Release(mu);
  if constexpr (std::is_void_v<R>) {
    real(mu, absl::Condition(&EvalWrapped, &w), args...);
    Acquire(mu);
  } else {
    R result = real(mu, absl::Condition(&EvalWrapped, &w), args...);
    Acquire(mu);
    return result;
  }
}

}  // namespace

namespace absl {
ABSL_NAMESPACE_BEGIN

#define REAL(member, type) static const auto real = RealAs<type>(member)

void Mutex::Lock() {
  REAL("4LockEv", void (*)(Mutex*));
  real(this);
  Acquire(this);
}

void Mutex::ReaderLock() {
  REAL("10ReaderLockEv", void (*)(Mutex*));
  real(this);
  Acquire(this);
}

bool Mutex::TryLock() {
  REAL("7TryLockEv", bool (*)(Mutex*));
  bool locked = real(this);
  if (locked) Acquire(this);
  return locked;
}

bool Mutex::ReaderTryLock() {
  REAL("13ReaderTryLockEv", bool (*)(Mutex*));
  bool locked = real(this);
  if (locked) Acquire(this);
  return locked;
}

void Mutex::Unlock() {
  REAL("6UnlockEv", void (*)(Mutex*));
  Acquire(this);  // also what waiters published before they blocked
  Release(this);
  real(this);
}

void Mutex::ReaderUnlock() {
  REAL("12ReaderUnlockEv", void (*)(Mutex*));
  Acquire(this);
  Release(this);
  real(this);
}

void Mutex::Await(const Condition& cond) {
  REAL("5AwaitERKNS0_9ConditionE", void (*)(Mutex*, const Condition&));
  WaitWrapped(this, real, cond);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, absl::Duration timeout) {
  REAL("16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE",
       bool (*)(Mutex*, const Condition&, absl::Duration));
  return WaitWrapped(this, real, cond, timeout);
}

bool Mutex::AwaitWithDeadline(const Condition& cond, absl::Time deadline) {
  REAL("17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE",
       bool (*)(Mutex*, const Condition&, absl::Time));
  return WaitWrapped(this, real, cond, deadline);
}

void Mutex::LockWhen(const Condition& cond) {
  REAL("8LockWhenERKNS0_9ConditionE", void (*)(Mutex*, const Condition&));
  WaitWrapped(this, real, cond);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  REAL("14ReaderLockWhenERKNS0_9ConditionE", void (*)(Mutex*, const Condition&));
  WaitWrapped(this, real, cond);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, absl::Duration timeout) {
  REAL("19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE",
       bool (*)(Mutex*, const Condition&, absl::Duration));
  return WaitWrapped(this, real, cond, timeout);
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, absl::Time deadline) {
  REAL("20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE",
       bool (*)(Mutex*, const Condition&, absl::Time));
  return WaitWrapped(this, real, cond, deadline);
}

#undef REAL

ABSL_NAMESPACE_END
}  // namespace absl
