// Count, mean and scaled variance (sum of squared deviations from the mean) of
// a stream of doubles, mergeable exactly, with its state in the variance_state
// extension.

#ifndef DIST_PROC_AGGREGATION_PUBLIC_VARIANCE_H_
#define DIST_PROC_AGGREGATION_PUBLIC_VARIANCE_H_

#include <cstdint>
#include <memory>

#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "dist_proc/aggregation/public/aggregator.h"

namespace dist_proc {
namespace aggregation {

class Variance : public Aggregator<double, double, Variance> {
 public:
  Variance() = default;

  void Reset() override;
  // True only for an encoding_version of 1, type VARIANCE, a num_values of 0
  // or more, a variance_state extension and a count that does not overflow.
  bool MergeFromProto(const AggregatorStateProto& proto) override;
  bool SerializeToProto(AggregatorStateProto* proto) override;
  int64_t MemoryUsage() override;
  bool Add(const double& value) override;
  // False (and nothing changes) when the counts would overflow.
  bool MergeFromAggregator(const Variance& other) override;
  AggregatorStatsProto GetStats() override;
  std::unique_ptr<WeightedAggregatorResultIterator<double, int32_t>>
  CreateResultIterator() override;
  // The sample variance: 0 below two values.
  const double& Result() override;

  int64_t count() const { return count_; }
  double mean() const { return mean_; }
  double scaled_variance() const { return scaled_variance_; }

 private:
  bool Merge(int64_t count, double mean, double scaled_variance);

  int64_t count_ = 0;
  double mean_ = 0;
  double scaled_variance_ = 0;
  double result_ = 0;
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_PUBLIC_VARIANCE_H_
