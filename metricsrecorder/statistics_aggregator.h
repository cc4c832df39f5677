// The per-key summary of a summarized metric: a count, a variance aggregator
// and a KLL quantile sketch of the signed 64-bit values. Not thread-safe: the
// window that holds it is guarded by the recorder's window lock.

#ifndef METRICSRECORDER_STATISTICS_AGGREGATOR_H_
#define METRICSRECORDER_STATISTICS_AGGREGATOR_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "dist_proc/aggregation/public/kll_quantile.h"
#include "dist_proc/aggregation/public/variance.h"
#include "metricsrecorder/statistics.pb.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

// INVALID_ARGUMENT when a summary's count (zero or more) differs from its
// sketch's: such a summary could never be written back.
absl::Status CheckSummaryCount(const StatisticsProto& statistics);

class StatisticsAggregator {
 public:
  using Quantiles = dist_proc::aggregation::KLLQuantile<int64_t>;

  // Fails with the sketch's creation status (INVALID_ARGUMENT for bad
  // options). The default options (k derived as 4096, packed encoding)
  // always succeed.
  static absl::StatusOr<std::unique_ptr<StatisticsAggregator>> Create(
      const dist_proc::aggregation::KLLQuantileOptions& options);

  StatisticsAggregator(const StatisticsAggregator&) = delete;
  StatisticsAggregator& operator=(const StatisticsAggregator&) = delete;

  // Adds one value to the sketch, the variance and the count.
  void Add(int64_t value);

  // Merges a summary built elsewhere. A summary whose count differs from its
  // sketch's is refused first, nothing changed; then the sketch (an error leaves
  // everything as it was), then the variance (an error leaves the sketch
  // merged: the caller must drop the aggregator), then the count. Not atomic.
  absl::Status Merge(const StatisticsProto& statistics);

  // The summary with all four fields; INTERNAL when the variance's or the
  // sketch's count disagrees with the tracked count. Leaves the summary as
  // it is (the sketch only sorts its levels).
  absl::StatusOr<StatisticsProto> ToStatisticsProto() const;

  // Values summarised, counting merged summaries by their num_values (sums
  // wrap as two's complement).
  int64_t num_values() const { return num_values_; }
  const Quantiles& quantiles() const { return *quantiles_; }
  const dist_proc::aggregation::Variance& variance() const {
    return *variance_;
  }

 private:
  explicit StatisticsAggregator(std::unique_ptr<Quantiles> quantiles);

  std::unique_ptr<Quantiles> quantiles_;
  std::unique_ptr<dist_proc::aggregation::Variance> variance_;
  int64_t num_values_ = 0;
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_STATISTICS_AGGREGATOR_H_
