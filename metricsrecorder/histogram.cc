#include "metricsrecorder/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ludra {
namespace games {
namespace metricsrecorder {

bool Histogram::Add(int64_t value) {
  if (value < 0 || buckets.empty()) return false;
  empty = false;
  // Bucket i is [boundaries[i], boundaries[i+1]): the first bucket holding
  // the value ends at the first boundary above it.
  auto above = std::upper_bound(boundaries.begin(), boundaries.end(), value);
  size_t index = buckets.size() - 1;  // no bucket holds it: the last one
  if (above != boundaries.begin() && above != boundaries.end()) {
    index = static_cast<size_t>(above - boundaries.begin()) - 1;
  }
  ++buckets[index].count;
  return true;
}

Histogram MakeHistogramFromBoundaries(std::vector<int64_t> boundaries) {
  Histogram histogram;
  histogram.boundaries = std::move(boundaries);
  const std::vector<int64_t>& b = histogram.boundaries;
  if (b.size() >= 2) {
    histogram.buckets.reserve(b.size() - 1);
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      histogram.buckets.push_back({b[i], b[i + 1], 0});
    }
  }
  return histogram;
}

Histogram MakeExponentialHistogram(int32_t count, int32_t min_step,
                                   int64_t start, int64_t end) {
  std::vector<int64_t> boundaries = {0};
  int32_t k = count;
  if (start > 0) {
    boundaries.push_back(start);
  } else {
    boundaries.push_back(min_step);
    k = count - 1;
  }
  const double log_end = std::log(static_cast<double>(end));
  for (; k >= 2; --k) {
    const int64_t prev = boundaries.back();
    const double log_prev = std::log(static_cast<double>(prev));
    const double x = log_prev + (log_end - log_prev) / k;
    const int64_t v = static_cast<int64_t>(std::llround(std::exp(x)));
    boundaries.push_back(std::max(v, prev + min_step));
  }
  boundaries.push_back(end);
  boundaries.push_back(std::numeric_limits<int64_t>::max());
  return MakeHistogramFromBoundaries(std::move(boundaries));
}

namespace {

// Milliseconds between frames: fine steps for fast frames, coarse ones for
// stalls, with no open-ended last bucket.
std::vector<int64_t> FrameTimeBoundaries() {
  std::vector<int64_t> b;
  for (int64_t v = 0; v <= 34; v += 1) b.push_back(v);
  for (int64_t v = 36; v <= 50; v += 2) b.push_back(v);
  for (int64_t v = 54; v <= 150; v += 4) b.push_back(v);
  for (int64_t v = 200; v <= 1000; v += 50) b.push_back(v);
  b.push_back(2000);
  return b;
}

HistogramConfig MakeConfig() {
  HistogramConfig config;
  // EMULATOR_MAIN_PROCESS_CPU_USAGE, a percentage.
  config[10001] = MakeExponentialHistogram(49, 2, 2, 100);
  // EMULATOR_NETWORK_TX_RATE and EMULATOR_NETWORK_RX_RATE, bytes per second.
  config[10005] = MakeExponentialHistogram(50, 1000, 1000, 150000);
  config[10006] = MakeExponentialHistogram(50, 1000, 1000, 150000);
  // EMULATOR_FRAME_TIME, milliseconds.
  config[10008] = MakeHistogramFromBoundaries(FrameTimeBoundaries());
  return config;
}

}  // namespace

const HistogramConfig& BuildHistogramConfig() {
  // Built once and kept for the life of the process.
  static const HistogramConfig* const config =
      new HistogramConfig(MakeConfig());
  return *config;
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
