// Fixed-bucket histograms and the built-in bucket table of the event codes
// that are counted as histograms.

#ifndef METRICSRECORDER_HISTOGRAM_H_
#define METRICSRECORDER_HISTOGRAM_H_

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

// Bucket i covers [boundaries[i], boundaries[i+1]). A histogram without
// boundaries and buckets stands for a code without configuration: it never
// counts anything.
struct Histogram {
  struct Bucket {
    int64_t range_start = 0;
    int64_t range_end = 0;
    int64_t count = 0;
  };

  // Ascending bucket edges.
  std::vector<int64_t> boundaries;
  // One bucket per adjacent pair of boundaries, in ascending order.
  std::vector<Bucket> buckets;
  // True until the first value is counted.
  bool empty = true;

  // Counts `value` and returns true, unless the value is below 0 or there
  // are no buckets (then nothing changes and the result is false). A value
  // that falls in no bucket (at or above the last boundary) is counted in the
  // last bucket.
  bool Add(int64_t value);
};

// Event code -> histogram with all counts 0.
using HistogramConfig = absl::flat_hash_map<int64_t, Histogram>;

// Buckets [b(i), b(i+1)) with count 0 for each adjacent pair of the
// (ascending) boundaries.
Histogram MakeHistogramFromBoundaries(std::vector<int64_t> boundaries);

// 0, then `start` (or `min_step` when start is 0), then a geometric walk
// towards `end` that never grows by less than `min_step`, then `end` and the
// int64 maximum. count = 49 with start above 0 yields 52 boundaries.
Histogram MakeExponentialHistogram(int32_t count, int32_t min_step,
                                   int64_t start, int64_t end);

// The built-in table: 10001 (CPU usage), 10005 and 10006 (network rates) and
// 10008 (frame time). Built on the first call (thread-safe), never freed;
// callers copy what they keep.
const HistogramConfig& BuildHistogramConfig();

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_HISTOGRAM_H_
