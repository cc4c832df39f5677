// A wall clock for tests that moves only when told to.

#ifndef EVENTLOG_TESTING_FAKE_CLOCK_H_
#define EVENTLOG_TESTING_FAKE_CLOCK_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace corvane {
namespace eventlog {
namespace testing {

class FakeClock : public util::Clock {
 public:
  explicit FakeClock(absl::Time now = absl::FromUnixSeconds(1700000000))
      : now_(now) {}

  absl::Time Now() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  void Advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }
  void SetNow(absl::Time t) {
    absl::MutexLock lock(&mu_);
    now_ = t;
  }
  void SleepFor(absl::Duration d) override { Advance(d); }
  void SleepUntil(absl::Time t) override {
    absl::MutexLock lock(&mu_);
    if (t > now_) now_ = t;
  }

  // With expire_waits set, a wait whose condition does not hold moves the
  // clock to its deadline at once.
  void set_expire_waits(bool on) {
    absl::MutexLock lock(&mu_);
    expire_waits_ = on;
  }
  // How many waits have begun.
  int waits() {
    absl::MutexLock lock(&mu_);
    return waits_;
  }

  // Waits until `cond` holds or the fake time reaches `deadline`; the fake
  // time moves only by Advance (or expire_waits), so a test decides when a
  // deadline passes.
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time deadline) override {
    bool expire;
    {
      absl::MutexLock lock(&mu_);
      ++waits_;
      expire = expire_waits_;
    }
    while (!cond.Eval()) {
      if (expire) SleepUntil(deadline);
      if (Now() >= deadline) return false;
      // Poll: the fake time changes without touching `mu`.
      mu->AwaitWithTimeout(cond, absl::Milliseconds(2));
    }
    return true;
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  bool expire_waits_ ABSL_GUARDED_BY(mu_) = false;
  int waits_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace testing
}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_TESTING_FAKE_CLOCK_H_
