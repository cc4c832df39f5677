#include "metricsrecorder/tsc_clock.h"

#include <chrono>
#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool CounterIsUsable() {
#if defined(__x86_64__)
  unsigned int eax, ebx, ecx, edx;
  // Invariant counter: CPUID 0x80000007, EDX bit 8.
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
  if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx)) return false;
  if ((edx & (1u << 8)) == 0) return false;
  // The kernel drops the counter as its clock source when it finds the cores
  // out of step.
  std::ifstream source(
      "/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return static_cast<bool>(source >> name) && name == "tsc";
#else
  return false;
#endif
}

}  // namespace

const TscClock* TscClock::Calibrate() {
  if (!CounterIsUsable()) return nullptr;
  // Two pairs of readings 4 ms apart; each pair is the monotonic clock read
  // between two counter readings, taken again until those two are close (a
  // thread preempted inside a pair would skew the scale).
  auto sample = [](uint64_t* ticks, int64_t* ns) {
    for (int attempt = 0;; ++attempt) {
      const uint64_t before = __rdtsc();
      *ns = MonotonicNanos();
      const uint64_t after = __rdtsc();
      *ticks = before + (after - before) / 2;
      if (after - before < 20000 || attempt == 1000) return;
    }
  };
  uint64_t t0, t1;
  int64_t n0, n1;
  sample(&t0, &n0);
  do {
    sample(&t1, &n1);
  } while (n1 - n0 < 4000000);
  if (t1 <= t0) return nullptr;
  const unsigned __int128 scale =
      (static_cast<unsigned __int128>(n1 - n0) << 32) / (t1 - t0);
  if (scale == 0 || scale > (static_cast<unsigned __int128>(1) << 40)) {
    return nullptr;
  }
  return new TscClock(t1, n1, static_cast<uint64_t>(scale));
}

const TscClock* TscClock::Get() {
  static const TscClock* const clock = Calibrate();
  return clock;
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
