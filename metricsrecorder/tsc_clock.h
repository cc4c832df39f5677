// A cheap steady clock for the recording path: the processor's time-stamp
// counter scaled to nanoseconds. Reading the platform's monotonic clock costs
// more than the rest of a high-frequency call; this costs a few cycles.
//
// Only where the counter is invariant (constant rate in every power state,
// synchronised across cores) and the kernel keeps time by it: there a reading
// taken after another reading (on any thread, ordered by a lock or another
// synchronisation) is never earlier. Elsewhere Get() gives null and callers
// keep the platform's clock.

#ifndef METRICSRECORDER_TSC_CLOCK_H_
#define METRICSRECORDER_TSC_CLOCK_H_

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace ludra {
namespace games {
namespace metricsrecorder {

class TscClock {
 public:
  // The process-wide clock, calibrated against the platform's monotonic clock
  // on first use (which spins for about four milliseconds); null where the
  // counter cannot serve.
  static const TscClock* Get();

  // Nanoseconds on the scale and near the origin of the platform's monotonic
  // clock at calibration; never goes backwards.
  int64_t NowNanos() const {
    const uint64_t ticks = Read() - base_ticks_;
    return base_ns_ + static_cast<int64_t>(
                          (static_cast<unsigned __int128>(ticks) * scale_) >>
                          32);
  }

 private:
  static const TscClock* Calibrate();

  TscClock(uint64_t base_ticks, int64_t base_ns, uint64_t scale)
      : base_ticks_(base_ticks), base_ns_(base_ns), scale_(scale) {}

  // The counter, read once every earlier instruction has completed (so after
  // the load that ordered this reading after another thread's); a later store
  // cannot become visible before the reading, which retires first.
  static uint64_t Read() {
#if defined(__x86_64__)
    _mm_lfence();
    return __rdtsc();
#else
    return 0;
#endif
  }

  const uint64_t base_ticks_;
  const int64_t base_ns_;
  // Nanoseconds per tick, times 2^32.
  const uint64_t scale_;
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_TSC_CLOCK_H_
