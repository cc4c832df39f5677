/*
 * Implements the real wall clock by passing time readings, sleeps and mutex waits on to Abseil.
 */
#include "util/time/clock.h"

#include "absl/time/clock.h"
#include "base/logging.h"

namespace util {

RealTimeClock::~RealTimeClock() {
  LOG(FATAL) << "RealTimeClock should never be destroyed";
}

absl::Time RealTimeClock::Now() { return absl::Now(); }

void RealTimeClock::SleepFor(absl::Duration d) { absl::SleepFor(d); }

void RealTimeClock::SleepUntil(absl::Time t) {
  // For InfinitePast the difference is negative infinity, so no sleep follows.
  absl::Duration d = t - Now();
  if (d > absl::ZeroDuration()) SleepFor(d);
}

bool RealTimeClock::AwaitWithDeadline(absl::Mutex* mu,
                                      const absl::Condition& cond,
                                      absl::Time deadline) {
  return mu->AwaitWithDeadline(cond, deadline);
}

Clock* GetRealTimeClock() {
  // Held by pointer, so process exit does not run the fatal destructor.
  static RealTimeClock* const clock = new RealTimeClock();
  return clock;
}

}  // namespace util
