/*
 * Keeps a running count, mean and sum of squared deviations, so no input value has to be stored.
 * Add folds in one value, while both public merges go through the private Merge, which combines
 * two summaries as if their values had been added to one. Result divides only on request, and
 * GetStats relies on it for the variance.
 */
#include "dist_proc/aggregation/public/variance.h"

#include "dist_proc/aggregation/proto/variance.pb.h"
#include "dist_proc/aggregation/public/wrapping_add.h"

namespace dist_proc {
namespace aggregation {

void Variance::Reset() {
  count_ = 0;
  mean_ = 0;
  scaled_variance_ = 0;
}

bool Variance::Add(const double& value) {
  // The count wraps rather than overflow.
  count_ = WrappingAdd(count_, 1);
  const double n = static_cast<double>(count_);
  const double d = value - mean_;
  mean_ = d / n + mean_;
  // One factor uses the new mean and d uses the old one, so mean_ must be updated between them.
  // Adding 3 to the values 1 and 2 gives d = 1.5, mean 2 and 0.5 + 1 * 1.5 = 2.
  scaled_variance_ = (value - mean_) * d + scaled_variance_;
  return true;
}

bool Variance::Merge(int64_t count, double mean, double scaled_variance) {
  int64_t total = 0;
  // Checked before any field is written, so a refused merge leaves the object as it was.
  if (__builtin_add_overflow(count_, count, &total)) return false;
  // A total of 0 would divide by zero below; the incoming mean and scaled variance are dropped.
  if (total == 0) return true;
  const double a = static_cast<double>(count_);
  const double b = static_cast<double>(count);
  const double n = static_cast<double>(total);
  const double old_mean = mean_;
  mean_ = (old_mean * a + mean * b) / n;
  const double delta = mean - old_mean;
  scaled_variance_ =
      ((delta * delta) * a * b) / n + scaled_variance + scaled_variance_;
  count_ = total;
  return true;
}

bool Variance::MergeFromAggregator(const Variance& other) {
  return Merge(other.count_, other.mean_, other.scaled_variance_);
}

bool Variance::MergeFromProto(const AggregatorStateProto& proto) {
  if (proto.encoding_version() != 1 || proto.type() != VARIANCE ||
      proto.num_values() < 0 || !proto.HasExtension(variance_state)) {
    return false;
  }
  const VarianceStateProto& state = proto.GetExtension(variance_state);
  return Merge(proto.num_values(), state.mean(), state.scaled_variance());
}

bool Variance::SerializeToProto(AggregatorStateProto* proto) {
  if (proto == nullptr) return false;
  // Drops whatever the caller's message held, so fields not set below, such as value_type, end up
  // absent.
  proto->Clear();
  proto->set_type(VARIANCE);
  proto->set_num_values(count_);
  VarianceStateProto* state = proto->MutableExtension(variance_state);
  state->set_mean(mean_);
  state->set_scaled_variance(scaled_variance_);
  return true;
}

int64_t Variance::MemoryUsage() { return sizeof(Variance); }

AggregatorStatsProto Variance::GetStats() {
  AggregatorStatsProto stats;
  stats.set_num_values(count_);
  VarianceStatsProto* ext = stats.MutableExtension(variance_stats);
  ext->set_mean(mean_);
  ext->set_variance(Result());
  return stats;
}

std::unique_ptr<WeightedAggregatorResultIterator<double, int32_t>>
Variance::CreateResultIterator() {
  return std::make_unique<EmptyResultIterator<double, int32_t>>();
}

const double& Variance::Result() {
  // The returned reference points at result_, which the next Result or GetStats call overwrites.
  // Below two values the divisor could be 0.
  result_ = count_ < 2 ? 0.0
                       : scaled_variance_ / static_cast<double>(count_ - 1);
  return result_;
}

}  // namespace aggregation
}  // namespace dist_proc
