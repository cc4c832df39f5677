#include "metricsrecorder/tsc_clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "gtest/gtest.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

// A reading taken after another thread's (ordered by an acquire of what that
// thread released after its reading) is never earlier.
TEST(TscClockTest, ReadingsOrderedAcrossThreadsNeverGoBack) {
  const TscClock* clock = TscClock::Get();
  if (clock == nullptr) GTEST_SKIP() << "no invariant time-stamp counter";
  constexpr int kRounds = 100000;
  std::atomic<int> turn{0};
  std::atomic<int64_t> last{clock->NowNanos()};
  std::atomic<int> backwards{0};
  auto player = [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      while (turn.load(std::memory_order_acquire) != me) {
      }
      const int64_t now = clock->NowNanos();
      if (now < last.load(std::memory_order_relaxed)) ++backwards;
      last.store(now, std::memory_order_relaxed);
      turn.store(1 - me, std::memory_order_release);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  EXPECT_EQ(backwards.load(), 0);
}

// Its nanoseconds run at the rate of the platform's monotonic clock.
TEST(TscClockTest, KeepsTheRateOfTheMonotonicClock) {
  const TscClock* clock = TscClock::Get();
  if (clock == nullptr) GTEST_SKIP() << "no invariant time-stamp counter";
  // Both clocks read close together: a pair the thread was preempted in is
  // read again.
  auto pair = [clock](int64_t* tsc_ns, int64_t* ns) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int64_t before = clock->NowNanos();
      *ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
      const int64_t after = clock->NowNanos();
      *tsc_ns = before + (after - before) / 2;
      if (after - before < 20000) return;
    }
  };
  int64_t tsc0, ns0, tsc1, ns1;
  pair(&tsc0, &ns0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pair(&tsc1, &ns1);
  EXPECT_NEAR(static_cast<double>(tsc1 - tsc0), static_cast<double>(ns1 - ns0),
              (ns1 - ns0) * 0.01);
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
