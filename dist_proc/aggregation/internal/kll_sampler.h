// The one-item weighted sampler of a KLL sketch. A sampler of log capacity c
// stands in for levels 0 to c-1: it keeps one item standing for `weight`
// input values and, once full, hands it to level c of its stack.

#ifndef DIST_PROC_AGGREGATION_INTERNAL_KLL_SAMPLER_H_
#define DIST_PROC_AGGREGATION_INTERNAL_KLL_SAMPLER_H_

#include <cstdint>

namespace dist_proc {
namespace aggregation {

class CompactorStack;

class KLLSampler {
 public:
  // An empty sampler of capacity 2.
  explicit KLLSampler(CompactorStack* stack);
  KLLSampler(const KLLSampler&) = delete;
  KLLSampler& operator=(const KLLSampler&) = delete;

  void Add(int64_t value);
  // Adds `value` standing for `weight` input values; nothing below 1.
  void AddWeighted(int64_t value, int64_t weight);
  void DoubleCapacity();

  int64_t sampled_item() const { return sampled_item_; }
  int64_t sampled_weight() const { return sampled_weight_; }
  int64_t capacity() const { return capacity_; }
  int32_t log_capacity() const { return log_capacity_; }

 private:
  friend class KLLQuantilePeer;

  int64_t sampled_item_ = 0;
  int64_t sampled_weight_ = 0;
  int64_t capacity_ = 2;
  int32_t log_capacity_ = 1;
  CompactorStack* const stack_;
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_INTERNAL_KLL_SAMPLER_H_
