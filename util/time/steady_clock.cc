/*
 * Backs each clock operation with one of two time sources: wall-clock time comes from the shared
 * util clock, steady time from std::chrono::steady_clock. Steady deadlines have an origin that
 * absl knows nothing about, so they are first turned into a remaining duration and then passed to
 * a relative sleep or Mutex wait.
 */
#include "util/time/steady_clock.h"

#include <chrono>
#include <cstdlib>

#include "absl/time/clock.h"

namespace bruvo {

RealTimeSteadyClock::RealTimeSteadyClock()
    : real_time_clock_(util::GetRealTimeClock()) {}

// Callers may keep the pointer from GetRealTimeSteadyClock for as long as the process runs, so
// destroying the instance ends the process.
RealTimeSteadyClock::~RealTimeSteadyClock() { std::abort(); }

absl::Time RealTimeSteadyClock::Now() { return real_time_clock_->Now(); }

void RealTimeSteadyClock::SleepFor(absl::Duration d) { absl::SleepFor(d); }

void RealTimeSteadyClock::SleepUntil(absl::Time t) {
  real_time_clock_->SleepUntil(t);
}

bool RealTimeSteadyClock::AwaitWithDeadline(absl::Mutex* mu,
                                            const absl::Condition& cond,
                                            absl::Time deadline) {
  return real_time_clock_->AwaitWithDeadline(mu, cond, deadline);
}

int64_t RealTimeSteadyClock::SteadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads the clock on each call, so the result suits only a wait that starts at once. With steady
// time at 1000, a deadline of 1500 gives 500ns and one of 400 gives -600ns.
absl::Duration RealTimeSteadyClock::TimeUntilSteady(int64_t steady_deadline_ns) {
  // In Duration arithmetic, which cannot overflow for any two int64 counts.
  return absl::Nanoseconds(steady_deadline_ns) -
         absl::Nanoseconds(SteadyNowNanos());
}

void RealTimeSteadyClock::SleepUntilSteady(int64_t steady_ns) {
  absl::Duration d = TimeUntilSteady(steady_ns);
  if (d > absl::ZeroDuration()) SleepFor(d);
}

bool RealTimeSteadyClock::AwaitWithTimeout(absl::Mutex* mu,
                                           const absl::Condition& cond,
                                           absl::Duration timeout) {
  return mu->AwaitWithTimeout(cond, timeout);
}

bool RealTimeSteadyClock::AwaitWithSteadyDeadline(absl::Mutex* mu,
                                                  const absl::Condition& cond,
                                                  int64_t steady_deadline_ns) {
  // A deadline that has passed gives a negative timeout, which absl treats as zero: `cond` is
  // still evaluated and its value returned.
  return mu->AwaitWithTimeout(cond, TimeUntilSteady(steady_deadline_ns));
}

bool RealTimeSteadyClock::LockWhenWithTimeout(absl::Mutex* mu,
                                              const absl::Condition& cond,
                                              absl::Duration timeout) {
  return mu->LockWhenWithTimeout(cond, timeout);
}

bool RealTimeSteadyClock::LockWhenWithDeadline(absl::Mutex* mu,
                                               const absl::Condition& cond,
                                               absl::Time deadline) {
  return mu->LockWhenWithDeadline(cond, deadline);
}

bool RealTimeSteadyClock::LockWhenWithSteadyDeadline(
    absl::Mutex* mu, const absl::Condition& cond, int64_t steady_deadline_ns) {
  // The return can come after the deadline, because `mu` must still be acquired once the time is
  // up.
  return mu->LockWhenWithTimeout(cond, TimeUntilSteady(steady_deadline_ns));
}

SteadyClock* GetRealTimeSteadyClock() {
  // A pointer, not a static object, which would be destroyed at exit and reach the aborting
  // destructor.
  static RealTimeSteadyClock* const clock = new RealTimeSteadyClock();
  return clock;
}

}  // namespace bruvo
