/*
 * Checks the real wall and steady clocks against real time: waits on a mutex condition, sleeps,
 * steady readings and the single instance of each clock. The wait tests run over one table that
 * gives seven ways of waiting the same signature, with a relative limit that is turned into a
 * deadline where the call needs one. RunWait carries out one entry and checks what they share: the
 * result, the held mutex and the time taken. Upper limits are wide to leave room for a slow
 * machine.
 */
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace bruvo {
namespace {

constexpr absl::Duration kShort = absl::Milliseconds(5);
// Far enough that hitting it means a wait did not return when it should.
constexpr absl::Duration kLong = absl::Seconds(20);
// Upper bound for a wait that should end early. It is well under kLong, so a wait that runs to its
// 20 s limit fails the check.
constexpr absl::Duration kPrompt = absl::Seconds(5);

// One way of waiting for `cond` for at most `d` from now.
using WaitFn = std::function<bool(SteadyClock*, absl::Mutex*,
                                  const absl::Condition&, absl::Duration)>;
struct WaitForm {
  const char* name;
  bool locks;  // takes the mutex itself (lock-when) instead of holding it
  WaitFn wait;
};

const std::vector<WaitForm>& Forms() {
  // Allocated once and never freed, so no destructor runs at exit.
  static const auto* forms = new std::vector<WaitForm>{
      {"wall AwaitWithDeadline", false,
       [](SteadyClock*, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) {
         util::Clock* wall = util::GetRealTimeClock();
         return wall->AwaitWithDeadline(mu, c, wall->Now() + d);
       }},
      {"AwaitWithDeadline", false,
       [](SteadyClock* clock, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) {
         return clock->AwaitWithDeadline(mu, c, clock->Now() + d);
       }},
      {"AwaitWithTimeout", false,
       [](SteadyClock* clock, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) { return clock->AwaitWithTimeout(mu, c, d); }},
      {"AwaitWithSteadyDeadline", false,
       [](SteadyClock* clock, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) {
         // The steady deadline is an absolute reading in nanoseconds, so a limit of 5 ms becomes
         // the present reading plus 5,000,000.
         return clock->AwaitWithSteadyDeadline(
             mu, c, clock->SteadyNowNanos() + absl::ToInt64Nanoseconds(d));
       }},
      {"LockWhenWithTimeout", true,
       [](SteadyClock* clock, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) { return clock->LockWhenWithTimeout(mu, c, d); }},
      {"LockWhenWithDeadline", true,
       [](SteadyClock* clock, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) {
         return clock->LockWhenWithDeadline(mu, c, clock->Now() + d);
       }},
      {"LockWhenWithSteadyDeadline", true,
       [](SteadyClock* clock, absl::Mutex* mu, const absl::Condition& c,
          absl::Duration d) {
         return clock->LockWhenWithSteadyDeadline(
             mu, c, clock->SteadyNowNanos() + absl::ToInt64Nanoseconds(d));
       }},
  };
  return *forms;
}

// Runs one wait of `form` for at most `d` and gives its result; checks that
// the mutex is held on return and that the wait took no longer than `max`.
bool RunWait(const WaitForm& form, absl::Mutex* mu, bool* flag,
             absl::Duration d, absl::Duration max = kPrompt) {
  SteadyClock* clock = GetRealTimeSteadyClock();
  absl::Condition cond(flag);
  // Lock-when forms acquire the mutex themselves; locking it here as well would deadlock, since
  // absl::Mutex is not reentrant.
  if (!form.locks) mu->Lock();
  absl::Time start = absl::Now();
  bool result = form.wait(clock, mu, cond, d);
  absl::Duration took = absl::Now() - start;
  mu->AssertHeld();
  // Read before the unlock, because a setter thread writes the flag under the same mutex. The
  // result must match the condition's state on return.
  EXPECT_EQ(result, *flag);
  mu->Unlock();
  EXPECT_LT(took, max);
  return result;
}

TEST(ClockWaitTest, ConditionAlreadyHoldsReturnsTrueAtOnce) {
  for (const WaitForm& form : Forms()) {
    SCOPED_TRACE(form.name);
    absl::Mutex mu;
    bool flag = true;
    // A wait that did not check the condition first would block for 20 s and exceed kPrompt.
    EXPECT_TRUE(RunWait(form, &mu, &flag, kLong));
    // A deadline in the past still checks the condition once.
    EXPECT_TRUE(RunWait(form, &mu, &flag, -absl::Hours(1)));
  }
}

TEST(ClockWaitTest, ConditionNeverHoldsReturnsFalseAtTheDeadline) {
  for (const WaitForm& form : Forms()) {
    SCOPED_TRACE(form.name);
    absl::Mutex mu;
    bool flag = false;
    absl::Time start = absl::Now();
    EXPECT_FALSE(RunWait(form, &mu, &flag, kShort));
    // One millisecond of slack lets 4 ms pass, as the wait may be timed on a different clock from
    // the wall clock read here.
    EXPECT_GE(absl::Now() - start, kShort - absl::Milliseconds(1));
    EXPECT_FALSE(RunWait(form, &mu, &flag, -absl::Hours(1)));
  }
}

TEST(ClockWaitTest, WakesWhenAnotherThreadMakesTheConditionTrue) {
  for (const WaitForm& form : Forms()) {
    SCOPED_TRACE(form.name);
    absl::Mutex mu;
    bool flag = false;
    std::thread setter([&] {
      absl::SleepFor(absl::Milliseconds(2));
      // The waiting thread gives up the mutex inside its wait, which lets this lock go through.
      // Releasing it makes Abseil evaluate the waiter's condition again, so no explicit signal is
      // needed.
      absl::MutexLock lock(&mu);
      flag = true;
    });
    EXPECT_TRUE(RunWait(form, &mu, &flag, kLong));
    // The mutex and flag are locals of this iteration, so the thread must finish before they go
    // out of scope.
    setter.join();
  }
}

TEST(ClockTest, SteadyNowNeverGoesBackwards) {
  SteadyClock* clock = GetRealTimeSteadyClock();
  int64_t last = clock->SteadyNowNanos();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = clock->SteadyNowNanos();
    // Equal readings are allowed, since two calls may fall within the clock's resolution.
    ASSERT_GE(now, last);
    last = now;
  }
  // Nanoseconds: a 2 ms sleep moves it by about 2,000,000.
  int64_t before = clock->SteadyNowNanos();
  clock->SleepFor(absl::Milliseconds(2));
  int64_t slept = clock->SteadyNowNanos() - before;
  EXPECT_GE(slept, 2'000'000);
  EXPECT_LT(slept, absl::ToInt64Nanoseconds(kPrompt));
}

TEST(ClockTest, SleepsUntilAPastTimeReturnAtOnce) {
  SteadyClock* clock = GetRealTimeSteadyClock();
  util::Clock* wall = util::GetRealTimeClock();
  // The infinite past and INT64_MIN test the extremes: plainly subtracting a positive reading from
  // INT64_MIN would overflow a signed 64-bit integer.
  const std::function<void()> sleeps[] = {
      [&] { wall->SleepUntil(wall->Now() - absl::Hours(1)); },
      [&] { wall->SleepUntil(absl::InfinitePast()); },
      [&] { clock->SleepUntil(clock->Now() - absl::Hours(1)); },
      [&] { clock->SleepUntilSteady(clock->SteadyNowNanos() - 3'600'000'000'000); },
      [&] { clock->SleepUntilSteady(INT64_MIN); },
  };
  for (const auto& sleep : sleeps) {
    absl::Time start = absl::Now();
    sleep();
    EXPECT_LT(absl::Now() - start, absl::Seconds(1));
  }
  // A time a little ahead is slept until.
  absl::Time start = absl::Now();
  // The second target is computed after the first sleep returns, so the two add up: 3 ms plus 2 ms
  // gives the 5 ms expected below.
  clock->SleepUntilSteady(clock->SteadyNowNanos() + 3'000'000);
  wall->SleepUntil(absl::Now() + absl::Milliseconds(2));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(5));
}

TEST(ClockTest, OneInstanceOfEachFromEveryThread) {
  constexpr int kThreads = 8;
  std::vector<util::Clock*> walls(kThreads);
  std::vector<SteadyClock*> steadies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes its own elements, so the vectors need no lock; i is captured by value
    // because the loop goes on changing it.
    threads.emplace_back([&, i] {
      steadies[i] = GetRealTimeSteadyClock();
      walls[i] = util::GetRealTimeClock();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(walls[i], util::GetRealTimeClock());
    EXPECT_EQ(steadies[i], GetRealTimeSteadyClock());
  }
  // The steady clock is also a util::Clock, yet it must be a separate object from the wall clock.
  EXPECT_NE(static_cast<util::Clock*>(GetRealTimeSteadyClock()),
            util::GetRealTimeClock());
  // Both tell the same wall-clock time.
  EXPECT_LT(absl::AbsDuration(GetRealTimeSteadyClock()->Now() - absl::Now()),
            absl::Seconds(1));
}

}  // namespace
}  // namespace bruvo
