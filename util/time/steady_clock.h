// bruvo::SteadyClock: a util::Clock that adds a monotonic nanosecond time and
// waits measured on it. Steady time is a signed 64-bit count of nanoseconds
// since an arbitrary fixed origin; compare or subtract steady times only.
// bruvo::RealTimeSteadyClock is the process-wide real one
// (bruvo::GetRealTimeSteadyClock).

#ifndef UTIL_TIME_STEADY_CLOCK_H_
#define UTIL_TIME_STEADY_CLOCK_H_

#include <cstdint>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace bruvo {

class SteadyClock : public util::Clock {
 public:
  ~SteadyClock() override = default;

  // Nanoseconds of the monotonic clock; never goes backwards.
  virtual int64_t SteadyNowNanos() = 0;
  // Returns at once when `steady_ns` is not in the future.
  virtual void SleepUntilSteady(int64_t steady_ns) = 0;

  // With `mu` held by the caller: wait until `cond` holds or the time is up;
  // `mu` is released while waiting and held on return. Returns whether `cond`
  // holds.
  virtual bool AwaitWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                                absl::Duration timeout) = 0;
  virtual bool AwaitWithSteadyDeadline(absl::Mutex* mu,
                                       const absl::Condition& cond,
                                       int64_t steady_deadline_ns) = 0;

  // With `mu` not held: take `mu` as writer once `cond` holds, or when the time
  // is up. `mu` is held on return whatever the result; returns whether `cond`
  // holds.
  virtual bool LockWhenWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                                   absl::Duration timeout) = 0;
  virtual bool LockWhenWithDeadline(absl::Mutex* mu,
                                    const absl::Condition& cond,
                                    absl::Time deadline) = 0;
  virtual bool LockWhenWithSteadyDeadline(absl::Mutex* mu,
                                          const absl::Condition& cond,
                                          int64_t steady_deadline_ns) = 0;
};

// Steady time from std::chrono::steady_clock; wall-clock operations from the
// process-wide util::RealTimeClock. Exactly one instance exists
// (GetRealTimeSteadyClock); it lives until the process ends.
class RealTimeSteadyClock : public SteadyClock {
 public:
  ~RealTimeSteadyClock() override;

  absl::Time Now() override;
  void SleepFor(absl::Duration d) override;
  void SleepUntil(absl::Time t) override;
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time deadline) override;

  int64_t SteadyNowNanos() override;
  void SleepUntilSteady(int64_t steady_ns) override;
  bool AwaitWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                        absl::Duration timeout) override;
  bool AwaitWithSteadyDeadline(absl::Mutex* mu, const absl::Condition& cond,
                               int64_t steady_deadline_ns) override;
  bool LockWhenWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                           absl::Duration timeout) override;
  bool LockWhenWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                            absl::Time deadline) override;
  bool LockWhenWithSteadyDeadline(absl::Mutex* mu, const absl::Condition& cond,
                                  int64_t steady_deadline_ns) override;

 private:
  friend SteadyClock* GetRealTimeSteadyClock();
  RealTimeSteadyClock();

  // The time left until `steady_deadline_ns`, negative when it has passed.
  absl::Duration TimeUntilSteady(int64_t steady_deadline_ns);

  util::Clock* const real_time_clock_;
};

// The process-wide steady clock, made on first use (thread-safe), never freed.
// Making it also makes the wall clock when that does not exist yet.
SteadyClock* GetRealTimeSteadyClock();

}  // namespace bruvo

#endif  // UTIL_TIME_STEADY_CLOCK_H_
