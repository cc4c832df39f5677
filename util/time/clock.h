// util::Clock: the wall clock that code asks for the time and for its waits,
// so that tests can put a fake one in its place. util::RealTimeClock is the
// process-wide real one (util::GetRealTimeClock).

#ifndef UTIL_TIME_CLOCK_H_
#define UTIL_TIME_CLOCK_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace util {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual absl::Time Now() = 0;
  virtual void SleepFor(absl::Duration d) = 0;
  // Returns at once when `t` is not in the future.
  virtual void SleepUntil(absl::Time t) = 0;
  // Waits, with `mu` held by the caller, until `cond` holds or `deadline`
  // passes; `mu` is released while waiting and held again on return. Returns
  // whether `cond` holds. A deadline in the past checks `cond` once.
  virtual bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                                 absl::Time deadline) = 0;
};

// Reads Abseil's wall clock. Exactly one instance exists (GetRealTimeClock);
// it lives until the process ends and destroying it is fatal.
class RealTimeClock : public Clock {
 public:
  ~RealTimeClock() override;

  absl::Time Now() override;
  void SleepFor(absl::Duration d) override;
  void SleepUntil(absl::Time t) override;
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time deadline) override;

 private:
  friend Clock* GetRealTimeClock();
  RealTimeClock() = default;
};

// The process-wide wall clock, made on first use (thread-safe), never freed.
Clock* GetRealTimeClock();

}  // namespace util

#endif  // UTIL_TIME_CLOCK_H_
