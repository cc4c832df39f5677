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
  const auto start = std::chrono::steady_clock::now();
  const int64_t tsc_start = clock->NowNanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t tsc_ns = clock->NowNanos() - tsc_start;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  EXPECT_NEAR(static_cast<double>(tsc_ns), static_cast<double>(ns), ns * 0.1);
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
