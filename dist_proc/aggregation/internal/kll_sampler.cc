#include "dist_proc/aggregation/internal/kll_sampler.h"

#include "dist_proc/aggregation/internal/compactor_stack.h"

namespace dist_proc {
namespace aggregation {

KLLSampler::KLLSampler(CompactorStack* stack) : stack_(stack) {}

void KLLSampler::Add(int64_t value) {
  ++sampled_weight_;
  // The newest value wins with probability 1/weight.
  if (stack_->Draw(static_cast<uint64_t>(sampled_weight_)) == 0) {
    sampled_item_ = value;
  }
  if (sampled_weight_ >= capacity_) {
    const int64_t weight = sampled_weight_;
    sampled_weight_ = 0;
    stack_->AddWeighted(sampled_item_, weight);
  }
}

void KLLSampler::AddWeighted(int64_t value, int64_t weight) {
  while (weight >= 1) {
    // Both terms stay below the capacity (at most 2^62), so no overflow.
    const int64_t combined = sampled_weight_ + weight;
    if (combined < capacity_) {
      sampled_weight_ = combined;
      if (static_cast<int64_t>(stack_->Draw(static_cast<uint64_t>(combined))) <
          weight) {
        sampled_item_ = value;
      }
      return;
    }
    const int64_t capacity = capacity_;
    if (static_cast<int64_t>(stack_->Draw(static_cast<uint64_t>(capacity))) <
        capacity - sampled_weight_) {
      sampled_item_ = value;
    }
    sampled_weight_ = 0;
    // May grow this sampler; the rest is measured against the old capacity.
    stack_->AddWeighted(sampled_item_, capacity);
    weight = combined - capacity;
  }
}

void KLLSampler::DoubleCapacity() {
  capacity_ *= 2;
  ++log_capacity_;
}

}  // namespace aggregation
}  // namespace dist_proc
